#pragma once
// The system D-Bus as this process reaches it: the bus DBUS_SYSTEM_BUS_ADDRESS
// names when it is set (a private bus in tests and demo runs), else the
// machine's own. Asked for again on every use, so a bus that went away and
// came back (or a test's next private bus) is dialled afresh.

#include <QDBusConnection>

namespace tavelo {

QDBusConnection systemBus();

} // namespace tavelo

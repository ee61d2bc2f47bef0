#include "tavelo_desktop/platform/system_bus.h"

#include <QString>

namespace tavelo {

QDBusConnection systemBus()
{
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    // One named connection per address: a new address never reuses the old one.
    const QString name = QStringLiteral("tavelo-system-bus ") + address;
    {
        QDBusConnection known(name);
        if (known.isConnected())
            return known;
    }
    QDBusConnection::disconnectFromBus(name);
    return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                             : QDBusConnection::connectToBus(address, name);
}

} // namespace tavelo

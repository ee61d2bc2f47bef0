/*
 * Runs a private message bus and, if asked, python-dbusmock's NetworkManager on it, so that code
 * using the system bus meets a network the test controls. The constructor starts the bus, points
 * DBUS_SYSTEM_BUS_ADDRESS at it and waits for the mock's name; a step that fails leaves its reason
 * in _failure and ends the setup. After that the helpers send blocking calls over a named
 * connection of their own. The object paths they return feed the next call: a device is needed for
 * access points and profiles, and these for an active connection. The destructor stops both
 * processes and restores the address.
 */
#include "tests/support/network_manager_mock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace tavelo::testing {
namespace {

// The interface dbusmock puts on its mocked objects for changing them while they run; it is not
// part of NetworkManager.
const QString kMockIface = QStringLiteral("org.freedesktop.DBus.Mock");
// The object that takes the mock's calls for adding and removing devices, access points and
// connections.
const QString kMain = QStringLiteral("/org/freedesktop");
const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
// Debian's interpreter: the one python3-dbusmock is installed for.
const QString kPython = QStringLiteral("/usr/bin/python3");

// A bus of our own: anyone may talk to anyone, and nothing is ever started
// on demand (no service folders), so a missing peer stays missing.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Takes the first value of a reply as text, whether it came as an object path or as a plain
// string. A reply without values gives an empty string.
QString pathOf(const QDBusMessage& reply)
{
    const QVariant value = reply.arguments().value(0);
    return value.canConvert<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path() : value.toString();
}

// Qt keeps D-Bus connections by name for the whole process, so each mock needs its own: the first
// is network-manager-mock-1, the next network-manager-mock-2.
int instanceCount = 0;

// A test that crashes takes its bus and mock with it instead of leaving them running.
void endWithParent(QProcess& process)
{
#ifdef Q_OS_LINUX
    // Runs in the child between fork and exec, where little more than a plain system call is
    // allowed. The setting survives exec, so it holds for the started program.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#else
    Q_UNUSED(process);
#endif
}

} // namespace

// Does not throw: each failed step writes _failure and returns, leaving later members unset, which
// the destructor allows for. With Peer::none it stops once the bus is reachable, and that counts
// as success.
NetworkManagerMock::NetworkManagerMock(Peer peer)
{
    // The nested map that profileSettings() reads has to be known to Qt's D-Bus type system.
    qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
    // Saved before the first early return, because the destructor restores it in any case. The
    // flag keeps a variable that was not set apart from one set to an empty text.
    _hadAddress = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    _previousAddress = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!_dir.isValid()) {
        _failure = QStringLiteral("no temporary folder");
        return;
    }
    const QString config = _dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        _failure = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // The %1 in the configuration becomes the temporary folder, so the bus puts its socket there.
    // The file is closed before the daemon starts, so the whole text is on disk when it is read.
    file.write(QString::fromUtf8(kBusConfig).arg(_dir.path()).toUtf8());
    file.close();

    _daemon = std::make_unique<QProcess>();
    _daemon->setProgram(QStringLiteral("dbus-daemon"));
    _daemon->setArguments(
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // Keeps messages out of standard output, where the address is expected as the first line.
    _daemon->setStandardErrorFile(_dir.filePath(QStringLiteral("bus.log")));
    // Has to come before start(), since the modifier is applied when the child is created.
    endWithParent(*_daemon);
    _daemon->start();
    if (!_daemon->waitForStarted(10000)) {
        _failure = QStringLiteral("dbus-daemon did not start (scripts/deps installs it): ") + _daemon->errorString();
        return;
    }
    // One budget of 15 seconds for both the bus address and the mock's name: if the address takes
    // 4, about 11 remain for the mock, including its start.
    const QDeadlineTimer deadline(15000);
    // Waits for a whole line, so a half-written address is not taken. It also ends when the daemon
    // exits, which leaves the address empty and is reported below.
    while (!_daemon->canReadLine() && !deadline.hasExpired() && _daemon->state() == QProcess::Running)
        _daemon->waitForReadyRead(100);
    _address = QString::fromUtf8(_daemon->readLine()).trimmed();
    if (_address.isEmpty()) {
        _failure = QStringLiteral("dbus-daemon gave no address");
        return;
    }
    // Affects connections opened from now on; a system bus connection this process already holds
    // stays on its old bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", _address.toUtf8());
    // A connection separate from Qt's shared system bus one, so closing it later does not touch
    // the code under test.
    _connectionName = QStringLiteral("network-manager-mock-%1").arg(++instanceCount);
    QDBusConnection bus = QDBusConnection::connectToBus(_address, _connectionName);
    if (!bus.isConnected()) {
        _failure = QStringLiteral("cannot reach the private bus: ") + bus.lastError().message();
        return;
    }
    if (peer == Peer::none)
        return;

    _mock = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The --system option makes dbusmock connect to the bus named by this variable.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), _address);
    _mock->setProcessEnvironment(env);
    _mock->setProgram(kPython);
    _mock->setArguments({QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                         QStringLiteral("--template"), QStringLiteral("networkmanager"), QStringLiteral("-l"),
                         _dir.filePath(QStringLiteral("mock.log"))});
    // Output goes to files because nobody reads pipes here, and a full pipe would block the mock.
    // The error file is also the source of the message below.
    _mock->setStandardOutputFile(_dir.filePath(QStringLiteral("mock.out")));
    _mock->setStandardErrorFile(_dir.filePath(QStringLiteral("mock.err")));
    endWithParent(*_mock);
    _mock->start();
    if (!_mock->waitForStarted(10000)) {
        _failure = kPython + QStringLiteral(" did not start: ") + _mock->errorString();
        return;
    }
    // A real process coming up: waited for by its name on the bus, not by the clock.
    while (!deadline.hasExpired() && _mock->state() == QProcess::Running) {
        // The only successful way out when a mock is wanted, with _failure still empty. The object
        // exists once the name is taken, so the helpers can be called right after construction.
        if (bus.interface()->isServiceRegistered(kService))
            return;
        QThread::msleep(20);
    }
    // Reached when the time ran out or the mock exited early, for example because a Python module
    // is missing; its error output then becomes part of the reason.
    QFile errors(_dir.filePath(QStringLiteral("mock.err")));
    errors.open(QIODevice::ReadOnly);
    _failure = QStringLiteral("python3-dbusmock's NetworkManager did not come up (scripts/deps installs it): ")
               + QString::fromUtf8(errors.readAll()).trimmed();
}

// Stops the mock before the bus it is connected to. Each process gets three seconds to end by
// itself before it is killed, and one that was never created or has already ended is passed over.
NetworkManagerMock::~NetworkManagerMock()
{
    for (QProcess* process : {_mock.get(), _daemon.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
    // The name stays empty if setup failed before connecting, and then there is nothing to close.
    if (!_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(_connectionName);
    // Puts back exactly what was there, including the case of no variable at all, so later tests
    // do not inherit the address of a bus that is gone.
    if (_hadAddress)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", _previousAddress);
    else
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Waits up to 10 seconds for the answer. An error is logged and the error reply handed back, so a
// test does not stop here; callers read the reply's values without checking its type.
QDBusMessage NetworkManagerMock::_call(const QString& path, const QString& iface, const QString& method,
                                       const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, iface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection(_connectionName).call(message, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qWarning("NetworkManagerMock: %s.%s failed: %s", qPrintable(iface), qPrintable(method),
                 qPrintable(reply.errorMessage()));
    return reply;
}

// The name serves both as the mock's device name and as its interface name. Qt picks the D-Bus
// type from the C++ type, so the cast sends the state as a signed integer.
QString NetworkManagerMock::addWifiDevice(const QString& name, uint state)
{
    return pathOf(_call(kMain, kMockIface, QStringLiteral("AddWiFiDevice"), {name, name, int(state)}));
}

// The last part of the hardware address comes from the name and has two digits, from 10 to 99: a
// hash of 1234 gives 1234 % 90 + 10 = 74. The casts and fromValue() fix the D-Bus types, strength
// being sent as a single byte.
QString NetworkManagerMock::addAccessPoint(const QString& device, const QString& name, const QString& ssid,
                                           uint security, uchar strength)
{
    // Mode 2 is infrastructure; 2437 MHz is channel 6.
    return pathOf(_call(kMain, kMockIface, QStringLiteral("AddAccessPoint"),
                        {device, name, ssid, QStringLiteral("24:0A:C4:00:00:%1").arg(qHash(name) % 90 + 10), uint(2),
                         uint(2437), uint(54000), QVariant::fromValue(strength), security}));
}

// Creates a saved profile and returns its path, without connecting to it; addActiveConnection()
// does that.
QString NetworkManagerMock::addWifiProfile(const QString& device, const QString& name, const QString& ssid)
{
    return pathOf(
        _call(kMain, kMockIface, QStringLiteral("AddWiFiConnection"), {device, name, ssid, QStringLiteral("wpa-psk")}));
}

// Takes the paths returned by the other add helpers. The device goes in a list because an active
// connection can span several.
QString NetworkManagerMock::addActiveConnection(const QString& device, const QString& profile,
                                                const QString& accessPoint, const QString& name)
{
    return pathOf(_call(kMain, kMockIface, QStringLiteral("AddActiveConnection"),
                        {QStringList{device}, profile, accessPoint, name, uint(2)}));
}

// Builds the usual starting point in the order the paths require: device, access points, profile,
// then the active connection joining them.
NetworkManagerMock::Home NetworkManagerMock::onHomeNetwork(const QStringList& inRange)
{
    Home home;
    home.device = addWifiDevice(QStringLiteral("wlan0"), 100);
    const QString homeAp =
        addAccessPoint(home.device, QStringLiteral("home"), QStringLiteral("Home WiFi"), kPskSecurity, 60);
    // Two names in inRange become ap0 and ap1 with strength 90, so both are stronger than the home
    // network at 60.
    for (int i = 0; i < inRange.size(); ++i)
        addAccessPoint(home.device, QStringLiteral("ap%1").arg(i), inRange[i], kPskSecurity, 90);
    home.homeProfile = addWifiProfile(home.device, QStringLiteral("home"), QStringLiteral("Home WiFi"));
    addActiveConnection(home.device, home.homeProfile, homeAp, QStringLiteral("home"));
    return home;
}

// Replaces ActivateConnection with Python that first activates as the mock would, then acts on
// profiles whose id ends with profileSuffix; an empty suffix matches them all. The device goes to
// 50, then fail() moves it to 120 and on to 30, with deviceReason sent only in the first signal.
// With afterMs at 500 this happens half a second after the call; at 0 or less it happens before
// the call returns, so the signals precede the reply.
void NetworkManagerMock::failActivations(const QString& profileSuffix, uint deviceReason, int afterMs)
{
    // The device fails, then falls back to disconnected with no reason left
    // on it: only the signal on the way carries the reason.
    replaceMethod(kManager, kManagerIface, QStringLiteral("ActivateConnection"), QStringLiteral("ooo"),
                  QStringLiteral("o"),
                  QStringLiteral(R"(
ret = self.activate_connection(self, args[0], args[1], args[2])
if objects[args[0]].settings['connection']['id'].endswith('%1'):
    from gi.repository import GLib
    ac = objects[ret]
    dev = objects[args[1]]
    ac.Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(1))
    dev.Set('org.freedesktop.NetworkManager.Device', 'State', dbus.UInt32(50))
    def fail(ac=ac, dev=dev):
        d = 'org.freedesktop.NetworkManager.Device'
        dev.Set(d, 'State', dbus.UInt32(120))
        dev.EmitSignal(d, 'StateChanged', 'uuu', [dbus.UInt32(120), dbus.UInt32(50), dbus.UInt32(%2)])
        dev.Set(d, 'StateReason', dbus.Struct((dbus.UInt32(30), dbus.UInt32(0)), signature='uu'))
        dev.Set(d, 'State', dbus.UInt32(30))
        dev.EmitSignal(d, 'StateChanged', 'uuu', [dbus.UInt32(30), dbus.UInt32(120), dbus.UInt32(0)])
        ac.Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(4))
        return False
    if %3 > 0:
        GLib.timeout_add(%3, fail)
    else:
        fail()
)")
                      .arg(profileSuffix)
                      .arg(deviceReason)
                      .arg(afterMs));
}

// Matching activations stay in state 1, as nothing here moves them on, so a caller waiting for an
// outcome has to rely on its own time limit. It replaces the same method as failActivations(), so
// the later of the two calls counts.
void NetworkManagerMock::stallActivations(const QString& profileSuffix)
{
    replaceMethod(kManager, kManagerIface, QStringLiteral("ActivateConnection"), QStringLiteral("ooo"),
                  QStringLiteral("o"),
                  QStringLiteral(R"(
ret = self.activate_connection(self, args[0], args[1], args[2])
if objects[args[0]].settings['connection']['id'].endswith('%1'):
    objects[ret].Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(1))
)")
                      .arg(profileSuffix));
}

// Makes one method answer with a D-Bus error of the given name. Both texts are filled in by a
// single arg() call, so a %2 inside the message is left as it is.
void NetworkManagerMock::refuse(const QString& path, const QString& iface, const QString& name,
                                const QString& inSignature, const QString& outSignature, const QString& errorName,
                                const QString& message)
{
    replaceMethod(path, iface, name, inSignature, outSignature,
                  QStringLiteral("raise dbus.exceptions.DBusException('%1', name='%2')").arg(message, errorName));
}

// The code is a Python method body run inside the mock: it finds the call's arguments in args and
// answers by setting ret. The signatures are D-Bus type strings, such as ooo for three object
// paths.
void NetworkManagerMock::replaceMethod(const QString& path, const QString& iface, const QString& name,
                                       const QString& inSignature, const QString& outSignature, const QString& code)
{
    _call(path, kMockIface, QStringLiteral("AddMethod"), {iface, name, inSignature, outSignature, code});
}

// The standard Set call wants its value wrapped as a variant, hence QDBusVariant. The type inside
// still follows the C++ type, so pass a uint where the property is unsigned.
void NetworkManagerMock::setProperty(const QString& path, const QString& iface, const QString& name,
                                     const QVariant& value)
{
    _call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
          {iface, name, QVariant::fromValue(QDBusVariant(value))});
}

// Asks the mock anew each time, so profiles added or deleted by the code under test show up.
QStringList NetworkManagerMock::profiles()
{
    const QDBusMessage reply = _call(kSettings, kSettingsIface, QStringLiteral("ListConnections"));
    QList<QDBusObjectPath> paths;
    // The list of object paths arrives undecoded and has to be read out of the QDBusArgument.
    reply.arguments().value(0).value<QDBusArgument>() >> paths;
    QStringList out;
    for (const QDBusObjectPath& p : paths)
        out << p.path();
    return out;
}

// Reads the settings of each profile in turn. Several profiles may share an id, so a test can use
// the size of the list to find duplicates.
QStringList NetworkManagerMock::profilesNamed(const QString& id)
{
    QStringList named;
    for (const QString& profile : profiles()) {
        if (profileSettings(profile).value(QStringLiteral("connection")).value(QStringLiteral("id")).toString() == id)
            named << profile;
    }
    return named;
}

// The outer key is the settings group and the inner one the setting, as in connection and id
// above.
QMap<QString, QVariantMap> NetworkManagerMock::profileSettings(const QString& profile)
{
    const QDBusMessage reply = _call(profile, QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                                     QStringLiteral("GetSettings"));
    return qdbus_cast<QMap<QString, QVariantMap>>(reply.arguments().value(0));
}

// Get returns the value wrapped in a variant, which is unwrapped before the path is read. D-Bus
// has no empty object path and NetworkManager uses a single slash for none, which becomes an empty
// string here.
QString NetworkManagerMock::_pathProperty(const QString& path, const QString& iface, const QString& name)
{
    const QDBusMessage reply =
        _call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {iface, name});
    const QString value = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    return value == QLatin1String("/") ? QString() : value;
}

// Takes two steps, from the device to its active connection and from there to the profile behind
// it. The result is empty when the device has no active connection.
QString NetworkManagerMock::activeProfile(const QString& device)
{
    const QString active = _pathProperty(device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                                         QStringLiteral("ActiveConnection"));
    if (active.isEmpty())
        return {};
    return _pathProperty(active, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
                         QStringLiteral("Connection"));
}

// Removes the active connection but leaves the saved profile and the access points. Without an
// active connection it does nothing.
void NetworkManagerMock::dropNetwork(const QString& device)
{
    const QString active = _pathProperty(device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                                         QStringLiteral("ActiveConnection"));
    if (!active.isEmpty())
        _call(kMain, kMockIface, QStringLiteral("RemoveActiveConnection"), {device, active});
}

// Gives the names of the methods called on this object, in the order of the mock's log and with
// repeats kept, so a test can check both order and number.
QStringList NetworkManagerMock::calls(const QString& path)
{
    const QDBusMessage reply = _call(path, kMockIface, QStringLiteral("GetCalls"));
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    QStringList names;
    arg.beginArray();
    while (!arg.atEnd()) {
        qulonglong when = 0;
        QString method;
        QVariantList arguments;
        arg.beginStructure();
        // All three fields are read though only the name is kept, because the values can only be
        // taken in sequence.
        arg >> when >> method >> arguments;
        arg.endStructure();
        names << method;
    }
    arg.endArray();
    return names;
}

} // namespace tavelo::testing

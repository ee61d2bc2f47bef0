/*
 * Joins and leaves Wi-Fi networks by talking to NetworkManager over D-Bus. The free helpers at the
 * top wrap single bus calls and reduce their replies to plain values, and join(), leave() and
 * currentSsid() chain those helpers as coroutines. A join picks a device, finds an access point,
 * saves a profile, activates it and then waits, with ActivationWatch collecting signals, until the
 * link is up, has failed or has run out of time. The _joined record links the two directions:
 * join() stores the profile that was in use before, and leave() reads it to go back there.
 */
#include "tavelo_desktop/platform/network_manager_wifi.h"

#include "tavelo_desktop/platform/system_bus.h"
#include "tavelo_shared/util/log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QVariantMap>

#include <QCoroDBusPendingCall>
#include <QCoroTimer>

#include <chrono>
#include <utility>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavelo {
namespace {

using Settings = QMap<QString, QVariantMap>;

const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManagerIface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kSettingsIface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kProfileIface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kDeviceIface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWirelessIface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPointIface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kActiveIface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kWifiType = QStringLiteral("802-11-wireless");
// D-Bus has no null object path, so NetworkManager writes the root path where there is no object.
// pathOf() turns it into an empty string, and activate() turns an empty access point back into it.
const QString kNoPath = QStringLiteral("/");

// These numbers are NetworkManager's own enum values as they travel over the bus, so they must not
// be renumbered. Device states are ordered, and findWifiDevice() relies on that when it compares
// with <=.
constexpr uint kDeviceTypeWifi = 2;
constexpr uint kDeviceUnavailable = 20;
constexpr uint kDeviceActivated = 100;
constexpr uint kDeviceFailed = 120;
constexpr uint kActiveActivating = 1;
constexpr uint kActiveActivated = 2;
constexpr uint kActiveDeactivated = 4;

void log(const QString& message)
{
    logLine(QStringLiteral("WifiConnect"), QStringLiteral("NetworkManager: ") + message);
}

QString errorOf(const QDBusMessage& reply)
{
    return NetworkManagerWifi::errorText(reply.errorName(), reply.errorMessage());
}

// Errors, including timeouts, come back as messages of another type and not as exceptions, so a
// reply has to pass this check before its arguments are read.
bool failed(const QDBusMessage& reply) { return reply.type() != QDBusMessage::ReplyMessage; }

// The one way to NetworkManager for the helpers here. Strings and the connection are taken by
// value because a coroutine may resume after its caller's temporaries are gone. A timeout of -1
// means Qt's default; calls that set mayAskUser pass their own limit, since the reply may have to
// wait for a person to answer a prompt.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QString path, QString iface, QString method,
                               QVariantList arguments = {}, int timeoutMs = -1, bool mayAskUser = false)
{
    QDBusMessage message = QDBusMessage::createMethodCall(NetworkManagerWifi::kService, path, iface, method);
    message.setArguments(arguments);
    // A desktop's polkit agent may then ask the user instead of refusing outright.
    message.setInteractiveAuthorizationAllowed(mayAskUser);
    QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
}

// Properties.Get wraps its answer in a D-Bus variant, while values out of a GetAll map are already
// bare. Taking off one layer only when it is there lets the readers below accept both.
QVariant unwrap(const QVariant& value)
{
    return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

// Gives nullopt when the call failed or came back empty, so callers can tell an unreadable
// property from one that holds zero or false.
QCoro::Task<std::optional<QVariant>> property(QDBusConnection bus, QString path, QString iface, QString name)
{
    QCoro::Task<QDBusMessage> asking = call(bus, path, kPropertiesIface, QStringLiteral("Get"), {iface, name});
    const QDBusMessage reply = co_await std::move(asking);
    if (failed(reply) || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return unwrap(reply.arguments().constFirst());
}

// Reads a whole interface in one round trip, so the values belong to the same moment. A key
// missing from the map later reads as an invalid QVariant, which converts to 0 or an empty string.
QCoro::Task<std::optional<QVariantMap>> properties(QDBusConnection bus, QString path, QString iface)
{
    QCoro::Task<QDBusMessage> asking = call(bus, path, kPropertiesIface, QStringLiteral("GetAll"), {iface});
    const QDBusMessage reply = co_await std::move(asking);
    if (failed(reply) || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

// A value that is no object path also ends up empty, so callers need only one test for "no
// object".
QString pathOf(const QVariant& value)
{
    const QString path = unwrap(value).value<QDBusObjectPath>().path();
    return path == kNoPath ? QString() : path;
}

QStringList pathsOf(const QVariant& value)
{
    const QVariant inner = unwrap(value);
    QList<QDBusObjectPath> paths;
    // Qt hands over an array of object paths still marshalled as a QDBusArgument; a value that
    // already has its C++ type takes the other branch. A value of neither kind yields an empty
    // list, and the loops over it simply do nothing.
    if (inner.userType() == qMetaTypeId<QDBusArgument>())
        inner.value<QDBusArgument>() >> paths;
    else
        paths = inner.value<QList<QDBusObjectPath>>();
    QStringList out;
    for (const QDBusObjectPath& p : paths)
        out << p.path();
    return out;
}

// The second number of a "(uu)" pair such as a device's StateReason.
uint secondOfPair(const QVariant& value)
{
    const QVariant inner = unwrap(value);
    // Returns 0 for a value that is not a marshalled structure. deviceReasonText() maps 0 to an
    // empty text, so an unreadable reason adds nothing to the message.
    if (inner.userType() != qMetaTypeId<QDBusArgument>())
        return 0;
    const QDBusArgument arg = inner.value<QDBusArgument>();
    uint first = 0;
    uint second = 0;
    // The reads must follow the wire order of the structure: the state comes first and is dropped,
    // then the reason. For (120, 8) the result is 8.
    arg.beginStructure();
    arg >> first >> second;
    arg.endStructure();
    return second;
}

// An SSID is raw bytes on the bus and is read as UTF-8 here, matching the toUtf8() used when a
// profile is written. Settings without a wireless section give an empty name.
QString ssidOf(const Settings& settings)
{
    return QString::fromUtf8(settings.value(kWifiType).value(QStringLiteral("ssid")).toByteArray());
}

QCoro::Task<std::optional<Settings>> profileSettings(QDBusConnection bus, QString profile)
{
    QCoro::Task<QDBusMessage> asking = call(bus, profile, kProfileIface, QStringLiteral("GetSettings"));
    const QDBusMessage reply = co_await std::move(asking);
    if (failed(reply) || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return qdbus_cast<Settings>(reply.arguments().constFirst());
}

// A snapshot from the moment of the lookup; the active connection may have changed by the time a
// later call uses it.
struct WifiDevice {
    QString path;
    QString activeConnection; // empty when the device is on no network
};

// Either device is set or reason says why not. The unanswered flag lets currentSsid() report
// "unknown" instead of "on no network".
struct DeviceLookup {
    std::optional<WifiDevice> device;
    QString reason;
    bool unanswered = false; // NetworkManager could not be asked at all
};

// Chooses the first usable Wi-Fi device, but lets an activated one replace it. With devices in
// states 30 and then 100, the first is taken and then replaced by the second; a further activated
// device no longer changes the choice.
QCoro::Task<DeviceLookup> findWifiDevice(QDBusConnection bus)
{
    QCoro::Task<QDBusMessage> listing = call(bus, kManagerPath, kManagerIface, QStringLiteral("GetDevices"));
    const QDBusMessage reply = co_await std::move(listing);
    if (failed(reply))
        co_return DeviceLookup{std::nullopt, errorOf(reply), true};
    bool anyWifi = false;
    std::optional<WifiDevice> best;
    bool bestActive = false;
    for (const QString& path : pathsOf(reply.arguments().value(0))) {
        QCoro::Task<std::optional<QVariantMap>> reading = properties(bus, path, kDeviceIface);
        const std::optional<QVariantMap> props = co_await std::move(reading);
        // A device that vanished between the listing and this read has no properties and is
        // skipped like one of another type.
        if (!props || props->value(QStringLiteral("DeviceType")).toUInt() != kDeviceTypeWifi)
            continue;
        anyWifi = true;
        const uint state = props->value(QStringLiteral("State")).toUInt();
        if (state <= kDeviceUnavailable)
            continue; // unmanaged, or the radio is off
        const bool active = state == kDeviceActivated;
        if (!best || (active && !bestActive)) {
            best = WifiDevice{path, pathOf(props->value(QStringLiteral("ActiveConnection")))};
            bestActive = active;
        }
    }
    if (best)
        co_return DeviceLookup{best, {}};
    // Nothing usable was found, so the remaining steps only narrow down the reason: no Wi-Fi
    // hardware at all, the radio switched off, or, also when the switch cannot be read, a device
    // that is simply not available.
    if (!anyWifi)
        co_return DeviceLookup{std::nullopt, QStringLiteral("no Wi-Fi device")};
    QCoro::Task<std::optional<QVariant>> radio =
        property(bus, kManagerPath, kManagerIface, QStringLiteral("WirelessEnabled"));
    const std::optional<QVariant> enabled = co_await std::move(radio);
    if (enabled && !enabled->toBool())
        co_return DeviceLookup{std::nullopt, QStringLiteral("Wi-Fi is switched off")};
    co_return DeviceLookup{std::nullopt, QStringLiteral("the Wi-Fi device is not available")};
}

// What is known about one active connection. The path names this activation and changes with each
// new one, while profile names the saved settings behind it and is what can be activated again
// later.
struct ActiveFacts {
    QString path;
    QString profile;
    QString id;
    QString ssid;
    uint state = 0;
};

// Follows the active connection to its profile, because the SSID is read from the saved settings
// and not from the active object. If the profile cannot be read the other facts are still
// returned, with an empty ssid.
QCoro::Task<std::optional<ActiveFacts>> activeFacts(QDBusConnection bus, QString active)
{
    if (active.isEmpty())
        co_return std::nullopt;
    QCoro::Task<std::optional<QVariantMap>> reading = properties(bus, active, kActiveIface);
    const std::optional<QVariantMap> props = co_await std::move(reading);
    if (!props)
        co_return std::nullopt;
    ActiveFacts facts;
    facts.path = active;
    facts.profile = pathOf(props->value(QStringLiteral("Connection")));
    facts.id = props->value(QStringLiteral("Id")).toString();
    facts.state = props->value(QStringLiteral("State")).toUInt();
    if (!facts.profile.isEmpty()) {
        QCoro::Task<std::optional<Settings>> settingsReading = profileSettings(bus, facts.profile);
        if (const std::optional<Settings> settings = co_await std::move(settingsReading))
            facts.ssid = ssidOf(*settings);
    }
    co_return facts;
}

// The strongest access point of that name the device sees; empty when none.
QCoro::Task<QString> findAccessPoint(QDBusConnection bus, QString device, QString ssid)
{
    QCoro::Task<QDBusMessage> listing = call(bus, device, kWirelessIface, QStringLiteral("GetAllAccessPoints"));
    const QDBusMessage reply = co_await std::move(listing);
    if (failed(reply))
        co_return QString();
    // Names are compared as bytes, the form in which access points announce them, so no decoding
    // can make two different names look equal.
    const QByteArray wanted = ssid.toUtf8();
    QString best;
    uint bestStrength = 0;
    for (const QString& ap : pathsOf(reply.arguments().value(0))) {
        QCoro::Task<std::optional<QVariantMap>> reading = properties(bus, ap, kAccessPointIface);
        const std::optional<QVariantMap> props = co_await std::move(reading);
        if (!props || props->value(QStringLiteral("Ssid")).toByteArray() != wanted)
            continue;
        const uint strength = props->value(QStringLiteral("Strength")).toUInt();
        // The test for an empty best lets an access point of strength 0 be chosen when it is the
        // only one. On a tie the earlier one stays: of 40, 70 and 70 the second is returned.
        if (best.isEmpty() || strength > bestStrength) {
            best = ap;
            bestStrength = strength;
        }
    }
    co_return best;
}

QString loginName()
{
#ifdef Q_OS_UNIX
    // getpwuid() returns a pointer into storage that the next lookup may overwrite, so the name is
    // copied out at once. The environment variables are used only where there is no such entry or
    // no such call.
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
#endif
    return qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
}

// Builds the complete settings for one network, ready for either AddConnection or Update. The id
// comes from profileName(), by which saveProfile(), join() and leave() later recognise the profile
// as a frame's.
Settings profileFor(const QString& ssid, const QString& password, const QString& uuid, bool privateToUser)
{
    Settings settings;
    QVariantMap connection{
        {QStringLiteral("id"), NetworkManagerWifi::profileName(ssid)},
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("type"), kWifiType},
        // A frame's network is only joined when asked: never instead of the home network.
        {QStringLiteral("autoconnect"), false},
    };
    // NetworkManager expects entries of the form "user:name:", with the trailing colon. One entry
    // limits the profile to that user; without the key the profile is open to all users of the
    // computer.
    if (privateToUser)
        connection.insert(QStringLiteral("permissions"),
                          QStringList{QStringLiteral("user:") + loginName() + QLatin1Char(':')});
    settings.insert(QStringLiteral("connection"), connection);
    settings.insert(kWifiType, QVariantMap{{QStringLiteral("ssid"), ssid.toUtf8()},
                                           {QStringLiteral("mode"), QStringLiteral("infrastructure")}});
    // An empty password means an open network, so the security section is left out altogether.
    // With a password the network is set up as WPA with a pre-shared key.
    if (!password.isEmpty()) {
        settings.insert(
            QStringLiteral("802-11-wireless-security"),
            QVariantMap{{QStringLiteral("key-mgmt"), QStringLiteral("wpa-psk")}, {QStringLiteral("psk"), password}});
    }
    return settings;
}

// Success is told by path: it is filled when the profile was saved and empty when reason explains
// the failure.
struct SavedProfile {
    QString path;
    QString reason; // why it could not be saved
};

// Saves the network's profile: the one kept for it is updated, never doubled.
QCoro::Task<SavedProfile> saveProfile(QDBusConnection bus, QString ssid, QString password, int authorizationMs)
{
    QCoro::Task<QDBusMessage> listing = call(bus, kSettingsPath, kSettingsIface, QStringLiteral("ListConnections"));
    const QDBusMessage list = co_await std::move(listing);
    if (failed(list))
        co_return SavedProfile{{}, errorOf(list)};
    const QString name = NetworkManagerWifi::profileName(ssid);
    QString existing;
    QString uuid;
    // Profiles that cannot be read are passed over, as they may belong to other users. A failure
    // on one of them must not stop the search for ours.
    for (const QString& path : pathsOf(list.arguments().value(0))) {
        QCoro::Task<std::optional<Settings>> reading = profileSettings(bus, path);
        const std::optional<Settings> settings = co_await std::move(reading);
        if (!settings)
            continue;
        const QVariantMap connection = settings->value(QStringLiteral("connection"));
        // All three must agree before a profile is overwritten. The id alone is only a label the
        // user can give to other profiles, and a home network's own profile for the same SSID has
        // a different id and so stays untouched.
        if (connection.value(QStringLiteral("id")).toString() == name
            && connection.value(QStringLiteral("type")).toString() == kWifiType && ssidOf(*settings) == ssid) {
            existing = path;
            uuid = connection.value(QStringLiteral("uuid")).toString();
            break;
        }
    }
    // An existing profile keeps its UUID, so the update changes that profile and does not give it
    // a new identity. A fresh one is made only when no match, or no UUID, was found.
    if (uuid.isEmpty())
        uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);

    // Where the user may not change system-wide profiles, the profile is
    // theirs alone, which the usual desktop policy lets them save unasked.
    QCoro::Task<QDBusMessage> asking = call(bus, kManagerPath, kManagerIface, QStringLiteral("GetPermissions"));
    const QDBusMessage permissions = co_await std::move(asking);
    const auto granted = failed(permissions) ? QMap<QString, QString>()
                                             : qdbus_cast<QMap<QString, QString>>(permissions.arguments().value(0));
    // Only a plain "yes" gives a system-wide profile. Any other answer, such as one that would
    // need authentication, and a failed GetPermissions call, which leaves the map empty, make the
    // profile private to the user.
    const bool privateToUser =
        granted.value(QStringLiteral("org.freedesktop.NetworkManager.settings.modify.system")) != QLatin1String("yes");

    const QVariant profile = QVariant::fromValue(profileFor(ssid, password, uuid, privateToUser));
    // Update replaces the stored settings as a whole, which is why profileFor() builds all of them
    // each time and why a changed password takes effect here.
    if (!existing.isEmpty()) {
        QCoro::Task<QDBusMessage> updating =
            call(bus, existing, kProfileIface, QStringLiteral("Update"), {profile}, authorizationMs, true);
        const QDBusMessage reply = co_await std::move(updating);
        if (failed(reply))
            co_return SavedProfile{{}, errorOf(reply)};
        co_return SavedProfile{existing, {}};
    }
    QCoro::Task<QDBusMessage> adding =
        call(bus, kSettingsPath, kSettingsIface, QStringLiteral("AddConnection"), {profile}, authorizationMs, true);
    const QDBusMessage reply = co_await std::move(adding);
    if (failed(reply))
        co_return SavedProfile{{}, errorOf(reply)};
    const QString path = reply.arguments().isEmpty() ? QString() : pathOf(reply.arguments().constFirst());
    if (path.isEmpty())
        co_return SavedProfile{{}, QStringLiteral("NetworkManager did not say where it saved the profile")};
    co_return SavedProfile{path, {}};
}

// Asks NetworkManager to start a profile on a device. The reply only says that the attempt began
// and carries the path of the new active connection; whether it succeeds has to be watched, as
// waitUntilUp() does. An empty access point leaves the choice to NetworkManager.
QCoro::Task<QDBusMessage> activate(QDBusConnection bus, QString profile, QString device, QString accessPoint,
                                   int authorizationMs)
{
    const QVariantList arguments{QVariant::fromValue(QDBusObjectPath(profile)),
                                 QVariant::fromValue(QDBusObjectPath(device)),
                                 QVariant::fromValue(QDBusObjectPath(accessPoint.isEmpty() ? kNoPath : accessPoint))};
    QCoro::Task<QDBusMessage> asking =
        call(bus, kManagerPath, kManagerIface, QStringLiteral("ActivateConnection"), arguments, authorizationMs, true);
    QDBusMessage reply = co_await std::move(asking);
    co_return reply;
}

// Ends one activation and leaves its saved profile in place, so a later join() finds the profile
// and updates it.
QCoro::Task<QDBusMessage> deactivate(QDBusConnection bus, QString active, int authorizationMs)
{
    QCoro::Task<QDBusMessage> asking = call(bus, kManagerPath, kManagerIface, QStringLiteral("DeactivateConnection"),
                                            {QVariant::fromValue(QDBusObjectPath(active))}, authorizationMs, true);
    QDBusMessage reply = co_await std::move(asking);
    co_return reply;
}

} // namespace

// Wakes the activation wait on any change NetworkManager announces, and keeps
// the failure reasons its signals carry (the state read afterwards has lost them).
class ActivationWatch : public QObject
{
    Q_OBJECT
public:
    // Zero means that no useful reason has been heard. The slots store only values above 1,
    // because 0 and 1 name no cause, so a later vague signal cannot wipe out a precise one.
    uint deviceReason = 0;
    uint activeReason = 0;

signals:
    void changed();

public slots:
    void activeStateChanged(uint state, uint reason)
    {
        if (state == kActiveDeactivated && reason > 1)
            activeReason = reason;
        emit changed();
    }
    // The middle argument is the state being left and is not needed. Only the failed state is
    // recorded: reasons that come with ordinary transitions would hide the real cause.
    void deviceStateChanged(uint newState, uint, uint reason)
    {
        if (newState == kDeviceFailed && reason > 1)
            deviceReason = reason;
        emit changed();
    }
    // The contents are ignored on purpose: the signal only wakes waitUntilUp(), which reads the
    // state afresh.
    void propertiesChanged(const QString&, const QVariantMap&, const QStringList&) { emit changed(); }
};

namespace {

struct Activation {
    bool up = false;
    QString reason;
};

// Takes the first source with something to say: the device's failure signal, then the active
// connection's, then the device's reason as it stands now. With device reason 8 and active reason
// 3 the result is "wrong password", not the vaguer "the Wi-Fi device disconnected".
QString reasonOf(const ActivationWatch& watch, uint deviceReasonNow)
{
    for (const QString& text : {NetworkManagerWifi::deviceReasonText(watch.deviceReason),
                                NetworkManagerWifi::activeReasonText(watch.activeReason),
                                NetworkManagerWifi::deviceReasonText(deviceReasonNow)}) {
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("NetworkManager could not connect");
}

// A NetworkManager signal delivered to `receiver`'s slot for as long as this lives.
class BusSignal
{
public:
    BusSignal(QDBusConnection bus, QString path, QString iface, QString name, QObject* receiver, const char* slot)
        : _bus(std::move(bus)), _path(std::move(path)), _iface(std::move(iface)), _name(std::move(name)),
          _receiver(receiver), _slot(slot)
    {
        // The members are used here and not the parameters, which were moved from in the
        // initialiser list.
        _bus.connect(NetworkManagerWifi::kService, _path, _iface, _name, _receiver, _slot);
    }
    // Disconnecting needs exactly the arguments used to connect, which is why all of them are
    // kept. The receiver must still exist at this point, so declare it before the BusSignal:
    // locals are destroyed in reverse order.
    ~BusSignal() { _bus.disconnect(NetworkManagerWifi::kService, _path, _iface, _name, _receiver, _slot); }
    // A copy would take the subscription down when it is destroyed, while the first object still
    // counts on it.
    BusSignal(const BusSignal&) = delete;
    BusSignal& operator=(const BusSignal&) = delete;

private:
    QDBusConnection _bus;
    QString _path;
    QString _iface;
    QString _name;
    QObject* _receiver;
    // Only the pointer is kept, so it has to be a string that lasts, as the SLOT() macro gives.
    const char* _slot;
};

// Waits until the active connection is up, has failed or the time is over.
// `watch` already hears the device: a join that fails at once says why only
// in the signal on its way, sent before the activation is answered.
QCoro::Task<Activation> waitUntilUp(QDBusConnection bus, QString active, QString device, int timeoutMs,
                                    ActivationWatch& watch)
{
    const BusSignal activeState(bus, active, kActiveIface, QStringLiteral("StateChanged"), &watch,
                                SLOT(activeStateChanged(uint, uint)));
    const BusSignal activeProperties(bus, active, kPropertiesIface, QStringLiteral("PropertiesChanged"), &watch,
                                     SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // One timer wakes the wait, at once on a change or when the time is over;
    // a burst of changes while nobody waits costs one more read, nothing else.
    QTimer wake;
    wake.setSingleShot(true);
    // Starting the timer again replaces the time that was left, so a change ends the wait on the
    // next pass of the event loop.
    QObject::connect(&watch, &ActivationWatch::changed, &wake, [&wake] { wake.start(0); });
    QElapsedTimer clock;
    clock.start();
    Activation result;
    for (;;) {
        // Read after subscribing: a change between the two is in the answer.
        QCoro::Task<std::optional<QVariant>> reading = property(bus, active, kActiveIface, QStringLiteral("State"));
        const std::optional<QVariant> state = co_await std::move(reading);
        // The state is checked before the clock, so a connection that came up just as the time ran
        // out still counts as up.
        if (state && state->toUInt() == kActiveActivated) {
            result.up = true;
            break;
        }
        // An unreadable state means the active object is gone, since NetworkManager removes it
        // once the connection has ended. Other states, activating and deactivating among them,
        // fall through and are waited on.
        if (!state || state->toUInt() == kActiveDeactivated) { // failed, or already gone
            QCoro::Task<std::optional<QVariant>> why =
                property(bus, device, kDeviceIface, QStringLiteral("StateReason"));
            const std::optional<QVariant> deviceReason = co_await std::move(why);
            result.reason = reasonOf(watch, deviceReason ? secondOfPair(*deviceReason) : 0);
            break;
        }
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            // Rounds up to whole seconds: 30000 ms gives 30 and 1500 ms gives 2, so a short limit
            // is never reported as 0 s.
            result.reason = QStringLiteral("timed out after %1 s").arg((timeoutMs + 999) / 1000);
            break;
        }
        // The full remaining time is set on each round, measured from the one clock, so repeated
        // changes cannot stretch the overall limit.
        wake.start(static_cast<int>(left));
        QCoro::Task<> waiting = qCoro(&wake).waitForTimeout();
        co_await std::move(waiting);
    }
    co_return result;
}

} // namespace

NetworkManagerWifi::NetworkManagerWifi(const QDBusConnection& bus) : _busName(bus.name())
{
    // Qt can only marshal and read these nested maps once they are registered, so this has to
    // happen before a profile is read or saved. Registering them again for another instance does
    // no harm.
    qDBusRegisterMetaType<Settings>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

// Only the name of the connection is stored; Qt looks the shared connection up by it each time.
QDBusConnection NetworkManagerWifi::_bus() const { return QDBusConnection(_busName); }

QString NetworkManagerWifi::profileName(const QString& ssid) { return ssid + QStringLiteral(" (Tavelo frame)"); }

namespace {

// Keeps one instance alive between calls, because _joined has to survive from a join() to the
// leave() that follows it.
std::shared_ptr<NetworkManagerWifi>& keptForSystemBus()
{
    static std::shared_ptr<NetworkManagerWifi> kept;
    return kept;
}

// Asks the bus daemon whether NetworkManager's name is taken, so the answer comes even when
// NetworkManager is absent. A missing bus, an error or no reply within 5 s all count as no.
QCoro::Task<bool> answers(QDBusConnection bus)
{
    if (!bus.isConnected())
        co_return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    message.setArguments({NetworkManagerWifi::kService});
    QDBusPendingCall pending = bus.asyncCall(message, 5000);
    const QDBusMessage reply = co_await pending;
    co_return !failed(reply) && reply.arguments().value(0).toBool();
}

} // namespace

QCoro::Task<std::shared_ptr<NetworkManagerWifi>> NetworkManagerWifi::onSystemBus()
{
    const QDBusConnection bus = systemBus();
    QCoro::Task<bool> asking = answers(bus);
    if (!co_await std::move(asking))
        co_return std::shared_ptr<NetworkManagerWifi>();
    std::shared_ptr<NetworkManagerWifi>& kept = keptForSystemBus();
    // A bus of another name gets a new instance, and the _joined record of the old one does not
    // carry over. Callers still holding the old instance can finish with it.
    if (!kept || kept->_busName != bus.name())
        kept = std::make_shared<NetworkManagerWifi>(bus);
    co_return std::shared_ptr<NetworkManagerWifi>(kept); // a copy: GCC 12 would move a named reference out
}

// Every early return before the last step leaves _joined as it was, so a failed attempt does not
// forget the network to go back to. The last value of the outcome is true only when this call
// really switched networks.
QCoro::Task<NetworkManagerOutcome> NetworkManagerWifi::join(QString ssid, QString password)
{
    // Holds the object through the suspensions below, during which the caller may let go of it. It
    // requires that the object is already owned by a shared_ptr.
    const auto keep = shared_from_this();
    const QDBusConnection bus = _bus();
    using Kind = NetworkManagerOutcome::Kind;

    QCoro::Task<DeviceLookup> finding = findWifiDevice(bus);
    const DeviceLookup found = co_await std::move(finding);
    if (!found.device)
        co_return NetworkManagerOutcome{Kind::error, found.reason};
    const WifiDevice device = *found.device;

    QCoro::Task<std::optional<ActiveFacts>> reading = activeFacts(bus, device.activeConnection);
    const std::optional<ActiveFacts> current = co_await std::move(reading);
    if (current && current->state == kActiveActivated && current->ssid == ssid) {
        // If the record already describes this activation it is kept, since replacing it would
        // lose previousProfile. Otherwise the join was made elsewhere and there is no known
        // network to return to.
        if (!_joined || _joined->activeConnection != current->path)
            _joined = Joined{ssid, device.path, current->path, {}};
        co_return NetworkManagerOutcome{Kind::done, {}, false};
    }
    // The network to go back to: the one the computer is on, unless that is a
    // frame's network too (then the one before it still holds).
    QString previous;
    if (current && (current->state == kActiveActivated || current->state == kActiveActivating)) {
        // Three signs mark a frame's network: our profile name, the activation we recorded, or the
        // SSID prefix if one is set. Going from home to frame A and then to frame B, the current
        // id is "A (Tavelo frame)", so previous is taken from A's record and still points to home.
        const bool onFrame = current->id == profileName(current->ssid)
                             || (_joined && _joined->activeConnection == current->path)
                             || (!frameSsidPrefix.isEmpty() && current->ssid.startsWith(frameSsidPrefix));
        previous = onFrame ? (_joined ? _joined->previousProfile : QString()) : current->profile;
    } else if (_joined) {
        // On no network now, for instance because the frame switched its own off: the network
        // remembered from the earlier join still holds.
        previous = _joined->previousProfile;
    }

    QCoro::Task<QString> looking = findAccessPoint(bus, device.path, ssid);
    QString accessPoint = co_await std::move(looking);
    if (accessPoint.isEmpty() && timings.scanWait > 0) {
        // A frame's network comes up when its button is pressed: scan afresh.
        QCoro::Task<QDBusMessage> scanning =
            call(bus, device.path, kWirelessIface, QStringLiteral("RequestScan"), {QVariantMap()});
        co_await std::move(scanning); // refused when a scan just ran; the list is read anyway
        // Looks again after each pause until the network appears. Only the pauses are counted, so
        // the real wait is a little longer: with scanWait 10000 and scanPoll 1000 there are at
        // most ten further looks.
        for (int waited = 0; accessPoint.isEmpty() && waited < timings.scanWait; waited += timings.scanPoll) {
            QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(timings.scanPoll));
            co_await std::move(pausing);
            QCoro::Task<QString> again = findAccessPoint(bus, device.path, ssid);
            accessPoint = co_await std::move(again);
        }
    }
    if (accessPoint.isEmpty()) {
        log(QStringLiteral("%1 is not in range").arg(ssid));
        co_return NetworkManagerOutcome{Kind::failed, QStringLiteral("network not found")};
    }

    QCoro::Task<SavedProfile> saving = saveProfile(bus, ssid, password, timings.authorization);
    const SavedProfile profile = co_await std::move(saving);
    if (profile.path.isEmpty()) {
        log(QStringLiteral("profile for %1 not saved: %2").arg(ssid, profile.reason));
        co_return NetworkManagerOutcome{Kind::profileFailed, profile.reason};
    }

    log(QStringLiteral("joining %1").arg(ssid));
    ActivationWatch watch;
    // Subscribed before the activation is requested, and declared after watch so that it is
    // disconnected first. Moving it below activate() could miss the signal that names the cause of
    // a quick failure.
    const BusSignal deviceState(bus, device.path, kDeviceIface, QStringLiteral("StateChanged"), &watch,
                                SLOT(deviceStateChanged(uint, uint, uint)));
    QCoro::Task<QDBusMessage> activating = activate(bus, profile.path, device.path, accessPoint, timings.authorization);
    const QDBusMessage activated = co_await std::move(activating);
    if (failed(activated))
        co_return NetworkManagerOutcome{Kind::failed, errorOf(activated)};
    const QString active = pathOf(activated.arguments().value(0));

    QCoro::Task<Activation> waiting = waitUntilUp(bus, active, device.path, timings.activation, watch);
    const Activation outcome = co_await std::move(waiting);
    if (!outcome.up) {
        log(QStringLiteral("%1 did not come up: %2").arg(ssid, outcome.reason));
        QCoro::Task<QDBusMessage> stopping = deactivate(bus, active, timings.authorization);
        co_await std::move(stopping); // a give-up must not leave it trying on its own
        if (!previous.isEmpty()) {
            // The return is started but not awaited to completion, and its result is not checked:
            // the caller is told why the join failed, not how the return went.
            QCoro::Task<QDBusMessage> returning = activate(bus, previous, device.path, {}, timings.authorization);
            co_await std::move(returning);
        }
        co_return NetworkManagerOutcome{Kind::failed, outcome.reason};
    }
    // Written only once the connection is up, so leave() never goes by an attempt that failed.
    _joined = Joined{ssid, device.path, active, previous};
    co_return NetworkManagerOutcome{Kind::done, {}, true};
}

// Leaves only a network recognised as a frame's, so calling it while on the home network
// disconnects nothing and still reports done, with false as the last value.
QCoro::Task<NetworkManagerOutcome> NetworkManagerWifi::leave()
{
    const auto keep = shared_from_this();
    const QDBusConnection bus = _bus();
    using Kind = NetworkManagerOutcome::Kind;

    QCoro::Task<DeviceLookup> finding = findWifiDevice(bus);
    const DeviceLookup found = co_await std::move(finding);
    if (!found.device)
        co_return NetworkManagerOutcome{Kind::error, found.reason};
    const WifiDevice device = *found.device;

    QCoro::Task<std::optional<ActiveFacts>> reading = activeFacts(bus, device.activeConnection);
    const std::optional<ActiveFacts> current = co_await std::move(reading);
    // The record is copied and then cleared before the next suspension, so it is used for one
    // leave only. The copy serves the rest of this call.
    const std::optional<Joined> joined = _joined;
    _joined.reset();
    const bool joinedHere = current && joined && joined->activeConnection == current->path;
    const bool onFrame = current
                         && (joinedHere || current->id == profileName(current->ssid)
                             || (!frameSsidPrefix.isEmpty() && current->ssid.startsWith(frameSsidPrefix)));
    if (!onFrame) {
        log(QStringLiteral("not on a frame's network, nothing to leave"));
        co_return NetworkManagerOutcome{Kind::done, {}, false};
    }

    QCoro::Task<QDBusMessage> stopping = deactivate(bus, current->path, timings.authorization);
    const QDBusMessage stopped = co_await std::move(stopping);
    if (failed(stopped))
        co_return NetworkManagerOutcome{Kind::failed, errorOf(stopped)};
    log(QStringLiteral("left %1").arg(current->ssid));

    // Compared by SSID and not by activation path: if NetworkManager reconnected to the same frame
    // in the meantime the path is new, but the network to go back to is still right.
    const QString previous = joined && joined->ssid == current->ssid ? joined->previousProfile : QString();
    if (!previous.isEmpty()) {
        QCoro::Task<QDBusMessage> returning = activate(bus, previous, device.path, {}, timings.authorization);
        const QDBusMessage returned = co_await std::move(returning);
        if (failed(returned)) // left all the same; the desktop may still reconnect on its own
            log(QStringLiteral("could not go back to the previous network: %1").arg(errorOf(returned)));
        else
            log(QStringLiteral("back on the previous network"));
    }
    co_return NetworkManagerOutcome{Kind::done, {}, true};
}

// Three answers: nullopt when NetworkManager could not be asked, an empty string when the computer
// is on no Wi-Fi network, and otherwise the name. A connection that is still coming up counts as
// none.
QCoro::Task<std::optional<QString>> NetworkManagerWifi::currentSsid()
{
    const auto keep = shared_from_this();
    const QDBusConnection bus = _bus();
    QCoro::Task<DeviceLookup> finding = findWifiDevice(bus);
    const DeviceLookup found = co_await std::move(finding);
    if (found.unanswered)
        co_return std::nullopt;
    if (!found.device)
        co_return QString();
    QCoro::Task<std::optional<ActiveFacts>> reading = activeFacts(bus, found.device->activeConnection);
    const std::optional<ActiveFacts> current = co_await std::move(reading);
    if (!current || current->state != kActiveActivated)
        co_return QString();
    co_return current->ssid;
}

// An empty text means "nothing known" and makes reasonOf() try its next source.
QString NetworkManagerWifi::deviceReasonText(uint reason)
{
    switch (reason) {
    case 5:  // IP_CONFIG_UNAVAILABLE
    case 6:  // IP_CONFIG_EXPIRED
    case 15: // DHCP_START_FAILED
    case 16: // DHCP_ERROR
    case 17: // DHCP_FAILED
        return QStringLiteral("got no network address");
    case 7: // NO_SECRETS: the saved key was refused and nobody gave another
    case 8: // SUPPLICANT_DISCONNECT: the access point turned the key away
        return QStringLiteral("wrong password");
    case 9: // SUPPLICANT_CONFIG_FAILED
        return QStringLiteral("the network's settings were refused");
    case 10: // SUPPLICANT_FAILED
        return QStringLiteral("the Wi-Fi link failed");
    case 11: // SUPPLICANT_TIMEOUT
        return QStringLiteral("timed out");
    case 36: // REMOVED
        return QStringLiteral("the Wi-Fi device went away");
    case 37: // SLEEPING
        return QStringLiteral("the computer is going to sleep");
    case 38: // CONNECTION_REMOVED
        return QStringLiteral("the network's profile was removed");
    case 39: // USER_REQUESTED
        return QStringLiteral("stopped on request");
    case 40: // CARRIER
        return QStringLiteral("the Wi-Fi link went down");
    case 53: // SSID_NOT_FOUND
        return QStringLiteral("network not found");
    case 60: // NEW_ACTIVATION
        return QStringLiteral("another network was chosen meanwhile");
    // Codes without a text of their own keep their number, so 42 reads "NetworkManager reason 42";
    // 0 and 1 give an empty text.
    default: return reason > 1 ? QStringLiteral("NetworkManager reason %1").arg(reason) : QString();
    }
}

// Uses a different numbering from deviceReasonText(): 9 is a missing password here but refused
// settings there, so the two must not be swapped. Codes not listed give an empty text, which lets
// reasonOf() move on.
QString NetworkManagerWifi::activeReasonText(uint reason)
{
    switch (reason) {
    case 2: // USER_DISCONNECTED
        return QStringLiteral("stopped on request");
    case 3: // DEVICE_DISCONNECTED
        return QStringLiteral("the Wi-Fi device disconnected");
    case 4: // SERVICE_STOPPED
        return QStringLiteral("NetworkManager stopped");
    case 5: // IP_CONFIG_INVALID
        return QStringLiteral("got no network address");
    case 6: // CONNECT_TIMEOUT
        return QStringLiteral("timed out");
    case 9:  // NO_SECRETS
    case 10: // LOGIN_FAILED
        return QStringLiteral("wrong password");
    case 11: // CONNECTION_REMOVED
        return QStringLiteral("the network's profile was removed");
    case 14: // DEVICE_REMOVED
        return QStringLiteral("the Wi-Fi device went away");
    default: return {};
    }
}

// Turns a D-Bus error into a line for the user. Error names are tested before the message text, so
// a refusal whose detail happens to contain "psk" is still shown as a refusal. What is not
// recognised falls back to the message, or to the error name when the message is blank.
QString NetworkManagerWifi::errorText(const QString& errorName, const QString& errorMessage)
{
    const QString detail = errorMessage.trimmed();
    if (errorName.endsWith(QLatin1String(".PermissionDenied"))
        || errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.AuthFailed")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
        const QString refused = QStringLiteral("not allowed to change networks");
        return detail.isEmpty() ? refused : refused + QStringLiteral(" (") + detail + QLatin1Char(')');
    }
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("NetworkManager is not running");
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return QStringLiteral("NetworkManager did not answer");
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return QStringLiteral("the system bus went away");
    if (detail.contains(QLatin1String("psk"))) // the key is checked when the profile is saved
        return QStringLiteral("the password is not a valid WPA password (8 to 63 characters)");
    return detail.isEmpty() ? errorName : detail;
}

} // namespace tavelo

#include "network_manager_wifi.moc"

#pragma once
// NetworkManager as python-dbusmock's template plays it, on a private D-Bus
// bus that this object starts and stops. While it lives the process's
// DBUS_SYSTEM_BUS_ADDRESS names that bus, so the application's Wi-Fi joining
// talks to it and never to the machine's own. Networks, devices and
// misbehaviour are set up through the template's own methods.

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

class QDBusMessage;

namespace tavelo::testing {

class NetworkManagerMock
{
public:
    static inline const QString kManager = QStringLiteral("/org/freedesktop/NetworkManager");
    static inline const QString kSettings = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
    static inline const QString kManagerIface = QStringLiteral("org.freedesktop.NetworkManager");
    static inline const QString kSettingsIface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
    static constexpr uint kPskSecurity = 0x100; // what the template knows as WPA-PSK
    static constexpr uint kOpen = 0;

    enum class Peer { networkManager, none }; // none: the bus runs, nobody owns the name
    explicit NetworkManagerMock(Peer peer = Peer::networkManager);
    ~NetworkManagerMock();
    NetworkManagerMock(const NetworkManagerMock&) = delete;
    NetworkManagerMock& operator=(const NetworkManagerMock&) = delete;

    // Empty when the bus (and the mock) came up; otherwise what went wrong.
    QString failure() const { return _failure; }
    QString address() const { return _address; }

    // The template's methods; each gives the new object's path.
    QString addWifiDevice(const QString& name, uint state);
    QString addAccessPoint(const QString& device, const QString& name, const QString& ssid, uint security,
                           uchar strength = 70);
    QString addWifiProfile(const QString& device, const QString& name, const QString& ssid);
    QString addActiveConnection(const QString& device, const QString& profile, const QString& accessPoint,
                                const QString& name);
    // The computer's Wi-Fi device on "Home WiFi" (up), with the networks
    // `inRange` (WPA-PSK) in range.
    struct Home {
        QString device;
        QString homeProfile;
    };
    Home onHomeNetwork(const QStringList& inRange);

    // How activating a profile whose name ends with `profileSuffix` goes
    // wrong; other profiles (the home network) come up as usual.
    // Fails `afterMs` later with NetworkManager's device reason, as a refused key does;
    // with 0 before the activation is answered, as a network gone from the air may:
    void failActivations(const QString& profileSuffix, uint deviceReason, int afterMs = 20);
    // Stays "activating" for ever:
    void stallActivations(const QString& profileSuffix);
    // The device loses the network it is on, as when that access point goes
    // away: disconnected, on no network (the template has no autoconnect).
    void dropNetwork(const QString& device);
    // A method that answers with a D-Bus error, as polkit's refusal comes back.
    void refuse(const QString& path, const QString& iface, const QString& name, const QString& inSignature,
                const QString& outSignature, const QString& errorName, const QString& message);

    // Replaces a method of an object with Python code run in the mock
    // ("args" in, "ret" out, "objects" maps paths to the mock's objects).
    void replaceMethod(const QString& path, const QString& iface, const QString& name, const QString& inSignature,
                       const QString& outSignature, const QString& code);
    void setProperty(const QString& path, const QString& iface, const QString& name, const QVariant& value);

    // What NetworkManager holds now.
    QStringList profiles();
    QStringList profilesNamed(const QString& id); // the profiles whose connection id is `id`
    QMap<QString, QVariantMap> profileSettings(const QString& profile);
    QString activeProfile(const QString& device); // the profile the device is on, empty when none
    QStringList calls(const QString& path);       // method names called on an object, in order

private:
    QDBusMessage _call(const QString& path, const QString& iface, const QString& method,
                       const QVariantList& arguments = {});
    QString _pathProperty(const QString& path, const QString& iface, const QString& name); // empty for "/"

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _daemon;
    std::unique_ptr<QProcess> _mock;
    QString _address;
    QString _connectionName;
    QByteArray _previousAddress;
    bool _hadAddress = false;
    QString _failure;
};

} // namespace tavelo::testing

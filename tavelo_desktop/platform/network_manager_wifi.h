#pragma once
// Joins and leaves Wi-Fi networks through NetworkManager on the system bus,
// the way the desktop's own network menu does: one profile per network,
// activated on the Wi-Fi device and watched until it is up or has failed,
// and on leaving, the network the computer was on before is taken up again.
// WifiConnectService asks onSystemBus() for the one of the system bus and
// words the outcomes for the screens. Only this layer sees Qt D-Bus.

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class QDBusConnection;

namespace tavelo {

struct NetworkManagerOutcome {
    enum class Kind {
        done,          // joined (or already there) / left (or nothing to leave)
        profileFailed, // the network's profile could not be saved
        failed,        // NetworkManager could not connect or disconnect
        error,         // NetworkManager could not be asked, or has no Wi-Fi device
    };
    Kind kind = Kind::error;
    QString reason;       // NetworkManager's reason in a few words; empty when done
    bool changed = false; // the computer changed networks
};

class NetworkManagerWifi : public std::enable_shared_from_this<NetworkManagerWifi>
{
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.NetworkManager");

    struct Timings {
        int activation = 30000;     // a join that is not up by then is given up
        int scanWait = 10000;       // how long a network not in the scan list is looked for
        int scanPoll = 1000;        // how often the scan list is read meanwhile
        int authorization = 120000; // a call polkit may ask the user about
    };
    Timings timings;
    // Networks whose name starts with this are frames' networks: leaving
    // one leaves it even when this process did not join it.
    QString frameSsidPrefix;

    // Made with make_shared: a join or leave keeps its object alive.
    explicit NetworkManagerWifi(const QDBusConnection& bus);

    // The one for the system bus (systemBus()) when NetworkManager is on it
    // now, none otherwise; it is never started for us. Kept while the bus
    // stays the same, so what a join remembers is there for the leave.
    static QCoro::Task<std::shared_ptr<NetworkManagerWifi>> onSystemBus();

    // Joins a network by name: WPA-PSK with the password, open without one.
    // Already on it: done at once, nothing changed.
    QCoro::Task<NetworkManagerOutcome> join(QString ssid, QString password);
    // Leaves the network join() took the computer onto (or any frame's
    // network) and takes up the network it was on before. On another
    // network, or none: done, nothing changed.
    QCoro::Task<NetworkManagerOutcome> leave();
    // The Wi-Fi network the computer is on; empty when none (or no Wi-Fi
    // device), none when NetworkManager cannot be asked.
    QCoro::Task<std::optional<QString>> currentSsid();

    // The name of the profile kept for a network, as the network menu lists it.
    static QString profileName(const QString& ssid);
    // NetworkManager's codes and errors in a few words ("wrong password").
    static QString deviceReasonText(uint reason);
    static QString activeReasonText(uint reason);
    static QString errorText(const QString& errorName, const QString& errorMessage);

private:
    struct Joined {
        QString ssid;
        QString device;
        QString activeConnection;
        QString previousProfile; // empty: the computer was on no network
    };

    QDBusConnection _bus() const; // looked up by name: nothing of Qt D-Bus outlives the bus

    QString _busName;
    std::optional<Joined> _joined;
};

} // namespace tavelo

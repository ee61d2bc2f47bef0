#pragma once
// Puts the computer on a frame's Wi-Fi network and takes it off again. Where
// NetworkManager answers on the system bus it does the work (a profile per
// frame network, back to the previous network on leaving); elsewhere Windows'
// netsh tool does (a temporary WLAN profile, connect, disconnect, show
// interfaces). Static operations only; the netsh path is a setting so tests
// run a stand-in script, and the system bus is the one DBUS_SYSTEM_BUS_ADDRESS
// names, so tests point it at a private bus. Where neither is there every join
// fails with a clear message and the rest of the application is unaffected.

#include "tavelo_desktop/models/wifi_connect_result.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace tavelo {

class WifiConnectService
{
public:
    static inline const QString kProfileFileName = QStringLiteral("tavelo_wifi_profile.xml");
    static inline const QString kFrameSsidPrefix = QStringLiteral("Tavelo-");

    struct Timings {
        int settleAfterConnect = 3000; // the link needs a moment after "wlan connect"
        int runTimeout = 30000;        // a netsh run that hangs is given up
        // NetworkManager: a join not up by then is given up; a network not yet
        // in the scan list is looked for so long, the list read so often.
        int activationTimeout = 30000;
        int scanWait = 10000;
        int scanPoll = 1000;
        int authorizationWait = 120000; // a call polkit may ask the user about
    };
    static Timings& timings();

    // "netsh" unless changed; an empty path restores it.
    static QString netshPath();
    static void setNetshPath(const QString& path);

    // Called with the network's name after a successful join; none by default.
    static std::function<void(const QString&)> onNetworkJoined;

    static QCoro::Task<WifiConnectResult> connectToNetwork(QString ssid, QString password);
    static QCoro::Task<WifiConnectResult> connectToTaveloAP();
    static QCoro::Task<WifiConnectResult> leaveNetwork();
    // A join that failed for a reason waiting will not mend: nothing to join
    // with, a wrong password, no right to change networks, no Wi-Fi device or
    // Wi-Fi switched off.
    static bool isLastingJoinFailure(const WifiConnectResult& result);
    // Whether the computer is on a frame's network; none when netsh cannot tell.
    static QCoro::Task<std::optional<bool>> onFrameSubnet();

    static std::optional<QString> parseNetshInterfacesSsid(const QString& output);
    static QList<QStringList> windowsJoinCommandPlan(const QString& ssid, const QString& profilePath);
    static QString windowsProfileXml(const QString& ssid, const QString& password);
};

} // namespace tavelo

#pragma once
// Puts the computer on a frame's Wi-Fi network and takes it off again by
// driving Windows' netsh tool (a temporary WLAN profile, connect, disconnect,
// show interfaces). Static operations only; the netsh path is a setting so
// tests run a stand-in script. Where netsh is missing every join fails with
// a clear message and the rest of the application is unaffected.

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
    // Whether the computer is on a frame's network; none when netsh cannot tell.
    static QCoro::Task<std::optional<bool>> onFrameSubnet();

    static std::optional<QString> parseNetshInterfacesSsid(const QString& output);
    static QList<QStringList> windowsJoinCommandPlan(const QString& ssid, const QString& profilePath);
    static QString windowsProfileXml(const QString& ssid, const QString& password);
};

} // namespace tavelo

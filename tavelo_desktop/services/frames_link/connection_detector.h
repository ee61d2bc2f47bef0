#pragma once
// Answers every few seconds how this computer reaches frames: on a frame's
// access point (direct transfer), through the in-app photo server (server
// mode) or neither, and copies Bluetooth presence into the frame records.
// The main screen creates one, sets the photo server and registry, starts it
// and disposes of it when the window closes.

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace tavelo {

class FrameManager;

// What the detector needs of the in-app photo server.
struct PhotoServerFacts {
    bool running = false;
    int frameCount = 0;
    QString serverUrl;
};

enum class ProbeVerdict { probe, holdOff };

class ConnectionDetector : public QObject
{
    Q_OBJECT
public:
    // Bluetooth presence as the detector uses it; presenceService() binds it
    // to BlePresenceService::instance(), tests bind a fake.
    struct Presence {
        std::function<DiscoveredFrames()> frames;
        std::function<bool()> isAvailable;
        std::function<QCoro::Task<void>()> initialize;
        std::function<void()> stopScanning;
        // Subscribes to changes of the frames in range; none: nothing is heard.
        std::function<Subscription(std::function<void(const DiscoveredFrames&)>)> subscribe;
    };
    static Presence presenceService();

    explicit ConnectionDetector(QObject* parent = nullptr);
    // frameUrl empty: the frameAccessPointUrl() setting.
    ConnectionDetector(Presence presence, QUrl frameUrl, QObject* parent = nullptr);
    ~ConnectionDetector() override;

    // Set by the owner before startMonitoring. No photo server: never server mode.
    std::function<std::optional<PhotoServerFacts>()> serverTransferService;
    QPointer<FrameManager> frameManager;
    // Whether the computer is on a frame network (none: cannot tell); WifiConnectService by default.
    std::function<QCoro::Task<std::optional<bool>>()> onFrameSubnet;
    // Told each new context; every screen that follows the connection
    // subscribes, each until its subscription goes.
    Listeners<const ConnectionContext&> contextChanged;

    int checkIntervalMs = 3000;
    int probeTimeoutMs = 5000;

    QCoro::Task<void> startMonitoring();
    void stopMonitoring();
    void dispose();
    QCoro::Task<ConnectionContext> checkNow();
    void pausePolling();
    void resumePolling();
    void sessionEnded(const QString& ssid);
    void userReconnected();

    ConnectionContext currentContext() const { return _currentContext; }
    bool isPaused() const { return _paused; }
    bool isMonitoring() const { return _timer.isActive(); }
    std::optional<QString> endedSessionSsid() const { return _endedSessionSsid; }

private:
    QCoro::Task<void> _check();
    void _startCheck();
    QCoro::Task<ProbeVerdict> _probePolicy();
    QCoro::Task<ConnectionContext> _detect(bool probe);
    void _copyPresence(const DiscoveredFrames& frames);

    Presence _presence;
    Subscription _presenceSubscription;
    QUrl _frameUrl;
    QTimer _timer;
    ConnectionContext _currentContext;
    bool _paused = false;
    std::optional<QString> _endedSessionSsid;
    bool _seenOffFrameSubnet = false;
    bool _reconnectedByUser = false;
};

} // namespace tavelo

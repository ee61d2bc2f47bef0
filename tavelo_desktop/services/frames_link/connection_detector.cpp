/*
 * Works out how the computer reaches frames and tells listeners when the answer changes. A check,
 * started by the timer, a Bluetooth change or a caller, first asks _probePolicy whether the access
 * point may be asked, then lets _detect ask it or fall back to the photo server's facts. The
 * result replaces _currentContext, which the next check compares against. _copyPresence works
 * apart from this, writing Bluetooth presence into the registry's records. The coroutines can
 * outlive this object, so they test a QPointer after each wait.
 */
#include "tavelo_desktop/services/frames_link/connection_detector.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {
namespace {

// No info, info that is not an object and a missing key all come back as none, so two contexts
// without the field compare equal in _check.
std::optional<Json> transferInfoField(const ConnectionContext& c, const char* key)
{
    if (!c.transferInfo || !c.transferInfo->is_object())
        return std::nullopt;
    auto it = c.transferInfo->find(key);
    if (it == c.transferInfo->end())
        return std::nullopt;
    return *it;
}

} // namespace

ConnectionDetector::Presence ConnectionDetector::presenceService()
{
    Presence p;
    p.frames = [] { return BlePresenceService::instance().discoveredFrames(); };
    p.isAvailable = [] { return BlePresenceService::instance().isAvailable(); };
    p.initialize = [] { return BlePresenceService::instance().initialize(); };
    p.stopScanning = [] { BlePresenceService::instance().stopScanning(); };
    p.subscribe = [](std::function<void(const DiscoveredFrames&)> listener) {
        return BlePresenceService::instance().discoveredFramesChanged.subscribe(std::move(listener));
    };
    return p;
}

ConnectionDetector::ConnectionDetector(QObject* parent) : ConnectionDetector(presenceService(), QUrl(), parent) {}

ConnectionDetector::ConnectionDetector(Presence presence, QUrl frameUrl, QObject* parent)
    : QObject(parent), onFrameSubnet(&WifiConnectService::onFrameSubnet), _presence(std::move(presence)),
      _frameUrl(std::move(frameUrl))
{
    connect(&_timer, &QTimer::timeout, this, [this] { _startCheck(); });
}

ConnectionDetector::~ConnectionDetector() { _timer.stop(); }

QCoro::Task<void> ConnectionDetector::startMonitoring()
{
    // The network callback is static and can outlast this object, so it and the presence listener
    // below capture a guarded pointer. Starting another detector replaces that callback.
    QPointer<ConnectionDetector> self(this);
    WifiConnectService::onNetworkJoined = [self](const QString&) {
        if (self)
            self->userReconnected();
    };
    _startCheck();
    _timer.stop();
    _timer.start(checkIntervalMs);
    // Subscribed before initialize() is awaited, so changes during start-up already reach the
    // listener; the isActive() test keeps a second start from listening twice.
    if (_presence.subscribe && !_presenceSubscription.isActive()) {
        _presenceSubscription = _presence.subscribe([self](const DiscoveredFrames& frames) {
            if (!self)
                return;
            // Read before a check can replace the context. A new count starts a check, for
            // instance 2 heard against 1 held; an equal count just refreshes the records.
            const int before = self->_currentContext.bleFrameCount;
            self->_copyPresence(frames);
            if (frames.size() != before)
                self->_startCheck();
        });
    }
    if (_presence.initialize)
        co_await _presence.initialize();
    if (!self)
        co_return;
    const DiscoveredFrames heard = _presence.frames ? _presence.frames() : DiscoveredFrames();
    if (heard.size() > 0) {
        _copyPresence(heard);
        _startCheck();
    }
}

void ConnectionDetector::stopMonitoring() { _timer.stop(); }

void ConnectionDetector::dispose()
{
    stopMonitoring();
    _presenceSubscription.cancel();
    if (_presence.stopScanning)
        _presence.stopScanning();
}

// While paused, _check returns without looking, so this hands back the context held from before.
QCoro::Task<ConnectionContext> ConnectionDetector::checkNow()
{
    QPointer<ConnectionDetector> self(this);
    co_await _check();
    if (!self)
        co_return ConnectionContext{};
    const ConnectionContext context = _currentContext;
    co_return context;
}

void ConnectionDetector::pausePolling() { _paused = true; }

void ConnectionDetector::resumePolling()
{
    _paused = false;
    _startCheck();
}

// From here _probePolicy holds back until the computer has left the frame network or the user has
// reconnected. Both flags are cleared because they must describe what happens after this session,
// not after an earlier one.
void ConnectionDetector::sessionEnded(const QString& ssid)
{
    _endedSessionSsid = ssid;
    _seenOffFrameSubnet = false;
    _reconnectedByUser = false;
}

void ConnectionDetector::userReconnected()
{
    _reconnectedByUser = true;
    _endedSessionSsid.reset();
}

void ConnectionDetector::_startCheck()
{
    // Runs on by itself; the task holds a guard against this object going away.
    _check();
}

QCoro::Task<void> ConnectionDetector::_check()
{
    if (_paused)
        co_return;
    QPointer<ConnectionDetector> self(this);
    const ProbeVerdict verdict = co_await _probePolicy();
    if (!self)
        co_return;
    const ConnectionContext next = co_await _detect(verdict == ProbeVerdict::probe);
    // Paused while the probe was out (a transfer began): the frame is busy, so
    // its answer says nothing, and whoever paused must not hear of it.
    if (!self || _paused)
        co_return;
    const ConnectionContext& now = _currentContext;
    // Another frame's access point is news too: whoever listens must not take it for the one before.
    const bool same = next.mode == now.mode && next.frameCount == now.frameCount
                      && next.bleFrameCount == now.bleFrameCount && next.ssid == now.ssid
                      && transferInfoField(next, "frame_id") == transferInfoField(now, "frame_id")
                      && transferInfoField(next, "current_image_id") == transferInfoField(now, "current_image_id");
    // Stored even when nothing is announced, so fields outside the comparison, such as the message
    // and server address, stay current for currentContext().
    _currentContext = next;
    if (!same)
        contextChanged.notify(next);
}

// After an ended session, a computer still on the frame network gets holdOff. Example: subnet
// answers of true, false, true give holdOff, probe, probe; the false sets _seenOffFrameSubnet, and
// the last true then clears the ended session, so later checks probe without asking.
QCoro::Task<ProbeVerdict> ConnectionDetector::_probePolicy()
{
    if (!_endedSessionSsid)
        co_return ProbeVerdict::probe;
    QPointer<ConnectionDetector> self(this);
    std::optional<bool> onFrameNetwork;
    if (onFrameSubnet) {
        // The copy keeps the callable alive in this coroutine while it is awaited, even if the
        // detector goes or the member is replaced.
        auto ask = onFrameSubnet;
        onFrameNetwork = co_await ask();
    }
    if (!self)
        co_return ProbeVerdict::holdOff;
    // An empty answer equals neither false nor true, so not knowing the network leaves the hold in
    // place unless the user reconnected.
    if (onFrameNetwork == false)
        _seenOffFrameSubnet = true;
    const bool probe = _reconnectedByUser || onFrameNetwork == false || (onFrameNetwork == true && _seenOffFrameSubnet);
    if (probe && onFrameNetwork == true)
        _endedSessionSsid.reset(); // back on a frame network after having left it
    co_return probe ? ProbeVerdict::probe : ProbeVerdict::holdOff;
}

QCoro::Task<ConnectionContext> ConnectionDetector::_detect(bool probe)
{
    QPointer<ConnectionDetector> self(this);
    if (probe) {
        FrameApClient client(FrameApClient::Key(), _frameUrl);
        const ApAnswer answer = co_await client.get(QStringLiteral("/transfer_info"), probeTimeoutMs);
        if (!self)
            co_return ConnectionContext{};
        if (answer.ok()) {
            const auto json = parseJson(answer.body);
            std::optional<Json> info;
            if (json && json->is_object())
                info = *json;
            // An answer that is not a JSON object, or names no ssid, still counts as a frame and
            // gets the placeholder name. An ssid of another type, such as 7, does not: the code
            // then falls through to the server check.
            std::optional<QString> ssid = kUnnamedFrameSsid;
            bool ssidUsable = true;
            if (info) {
                auto it = info->find("ssid");
                if (it != info->end()) {
                    if (it->is_string())
                        ssid = QString::fromStdString(it->get<std::string>());
                    else
                        ssidUsable = false;
                }
            }
            if (ssidUsable) {
                ConnectionContext c;
                c.mode = ConnectionMode::directTransfer;
                c.ssid = ssid;
                c.transferInfo = info;
                c.message = QStringLiteral("Direct transfer available");
                c.bleFrameCount = _presence.frames ? static_cast<int>(_presence.frames().size()) : 0;
                c.bleAvailable = _presence.isAvailable && _presence.isAvailable();
                co_return c;
            }
        }
    }
    ConnectionContext c;
    c.bleFrameCount = _presence.frames ? static_cast<int>(_presence.frames().size()) : 0;
    c.bleAvailable = _presence.isAvailable && _presence.isAvailable();
    std::optional<PhotoServerFacts> server;
    if (serverTransferService)
        server = serverTransferService();
    // Direct transfer has already returned by now, so it wins over a running photo server. An
    // unset callback, no facts and a stopped server all end as homeNetwork.
    if (!server || !server->running) {
        c.mode = ConnectionMode::homeNetwork;
        c.message = c.bleFrameCount == 0 ? QStringLiteral("Ready to connect")
                                         : QStringLiteral("%1 frame(s) in BLE range").arg(c.bleFrameCount);
        co_return c;
    }
    c.mode = ConnectionMode::serverMode;
    c.frameCount = server->frameCount;
    c.serverUrl = server->serverUrl;
    c.message = QStringLiteral("Frames can poll for images");
    co_return c;
}

void ConnectionDetector::_copyPresence(const DiscoveredFrames& heard)
{
    FrameManager* registry = frameManager.data();
    if (!registry)
        return;
    bool changed = false;
    for (const FrameConfig& frame : registry->frames()) {
        const DiscoveredFrame* found = frame.apSSID ? heard.find(*frame.apSSID) : nullptr;
        const bool inRange = found != nullptr;
        // Coming into or leaving range is announced; a change of signal alone, say -60 to -72, is
        // written to the record silently. Leaving also clears the signal.
        if (inRange != frame.bleInRange) {
            registry->editInPlace(frame.id, [&](FrameConfig& f) {
                f.bleInRange = inRange;
                f.bleRssi = found ? std::optional<int>(found->rssi) : std::nullopt;
            });
            changed = true;
        } else if (found) {
            registry->editInPlace(frame.id, [&](FrameConfig& f) { f.bleRssi = found->rssi; });
        }
    }
    if (changed) {
        // Presence is not stored: tell the listeners without saving.
        registry->announce();
    }
}

} // namespace tavelo

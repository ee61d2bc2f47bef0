#pragma once
// Keeps the local frame registry and a connected remote photo server's frame
// list in step: a pass at once when a remote server connects, then one every
// 5 s while it stays connected (mode remote, a server, no connection error).
// The rules of a pass are reconcileRemoteFrames(); this carries them out and
// logs each step. Made and owned by AppServices.

#include "tavelo_desktop/models/connection_context.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class Clock;
class FrameManager;
class RemoteFrameChanges;
class ServerHandle;
class ServerProvider;

class RemoteFrameSync : public QObject
{
    Q_OBJECT
public:
    // How the computer reaches frames now: on a frame's access point, passes wait.
    using LinkMode = std::function<ConnectionMode()>;

    struct Options {
        int pollIntervalMs = 5000;
        const Clock* clock = nullptr; // the system clock when null
        // Frames changed while the server was not reached: each pass sends
        // them first, the user's fields over the server's record (those the
        // server refused, once a connection).
        RemoteFrameChanges* changes = nullptr;
    };

    // Follows the provider's changes from here on.
    RemoteFrameSync(std::shared_ptr<ServerProvider> provider, std::shared_ptr<ServerHandle> server,
                    std::shared_ptr<FrameManager> frames, LinkMode linkMode, Options options,
                    QObject* parent = nullptr);
    ~RemoteFrameSync() override;

    bool isRemoteConnected() const;
    bool isPolling() const { return _timer.isActive(); }

    // Passes compare against the loaded registry only, so no local frame is
    // taken for missing: until this is called, a pass that comes due is skipped.
    void setRegistryLoaded() { _registryLoaded = true; }

    void startPolling();
    void stopPolling();
    // One pass. Skipped before the registry has loaded, and while a pass
    // against the same server still waits; after a provider change it runs.
    QCoro::Task<> refresh();

    // Stops the timer and no longer follows the provider; a pass in flight ends.
    void dispose();

signals:
    // A pass saved a local frame with what the server reported.
    void framesChanged();
    // A frame's display moved away from this path.
    void displayChanged(const QString& oldPath);

private:
    void onProviderChanged();
    QCoro::Task<> runPass();
    // Sends what waits; false when the server was lost meanwhile.
    QCoro::Task<bool> sendWaitingChanges(std::function<bool()> stillValid);
    // One frame's: it went (or the server refused it, which keeps it), there is
    // nothing of it to send any more, or the pass stops there.
    enum class WaitingSent { went, gone, stop };
    QCoro::Task<WaitingSent> sendWaitingChange(QString frameId, std::function<bool()> stillValid);

    std::shared_ptr<ServerProvider> _provider;
    std::shared_ptr<ServerHandle> _server;
    std::shared_ptr<FrameManager> _frames;
    LinkMode _linkMode;
    Options _options;
    const Clock* _clock = nullptr;
    QTimer _timer;
    int _providerListener = -1;
    bool _disposed = false;
    bool _registryLoaded = false;
    // Provider changes so far, and the one a running pass belongs to.
    quint64 _providerChanges = 0;
    std::optional<quint64> _passFor;
    // The provider change whose first pass sent again what the server refused.
    std::optional<quint64> _refusedSentFor;
};

} // namespace tavelo

#include "tavelo_desktop/services/server_access/remote_frame_sync.h"

#include "tavelo_desktop/logic/remote_frame_reconciliation.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/release_later.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"

#include <QPointer>

#include <exception>

namespace tavelo {
namespace {

// The main window's component: these lines have always been the app's own.
void log(const QString& message) { logLine(QStringLiteral("App"), message); }

// A value as the logs show it: between double quotes, "null" when absent.
QString quoted(const std::optional<QString>& text)
{
    return QLatin1Char('"') + text.value_or(QStringLiteral("null")) + QLatin1Char('"');
}

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

} // namespace

RemoteFrameSync::RemoteFrameSync(std::shared_ptr<ServerProvider> provider, std::shared_ptr<FrameManager> frames,
                                 LinkMode linkMode, Options options, QObject* parent)
    : QObject(parent), _provider(std::move(provider)), _frames(std::move(frames)), _linkMode(std::move(linkMode)),
      _options(options), _clock(options.clock ? options.clock : &Clock::system())
{
    _timer.setInterval(_options.pollIntervalMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (!_disposed && isRemoteConnected())
            refresh();
    });
    QPointer<RemoteFrameSync> self(this);
    _providerListener = _provider->addListener([self] {
        if (self)
            self->onProviderChanged();
    });
}

RemoteFrameSync::~RemoteFrameSync() { dispose(); }

void RemoteFrameSync::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    stopPolling();
    if (_providerListener >= 0)
        _provider->removeListener(_providerListener);
    _providerListener = -1;
}

bool RemoteFrameSync::isRemoteConnected() const { return _provider->isRemoteConnected(); }

void RemoteFrameSync::onProviderChanged()
{
    if (_disposed)
        return;
    ++_providerChanges;
    if (isRemoteConnected()) {
        startPolling();
        refresh();
    } else {
        stopPolling();
    }
}

void RemoteFrameSync::startPolling()
{
    if (_disposed)
        return;
    _timer.stop();
    _timer.start();
}

void RemoteFrameSync::stopPolling() { _timer.stop(); }

QCoro::Task<> RemoteFrameSync::refresh()
{
    // A tick while a pass still waits on the same server is skipped; after a
    // provider change the pass runs at once.
    const quint64 generation = _providerChanges;
    if (_disposed || !_registryLoaded || _passFor == generation)
        co_return;
    QPointer<RemoteFrameSync> self(this);
    _passFor = generation;
    QCoro::Task<> pass = runPass();
    co_await std::move(pass);
    if (self && _passFor == generation)
        _passFor.reset();
}

QCoro::Task<> RemoteFrameSync::runPass()
{
    // What the pass waits on stays alive until it ends.
    std::shared_ptr<ServerProvider> provider = _provider;
    std::shared_ptr<FrameManager> frames = _frames;
    struct Release {
        std::shared_ptr<ServerProvider>& provider;
        std::shared_ptr<FrameManager>& frames;
        ~Release()
        {
            releaseLater(frames);
            releaseLater(provider);
        }
    } release{provider, frames};

    if (!provider->isRemoteConnected())
        co_return;
    QPointer<RemoteFrameSync> self(this);
    ServerInterface* server = &provider->server();
    // A mode change disposes the server this pass talks to: the pass ends there.
    auto stillValid = [&] { return self && !_disposed && provider->hasServer() && &provider->server() == server; };
    bool changed = false;
    try {
        // What was changed while the server was away goes first, so the pass
        // compares against the frames as the user left them.
        QCoro::Task<bool> sending = sendWaitingChanges(server, stillValid);
        if (const bool sent = co_await std::move(sending); !sent)
            co_return;
        // On a frame's access point the pass itself waits: what the server
        // reports of frames is not compared then.
        if (_linkMode && _linkMode() == ConnectionMode::directTransfer)
            co_return;
        QCoro::Task<QList<FrameConfig>> listing = server->getFrames();
        const QList<FrameConfig> remote = co_await std::move(listing);
        if (!stillValid())
            co_return;
        const QList<FrameConfig> local = frames->frames();
        log(QStringLiteral("Remote poll: %1 remote frames, %2 local frames").arg(remote.size()).arg(local.size()));
        for (const FrameConfig& frame : remote)
            log(QStringLiteral("  Remote: id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));
        for (const FrameConfig& frame : local)
            log(QStringLiteral("  Local:  id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));

        const RemoteReconciliation plan = reconcileRemoteFrames(remote, local, _clock->now());

        for (const RemoteFrameTwin& twin : plan.twins) {
            if (!twin.localId) {
                log(QStringLiteral("  ⚠️ No local match for remote ") + quoted(twin.remoteId));
                continue;
            }
            log(QStringLiteral("  ✅ Matched remote ") + quoted(twin.remoteId) + QStringLiteral(" → local ")
                + quoted(*twin.localId));
            frames->markSeen(*twin.localId, twin.batteryPercentage, twin.usbPowerConnected);
            if (!twin.update)
                continue;
            log(QStringLiteral("  📺 Display changed: ") + quoted(twin.oldDisplayPath) + QStringLiteral(" → ")
                + quoted(twin.newDisplayPath));
            if (twin.displayChanged && twin.oldDisplayPath)
                emit displayChanged(*twin.oldDisplayPath);
            // The record as it is now, seen a moment ago.
            const std::optional<FrameConfig> current = frames->getFrame(*twin.localId);
            if (!current)
                continue;
            QCoro::Task<> saving = frames->updateFrame(current->copyWith(*twin.update));
            co_await std::move(saving);
            if (!stillValid())
                co_return;
            changed = true;
        }

        for (const FrameConfig& mine : plan.pushToServer) {
            try {
                QCoro::Task<> pushing = server->updateFrame(mine);
                co_await std::move(pushing);
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Pushed local frame to server: ") + mine.id);
            } catch (const std::exception& error) {
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Failed to push frame to server: ") + failureText(error));
            }
        }

        for (const UnmatchedRemoteFrame& theirs : plan.unmatched) {
            if (!theirs.stale) {
                const QString liveness = theirs.ageMs
                                             ? QStringLiteral("last seen %1m ago").arg(*theirs.ageMs / 60000)
                                             : QStringLiteral("liveness unknown — server may have just restarted");
                log(QStringLiteral("Keeping unmatched frame ") + theirs.id + QStringLiteral(" (") + liveness
                    + QStringLiteral(") — ID reconciliation needed, not deletion"));
                continue;
            }
            try {
                QCoro::Task<> removing = server->deleteFrame(theirs.id);
                co_await std::move(removing);
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Removed stale frame from server: ") + theirs.id);
            } catch (const std::exception& error) {
                if (!stillValid())
                    co_return;
                log(QStringLiteral("Failed to remove stale frame from server: ") + failureText(error));
            }
        }
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        log(QStringLiteral("Failed to refresh remote frames: ") + failureText(error));
    }
    if (changed && self && !_disposed)
        emit framesChanged();
}

QCoro::Task<bool> RemoteFrameSync::sendWaitingChanges(ServerInterface* server, std::function<bool()> stillValid)
{
    RemoteFrameChanges* changes = _options.changes;
    if (!changes)
        co_return true;
    std::shared_ptr<FrameManager> frames = _frames;
    const bool refusedToo = _refusedSentFor != _providerChanges;
    _refusedSentFor = _providerChanges;
    for (const QString& id : changes->waiting(refusedToo)) {
        const std::optional<FrameConfig> frame = frames->getFrame(id);
        if (!frame) {
            changes->forget(id);
            continue;
        }
        try {
            QCoro::Task<> pushing = server->updateFrame(*frame);
            co_await std::move(pushing);
            if (!stillValid())
                co_return false;
            changes->sent(id);
            log(QStringLiteral("Sent the changes made to frame %1 while the remote server was away").arg(id));
        } catch (const ServerUnreachedError& error) {
            // Lost again: they wait on, and the provider falls back.
            log(QStringLiteral("Changes to frame %1 still wait for the remote server: %2").arg(id, failureText(error)));
            co_return false;
        } catch (const std::exception& error) {
            if (!stillValid())
                co_return false;
            changes->refused(id, failureText(error));
            log(QStringLiteral("The remote server refused the changes to frame %1: %2").arg(id, failureText(error)));
        }
    }
    co_return true;
}

} // namespace tavelo

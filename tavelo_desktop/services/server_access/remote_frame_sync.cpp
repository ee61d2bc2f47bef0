/*
 * Runs the passes that bring the local frame registry and a remote photo server into step. A timer
 * tick or a provider change calls refresh(), which starts a pass unless one for the same provider
 * change is still waiting. runPass() first sends the changes that waited, then lists the server's
 * frames, compares them with the local ones and carries out the plan. Once a request is answered,
 * the pass asks stillValid() whether this object and the same connection are still there, and ends
 * if not. No pass runs before setRegistryLoaded() or after dispose().
 */
#include "tavelo_desktop/services/server_access/remote_frame_sync.h"

#include "tavelo_desktop/logic/remote_frame_reconciliation.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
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

// Starts neither the timer nor a pass by itself: polling begins with startPolling(), or with a
// provider change that finds a remote server connected.
RemoteFrameSync::RemoteFrameSync(std::shared_ptr<ServerProvider> provider, std::shared_ptr<ServerHandle> server,
                                 std::shared_ptr<FrameManager> frames, LinkMode linkMode, Options options,
                                 QObject* parent)
    : QObject(parent), _provider(std::move(provider)), _server(std::move(server)), _frames(std::move(frames)),
      _linkMode(std::move(linkMode)), _options(options), _clock(options.clock ? options.clock : &Clock::system())
{
    _timer.setInterval(_options.pollIntervalMs);
    // The task refresh() returns is dropped: a QCoro task starts at once and runs on without its
    // handle.
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (!_disposed && isRemoteConnected())
            refresh();
    });
    // The listener holds a QPointer instead of `this`, so a call that comes after the object has
    // gone does nothing.
    QPointer<RemoteFrameSync> self(this);
    _providerListener = _provider->addListener([self] {
        if (self)
            self->onProviderChanged();
    });
}

RemoteFrameSync::~RemoteFrameSync() { dispose(); }

// May be called more than once; the destructor calls it too. The flag goes up first, which turns
// stillValid() false for a pass in flight and makes later provider changes and startPolling()
// return at once.
void RemoteFrameSync::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    stopPolling();
    if (_providerListener >= 0)
        _provider->removeListener(_providerListener);
    // -1 stands for no listener held.
    _providerListener = -1;
}

bool RemoteFrameSync::isRemoteConnected() const { return _provider->isRemoteConnected(); }

// Each notice raises the count, even when the connection looks the same as before. With a pass for
// change 3 still waiting, the count becomes 4, so refresh() finds 3 and 4 unequal and runs instead
// of skipping. This count is separate from provider->generation(), by which a running pass notices
// that its server has changed.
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
    // Stopping first gives a full interval from now, so the next tick does not fall right behind
    // the pass a provider change has just started.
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
    // Only the pass that still holds the mark clears it. If pass 3 ends after pass 4 began,
    // _passFor is 4 and stays, and ticks are skipped until pass 4 has ended.
    if (self && _passFor == generation)
        _passFor.reset();
}

// The order is fixed: waiting changes, the listing, matched frames, pushes, removals. A push or
// removal that fails is logged and the next frame has its turn; another exception ends the pass,
// yet frames saved before it are still announced by framesChanged.
QCoro::Task<> RemoteFrameSync::runPass()
{
    // What the pass waits on stays alive until it ends.
    std::shared_ptr<ServerProvider> provider = _provider;
    std::shared_ptr<FrameManager> frames = _frames;
    std::shared_ptr<ServerHandle> server = _server;
    // Hands the three references to releaseLater() on each way out, co_return and exception alike.
    // It is declared after them, so it is destroyed first, while its references still point at
    // live locals.
    struct Release {
        std::shared_ptr<ServerProvider>& provider;
        std::shared_ptr<FrameManager>& frames;
        std::shared_ptr<ServerHandle>& server;
        ~Release()
        {
            releaseLater(frames);
            releaseLater(server);
            releaseLater(provider);
        }
    } release{provider, frames, server};

    if (!provider->isRemoteConnected())
        co_return;
    QPointer<RemoteFrameSync> self(this);
    // A switch, a loss or a return makes another server of it: the pass ends there.
    const quint64 generation = provider->generation();
    // `self` is tested first, because _disposed is a member and cannot be read once the object is
    // gone. The lambda holds this coroutine's locals by reference, so no copy of it may outlive
    // the pass.
    auto stillValid = [&] {
        return self && !_disposed && provider->generation() == generation && provider->isRemoteConnected();
    };
    bool changed = false;
    try {
        // What was changed while the server was away goes first, so the pass
        // compares against the frames as the user left them.
        QCoro::Task<bool> sending = sendWaitingChanges(stillValid);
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
        // Read after the server has answered, so what the user changed during the wait is part of
        // the comparison.
        const QList<FrameConfig> local = frames->frames();
        log(QStringLiteral("Remote poll: %1 remote frames, %2 local frames").arg(remote.size()).arg(local.size()));
        for (const FrameConfig& frame : remote)
            log(QStringLiteral("  Remote: id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));
        for (const FrameConfig& frame : local)
            log(QStringLiteral("  Local:  id=") + quoted(frame.id) + QStringLiteral(" display=")
                + quoted(frame.currentDisplayPath));

        // The plan rests on both lists as they are at this moment. The waits below let the
        // registry move on, so a frame is fetched afresh before it is saved.
        const RemoteReconciliation plan = reconcileRemoteFrames(remote, local, _clock->now());

        for (const RemoteFrameTwin& twin : plan.twins) {
            if (!twin.localId) {
                log(QStringLiteral("  ⚠️ No local match for remote ") + quoted(twin.remoteId));
                continue;
            }
            log(QStringLiteral("  ✅ Matched remote ") + quoted(twin.remoteId) + QStringLiteral(" → local ")
                + quoted(*twin.localId));
            // A matched frame is marked as seen even when nothing in its record has to be updated.
            frames->markSeen(*twin.localId, twin.batteryPercentage, twin.usbPowerConnected);
            if (!twin.update)
                continue;
            log(QStringLiteral("  📺 Display changed: ") + quoted(twin.oldDisplayPath) + QStringLiteral(" → ")
                + quoted(twin.newDisplayPath));
            // Goes out before the new path is saved, and only when there was an old path to name.
            if (twin.displayChanged && twin.oldDisplayPath)
                emit displayChanged(*twin.oldDisplayPath);
            // The record as it is now, seen a moment ago.
            const std::optional<FrameConfig> current = frames->getFrame(*twin.localId);
            // The frame may have left the registry since the list was taken; nothing is saved for
            // it then.
            if (!current)
                continue;
            QCoro::Task<> saving = frames->updateFrame(current->copyWith(*twin.update));
            co_await std::move(saving);
            if (!stillValid())
                co_return;
            changed = true;
        }

        for (const FrameConfig& mine : plan.pushToServer) {
            // Has its own try, so one frame the server turns down does not keep the others from
            // being pushed.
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
                // The age is cut to whole minutes: 150000 ms reads as "last seen 2m ago". Without
                // an age the frame is kept as well, since silence does not show that it is gone.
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
    // Sent once for the pass, however many frames were saved.
    if (changed && self && !_disposed)
        emit framesChanged();
}

QCoro::Task<bool> RemoteFrameSync::sendWaitingChanges(std::function<bool()> stillValid)
{
    RemoteFrameChanges* changes = _options.changes;
    // With no store of changes there is nothing to send, and true lets the pass go on.
    if (!changes)
        co_return true;
    // Refused changes get one turn for each provider change. With the count at 2 and the mark at 1
    // they are included; the mark becomes 2, so the next tick leaves them out. The turn is used as
    // soon as the sending begins.
    const bool refusedToo = _refusedSentFor != _providerChanges;
    _refusedSentFor = _providerChanges;
    QStringList gone;
    // waiting() returns a list of its own, so entries that are cleared or marked as refused during
    // the loop do not disturb it.
    for (const QString& id : changes->waiting(refusedToo)) {
        QCoro::Task<WaitingSent> sending = sendWaitingChange(id, stillValid);
        const WaitingSent sent = co_await std::move(sending);
        if (sent == WaitingSent::stop)
            co_return false;
        if (sent == WaitingSent::gone)
            gone << id;
    }
    // Forgotten together: a list of many is one write of the settings.
    if (!gone.isEmpty())
        changes->forget(gone);
    co_return true;
}

// Sends one frame's entry. A refusal also returns `went`, so the loop moves on to the next frame;
// `stop` ends the whole pass. The parameters are taken by value because they must outlast the
// waits.
QCoro::Task<RemoteFrameSync::WaitingSent> RemoteFrameSync::sendWaitingChange(QString id,
                                                                             std::function<bool()> stillValid)
{
    // A bare pointer that the pass does not keep alive: after a wait it is used only once
    // stillValid() has answered true.
    RemoteFrameChanges* changes = _options.changes;
    const std::shared_ptr<FrameManager> frames = _frames;
    const std::shared_ptr<ServerHandle> server = _server;
    const std::optional<RemoteFrameChanges::Waiting> waiting = changes->change(id);
    // The entry may have been cleared while earlier frames were being sent.
    if (!waiting)
        co_return WaitingSent::went;
    const std::optional<FrameConfig> mine = frames->getFrame(id);
    // An older version's entry names no fields: the user's settings go, the
    // pin as it always went, with the record.
    QStringList fields = waiting->fields.value_or(userFrameFields());
    // Takes the pin out of the record's fields. An entry naming one field and the pin leaves that
    // field in `fields` and sets `pin`, so the two go as separate requests.
    const bool pin = fields.removeAll(RemoteFrameChanges::kPinField) > 0 && waiting->fields;
    // The whole list of sources carries what was added to it.
    const QList<FrameSourceConfig> added =
        fields.contains(QLatin1String("sourceConfigs")) && mine ? QList<FrameSourceConfig>() : waiting->sourcesAdded;
    // Nothing to send that the registry does not hold: the frame is gone here.
    if (!waiting->removed && !mine && added.isEmpty())
        co_return WaitingSent::gone;
    QStringList went;
    // The entry is cleared only after its parts have all gone. A failure half way leaves it whole,
    // and a later pass starts it from the beginning.
    try {
        if (waiting->removed) {
            // Asked first, so a frame the server no longer holds counts as removed without a
            // delete request.
            QCoro::Task<std::optional<FrameConfig>> asking = server->getFrame(id);
            const std::optional<FrameConfig> theirs = co_await std::move(asking);
            if (!stillValid())
                co_return WaitingSent::stop;
            if (theirs) {
                QCoro::Task<> removing = server->deleteFrame(id);
                co_await std::move(removing);
                if (!stillValid())
                    co_return WaitingSent::stop;
            }
            went << QStringLiteral("removed");
        } else {
            if (mine && !fields.isEmpty()) {
                // The server's record first: what the frame reported there, and
                // what the user did not touch, stay the server's.
                QCoro::Task<std::optional<FrameConfig>> asking = server->getFrame(id);
                const std::optional<FrameConfig> theirs = co_await std::move(asking);
                if (!stillValid())
                    co_return WaitingSent::stop;
                // A frame the server does not know gets the whole local record, as there is
                // nothing there to lay the fields over.
                const FrameConfig record = theirs ? withUserFields(*theirs, *mine, fields) : *mine;
                QCoro::Task<> pushing = server->updateFrame(record);
                co_await std::move(pushing);
                if (!stillValid())
                    co_return WaitingSent::stop;
                went << (theirs ? fields : QStringList{QStringLiteral("the whole record")});
            }
            if (pin && mine) {
                // The registry's present value decides between pin and unpin. This follows the
                // record, so a frame new to the server has been written there before its pin
                // arrives.
                if (mine->pinnedImagePath) {
                    QCoro::Task<> pinning = server->pinImage(id, *mine->pinnedImagePath);
                    co_await std::move(pinning);
                } else {
                    QCoro::Task<> unpinning = server->unpinImage(id);
                    co_await std::move(unpinning);
                }
                if (!stillValid())
                    co_return WaitingSent::stop;
                went << (mine->pinnedImagePath ? QStringLiteral("pin") : QStringLiteral("unpin"));
            }
            for (const FrameSourceConfig& source : added) {
                QCoro::Task<> adding = server->addFrameSourceConfig(id, source);
                co_await std::move(adding);
                if (!stillValid())
                    co_return WaitingSent::stop;
                went << QStringLiteral("source ") + source.sourceId;
            }
        }
        // A change made while these were on their way goes with the next pass.
        if (changes->change(id) == waiting)
            changes->sent(id);
        log(QStringLiteral("Sent the changes made to frame %1 while the remote server was away: %2")
                .arg(id, went.join(QStringLiteral(", "))));
    } catch (const ServerUnreachedError& error) {
        // Lost again: they wait on, and the provider falls back.
        log(QStringLiteral("Changes to frame %1 still wait for the remote server: %2").arg(id, failureText(error)));
        // No reason is noted with the entry: a server that was not reached has not judged the
        // change.
        co_return WaitingSent::stop;
    } catch (const std::exception& error) {
        // A failure that arrives after the connection has changed is not kept as a refusal.
        if (!stillValid())
            co_return WaitingSent::stop;
        changes->refused(id, failureText(error));
        log(QStringLiteral("The remote server refused the changes to frame %1: %2").arg(id, failureText(error)));
    }
    co_return WaitingSent::went;
}

} // namespace tavelo

/*
 * Forwards photo-server calls to the server the provider holds at that moment, and turns frame
 * changes that can't be delivered into kept ones. Plain calls pass through _reached(), which asks
 * awayReason() and throws while no server may be asked; the remote-only ones pass through
 * _remote(), which adds a check of mode and type. The frame change calls go through _change(),
 * which reports such failures as a FrameChangeSent instead of throwing them. getFrames() fills the
 * Known record and lastKnownFrames() reads it, across all handles that share it. Coroutines here
 * take what they need from the handle before their first wait, as it may be gone afterwards.
 */
#include "tavelo_desktop/services/server_access/server_handle.h"

#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <algorithm>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("ServerHandle"), message); }

// Doubles as a marker: _reached() and _change() compare the away reason with this text to tell a
// switch from a loss. No other reason may read the same, or it would be handled as a switch.
const QString kSwitched = QStringLiteral("The photo server was switched");

} // namespace

// The frame list of the last getFrames() that succeeded, with the provider's choice it was asked
// under. The list counts only while that choice is still the provider's. A fresh record has choice
// 0 and no frames, so it yields an empty list whether or not the number matches.
struct ServerHandle::Known {
    quint64 choice = 0;
    QList<FrameConfig> frames;
};

// Makes an unbound handle: without a choice, isSwitched() stays false and calls follow whatever
// server the user picks. It starts a Known record of its own, which handles made by bound() then
// share.
ServerHandle::ServerHandle(std::shared_ptr<ServerProvider> provider, std::shared_ptr<RemoteFrameChanges> changes,
                           std::shared_ptr<FrameManager> frames)
    : ServerHandle(std::move(provider), std::move(changes), std::move(frames), std::nullopt, std::make_shared<Known>())
{
}

// Used by bound() to pass on a fixed choice and the existing Known record, so a list fetched
// through one handle can be offered by the other.
ServerHandle::ServerHandle(std::shared_ptr<ServerProvider> provider, std::shared_ptr<RemoteFrameChanges> changes,
                           std::shared_ptr<FrameManager> frames, std::optional<quint64> choice,
                           std::shared_ptr<Known> known)
    : _provider(std::move(provider)), _changes(std::move(changes)), _frames(std::move(frames)), _choice(choice),
      _known(std::move(known))
{
}

ServerHandle::~ServerHandle() = default;

std::shared_ptr<ServerHandle> ServerHandle::bound() const
{
    // Plain new, because std::make_shared can't reach the private constructor. The choice is the
    // provider's present one, even when this handle is bound itself: bound at 3 with the provider
    // now at 4, this handle counts as switched, while the new one stays with 4.
    return std::shared_ptr<ServerHandle>(new ServerHandle(_provider, _changes, _frames, _provider->choice(), _known));
}

ServerReach ServerHandle::reach() const { return _provider->reach(); }

// Asks the mode, not the reach, so it stays true while the remote server is connecting or lost.
// _change() relies on this to know that a failed change may wait.
bool ServerHandle::isRemote() const { return _provider->mode() == ServerMode::remote; }

bool ServerHandle::isReached() const
{
    // True under the same conditions that make awayReason() return nothing: a local or remote
    // reach, a server present, and no switch since binding. Change the two together, as logs()
    // tests this one and then calls _reached(), which throws by the other.
    const ServerReach now = reach();
    return (now == ServerReach::local || now == ServerReach::remote) && _provider->hasServer()
           && (!_choice || *_choice == _provider->choice());
}

// Compares choice numbers, not addresses: a handle bound at 3 is switched as soon as the provider
// says 4. An unbound handle has no number to compare and gives false.
bool ServerHandle::isSwitched() const { return _choice && *_choice != _provider->choice(); }

std::optional<QString> ServerHandle::awayReason() const
{
    // Asked before the reach, since the newly chosen server may well be reached. Without this
    // order a bound handle would find no reason to hold back and would send its work to the wrong
    // server.
    if (isSwitched())
        return kSwitched;
    switch (reach()) {
    case ServerReach::local:
    case ServerReach::remote:
        // The reach alone isn't enough: it can already say local or remote while the provider has
        // no server to hand out, and _reached() needs one to return.
        if (_provider->hasServer())
            return std::nullopt;
        return QStringLiteral("The photo server is starting");
    case ServerReach::connecting: return QStringLiteral("Still connecting to the remote photo server");
    case ServerReach::fallback: break;
    }
    // Only the fallback reach gets here. The text follows from the problem the provider recorded,
    // and just the title is used, to keep the reason to one short line.
    return remote_library::unreachedFailure(_provider->connectionProblem(), QString()).title;
}

QString ServerHandle::remoteAddress() const
{
    // Empty in two cases: standalone, even if the provider holds an address, and in remote mode
    // when no address is set.
    return isRemote() ? _provider->remoteUrl().value_or(QString()) : QString();
}

bool ServerHandle::remoteHasKey() const
{
    const std::optional<QString> key = _provider->apiKey();
    // An empty key counts as none, and standalone the answer is false even if the provider holds a
    // key.
    return isRemote() && key && !key->isEmpty();
}

QList<FrameConfig> ServerHandle::lastKnownFrames() const
{
    // Standalone gives an empty list, without the registry's frames either.
    if (!isRemote())
        return {};
    // A list fetched under another choice is dropped here: fetched at 3 with the provider now at
    // 4, the result starts empty and holds only registry frames.
    QList<FrameConfig> known = _known->choice == _provider->choice() ? _known->frames : QList<FrameConfig>();
    if (_frames) {
        for (const FrameConfig& mine : _frames->frames()) {
            // Matches by id, and the server's entry wins. With A and B known and B and C
            // registered, the result is A, B, C, with B as the server listed it. As the search
            // covers what was just added, an id repeated in the registry is added once.
            const bool listed = std::any_of(known.cbegin(), known.cend(),
                                            [&](const FrameConfig& theirs) { return theirs.id == mine.id; });
            if (!listed)
                known << mine;
        }
    }
    return known;
}

Subscription ServerHandle::subscribe(std::function<void()> listener) const
{
    const int handle = _provider->addListener(std::move(listener));
    // Held weakly, so a subscription doesn't keep the provider alive, and one that outlives it
    // ends without doing anything.
    const std::weak_ptr<ServerProvider> provider = _provider;
    return Subscription([provider, handle] {
        if (const std::shared_ptr<ServerProvider> held = provider.lock())
            held->removeListener(handle);
    });
}

ServerInterface& ServerHandle::_reached() const
{
    // The exception's type carries the reason's kind: a switch is a plain ServerError, while any
    // other reason is a ServerUnreachedError, which _change() treats as a change that can wait.
    if (const std::optional<QString> away = awayReason()) {
        if (*away == kSwitched)
            throw ServerError(*away);
        throw ServerUnreachedError(*away);
    }
    // awayReason() returned nothing, so hasServer() was true just now. The reference belongs to
    // the provider: use it at once and don't store it, since a later call may have to go to
    // another server.
    return _provider->server(ServerProvider::Access{});
}

RemoteServerClient& ServerHandle::_remote() const
{
    // The mode comes first, so standalone always ends in UnsupportedOperationError, whatever state
    // the built-in server is in.
    if (!isRemote())
        throw UnsupportedOperationError(QStringLiteral("Only a remote photo server offers this"));
    // Cast as a pointer, so a server of another type gives null instead of std::bad_cast and is
    // reported as unreached, like any other absence of the remote server.
    auto* client = dynamic_cast<RemoteServerClient*>(&_reached());
    if (!client)
        throw ServerUnreachedError(QStringLiteral("Can't reach the remote photo server"));
    return *client;
}

// ---- changes to a frame's record ----

QCoro::Task<FrameChangeSent> ServerHandle::_change(QString frameId, Send send, Keep keep, bool keepRefused)
{
    // What the change needs once it waits: the handle may go meanwhile.
    const std::shared_ptr<RemoteFrameChanges> changes = _changes;
    // Read before the wait, so a mode changed while the call is under way doesn't alter how its
    // failure is handled.
    const bool remote = isRemote();
    if (const std::optional<QString> away = awayReason()) {
        // Tested before anything is kept: the change was meant for the earlier server, and keeping
        // it would send it to the one chosen since.
        if (*away == kSwitched)
            co_return FrameChangeSent{FrameChangeSent::End::refused, *away};
        if (remote && changes) {
            keep(*changes);
            log(QStringLiteral("Changes to frame %1 wait for the remote server: %2").arg(frameId, *away));
            co_return FrameChangeSent{FrameChangeSent::End::waits, *away};
        }
        // Standalone, or without a store for changes, nothing can wait, so the change ends as
        // refused and is not kept.
        co_return FrameChangeSent{FrameChangeSent::End::refused, *away};
    }
    try {
        // _reached() stands inside the try, so its exceptions become a FrameChangeSent too. The
        // server is picked once, here; a switch during the wait doesn't redirect the call.
        QCoro::Task<> sending = send(_reached());
        co_await std::move(sending);
    } catch (const ServerUnreachedError& error) {
        // Lost on the way: the provider falls back, and the change waits for its return.
        if (!remote || !changes)
            co_return FrameChangeSent{FrameChangeSent::End::refused, failureText(error)};
        keep(*changes);
        log(QStringLiteral("Changes to frame %1 wait for the remote server: %2").arg(frameId, failureText(error)));
        co_return FrameChangeSent{FrameChangeSent::End::waits, failureText(error)};
    } catch (const std::exception& error) {
        // Kept first, then marked with the reason, so that there is a kept change to mark. The
        // result says refused whether or not it was kept; only keepRefused decides that.
        if (remote && changes && keepRefused) {
            keep(*changes);
            changes->refused(frameId, failureText(error));
        }
        co_return FrameChangeSent{FrameChangeSent::End::refused, failureText(error)};
    }
    // The defaults mean success: End::sent with an empty reason.
    co_return FrameChangeSent{};
}

QCoro::Task<FrameChangeSent> ServerHandle::sendFrameChange(FrameConfig frame, QStringList fields)
{
    const QString id = frame.id;
    const std::shared_ptr<RemoteFrameChanges> changes = _changes;
    const bool remote = isRemote();
    // Nothing of the user's changed: nothing to keep while the server is away.
    if (fields.isEmpty() && awayReason())
        co_return FrameChangeSent{};
    // The lambdas capture by value because _change() holds them across its wait. The whole frame
    // goes to a reached server, but only the names of the changed fields are kept, not their
    // values.
    QCoro::Task<FrameChangeSent> changing = _change(
        id, [frame](ServerInterface& server) { return server.updateFrame(frame); },
        [id, fields](RemoteFrameChanges& kept) { kept.keepFields(id, fields); });
    // If the change waits or was refused, fields kept earlier stay kept; just a sent result clears
    // them.
    const FrameChangeSent outcome = co_await std::move(changing);
    // The record went whole: the fields that waited for it went with it.
    if (outcome.isSent() && changes && remote)
        changes->sentFields(id);
    co_return outcome;
}

QCoro::Task<FrameChangeSent> ServerHandle::sendFrameSources(QString frameId, QList<FrameSourceConfig> sources)
{
    // Only the field's name is kept, not the list passed in. A refusal is kept as well, since
    // keepRefused is left at its default of true.
    QCoro::Task<FrameChangeSent> changing = _change(
        frameId,
        [frameId, sources](ServerInterface& server) { return server.updateFrameSourceConfigs(frameId, sources); },
        [frameId](RemoteFrameChanges& changes) { changes.keepFields(frameId, {QStringLiteral("sourceConfigs")}); });
    co_return co_await std::move(changing);
}

QCoro::Task<FrameChangeSent> ServerHandle::addSourceToFrame(QString frameId, FrameSourceConfig source)
{
    // Unlike sendFrameSources(), this keeps the source itself, as an addition. The final false
    // means a refusal is only reported: the addition isn't kept for another try.
    QCoro::Task<FrameChangeSent> changing = _change(
        frameId, [frameId, source](ServerInterface& server) { return server.addFrameSourceConfig(frameId, source); },
        [frameId, source](RemoteFrameChanges& changes) { changes.keepSourceAdded(frameId, source); }, false);
    co_return co_await std::move(changing);
}

QCoro::Task<FrameChangeSent> ServerHandle::pinOnFrame(QString frameId, QString imagePath)
{
    // The kept entry names the pin field without the image path. unpinOnFrame() keeps the same
    // field, so the entry alone doesn't tell a pin from an unpin.
    QCoro::Task<FrameChangeSent> changing = _change(
        frameId, [frameId, imagePath](ServerInterface& server) { return server.pinImage(frameId, imagePath); },
        [frameId](RemoteFrameChanges& changes) { changes.keepFields(frameId, {RemoteFrameChanges::kPinField}); },
        false);
    co_return co_await std::move(changing);
}

QCoro::Task<FrameChangeSent> ServerHandle::unpinOnFrame(QString frameId)
{
    QCoro::Task<FrameChangeSent> changing = _change(
        frameId, [frameId](ServerInterface& server) { return server.unpinImage(frameId); },
        [frameId](RemoteFrameChanges& changes) { changes.keepFields(frameId, {RemoteFrameChanges::kPinField}); },
        false);
    co_return co_await std::move(changing);
}

QCoro::Task<FrameChangeSent> ServerHandle::removeFrameFromServer(QString frameId)
{
    // Standalone this answers as sent without calling a server, so isSent() is true there though
    // nothing was deleted.
    if (!isRemote())
        co_return FrameChangeSent{};
    const std::shared_ptr<RemoteFrameChanges> changes = _changes;
    QCoro::Task<FrameChangeSent> changing = _change(
        frameId, [frameId](ServerInterface& server) { return server.deleteFrame(frameId); },
        [frameId](RemoteFrameChanges& kept) { kept.keepRemoval(frameId); });
    // A removal that waits or was refused must stay kept, so the frame's kept changes are
    // forgotten only after the server took it.
    const FrameChangeSent outcome = co_await std::move(changing);
    // Gone from the server: nothing else of it is sent.
    if (outcome.isSent() && changes)
        changes->forget(frameId);
    co_return outcome;
}

// ---- ServerInterface ----

// The handle neither starts nor ends the server: the provider does.
QCoro::Task<> ServerHandle::initialize() { co_return; }
void ServerHandle::dispose() {}

// Coroutines, so a call that may not go fails through its task like any other failure.
QCoro::Task<ServerStatus> ServerHandle::getStatus()
{
    // The pattern of the calls below: the server is picked once, before the wait, and the handle
    // isn't used after it, so it may be destroyed while an answer is on its way.
    QCoro::Task<ServerStatus> asking = _reached().getStatus();
    co_return co_await std::move(asking);
}

QCoro::Task<QList<FrameConfig>> ServerHandle::getFrames()
{
    // A share of the record itself, so the answer can be stored even if the handle is gone by
    // then.
    const std::shared_ptr<Known> known = _known;
    // Read before asking, so the list is filed under the server that was asked. If the choice goes
    // from 3 to 4 during the wait, the list is stored under 3 and lastKnownFrames() ignores it.
    const quint64 choice = _provider->choice();
    QCoro::Task<QList<FrameConfig>> asking = _reached().getFrames();
    // A failure leaves here as an exception, before the store, so the earlier list survives it. An
    // empty answer is a success and does replace that list.
    QList<FrameConfig> frames = co_await std::move(asking);
    *known = Known{choice, frames};
    co_return frames;
}

QCoro::Task<std::optional<FrameConfig>> ServerHandle::getFrame(QString frameId)
{
    QCoro::Task<std::optional<FrameConfig>> asking = _reached().getFrame(std::move(frameId));
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::updateFrame(FrameConfig frame)
{
    // Sends or throws; nothing is kept for later. A change that should survive an absent server
    // goes through sendFrameChange() instead.
    QCoro::Task<> asking = _reached().updateFrame(std::move(frame));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::deleteFrame(QString frameId)
{
    // Unlike removeFrameFromServer(), this also deletes on the built-in server, and it leaves the
    // changes kept for the frame alone.
    QCoro::Task<> asking = _reached().deleteFrame(std::move(frameId));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources)
{
    QCoro::Task<> asking = _reached().updateFrameSourceConfigs(std::move(frameId), std::move(sources));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::addFrameSourceConfig(QString frameId, FrameSourceConfig source)
{
    QCoro::Task<> asking = _reached().addFrameSourceConfig(std::move(frameId), std::move(source));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::pinImage(QString frameId, QString imagePath)
{
    QCoro::Task<> asking = _reached().pinImage(std::move(frameId), std::move(imagePath));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::unpinImage(QString frameId)
{
    QCoro::Task<> asking = _reached().unpinImage(std::move(frameId));
    co_await std::move(asking);
}

QCoro::Task<QList<ImageSourceConfig>> ServerHandle::getSources()
{
    QCoro::Task<QList<ImageSourceConfig>> asking = _reached().getSources();
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::addSource(ImageSourceConfig source)
{
    QCoro::Task<> asking = _reached().addSource(std::move(source));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::removeSource(QString sourceId)
{
    QCoro::Task<> asking = _reached().removeSource(std::move(sourceId));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::refreshSources()
{
    QCoro::Task<> asking = _reached().refreshSources();
    co_await std::move(asking);
}

QCoro::Task<BrowseResult> ServerHandle::browseServerPath(std::optional<QString> path)
{
    QCoro::Task<BrowseResult> asking = _reached().browseServerPath(std::move(path));
    co_return co_await std::move(asking);
}

QCoro::Task<QList<TaveloImageInfo>> ServerHandle::getImages(std::optional<QString> sourceId)
{
    QCoro::Task<QList<TaveloImageInfo>> asking = _reached().getImages(std::move(sourceId));
    co_return co_await std::move(asking);
}

QCoro::Task<QByteArray> ServerHandle::fetchImageBytes(QString imagePath)
{
    QCoro::Task<QByteArray> asking = _reached().fetchImageBytes(std::move(imagePath));
    co_return co_await std::move(asking);
}

QCoro::Task<QByteArray> ServerHandle::fetchThumbnail(QString imagePath, std::optional<int> size)
{
    QCoro::Task<QByteArray> asking = _reached().fetchThumbnail(std::move(imagePath), size);
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<ImageEnhancementSettings>> ServerHandle::getImageSettings(QString sourceId, QString imagePath)
{
    QCoro::Task<std::optional<ImageEnhancementSettings>> asking =
        _reached().getImageSettings(std::move(sourceId), std::move(imagePath));
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::saveImageSettings(QString sourceId, QString imagePath, ImageEnhancementSettings settings)
{
    QCoro::Task<> asking = _reached().saveImageSettings(std::move(sourceId), std::move(imagePath), std::move(settings));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::removeImageSettings(QString sourceId, QString imagePath)
{
    QCoro::Task<> asking = _reached().removeImageSettings(std::move(sourceId), std::move(imagePath));
    co_await std::move(asking);
}

QCoro::Task<std::optional<QString>> ServerHandle::uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                                   QString sourceId)
{
    QCoro::Task<std::optional<QString>> asking =
        _reached().uploadAiEnhanced(std::move(jpegBytes), std::move(imagePath), std::move(sourceId));
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<QByteArray>> ServerHandle::downloadAiEnhanced(QString imagePath, QString sourceId)
{
    QCoro::Task<std::optional<QByteArray>> asking =
        _reached().downloadAiEnhanced(std::move(imagePath), std::move(sourceId));
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::deleteAiEnhanced(QString imagePath, QString sourceId)
{
    QCoro::Task<> asking = _reached().deleteAiEnhanced(std::move(imagePath), std::move(sourceId));
    co_await std::move(asking);
}

// Not a coroutine, so an exception from _reached() would hit the caller directly; the check gives
// null instead. The stream is the current server's, so ask again after a switch or a return.
LogLineStream* ServerHandle::logs() { return isReached() ? _reached().logs() : nullptr; }

QCoro::Task<QStringList> ServerHandle::getLogHistory()
{
    // While no server is reached this fails through its task, where logs() gives null.
    QCoro::Task<QStringList> asking = _reached().getLogHistory();
    co_return co_await std::move(asking);
}

// ---- remote only ----

QCoro::Task<Json> ServerHandle::getSmartAlbumsWithCounts()
{
    // _remote() throws inside the coroutine, so a standalone or unreached failure arrives when the
    // task is awaited, not at the call. The remote-only calls below work the same way.
    QCoro::Task<Json> asking = _remote().getSmartAlbumsWithCounts();
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::getSmartAlbumImages(QString albumId)
{
    QCoro::Task<Json> asking = _remote().getSmartAlbumImages(std::move(albumId));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::getRejectedImages()
{
    QCoro::Task<Json> asking = _remote().getRejectedImages();
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::approveImage(QString path)
{
    QCoro::Task<> asking = _remote().approveImage(std::move(path));
    co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::rejectImage(QString path, bool findSimilar)
{
    QCoro::Task<Json> asking = _remote().rejectImage(std::move(path), findSimilar);
    co_return co_await std::move(asking);
}

QCoro::Task<int> ServerHandle::rejectSimilarImages(QStringList paths)
{
    QCoro::Task<int> asking = _remote().rejectSimilarImages(std::move(paths));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::startSmartImport(RemoteSmartImportRequest options)
{
    QCoro::Task<Json> asking = _remote().startSmartImport(std::move(options));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::getSmartImportStatus()
{
    QCoro::Task<Json> asking = _remote().getSmartImportStatus();
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::cancelSmartImport(bool force, bool clearAlbums)
{
    QCoro::Task<> asking = _remote().cancelSmartImport(force, clearAlbums);
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::resetSmartImport(bool clearAlbums)
{
    QCoro::Task<> asking = _remote().resetSmartImport(clearAlbums);
    co_await std::move(asking);
}

QCoro::Task<RemoteFolderScan> ServerHandle::scanFolder(QString path)
{
    QCoro::Task<RemoteFolderScan> asking = _remote().scanFolder(std::move(path));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::getBurstAlternates(QString groupId)
{
    QCoro::Task<Json> asking = _remote().getBurstAlternates(std::move(groupId));
    co_return co_await std::move(asking);
}

QCoro::Task<> ServerHandle::setBestPick(QString path)
{
    QCoro::Task<> asking = _remote().setBestPick(std::move(path));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::ungroupImage(QString path)
{
    QCoro::Task<> asking = _remote().ungroupImage(std::move(path));
    co_await std::move(asking);
}

QCoro::Task<> ServerHandle::ungroupBurst(QString groupId)
{
    QCoro::Task<> asking = _remote().ungroupBurst(std::move(groupId));
    co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::listBurstGroupsBySimilarity(QString groupId)
{
    QCoro::Task<Json> asking = _remote().listBurstGroupsBySimilarity(std::move(groupId));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::combineBurstGroups(QString sourceGroupId, QString targetGroupId)
{
    QCoro::Task<Json> asking = _remote().combineBurstGroups(std::move(sourceGroupId), std::move(targetGroupId));
    co_return co_await std::move(asking);
}

QCoro::Task<Json> ServerHandle::uploadPhoto(QByteArray bytes, QString fileName, QString sourceId)
{
    // Only changes to frames can wait: an upload tried while the server is away fails, and its
    // bytes are not kept.
    QCoro::Task<Json> asking = _remote().uploadPhoto(std::move(bytes), std::move(fileName), std::move(sourceId));
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<Json>> ServerHandle::getImageAnalysis(QString path)
{
    // Returns before _remote() can throw UnsupportedOperationError, so callers needn't check the
    // mode first. In remote mode an absent server still throws: while connecting, the task fails
    // with ServerUnreachedError instead of giving nothing.
    if (!isRemote())
        co_return std::nullopt;
    QCoro::Task<std::optional<Json>> asking = _remote().getImageAnalysis(std::move(path));
    co_return co_await std::move(asking);
}

} // namespace tavelo

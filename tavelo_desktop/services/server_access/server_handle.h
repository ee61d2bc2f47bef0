#pragma once
// The one way a page, or a service acting for the user, reaches the photo
// server: ServerProvider keeps its active server to itself. Standalone, the
// handle is the built-in server. In remote mode it is the remote server while
// it is reached; while it is away (still connecting, lost, or its key not read
// or refused) nothing goes to the built-in server standing in for it:
// - every ServerInterface call and every remote-only call fails at once with a
//   ServerUnreachedError in the reach's own words (awayReason());
// - a change to a frame's record made through the change calls below is kept
//   in RemoteFrameChanges, said as waiting (FrameChangeSent::waits) and sent
//   by RemoteFrameSync once the server answers, after a restart too.
// A handle follows the server the user chose across a loss and its return;
// bound() makes one that fails with "The photo server was switched" once the
// user has chosen another mode, address or key, for work that outlives a page.
//
// Made once by AppServices (serverHandle()); every call asks the provider
// again, so a handle can be kept for as long as its holder lives.

#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class FrameManager;
class RemoteFrameChanges;
class RemoteServerClient;
class ServerProvider;
struct RemoteFolderScan;
struct RemoteSmartImportRequest;

// What a change to a frame's record made here came to.
struct FrameChangeSent {
    enum class End {
        sent,    // the server took it (standalone: the built-in server did)
        waits,   // kept, and sent once the remote server answers
        refused, // the remote server answered with a refusal; kept, sent again later
    };
    End end = End::sent;
    QString reason; // why it waits or was refused, as a user reads it

    bool isSent() const { return end == End::sent; }
    bool waits() const { return end == End::waits; }
    bool isRefused() const { return end == End::refused; }
};

class ServerHandle : public ServerInterface
{
public:
    // `frames`: the registry, whose frames a choice made while the remote
    // server is away may also offer; none in tests that need no such choice.
    ServerHandle(std::shared_ptr<ServerProvider> provider, std::shared_ptr<RemoteFrameChanges> changes,
                 std::shared_ptr<FrameManager> frames = nullptr);
    ~ServerHandle() override;

    // A handle over the same provider that stays with the server chosen now.
    std::shared_ptr<ServerHandle> bound() const;

    ServerReach reach() const;
    // The user chose a remote server (reached or not): its own features apply.
    bool isRemote() const;
    // Calls go somewhere now: the built-in server, or the remote one reached.
    bool isReached() const;
    // A bound handle whose server the user has since changed for another.
    bool isSwitched() const;
    // Why the remote server cannot be asked now, as a short line a page shows
    // ("Can't reach the remote photo server"); none while it can.
    std::optional<QString> awayReason() const;
    // The remote server's address; empty standalone.
    QString remoteAddress() const;
    // The remote server was given a key.
    bool remoteHasKey() const;

    // What waits for the remote server (none where nothing is kept).
    RemoteFrameChanges* waitingChanges() const { return _changes.get(); }

    // The frames the remote server listed last, for a choice made while it is
    // away, then the frames registered here it did not list (their records
    // are this computer's); the server's are forgotten once the user chose another.
    QList<FrameConfig> lastKnownFrames() const;

    // Told after every change of the provider (a switch, a loss, a return).
    [[nodiscard]] Subscription subscribe(std::function<void()> listener) const;

    // ---- Changes to a frame's record: sent, or kept and said as waiting. ----
    // `frame` whole as the registry holds it; `fields` the record's keys the
    // user changed (userFieldsChanged()), which are what a waiting change sends.
    QCoro::Task<FrameChangeSent> sendFrameChange(FrameConfig frame, QStringList fields);
    QCoro::Task<FrameChangeSent> sendFrameSources(QString frameId, QList<FrameSourceConfig> sources);
    QCoro::Task<FrameChangeSent> addSourceToFrame(QString frameId, FrameSourceConfig source);
    QCoro::Task<FrameChangeSent> pinOnFrame(QString frameId, QString imagePath);
    QCoro::Task<FrameChangeSent> unpinOnFrame(QString frameId);
    // Remote mode only: the built-in server's frames are the registry's.
    QCoro::Task<FrameChangeSent> removeFrameFromServer(QString frameId);

    // ---- ServerInterface: the server reached, or ServerUnreachedError. ----
    QCoro::Task<> initialize() override;
    void dispose() override;
    QCoro::Task<ServerStatus> getStatus() override;
    QCoro::Task<QList<FrameConfig>> getFrames() override;
    QCoro::Task<std::optional<FrameConfig>> getFrame(QString frameId) override;
    QCoro::Task<> updateFrame(FrameConfig frame) override;
    QCoro::Task<> deleteFrame(QString frameId) override;
    QCoro::Task<> updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources) override;
    QCoro::Task<> addFrameSourceConfig(QString frameId, FrameSourceConfig source) override;
    QCoro::Task<> pinImage(QString frameId, QString imagePath) override;
    QCoro::Task<> unpinImage(QString frameId) override;
    QCoro::Task<QList<ImageSourceConfig>> getSources() override;
    QCoro::Task<> addSource(ImageSourceConfig source) override;
    QCoro::Task<> removeSource(QString sourceId) override;
    QCoro::Task<> refreshSources() override;
    QCoro::Task<BrowseResult> browseServerPath(std::optional<QString> path) override;
    QCoro::Task<QList<TaveloImageInfo>> getImages(std::optional<QString> sourceId = std::nullopt) override;
    QCoro::Task<QByteArray> fetchImageBytes(QString imagePath) override;
    QCoro::Task<QByteArray> fetchThumbnail(QString imagePath, std::optional<int> size = std::nullopt) override;
    QCoro::Task<std::optional<ImageEnhancementSettings>> getImageSettings(QString sourceId, QString imagePath) override;
    QCoro::Task<> saveImageSettings(QString sourceId, QString imagePath, ImageEnhancementSettings settings) override;
    QCoro::Task<> removeImageSettings(QString sourceId, QString imagePath) override;
    QCoro::Task<std::optional<QString>> uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                         QString sourceId) override;
    QCoro::Task<std::optional<QByteArray>> downloadAiEnhanced(QString imagePath, QString sourceId) override;
    QCoro::Task<> deleteAiEnhanced(QString imagePath, QString sourceId) override;
    // Null while no server is reached (its stream goes with it).
    LogLineStream* logs() override;
    QCoro::Task<QStringList> getLogHistory() override;

    // ---- Remote only: UnsupportedOperationError standalone. ----
    QCoro::Task<Json> getSmartAlbumsWithCounts();
    QCoro::Task<Json> getSmartAlbumImages(QString albumId);
    QCoro::Task<Json> getRejectedImages();
    QCoro::Task<> approveImage(QString path);
    QCoro::Task<Json> rejectImage(QString path, bool findSimilar = false);
    QCoro::Task<int> rejectSimilarImages(QStringList paths);
    QCoro::Task<Json> startSmartImport(RemoteSmartImportRequest options);
    QCoro::Task<Json> getSmartImportStatus();
    QCoro::Task<> cancelSmartImport(bool force = false, bool clearAlbums = false);
    QCoro::Task<> resetSmartImport(bool clearAlbums = false);
    QCoro::Task<RemoteFolderScan> scanFolder(QString path);
    QCoro::Task<Json> getBurstAlternates(QString groupId);
    QCoro::Task<> setBestPick(QString path);
    QCoro::Task<> ungroupImage(QString path);
    QCoro::Task<> ungroupBurst(QString groupId);
    QCoro::Task<Json> listBurstGroupsBySimilarity(QString groupId);
    QCoro::Task<Json> combineBurstGroups(QString sourceGroupId, QString targetGroupId);
    QCoro::Task<Json> uploadPhoto(QByteArray bytes, QString fileName, QString sourceId);
    // None also standalone: only a remote server keeps analyses.
    QCoro::Task<std::optional<Json>> getImageAnalysis(QString path);

private:
    struct Known;
    ServerHandle(std::shared_ptr<ServerProvider> provider, std::shared_ptr<RemoteFrameChanges> changes,
                 std::shared_ptr<FrameManager> frames, std::optional<quint64> choice, std::shared_ptr<Known> known);
    // The server calls go to now; throws while none may be asked.
    ServerInterface& _reached() const;
    RemoteServerClient& _remote() const;
    // Sent through `send` while a server is reached; else `keep` keeps it. A
    // refusal keeps it too (with the reason) when `keepRefused`: a change the
    // registry already holds, as against one that is told to the user as failed.
    using Send = std::function<QCoro::Task<>(ServerInterface&)>;
    using Keep = std::function<void(RemoteFrameChanges&)>;
    QCoro::Task<FrameChangeSent> _change(QString frameId, Send send, Keep keep, bool keepRefused = true);

    std::shared_ptr<ServerProvider> _provider;
    std::shared_ptr<RemoteFrameChanges> _changes;
    std::shared_ptr<FrameManager> _frames;
    std::optional<quint64> _choice; // bound: the provider's choice it stays with
    std::shared_ptr<Known> _known;  // shared with the handles bound from it
};

} // namespace tavelo

#pragma once
// The photo server inside the application: frames in home mode poll it over
// plain HTTP on port 8080 for their next picture, which it chooses from the
// image sources and prepares ahead of time. One instance, owned by the main
// screen. Everything runs on the event loop; a route that waits (for a
// picture, a source refresh) keeps its responder and answers later.
// This class holds the routes, the lifecycle and frame identity; what it
// knows of each frame lives in its FrameRuntimeStore, and its PicturePreparer
// makes the pictures.

#include "tavelo_desktop/logic/photo_server_state.h"
#include "tavelo_desktop/logic/server_picture_rules.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_server_status.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/server/frame_runtime_store.h"
#include "tavelo_desktop/server/http_request_reader.h"
#include "tavelo_desktop/server/new_frame_id_limit.h"
#include "tavelo_desktop/server/picture_preparer.h"
#include "tavelo_desktop/server/server_request.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class Clock;
class PhotoSettingsStores;
class FirmwareCacheService;
class FrameManager;
class ImageExclusionService;
class ImageSourceManager;
class PhotoServerHttp;

class ServerTransferService : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 8080;
    static constexpr int kMaxLogLines = 500;
    static inline const QString kStateKey = FrameRuntimeStore::kStateKey;

    struct Options {
        quint16 port = kDefaultPort;
        QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
        const Clock* clock = nullptr;                // the system clock when null
        ImageSourceManager* sources = nullptr;       // ImageSourceManager::instance() when null
        FirmwareCacheService* firmware = nullptr;    // FirmwareCacheService::instance() when null
        ImageExclusionService* exclusions = nullptr; // ImageExclusionService::instance() when null
        RandomInt random;                            // the system random source when empty
        PictureProcessor processor;                  // EinkAppProcessor when empty
        HttpLimits httpLimits;                       // what one request and one client may take
        NewFrameIdLimit::Options newFrameIds;        // ids of no registered frame one address may bring
        int imageWaitSeconds = 20;
        int firstPictureWaitMs = 8000;
        int maxPreparations = 0;        // pictures read and processed at once; the processing pool's size when 0
        int maxUnknownPreparations = 1; // of them, for ids of no registered frame
        QString aiEnhancedFolder;       // aiEnhancedCopiesFolder() when empty
        // Hands the heap's free pages back to the system (after connections
        // that took much closed, after a burst of pictures);
        // releaseFreedProcessingMemory when empty.
        std::function<void()> releaseFreedMemory;
    };

    explicit ServerTransferService(QObject* parent = nullptr);
    explicit ServerTransferService(Options options, QObject* parent = nullptr);
    ~ServerTransferService() override;

    // Borrowed; set by the owner right after construction.
    FrameManager* frameManager = nullptr;
    PhotoSettingsStores* photoSettings = nullptr; // each photo's saved settings
    // Each line of the log (and each status text) as it comes, and the image
    // id of each picture served; each listener until its subscription goes.
    Listeners<const QString&> logged;
    Listeners<const QString&> imageServed;

    // --- lifecycle ----------------------------------------------------------
    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<QString> getLocalIPAsync();
    // The first address frames can reach the server at: the server listens on
    // IPv4 only, so loopback, link-local and IPv6 addresses are passed over.
    static std::optional<QString> lanAddressIn(const QList<QHostAddress>& addresses);
    bool isRunning() const { return _http != nullptr; }
    QString serverUrl() const;
    // The port asked for; while running, the one bound (a test asks for any free one).
    quint16 port() const;
    int frameCount() const { return _store.positionedCount(); }
    int imagesServed() const { return _imagesServed; }
    QString localAddress() const { return _localAddress; }
    QString defaultOrientation() const { return QStringLiteral("portrait"); }
    // Why the last start failed (the port taken, a refresh error); none once
    // a start succeeds or the server is stopped. runningStateChanged tells of it.
    std::optional<PhotoServerStartFailure> startFailure() const { return _startFailure; }
    QStringList logHistory() const { return _logLines; }
    void clearLogs() { _logLines.clear(); }

    // Change listeners: a picture was served, a frame announced its next
    // check-in, a frame's pending settings were reported to it.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

    // --- frames -------------------------------------------------------------
    QString resolveFrameId(const QString& incoming);
    std::optional<FrameConfig> findFrameByIdSuffix(const QString& identifier);
    QString getOrientationForFrame(const QString& id);
    bool blackAndWhiteForFrame(const QString& id);
    int getRefreshIntervalForFrame(const QString& id);
    bool shouldFrameBeAwake(const QString& id);
    std::pair<int, int> getWakeHoursForFrame(const QString& id);

    // --- pictures -----------------------------------------------------------
    QList<TaveloImageInfo> getImagesForFrame(const QString& id) const;
    std::optional<TaveloImageInfo> selectNextImageForFrame(const QString& id, const QList<TaveloImageInfo>& images,
                                                           int current);
    QCoro::Task<> prepareNextImageForFrame(QString id);
    QCoro::Task<> reprocessImageForFrame(QString id);
    void invalidateFrameCache();

    // --- saved state, actions, status ---------------------------------------
    QCoro::Task<> saveState();
    QCoro::Task<> loadState();
    void queueWakeAction(const QString& frameId, const std::optional<QString>& reason = std::nullopt);
    void queueNextImageAction(const QString& frameId);
    std::optional<FrameServerStatus> getFrameStatus(const QString& frameId);

    // For tests and the screens: what the server holds for a resolved frame.
    std::optional<int> rotationIndexOf(const QString& id) const;
    std::optional<QString> lastServedIdOf(const QString& id) const;
    bool hasPreparedImage(const QString& id) const;
    std::optional<PendingAction> pendingActionOf(const QString& id) const;
    QHash<QString, QString> aliases() const { return _store.aliases(); }

    // The router: one request in, one answer out (also used by the HTTP layer).
    QCoro::Task<ServerReply> handleRequest(ServerRequest request);

    // The registered frame whose poll this is, when the poll names the
    // frame's registered id exactly: what a connection past the connection
    // caps may still bring, in that frame's room.
    std::optional<QString> pastCapFrame(const ServerRequest& request) const;

signals:
    // The server started, stopped or failed to start.
    void runningStateChanged();
    // A refresh of the sources that "/api/refresh" asked for ended.
    void refreshRoundEnded();

private:
    void _log(const QString& message);
    std::optional<ServerReply> _refuseFrameId(const QString& id);
    // 429 for a new id of no registered frame from a client that brought
    // enough of them lately.
    std::optional<ServerReply> _admitFrameId(const QString& id, const ServerRequest& request);
    // 403 for a request a web page sent: from another site (its Origin or
    // Sec-Fetch-Site), or under a name that is not this computer's (a name
    // rebound to it). With `ownNamesOnly` (the admin views and the routes
    // that act) Host must name this computer; otherwise it may also be any
    // address, as a frame was given one at set-up.
    std::optional<ServerReply> _refuseForeignCaller(const ServerRequest& request, bool ownNamesOnly);
    QCoro::Task<> _refreshSourcesCoalesced();
    QCoro::Task<> _runRefreshRounds();
    void _touch(const QString& id);
    void _setStatus(const QString& text);
    void _notify();
    void _saveSoon();
    QDateTime _now() const;
    QDateTime _nowUtc() const;
    std::optional<FrameConfig> _registered(const QString& id) const;
    std::optional<FrameConfig> _recordFor(const QString& id);
    QString _nameFor(const QString& id) const;
    QString _resolve(const QString& incoming, int depth);
    std::optional<QString> _tryBindUnknownId(const QString& incoming);
    void _moveFrameRuntimeState(const QString& from, const QString& to);
    void _clearPendingAction(const QString& id);
    // Waits up to `waitMs` for the frame's first picture.
    QCoro::Task<> _registerFrame(QString incoming, int waitMs);
    void _markSeen(const QString& id, std::optional<int> battery, std::optional<bool> usb);
    FirmwareCacheService& _firmware() const;
    Json _adminFrameJson(const FrameConfig& frame, bool withFirmware) const;

    QCoro::Task<ServerReply> _handleStatus(ServerRequest request);
    QCoro::Task<ServerReply> _handleImage(ServerRequest request);
    QCoro::Task<ServerReply> _handleNext(ServerRequest request);
    QCoro::Task<ServerReply> _handleRefresh();
    ServerReply _handleTime();
    ServerReply _handleSetNextCheckin(const ServerRequest& request);
    QCoro::Task<ServerReply> _handleFirmware(ServerRequest request);
    ServerReply _handleRoot();
    ServerReply _handleAdminStatus();
    ServerReply _handleAdminFrames();
    ServerReply _handleAdminFrame(const ServerRequest& request);
    ServerReply _handleAdminSources();
    ServerReply _handleAdminLogs(const ServerRequest& request);

    Options _options;
    const Clock* _clock;
    ImageSourceManager* _sources;
    ImageExclusionService* _exclusions;
    std::unique_ptr<PhotoServerHttp> _http;
    quint64 _stops = 0;       // a request that waited across a stop lost its connection
    int _giveBacksPutOff = 0; // in a row, while pictures were being made
    bool _starting = false;
    std::optional<PhotoServerStartFailure> _startFailure;
    QString _localAddress = QStringLiteral("localhost");
    int _imagesServed = 0;
    QStringList _logLines;
    FrameRuntimeStore _store;
    // Freed before the store it fills.
    std::unique_ptr<PicturePreparer> _preparer;
    int _refreshListenerId = 0;
    // "/api/refresh": one round runs, one more may wait; every request waits
    // for the first round that starts after it came.
    bool _refreshRunning = false;
    bool _refreshPending = false;
    quint64 _refreshRoundsStarted = 0;
    quint64 _refreshRoundsEnded = 0;
    std::optional<std::pair<quint64, QString>> _refreshFailure; // the round and its error
    NewFrameIdLimit _newFrameIds;
    QList<std::pair<int, std::function<void()>>> _listeners;

    int _nextListenerId = 1;
};

} // namespace tavelo

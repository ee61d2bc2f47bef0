#pragma once
// The photo server inside the application: frames in home mode poll it over
// plain HTTP on port 8080 for their next picture, which it chooses from the
// image sources and prepares ahead of time. One instance, owned by the main
// screen. Everything runs on the event loop; a route that waits (for a
// picture, a source refresh) keeps its responder and answers later.

#include "tavelo_desktop/logic/server_picture_rules.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_server_status.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class Clock;
class EnhancementStorageService;
class FirmwareCacheService;
class FrameManager;
class ImageExclusionService;
class ImageSourceManager;
class PhotoServerHttp;

enum class PendingActionType { wake, nextImage };
QString pendingActionTypeText(PendingActionType type); // "_PendingActionType.wake"

struct PendingAction {
    PendingActionType type = PendingActionType::wake;
    QString reason;
};

// How one picture is to be turned into the panel image.
struct PictureJob {
    enum class Kind { plain, withSettings, aiEnhanced };
    Kind kind = Kind::plain;
    bool landscape = false;
    bool blackAndWhite = false;
    std::optional<ImageEnhancementSettings> settings; // withSettings only
};
// Encoded photo in, 960,000-byte panel image out.
using PictureProcessor = std::function<QCoro::Task<QByteArray>(QByteArray encoded, PictureJob job)>;
PictureProcessor einkPictureProcessor();

// One request as the handlers see it.
struct ServerRequest {
    QString method; // "GET", "POST", …
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString remoteAddress; // "null" when unknown
};

// One answer; bodyless answers (405) leave `body` empty.
struct ServerReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static ServerReply json(const Json& value, int status = 200);
    static ServerReply text(const QString& text, int status);
};

class ServerTransferService : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 8080;
    static constexpr int kMaxLogLines = 500;
    static inline const QString kStateKey = QStringLiteral("server_frame_state");

    struct Options {
        quint16 port = kDefaultPort;
        QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
        const Clock* clock = nullptr;                // the system clock when null
        ImageSourceManager* sources = nullptr;       // ImageSourceManager::instance() when null
        FirmwareCacheService* firmware = nullptr;    // FirmwareCacheService::instance() when null
        ImageExclusionService* exclusions = nullptr; // ImageExclusionService::instance() when null
        RandomInt random;                            // the system random source when empty
        PictureProcessor processor;                  // EinkAppProcessor when empty
        int imageWaitSeconds = 20;
        int firstPictureWaitMs = 8000;
        QString aiEnhancedFolder; // aiEnhancedCopiesFolder() when empty
    };

    explicit ServerTransferService(QObject* parent = nullptr);
    explicit ServerTransferService(Options options, QObject* parent = nullptr);
    ~ServerTransferService() override;

    // Borrowed; set by the owner right after construction.
    FrameManager* frameManager = nullptr;
    EnhancementStorageService* enhancementStorage = nullptr;
    std::function<void(const QString&)> onLog;
    std::function<void(const QString&)> onImageServed;

    // --- lifecycle ----------------------------------------------------------
    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<QString> getLocalIPAsync();
    // The first address frames can reach the server at: the server listens on
    // IPv4 only, so loopback, link-local and IPv6 addresses are passed over.
    static std::optional<QString> lanAddressIn(const QList<QHostAddress>& addresses);
    bool isRunning() const { return _http != nullptr; }
    QString serverUrl() const;
    quint16 port() const { return _options.port; }
    int frameCount() const;
    int imagesServed() const { return _imagesServed; }
    QString localAddress() const { return _localAddress; }
    QString defaultOrientation() const { return QStringLiteral("portrait"); }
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
    QHash<QString, QString> aliases() const { return _aliases; }

    // The router: one request in, one answer out (also used by the HTTP layer).
    QCoro::Task<ServerReply> handleRequest(ServerRequest request);

private:
    struct FrameRuntime {
        std::optional<int> rotationIndex;
        std::optional<QString> lastServedId;
        std::optional<QDateTime> lastServedAt;
        std::optional<TaveloImageInfo> lastServedImage;
        std::optional<QByteArray> preparedImage;
        std::optional<TaveloImageInfo> preparedImageInfo;
        // The photo settings the prepared picture was made with; none when
        // they are not to be checked again.
        std::optional<QByteArray> preparedSettings;
        std::optional<QString> reportedFirmwareVersion;
        std::optional<QString> reportedDisplayModel;
        std::optional<QDateTime> expectedCheckIn; // UTC
        std::optional<QDateTime> scheduledUpdate; // UTC
        std::optional<PendingAction> pendingAction;
        bool empty() const;
    };

    void _log(const QString& message);
    void _setStatus(const QString& text);
    void _notify();
    void _saveSoon();
    QDateTime _now() const;
    QDateTime _nowUtc() const;
    QList<TaveloImageInfo> _library() const;
    FrameRuntime& _rt(const QString& id);
    const FrameRuntime* _rtIf(const QString& id) const;
    std::optional<FrameConfig> _registered(const QString& id) const;
    std::optional<FrameConfig> _recordFor(const QString& id);
    QString _nameFor(const QString& id) const;
    QString _resolve(const QString& incoming, int depth);
    std::optional<QString> _tryBindUnknownId(const QString& incoming);
    void _moveFrameRuntimeState(const QString& from, const QString& to);
    void _clearPendingAction(const QString& id);
    QCoro::Task<> _registerFrame(QString incoming);
    QCoro::Task<bool> _waitWhilePreparing(QString id, int maxMs);
    QCoro::Task<QByteArray> _readAndProcess(QString id, TaveloImageInfo image);
    QCoro::Task<bool> _makeAndFill(QString id, TaveloImageInfo image, std::function<bool()> overtaken);
    std::optional<TaveloImageInfo> _findImageByPath(const QString& id, const QString& path) const;
    bool _isHidden(const TaveloImageInfo& image) const;
    std::optional<TaveloImageInfo> _pictureAtIndex(const QString& id);
    QByteArray _settingsUsedFor(const TaveloImageInfo& image) const;
    void _dropOutdatedPicture(const QString& id);
    QCoro::Task<> _prepareAgain(QString id, TaveloImageInfo image);
    void _emptySlot(const QString& id);
    void _fillSlot(const QString& id, const TaveloImageInfo& image, const QByteArray& panel,
                   std::optional<QByteArray> usedSettings);
    std::function<bool()> _overtakenCheck(const QString& id) const;
    void _markSeen(const QString& id, std::optional<int> battery, std::optional<bool> usb);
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
    RandomInt _random;
    PictureProcessor _processor;
    std::unique_ptr<PhotoServerHttp> _http;
    quint64 _stops = 0; // a request that waited across a stop lost its connection
    bool _starting = false;
    QString _localAddress = QStringLiteral("localhost");
    int _imagesServed = 0;
    QStringList _logLines;
    QHash<QString, QString> _aliases;
    QSet<QString> _preparingFrames;
    // Re-processings per frame: a preparation begun before one keeps no result.
    QHash<QString, quint64> _reprocessRounds;
    quint64 _cacheDrops = 0; // the same for all frames, by invalidateFrameCache
    QHash<QString, FrameRuntime> _frames;
    QStringList _servedOrder; // frames in the order their lastServedImage was first set
    int _refreshListenerId = 0;
    // The library less hidden photos, kept while the sources' list (held here,
    // so any change to it makes a new one) and the hidden photos stay the same:
    // a poll asks for it several times, and patterns cost a match per photo.
    mutable QList<TaveloImageInfo> _libraryFrom;
    mutable QList<TaveloImageInfo> _libraryShown;
    mutable std::optional<quint64> _libraryRevision;
    // Each frame's pictures, kept while the library and its filters stay the same.
    struct FramePictures {
        QList<TaveloImageInfo> library;
        QList<std::pair<QString, OptionalJson>> filters; // source type and settings
        QList<TaveloImageInfo> kept;
    };
    mutable QHash<QString, FramePictures> _framePictures;
    QList<std::pair<int, std::function<void()>>> _listeners;
    int _nextListenerId = 1;
};

} // namespace tavelo

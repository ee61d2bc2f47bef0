#pragma once
// ServerInterface over a photo server program on another machine: one HTTP
// request to its "/admin/api/…" interface per operation, with the key in
// "X-API-Key". Created by ServerProvider in remote mode only (its constructor
// takes a key only the provider, and the client's own tests, can make): pages
// reach it through ServerHandle. dispose() before dropping it. Also carries the
// library-curation requests that only a remote server offers.
//
// Requests in flight keep the HTTP client alive on their own, so a client may
// be destroyed while screens still wait on its answers.

#include "tavelo_desktop/services/server_access/server_interface.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;
class QTimer;

namespace tavelo {

struct AnswerBounds;
class Clock;

struct RemoteServerClientOptions {
    int transferTimeoutMs = 30000; // no answer bytes for this long fails the request
    // The whole exchange, however the bytes come: a JSON answer, and a photo
    // sent or fetched. Past it the server counts as not reached.
    int answerDeadlineMs = 30000;
    int fileDeadlineMs = 10 * 60 * 1000;
    int logPollIntervalMs = 2000;
    const Clock* clock = nullptr; // the local time zone sent on connect; null: the system clock
};

// What startSmartImport sends; the optional parts only when given.
struct RemoteSmartImportRequest {
    int minWidth = 0;
    int minHeight = 0;
    double blurThreshold = 0.0;
    std::optional<QStringList> folderPaths;
    std::optional<int> limit;
    std::optional<QString> openaiApiKey; // the server's own AI analysis uses it

    Json toJson() const;
};

struct RemoteFolderScan {
    int count = 0;
    QStringList images;
};

class RemoteServerClient : public ServerInterface
{
public:
    using QueryItems = QList<QPair<QString, QString>>;

    class Key
    {
        friend class ServerProvider;
        friend struct ServerClientsForTests;
        Key() = default;
    };
    RemoteServerClient(Key, const QString& baseUrl, const std::optional<QString>& apiKey,
                       RemoteServerClientOptions options = {});
    ~RemoteServerClient() override;

    RemoteServerClient(const RemoteServerClient&) = delete;
    RemoteServerClient& operator=(const RemoteServerClient&) = delete;

    QString baseUrl() const { return _baseUrl; }
    bool hasApiKey() const { return _apiKey.has_value(); }

    // Told at the end of each request whether the server was reached (any
    // whole answer, whatever its status: none) or not (why). Called before the
    // request's own caller hears of it; a request already on its way when the
    // client goes still tells.
    using ReachWatcher = std::function<void(std::optional<QString> unreached)>;
    void watchReach(ReachWatcher watcher);

    // The request address: base + path (segments already encoded with
    // encodeSegment) + query, each key and value fully percent-encoded.
    static QUrl buildUrl(const QString& baseUrl, const QString& encodedPath, const QueryItems& query = {});
    // One path segment: "/", "?", "#" and the like can never leave it; "."
    // and ".." raise ServerError.
    static QString encodeSegment(const QString& segment);

    // ServerInterface.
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

    // The first call starts polling the server's log every 2 s.
    LogLineStream* logs() override;
    QCoro::Task<QStringList> getLogHistory() override;

    // Remote only.
    // Asks the status without a word in the log, for the reach watcher alone; never raises.
    QCoro::Task<> askReach();
    // Sends the local time zone; never raises.
    QCoro::Task<> syncTimezone();
    QCoro::Task<> updateFrameDisplaySettings(FrameConfig frame);

    // Library curation (remote only). JSON answers are handed back whole.
    QCoro::Task<Json> getSmartAlbumsWithCounts();
    QCoro::Task<Json> getSmartAlbumImages(QString albumId); // the "images" list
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
    QCoro::Task<Json> listBurstGroupsBySimilarity(QString groupId); // the "groups" list
    QCoro::Task<Json> combineBurstGroups(QString sourceGroupId, QString targetGroupId);

    QCoro::Task<Json> uploadPhoto(QByteArray bytes, QString fileName, QString sourceId);
    // The stored analysis, or none (any status but 200, or not "found").
    QCoro::Task<std::optional<Json>> getImageAnalysis(QString path);

    struct Answer {
        int status = 0;
        QByteArray body;
    };

private:
    struct PollState;
    // What an answer may hold: its cap and deadline (a JSON answer's unless named).
    enum class AnswerSize { json, thumbnail, photo, afterUpload };
    AnswerBounds _bounds(AnswerSize size) const;

    QNetworkRequest _request(const QString& encodedPath, const QueryItems& query = {},
                             const QByteArray& contentType = "application/json") const;
    // Sends and waits; raises ServerUnreachedError when no whole answer came
    // within the answer's bounds, and ServerError after dispose().
    QCoro::Task<Answer> _send(QByteArray method, QNetworkRequest request, QByteArray body = {},
                              AnswerSize size = AnswerSize::json) const;
    QCoro::Task<Answer> _get(QString encodedPath, QueryItems query = {}, AnswerSize size = AnswerSize::json) const;
    QCoro::Task<Answer> _postJson(QString encodedPath, Json body, QueryItems query = {}) const;
    // POST {key: value}; throws with `failure` unless the answer is OK.
    QCoro::Task<> _postField(QString encodedPath, std::string key, QString value, QString failure) const;
    QCoro::Task<Answer> _putJson(QString encodedPath, Json body) const;
    QCoro::Task<Answer> _delete(QString encodedPath, QueryItems query = {}) const;
    void _startLogPolling();

    QString _baseUrl;
    std::optional<QString> _apiKey;
    RemoteServerClientOptions _options;
    std::shared_ptr<QNetworkAccessManager> _nam;
    std::unique_ptr<LogLineStream> _logs;
    std::unique_ptr<QTimer> _logTimer;
    std::shared_ptr<PollState> _poll;
    std::shared_ptr<ReachWatcher> _reachWatcher;
    bool _closed = false;
    // Expires with the client: a coroutine checks it before touching the
    // client again after a wait.
    std::shared_ptr<const char> _life = std::make_shared<const char>('\0');
};

} // namespace tavelo

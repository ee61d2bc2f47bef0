#pragma once
// The operations on a photo server that the screens use, whether the server
// is this application's own data (LocalServerAdapter) or a photo server on
// another machine (RemoteServerClient). ServerProvider owns the active one.
// Every asynchronous operation raises (ServerError or a JSON reading error)
// on failure; "nothing there" is an empty optional or an empty list.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace tavelo {

enum class ServerMode { standalone, remote };
// Where the photo server is reached now. A page asks this, not the mode: in
// `fallback` the in-process server only stands in for the remote one, and
// nothing it holds is the remote server's.
enum class ServerReach {
    local,      // standalone: the server in this application
    remote,     // the remote server, connected
    connecting, // remote chosen and being reached: no server yet
    fallback,   // remote chosen but not reached: the in-process server stands in
};

// Why a remote server chosen is not reached (while ServerReach is `fallback`).
enum class RemoteProblem {
    unreachable,   // it did not answer, or not as a photo server does
    keyUnreadable, // its key is in the keyring, which did not open: the server is not asked without it
    keyRefused,    // it answered 401 or 403: it refuses the key sent, or wants one
};

// In this order (indices 0 to 4). `redirected`: the address sends requests on
// to another one, which the key is never sent to.
enum class ProbeOutcome { ok, needsKey, wrongKey, unreachable, redirected };

QString serverModeName(ServerMode mode);        // "standalone"
QString toString(ServerMode mode);              // "ServerMode.standalone"
QString probeOutcomeName(ProbeOutcome outcome); // "needsKey"
QString toString(ProbeOutcome outcome);         // "ProbeOutcome.needsKey"

// A failure with a message text; shown as "Exception: " + message().
class ServerError : public std::runtime_error
{
public:
    explicit ServerError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// The server gave no answer: the connection was refused, reset or cut off, or
// the answer passed its cap or deadline or was sent on to another address. As
// opposed to a status the server chose.
class ServerUnreachedError : public ServerError
{
public:
    using ServerError::ServerError;
};

// The server refused the request's key (HTTP 401 or 403).
class ServerKeyRefused : public ServerError
{
public:
    ServerKeyRefused(const QString& message, int status) : ServerError(message), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

// An operation the implementation does not offer.
class UnsupportedOperationError : public ServerError
{
public:
    using ServerError::ServerError;
};

// The message of any failure an operation raised, our own errors and reading
// errors alike, as a user reads it (no type prefix).
QString failureText(const std::exception& error);

// A photo server's status as one snapshot.
struct ServerStatus {
    bool isRunning = false;
    std::optional<QString> serverUrl;
    int frameCount = 0;
    int sourceCount = 0;
    int totalImageCount = 0;
    std::optional<QDateTime> startedAt;
    std::optional<QString> version;
    std::optional<int> timezoneOffsetSeconds;
    std::optional<QString> timezoneName;

    // Reads the remote server's keys and the in-app server's aliases
    // ("frames_count", "sources_count", "total_images"). Throws
    // JsonFieldError on a value of the wrong type; an unreadable
    // "started_at" text gives no start time.
    static ServerStatus fromJson(const Json& json);
    // Always the same nine keys, absent values as null.
    Json toJson() const;
};

// One item of a folder listing on the server.
struct BrowseEntry {
    QString name;
    QString path; // full path on the server
    QString type; // "directory" for a folder
    std::optional<int> imageCount;

    bool isDirectory() const { return type == QLatin1String("directory"); }
    static BrowseEntry fromJson(const Json& json); // throws JsonFieldError
};

// One folder listing of the server's file system.
struct BrowseResult {
    QString path;
    QList<BrowseEntry> entries; // in the server's order

    // Entries from "entries", else "items"; "path" is required.
    static BrowseResult fromJson(const Json& json); // throws JsonFieldError
};

// Log lines of a server, in order, for any number of listeners. Owned by the
// server implementation; connect with a context object of your own.
class LogLineStream : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    void add(const QString& line);
    void close();
    bool isClosed() const { return _closed; }

signals:
    void lineAdded(const QString& line);
    void closed();

private:
    bool _closed = false;
};

// How many lines at the start of `later` repeat the end of `earlier`, when
// both are windows of the same server's last log lines.
qsizetype logWindowOverlap(const QStringList& earlier, const QStringList& later);

class ServerInterface
{
public:
    virtual ~ServerInterface() = default;

    // Lifecycle and status.
    virtual QCoro::Task<> initialize() = 0;
    virtual void dispose() = 0;
    virtual QCoro::Task<ServerStatus> getStatus() = 0;

    // Frames.
    virtual QCoro::Task<QList<FrameConfig>> getFrames() = 0;
    // None for a frame the server does not know.
    virtual QCoro::Task<std::optional<FrameConfig>> getFrame(QString frameId) = 0;
    virtual QCoro::Task<> updateFrame(FrameConfig frame) = 0;
    virtual QCoro::Task<> deleteFrame(QString frameId) = 0;
    virtual QCoro::Task<> updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources) = 0;
    virtual QCoro::Task<> addFrameSourceConfig(QString frameId, FrameSourceConfig source) = 0;
    virtual QCoro::Task<> pinImage(QString frameId, QString imagePath) = 0;
    // A frame without a pin is no failure.
    virtual QCoro::Task<> unpinImage(QString frameId) = 0;

    // Image sources.
    virtual QCoro::Task<QList<ImageSourceConfig>> getSources() = 0;
    virtual QCoro::Task<> addSource(ImageSourceConfig source) = 0;
    virtual QCoro::Task<> removeSource(QString sourceId) = 0;
    virtual QCoro::Task<> refreshSources() = 0;
    // None lists the server's default folder. The in-process adapter raises
    // UnsupportedOperationError.
    virtual QCoro::Task<BrowseResult> browseServerPath(std::optional<QString> path) = 0;

    // Images.
    virtual QCoro::Task<QList<TaveloImageInfo>> getImages(std::optional<QString> sourceId = std::nullopt) = 0;
    virtual QCoro::Task<QByteArray> fetchImageBytes(QString imagePath) = 0;
    // JPEG bytes; no size takes the implementation's default (200 in
    // process, 400 remote).
    virtual QCoro::Task<QByteArray> fetchThumbnail(QString imagePath, std::optional<int> size = std::nullopt) = 0;

    // Per-image settings: source identifier first. None when nothing custom
    // is stored.
    virtual QCoro::Task<std::optional<ImageEnhancementSettings>> getImageSettings(QString sourceId,
                                                                                  QString imagePath) = 0;
    virtual QCoro::Task<> saveImageSettings(QString sourceId, QString imagePath, ImageEnhancementSettings settings) = 0;
    virtual QCoro::Task<> removeImageSettings(QString sourceId, QString imagePath) = 0;

    // AI-enhanced copies: bytes, then image path, then source identifier.
    virtual QCoro::Task<std::optional<QString>> uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                                 QString sourceId) = 0;
    virtual QCoro::Task<std::optional<QByteArray>> downloadAiEnhanced(QString imagePath, QString sourceId) = 0;
    virtual QCoro::Task<> deleteAiEnhanced(QString imagePath, QString sourceId) = 0;

    // Logs. The stream lives as long as the implementation.
    virtual LogLineStream* logs() = 0;
    virtual QCoro::Task<QStringList> getLogHistory() = 0; // oldest first
};

} // namespace tavelo

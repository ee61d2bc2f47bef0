#pragma once
// Cleans up and groups the photo library: drops exact duplicates, small and
// blurred photos, has a vision service tag the rest and builds smart albums,
// remembering every photo's findings in a cache file so later runs skip what
// is known. Reach it through SmartImportService::instance(); tests build
// their own with Options. A service must outlive the runs it started.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/services/smart_import/smart_import_records.h"
#include "tavelo_desktop/services/smart_import/smart_import_rules.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/listeners.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace tavelo {

class ImageSourceManager;
class ServerInterface;

// A run that could not start or ended with an error; what() is the message.
class SmartImportError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class SmartImportService
{
public:
    static inline const QString kDataPathKey = QStringLiteral("smart_import_data_path");
    static inline const QString kCacheFileName = QStringLiteral("smart_import_data.json");
    static inline const QString kDefaultApiHost = QStringLiteral("https://api.openai.com");
    static constexpr int kDefaultMinWidth = 1000;
    static constexpr int kDefaultMinHeight = 1000;
    static constexpr double kDefaultBlurThreshold = 100.0;
    static constexpr int kServerThumbnailSize = 400;
    static constexpr double kCostPerAnalysis = 0.00015;

    struct Options {
        QUrl apiHost = runAddress(RunAddress::openAi, kDefaultApiHost); // the vision service (chat completions)
        int visionTimeoutMs = 120000;                                   // no answer by then counts as a failed request
        int pausePollMs = 100;
        int yieldMs = 10;          // every 50 pre-cleanup photos
        int requestSpacingMs = 50; // after every AI candidate
        Clock* clock = nullptr;    // the system clock when null
    };

    using ProgressHandler = std::function<void(const SmartImportProgress&)>;

    SmartImportService();
    explicit SmartImportService(Options options);
    ~SmartImportService();

    SmartImportService(const SmartImportService&) = delete;
    SmartImportService& operator=(const SmartImportService&) = delete;

    static SmartImportService& instance();

    // Where the cache file goes when no preference names one: the per-user
    // application data folder.
    static QString defaultCacheFilePath();

    // Settles the cache file's location (stored under "smart_import_data_path")
    // and loads the file.
    QCoro::Task<> init();
    // One whole run over the registry's photos followed by the extra ones.
    // The server may be null; it is needed for photos without a local path.
    // Throws SmartImportError("Import already running") while a run is on,
    // and raises what ended a run early.
    QCoro::Task<SmartImportResult> runImport(QList<TaveloImageInfo> extraImages, int minWidth, int minHeight,
                                             double blurThreshold, std::shared_ptr<ServerInterface> server,
                                             ImageSourceManager& registry);
    void pause();
    void resume();
    void cancel();
    // Forgets every record and deletes the cache file.
    QCoro::Task<> clearCache();

    // Told every progress report; the dialog and the page's minimized
    // indicator each subscribe, until their subscriptions go.
    Listeners<const SmartImportProgress&> progressReported;
    // The last run went without its AI pass: no OpenAI key was set.
    bool aiSkippedForKey() const { return _aiSkippedForKey; }
    // The smart albums the last finished run made.
    int lastAlbumCount() const { return _lastAlbumCount; }

    bool isRunning() const { return _running; }
    bool isPaused() const { return _paused; }
    bool isCancelled() const { return _cancelled; }
    SmartImportProgress progress(SmartImportPhase phase) const;
    std::optional<QString> cacheFilePath() const { return _cacheFilePath; }
    // Where the cache file is: the settled path, else where init() would
    // settle it (the stored preference, else the default).
    QString cacheFileLocation() const;
    const PhotoRecords& records() const { return _records; }
    int minWidth() const { return _minWidth; }
    int minHeight() const { return _minHeight; }
    double blurThreshold() const { return _blurThreshold; }

private:
    struct Counters {
        int total = 0;
        int processed = 0;
        int aiAnalyzed = 0;
        std::optional<QString> currentImage;
        int errors = 0;
        int duplicates = 0;
        int blurry = 0;
        int tooSmall = 0;
        int passed = 0;
        double cost = 0.0;
    };

    QCoro::Task<SmartImportResult> _run(QList<TaveloImageInfo> work, int fromRegistry, int extra, int minWidth,
                                        int minHeight, double blurThreshold, std::shared_ptr<ServerInterface> server);
    QCoro::Task<> _preCleanup(QList<TaveloImageInfo> work, std::shared_ptr<ServerInterface> server);
    QCoro::Task<> _preCleanupPhoto(TaveloImageInfo image, std::shared_ptr<ServerInterface> server,
                                   QHash<QString, QString>* firstByHash);
    QCoro::Task<> _aiAnalysis(std::shared_ptr<ServerInterface> server);
    QCoro::Task<std::optional<Json>> _askVision(QString apiKey, QByteArray jpeg);
    // False when the run is cancelled, before or during the pause.
    QCoro::Task<bool> _waitWhilePaused();
    QList<SmartAlbumData> _createAlbums();

    void _load();
    void _save();
    void _report(SmartImportPhase phase);
    void _log(const QString& message) const;

    Options _options;
    Clock* _clock;
    std::shared_ptr<QNetworkAccessManager> _nam;

    bool _running = false;
    bool _paused = false;
    bool _cancelled = false;
    Counters _counters;
    int _minWidth = kDefaultMinWidth;
    int _minHeight = kDefaultMinHeight;
    double _blurThreshold = kDefaultBlurThreshold;
    PhotoRecords _records;
    std::optional<QString> _cacheFilePath;
    // The file on disk could not be read nor moved aside: saving would destroy it.
    bool _cacheFileBlocked = false;

    bool _aiSkippedForKey = false;
    int _lastAlbumCount = 0;
};

} // namespace tavelo

#pragma once
// The firmware cache: release lists per panel model from the cloud backend,
// the newest stable and preview image of each model downloaded, checked
// against its SHA-256 and kept under <root>/firmware_cache with the index
// "cache_info.json", and the lookups that decide what a frame may be served.
// The desktop holds exactly one, through FirmwareCacheService::instance().

#include "tavelo_shared/services/cloud_backend_settings.h"
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/services/firmware_version.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace tavelo {

class Clock;

// One cached image.
struct CachedModelInfo {
    QString version;
    QString path;
    bool operator==(const CachedModelInfo&) const = default;
};

// Model -> cached image, in insertion order (the index writes it in that order).
class CachedModelMap
{
public:
    const CachedModelInfo* find(const QString& model) const;
    void set(const QString& model, CachedModelInfo info);
    void remove(const QString& model);
    bool isEmpty() const { return _entries.empty(); }
    const std::vector<std::pair<QString, CachedModelInfo>>& entries() const { return _entries; }

private:
    std::vector<std::pair<QString, CachedModelInfo>> _entries;
};

// Outcome of a download: ok, or the error text that failed it.
struct FirmwareDownloadResult {
    bool ok = true;
    QString error;
    explicit operator bool() const { return ok; }
    static FirmwareDownloadResult failed(QString e) { return {false, std::move(e)}; }
};

class SharedFirmwareCache
{
public:
    explicit SharedFirmwareCache(QString rootPath,
                                 CloudBackendSettings backend = CloudBackendSettings::fromPreferences(),
                                 Clock* clock = nullptr);
    ~SharedFirmwareCache();
    SharedFirmwareCache(const SharedFirmwareCache&) = delete;
    SharedFirmwareCache& operator=(const SharedFirmwareCache&) = delete;

    std::function<void(const QString&)> onStatus;
    std::function<void(double)> onProgress;
    std::function<void(const QString&)> onLog;

    // A list request gives up after this long; an image download after this
    // long without receiving anything.
    void setListTimeoutMs(int ms) { _listTimeoutMs = ms; }
    void setDownloadTimeoutMs(int ms) { _downloadTimeoutMs = ms; }
    void setDownloadDeadlineMs(int ms) { _downloadDeadlineMs = ms; }

    // Folders, index, lists and downloads of missing newest images; once per
    // process (a later call, or one while the first runs, does nothing).
    QCoro::Task<void> initialize();
    // The offerable releases of a model, newest first; empty on any failure.
    QCoro::Task<QList<FirmwareVersion>> fetchVersions(QString model = kFirmwareModel13);
    // Downloads, verifies and records one release for a model.
    QCoro::Task<FirmwareDownloadResult> downloadFirmware(FirmwareVersion release, QString model = kFirmwareModel13);
    // Downloads the newest stable and preview image of every model again.
    QCoro::Task<bool> refreshCache();

    QList<FirmwareVersion> versionsFor(const QString& model) const;
    // Why the last list of a model could not be fetched; none after a fetch that worked.
    std::optional<QString> fetchError(const QString& model) const;
    std::optional<FirmwareVersion> firmwareToOffer(const QString& model, bool enablePreview = false) const;

    // What a frame of the model may be served now: the offered release, only
    // when exactly that image is cached and matches its published digest.
    std::optional<QString> serveableVersionFor(const std::optional<QString>& model, bool enablePreview);
    QCoro::Task<std::optional<QByteArray>> serveableBytesFor(std::optional<QString> model, bool enablePreview);
    std::optional<QString> updateForFrame(const std::optional<QString>& model,
                                          const std::optional<QString>& frameVersion, bool enablePreview);

    bool isVersionCached(const QString& version, const QString& model = kFirmwareModel13) const;
    std::optional<QByteArray> getFirmwareBytesForVersion(const QString& version, const QString& model) const;
    bool switchToVersion(const QString& version, const QString& model);
    void deleteCachedVersion(const QString& version, const QString& model);

    static bool isNewerVersion(const QString& a, const QString& b);

    // Paths. A version from the backend is made safe before it names a file.
    QString rootPath() const { return _rootPath; }
    QString cacheFolder() const;
    QString modelFolder(const QString& model) const;
    QString imagePath(const QString& version, const QString& model) const;
    QString indexPath() const;

    const QList<FirmwareVersion>& availableVersions() const { return _availableVersions; }
    std::optional<QString> cachedPath() const { return _cachedPath; }
    std::optional<QString> cachedVersion() const { return _cachedVersion; }
    const CachedModelMap& stableByModel() const { return _stableByModel; }
    const CachedModelMap& previewByModel() const { return _previewByModel; }
    bool isInitialized() const { return _isInitialized; }
    bool isDownloading() const { return _activeDownloads > 0; }
    double downloadProgress() const { return _downloadProgress; }

    // The index file: read accepts every older layout; save writes the current one.
    void readIndex();
    void saveIndex();

private:
    struct ServeEntry {
        CachedModelInfo info;
        QString checksum;
    };
    std::optional<ServeEntry> _cachedOfferFor(const std::optional<QString>& model, bool enablePreview) const;
    bool _fileMatchesDigest(const QString& path, const QString& digest);
    bool _cachedImageIntact(const CachedModelInfo* entry, const FirmwareVersion& release, const QString& model);
    void _recordStable(const QString& model, const CachedModelInfo& info);
    void _removeStable(const QString& model);
    void _cleanModelFolder(const QString& model, const QString& keepA, const QString& keepB);
    void _status(const QString& text);
    void _progress(double value);
    void _log(const QString& text);

    QString _rootPath;
    CloudBackendSettings _backend;
    Clock* _clock;
    std::unique_ptr<QNetworkAccessManager> _nam;
    int _listTimeoutMs = 10'000;
    int _downloadTimeoutMs = 60'000;   // no bytes for this long ends a download
    int _downloadDeadlineMs = 600'000; // and so does this long in all

    QList<FirmwareVersion> _availableVersions;
    QHash<QString, QList<FirmwareVersion>> _versionsByModel;
    QHash<QString, QString> _fetchErrors;
    std::optional<QString> _cachedPath;
    std::optional<QString> _cachedVersion;
    CachedModelMap _stableByModel;
    CachedModelMap _previewByModel;
    bool _isInitialized = false;
    bool _initializing = false;
    int _activeDownloads = 0;
    double _downloadProgress = 0;

    // Digests already computed, so a status poll does not hash the image each time.
    struct VerifiedFile {
        qint64 size;
        QDateTime modified;
        QString digest;
    };
    QHash<QString, VerifiedFile> _verified;

    // Expires when the cache goes: a coroutine resumed after that touches nothing of it.
    std::shared_ptr<const char> _life = std::make_shared<const char>('\0');
};

} // namespace tavelo

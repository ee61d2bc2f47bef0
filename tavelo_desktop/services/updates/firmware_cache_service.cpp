/*
 * Puts one SharedFirmwareCache, created on first need, behind a service for the whole application.
 * _ensurePathResolved finds the root folder, builds the cache and ties its callbacks to the
 * listeners; the methods that prepare, download or switch firmware go through it. The plain
 * lookups never create the cache: until it exists they answer none, false, zero or an empty list.
 * A failed folder lookup is not remembered, so the next call that needs the cache tries again.
 */
#include "tavelo_desktop/services/updates/firmware_cache_service.h"

#include "tavelo_shared/util/log.h"

#include <QStandardPaths>

namespace tavelo {
namespace {

std::optional<QString> applicationSupportFolder()
{
    // Qt gives an empty path when it cannot determine the location; returning none keeps that from
    // being used as a root.
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

// An empty lookup selects the application data folder. Nothing is looked up yet; that waits for
// _ensurePathResolved.
FirmwareCacheService::FirmwareCacheService(RootLookup rootLookup, std::optional<CloudBackendSettings> backend)
    : _rootLookup(rootLookup ? std::move(rootLookup) : RootLookup(applicationSupportFolder)),
      _backend(std::move(backend))
{
}

FirmwareCacheService::~FirmwareCacheService()
{
    // Null before the cache goes: the work it ends on its way out finds no cache here.
    _cache.reset();
}

FirmwareCacheService& FirmwareCacheService::instance()
{
    // Lives for the whole process; never destroyed after the event loop is gone.
    static auto* service = new FirmwareCacheService();
    return *service;
}

bool FirmwareCacheService::_ensurePathResolved()
{
    if (_cache)
        return true;
    const auto root = _rootLookup();
    if (!root) {
        logLine(QStringLiteral("FirmwareCache"),
                QStringLiteral("No application-support folder for the firmware cache"));
        return false;
    }
    // The backend is settled here, at creation: settings given to the constructor win over the
    // stored preferences.
    _cache = std::make_unique<SharedFirmwareCache>(*root, _backend.value_or(CloudBackendSettings::fromPreferences()));
    // Tied before the cache is used, so the status lines of its first initialisation reach
    // subscribers. The callbacks may capture this because the service owns the cache and ends it
    // in its destructor.
    _cache->onStatus = [this](const QString& text) { _status(text); };
    _cache->onProgress = [this](double value) { progressChanged.notify(value); };
    _cache->onLog = [](const QString& line) { logLine(QStringLiteral("FirmwareCache"), line); };
    return true;
}

void FirmwareCacheService::_status(const QString& text) { statusChanged.notify(text); }

QCoro::Task<void> FirmwareCacheService::initialize()
{
    if (!_ensurePathResolved())
        co_return;
    co_await _cache->initialize();
}

// The pointer stays owned by the service, so a caller must not delete it or use it after the
// service has gone. It is null when initialize found no folder.
QCoro::Task<SharedFirmwareCache*> FirmwareCacheService::shared()
{
    co_await initialize();
    co_return _cache.get();
}

std::optional<QString> FirmwareCacheService::serveableVersionFor(const std::optional<QString>& model,
                                                                 bool enablePreview)
{
    return _cache ? _cache->serveableVersionFor(model, enablePreview) : std::nullopt;
}

// The model is taken by value because a coroutine keeps only a reference to a reference parameter,
// and the caller's text could be gone when it resumes.
QCoro::Task<std::optional<QByteArray>> FirmwareCacheService::serveableBytesFor(std::optional<QString> model,
                                                                               bool enablePreview)
{
    if (!_cache)
        co_return std::nullopt;
    co_return co_await _cache->serveableBytesFor(std::move(model), enablePreview);
}

std::optional<QString> FirmwareCacheService::updateForFrame(const std::optional<QString>& model,
                                                            const std::optional<QString>& frameVersion,
                                                            bool enablePreview)
{
    return _cache ? _cache->updateForFrame(model, frameVersion, enablePreview) : std::nullopt;
}

QList<FirmwareVersion> FirmwareCacheService::versionsFor(const std::optional<QString>& model) const
{
    if (!_cache || !model)
        return {};
    return _cache->versionsFor(*model);
}

std::optional<QString> FirmwareCacheService::cachedVersion() const
{
    return _cache ? _cache->cachedVersion() : std::nullopt;
}

bool FirmwareCacheService::hasCachedFirmware() const
{
    // Needs both a known version and a path to its file; either one alone does not count.
    return _cache && _cache->cachedVersion() && _cache->cachedPath();
}

bool FirmwareCacheService::isDownloading() const { return _cache && _cache->isDownloading(); }

double FirmwareCacheService::downloadProgress() const { return _cache ? _cache->downloadProgress() : 0.0; }

QCoro::Task<bool> FirmwareCacheService::refreshCache()
{
    if (!_ensurePathResolved())
        co_return false;
    co_return co_await _cache->refreshCache();
}

QCoro::Task<bool> FirmwareCacheService::downloadVersion(FirmwareVersion release, QString model)
{
    if (!_ensurePathResolved())
        co_return false;
    // Only success or failure comes back from here; preCacheAllVersions passes the error text on
    // as well.
    const auto result = co_await _cache->downloadFirmware(std::move(release), std::move(model));
    co_return result.ok;
}

bool FirmwareCacheService::switchToVersion(const QString& version, const QString& model)
{
    return _ensurePathResolved() && _cache->switchToVersion(version, model);
}

QCoro::Task<std::optional<QString>> FirmwareCacheService::preCacheAllVersions()
{
    if (!_ensurePathResolved())
        co_return QStringLiteral("the firmware folder is not available");
    // Remembers which cache this run began with, so the checks after each wait can tell whether it
    // is still the current one.
    SharedFirmwareCache& cache = *_cache;
    if (cache.isDownloading())
        co_return QStringLiteral("a download is already under way");
    _status(QStringLiteral("Preparing firmware..."));

    // A list the cache already holds is used as it is; only an empty one costs a request.
    QList<FirmwareVersion> list = cache.availableVersions();
    if (list.isEmpty())
        list = co_await cache.fetchVersions(kFirmwareModel13);
    // The wait may end because the service's destructor is taking the cache down, when _cache is
    // already null. Only addresses are compared, so the old cache is not touched before this
    // returns.
    if (_cache.get() != &cache)
        co_return QStringLiteral("the firmware cache was replaced");
    if (list.isEmpty()) {
        _status(QStringLiteral("No firmware versions available"));
        co_return QStringLiteral("No firmware versions available");
    }
    std::optional<FirmwareVersion> stable;
    std::optional<FirmwareVersion> preview;
    // The first enabled entry of each kind wins, so the result is the newest only if the list
    // comes newest first. From preview 2.1, stable 2.0 and stable 1.9 it picks 2.0 as stable and
    // 2.1 as preview.
    for (const FirmwareVersion& v : list) {
        if (!v.isEnabled)
            continue;
        if (!v.isPreview && !stable)
            stable = v;
        if (v.isPreview && !preview)
            preview = v;
    }
    // Stable goes first: if the preview download then fails, the stable image is already cached. A
    // failure of the stable one ends the run before the preview is tried.
    const std::pair<const char*, std::optional<FirmwareVersion>> steps[] = {{"stable", stable}, {"preview", preview}};
    for (const auto& [label, release] : steps) {
        // Skips a kind the list does not offer and an image already cached, so a repeated call
        // downloads only what is still needed.
        if (!release || cache.isVersionCached(release->version, kFirmwareModel13))
            continue;
        _status(QStringLiteral("Caching %1 v%2...").arg(QLatin1String(label), release->version));
        const auto result = co_await cache.downloadFirmware(*release, kFirmwareModel13);
        // Has to come before result is judged: a download cut short by the cache's end is reported
        // as a replaced cache, and no status goes out to subscribers.
        if (_cache.get() != &cache)
            co_return QStringLiteral("the firmware cache was replaced");
        if (!result) {
            _status(QStringLiteral("Cache error: ") + result.error);
            co_return QStringLiteral("Cache error: ") + result.error;
        }
    }
    _status(QStringLiteral("Firmware ready"));
    co_return std::nullopt;
}

} // namespace tavelo

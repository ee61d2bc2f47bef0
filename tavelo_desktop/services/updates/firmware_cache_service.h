#pragma once
// The application's one firmware cache, rooted in the application-support
// folder. Reach it through FirmwareCacheService::instance(); the start-up
// initialises it, the photo server asks it what a polling frame may get.

#include "tavelo_shared/services/firmware_cache.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class FirmwareCacheService
{
public:
    // Looks up the folder the cache lives under; none when it cannot.
    using RootLookup = std::function<std::optional<QString>()>;

    explicit FirmwareCacheService(RootLookup rootLookup = {},
                                  std::optional<CloudBackendSettings> backend = std::nullopt);
    ~FirmwareCacheService();

    static FirmwareCacheService& instance();

    // The cache's status lines and download progress, to every subscriber.
    Listeners<const QString&> statusChanged;
    Listeners<double> progressChanged;

    QCoro::Task<void> initialize();
    // Initialises, then gives the cache itself (none when no folder was found).
    QCoro::Task<SharedFirmwareCache*> shared();

    // Serving lookups: no network; none until the cache exists.
    std::optional<QString> serveableVersionFor(const std::optional<QString>& model, bool enablePreview);
    QCoro::Task<std::optional<QByteArray>> serveableBytesFor(std::optional<QString> model, bool enablePreview);
    std::optional<QString> updateForFrame(const std::optional<QString>& model,
                                          const std::optional<QString>& frameVersion, bool enablePreview);

    QList<FirmwareVersion> versionsFor(const std::optional<QString>& model) const;
    std::optional<QString> cachedVersion() const;
    bool hasCachedFirmware() const;
    bool isDownloading() const;
    double downloadProgress() const;

    QCoro::Task<bool> refreshCache();
    QCoro::Task<bool> downloadVersion(FirmwareVersion release, QString model);
    bool switchToVersion(const QString& version, const QString& model);
    // Makes sure the newest "13_inch" images are on disk, for an offline first update.
    // What could not be cached, none when the newest stable and preview images are ready.
    QCoro::Task<std::optional<QString>> preCacheAllVersions();

    // The cache when it has been created, else null.
    SharedFirmwareCache* cacheIfCreated() const { return _cache.get(); }

private:
    bool _ensurePathResolved();
    void _status(const QString& text);

    RootLookup _rootLookup;
    std::optional<CloudBackendSettings> _backend;
    std::unique_ptr<SharedFirmwareCache> _cache;
};

} // namespace tavelo

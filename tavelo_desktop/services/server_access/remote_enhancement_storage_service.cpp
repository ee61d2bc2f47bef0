/*
 * Keeps photo settings in memory by source and photo while reading and writing them through a
 * photo server. getSettings answers from the cache alone; fetchSettings asks the server and fills
 * the cache, and the update, remove and AI-copy calls keep cache and server in step as far as the
 * server's answer allows. Each coroutine holds its own reference to the server across the wait,
 * and those that touch the cache afterwards first check through a QPointer that the service still
 * exists. Reads and removeSettings absorb server errors, while saving, uploading and deleting a
 * copy pass them on.
 */
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"

#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/log.h"

#include <QPointer>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("RemoteEnhancementStorage"), message); }

// Uses the key of EnhancementStorageService, so a photo has the same key in both stores.
QString keyFor(const QString& sourceId, const QString& imageId)
{
    return EnhancementStorageService::keyFor(sourceId, imageId);
}

} // namespace

RemoteEnhancementStorageService::RemoteEnhancementStorageService(std::shared_ptr<ServerInterface> server,
                                                                 QObject* parent)
    : RemoteEnhancementStorageService(std::move(server), DefaultEnhancementsService::instance(), parent)
{
}

// Only the address of `defaults` is kept, so it must outlive the service.
RemoteEnhancementStorageService::RemoteEnhancementStorageService(std::shared_ptr<ServerInterface> server,
                                                                 const DefaultEnhancementsService& defaults,
                                                                 QObject* parent)
    : QObject(parent), _server(std::move(server)), _defaults(&defaults)
{
}

// Only a ServerHandle can report a switch; for any other server, a ProviderServerView included,
// the answer is false.
bool RemoteEnhancementStorageService::isSwitched() const
{
    const auto* handle = dynamic_cast<const ServerHandle*>(_server.get());
    return handle && handle->isSwitched();
}

bool RemoteEnhancementStorageService::isCached(const QString& sourceId, const QString& imageId) const
{
    return _cache.contains(keyFor(sourceId, imageId));
}

ImageEnhancementSettings RemoteEnhancementStorageService::getSettings(const QString& sourceId,
                                                                      const QString& imageId) const
{
    const auto it = _cache.constFind(keyFor(sourceId, imageId));
    // The fresh record is built on each call from the defaults of that moment, so it follows a
    // change of defaults until a record is cached.
    return it == _cache.constEnd() ? ImageEnhancementSettings::fresh(_defaults->current()) : *it;
}

// Does not look in the cache first: each call is a request. On failure the caller gets the blank
// record even if one is cached, and the cache is left alone, so getSettings may still give the
// older record.
QCoro::Task<ImageEnhancementSettings> RemoteEnhancementStorageService::fetchSettings(QString sourceId, QString imageId)
{
    const std::shared_ptr<ServerInterface> server = _server;
    // QPointer turns null when the service is destroyed; `this` must not be used after the wait
    // without asking it.
    QPointer<RemoteEnhancementStorageService> self(this);
    // Made now: the service may be gone when the answer comes.
    const ImageEnhancementSettings blank = ImageEnhancementSettings::fresh(_defaults->current());
    std::optional<ImageEnhancementSettings> found;
    try {
        auto pending = server->getImageSettings(sourceId, imageId);
        found = co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error fetching settings: ") + failureText(e));
        co_return blank;
    }
    if (!found)
        co_return blank; // an older cached record stays
    if (self)
        self->_cache.insert(keyFor(sourceId, imageId), *found);
    co_return *found;
}

QCoro::Task<> RemoteEnhancementStorageService::updateSettings(QString sourceId, QString imageId,
                                                              ImageEnhancementSettings settings)
{
    // Done before the wait, so getSettings gives the new record while the save is still running.
    // It also stays cached if the save fails.
    _cache.insert(keyFor(sourceId, imageId), settings);
    const std::shared_ptr<ServerInterface> server = _server;
    try {
        auto pending = server->saveImageSettings(sourceId, imageId, settings);
        co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error saving settings: ") + failureText(e));
        throw;
    }
}

// Since a failure is not raised, the server may still have the record, and a later fetchSettings
// would then cache it again.
QCoro::Task<> RemoteEnhancementStorageService::removeSettings(QString sourceId, QString imageId)
{
    _cache.remove(keyFor(sourceId, imageId));
    const std::shared_ptr<ServerInterface> server = _server;
    try {
        auto pending = server->removeImageSettings(sourceId, imageId);
        co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error removing settings: ") + failureText(e));
    }
}

QCoro::Task<std::optional<QString>> RemoteEnhancementStorageService::uploadAiEnhanced(QString sourceId, QString imageId,
                                                                                      QByteArray bytes)
{
    const std::shared_ptr<ServerInterface> server = _server;
    QPointer<RemoteEnhancementStorageService> self(this);
    std::optional<QString> path;
    try {
        // The server takes the photo before the source, the reverse of this method's own order.
        // Its `imagePath` is what this class calls `imageId`.
        auto pending = server->uploadAiEnhanced(bytes, imageId, sourceId);
        path = co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error uploading AI enhanced: ") + failureText(e));
        throw;
    }
    // Without a path the cache stays as it is. With one, the cached record is marked, or a fresh
    // default if none was cached, after which isCached is true for the photo. Only the cache
    // changes here; no settings are sent.
    if (path && self) {
        const QString key = keyFor(sourceId, imageId);
        // Read after the wait, so settings changed during the upload are kept and only the two AI
        // fields are replaced.
        const ImageEnhancementSettings current =
            self->_cache.value(key, ImageEnhancementSettings::fresh(self->_defaults->current()));
        ImageEnhancementChanges changes;
        changes.isAiEnhanced = true;
        changes.aiEnhancedPath = *path;
        self->_cache.insert(key, current.copyWith(changes));
    }
    co_return path;
}

// Touches no member after the wait, so it needs no QPointer. None can mean either no copy or a
// failed request; only the log tells them apart.
QCoro::Task<std::optional<QByteArray>> RemoteEnhancementStorageService::downloadAiEnhanced(QString sourceId,
                                                                                           QString imageId)
{
    const std::shared_ptr<ServerInterface> server = _server;
    std::optional<QByteArray> bytes;
    try {
        auto pending = server->downloadAiEnhanced(imageId, sourceId);
        bytes = co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error downloading AI enhanced: ") + failureText(e));
        co_return std::nullopt;
    }
    co_return bytes;
}

QCoro::Task<> RemoteEnhancementStorageService::deleteAiEnhanced(QString sourceId, QString imageId)
{
    const std::shared_ptr<ServerInterface> server = _server;
    QPointer<RemoteEnhancementStorageService> self(this);
    try {
        auto pending = server->deleteAiEnhanced(imageId, sourceId);
        co_await pending;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error deleting AI enhanced: ") + failureText(e));
        throw;
    }
    const QString key = keyFor(sourceId, imageId);
    // Unlike after an upload, a photo without a cached record gets none: there is no AI mark to
    // take off.
    if (self && self->_cache.contains(key)) {
        ImageEnhancementChanges changes;
        changes.isAiEnhanced = false;
        changes.clearAiEnhancedPath = true;
        self->_cache.insert(key, self->_cache.value(key).copyWith(changes));
    }
}

} // namespace tavelo

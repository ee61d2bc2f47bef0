#include "tavelo_desktop/screens/editor/editor_settings_store.h"

#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"

#include <stdexcept>

namespace tavelo {

namespace {
const char* const kStoreGone = "The settings store is no longer available";
} // namespace

EditorSettingsStore::EditorSettingsStore(EnhancementStorageService& local) : _local(&local) {}

EditorSettingsStore::EditorSettingsStore(RemoteEnhancementStorageService& remote) : _remote(&remote), _isRemote(true) {}

ImageEnhancementSettings EditorSettingsStore::getSettings(const QString& sourceId, const QString& imageId) const
{
    if (_local)
        return _local->getSettings(sourceId, imageId);
    if (_remote)
        return _remote->getSettings(sourceId, imageId);
    return {};
}

// The stores' pointers are read before the first suspension only: the
// caller's copy of this object may be gone by the time the store answers.
QCoro::Task<> EditorSettingsStore::updateSettings(QString sourceId, QString imageId,
                                                  ImageEnhancementSettings settings) const
{
    if (EnhancementStorageService* local = _local.data()) {
        QCoro::Task<> task = local->updateSettings(sourceId, imageId, settings);
        co_await std::move(task);
    } else if (RemoteEnhancementStorageService* remote = _remote.data()) {
        QCoro::Task<> task = remote->updateSettings(sourceId, imageId, settings);
        co_await std::move(task);
    } else {
        throw std::runtime_error(kStoreGone);
    }
}

QCoro::Task<> EditorSettingsStore::removeSettings(QString sourceId, QString imageId) const
{
    if (EnhancementStorageService* local = _local.data()) {
        QCoro::Task<> task = local->removeSettings(sourceId, imageId);
        co_await std::move(task);
    } else if (RemoteEnhancementStorageService* remote = _remote.data()) {
        QCoro::Task<> task = remote->removeSettings(sourceId, imageId);
        co_await std::move(task);
    } else {
        throw std::runtime_error(kStoreGone);
    }
}

QCoro::Task<ImageEnhancementSettings> EditorSettingsStore::fetchSettings(QString sourceId, QString imageId) const
{
    if (RemoteEnhancementStorageService* remote = _remote.data()) {
        QCoro::Task<ImageEnhancementSettings> task = remote->fetchSettings(sourceId, imageId);
        ImageEnhancementSettings fetched = co_await std::move(task);
        co_return fetched;
    }
    co_return ImageEnhancementSettings{};
}

QCoro::Task<std::optional<QByteArray>> EditorSettingsStore::downloadAiEnhanced(QString sourceId, QString imageId) const
{
    if (RemoteEnhancementStorageService* remote = _remote.data()) {
        QCoro::Task<std::optional<QByteArray>> task = remote->downloadAiEnhanced(sourceId, imageId);
        std::optional<QByteArray> bytes = co_await std::move(task);
        co_return bytes;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> EditorSettingsStore::uploadAiEnhanced(QString sourceId, QString imageId,
                                                                          QByteArray bytes) const
{
    RemoteEnhancementStorageService* remote = _remote.data();
    if (!remote)
        throw std::runtime_error(kStoreGone);
    QCoro::Task<std::optional<QString>> task = remote->uploadAiEnhanced(sourceId, imageId, bytes);
    std::optional<QString> path = co_await std::move(task);
    co_return path;
}

QCoro::Task<> EditorSettingsStore::deleteAiEnhanced(QString sourceId, QString imageId) const
{
    RemoteEnhancementStorageService* remote = _remote.data();
    if (!remote)
        throw std::runtime_error(kStoreGone);
    QCoro::Task<> task = remote->deleteAiEnhanced(sourceId, imageId);
    co_await std::move(task);
}

std::shared_ptr<ServerInterface> EditorSettingsStore::remoteServer() const
{
    RemoteEnhancementStorageService* remote = _remote.data();
    return remote ? remote->server() : nullptr;
}

} // namespace tavelo

/*
 * Sends a photo editor's reads and writes to the settings store its opener gave, and copes with
 * that store being destroyed while the editor is open. Reads pick a store through _localStore or
 * the remote pointer and fall back to default records, while writes go through _remoteStore or
 * _writableLocal, which throw instead. With application-wide stores the photo's folder store has
 * to be found and read first, so _prepare runs before reading and again before a write. Its result
 * sits in a Local that copies of one object share, so preparing one copy serves the others.
 */
#include "tavelo_desktop/screens/editor/editor_settings_store.h"

#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_shared/services/enhancement_storage_service.h"

#include <stdexcept>

namespace tavelo {

namespace {
const char* const kStoreGone = "The settings store is no longer available";
// The folder store without a folder would only log that it cannot save.
const char* const kNoFolder = "there is no photo folder to keep them in";
} // namespace

EditorSettingsStore::EditorSettingsStore(EnhancementStorageService& local) : _local(&local) {}

EditorSettingsStore::EditorSettingsStore(PhotoSettingsStores& stores, TaveloImageInfo photo)
    : _stores(&stores), _photo(std::move(photo))
{
}

// The flag is kept beside the pointer because the pointer turns null once the server store is
// destroyed. Reads and writes test the flag first, so they still treat the photo as a remote one
// and do not drift to a local store.
EditorSettingsStore::EditorSettingsStore(RemoteEnhancementStorageService& remote) : _remote(&remote), _isRemote(true) {}

// Tries the folder store that _prepare found, then the one the application's stores name for the
// photo now, then the single store given at construction. A null result makes getSettings answer
// with a default record.
EnhancementStorageService* EditorSettingsStore::_localStore() const
{
    if (_state->folder)
        return _state->folder.get();
    if (_stores) {
        // Before prepare: the store may still be reading its file.
        const std::shared_ptr<EnhancementStorageService> store = _stores->storeFor(_photo);
        return store.get(); // held by the stores
    }
    return _local.data();
}

QCoro::Task<> EditorSettingsStore::prepare() const
{
    if (_isRemote || !_stores)
        co_return;
    // The static coroutine gets copies of the pointer, the photo and the shared state, so it can
    // finish after this object is destroyed.
    QCoro::Task<> preparing = _prepare(_stores, _photo, _state);
    co_await std::move(preparing);
}

QCoro::Task<> EditorSettingsStore::_prepare(QPointer<PhotoSettingsStores> stores, TaveloImageInfo photo,
                                            std::shared_ptr<Local> state)
{
    if (!stores) {
        // Prepared is also set when the stores are gone: there is no folder to wait for, and the
        // wait ends without an error.
        state->prepared = true;
        co_return;
    }
    // Asked again at every write: the folder list may have changed meanwhile.
    QCoro::Task<std::shared_ptr<EnhancementStorageService>> reading = stores->readStoreFor(photo);
    std::shared_ptr<EnhancementStorageService> folder = co_await std::move(reading);
    state->folder = std::move(folder);
    state->prepared = true;
}

ImageEnhancementSettings EditorSettingsStore::getSettings(const QString& sourceId, const QString& imageId) const
{
    if (_isRemote)
        return _remote ? _remote->getSettings(sourceId, imageId) : ImageEnhancementSettings{};
    if (EnhancementStorageService* local = _localStore())
        return local->getSettings(sourceId, imageId);
    return {};
}

RemoteEnhancementStorageService& EditorSettingsStore::_remoteStore() const
{
    RemoteEnhancementStorageService* remote = _remote.data();
    if (!remote)
        throw std::runtime_error(kStoreGone);
    return *remote;
}

QCoro::Task<EnhancementStorageService*> EditorSettingsStore::_writableLocal(QPointer<EnhancementStorageService> single,
                                                                            QPointer<PhotoSettingsStores> stores,
                                                                            TaveloImageInfo photo,
                                                                            std::shared_ptr<Local> state)
{
    EnhancementStorageService* local = single.data();
    // A null single pointer has two meanings. Either the object was built on the application's
    // stores, or its one store has been destroyed; in the second case stores is null as well and
    // the write is refused with kStoreGone.
    if (!single) {
        if (!stores)
            throw std::runtime_error(kStoreGone);
        QCoro::Task<> preparing = _prepare(stores, photo, state);
        co_await std::move(preparing);
        local = state->folder.get();
        if (!local)
            throw std::runtime_error(kNoFolder);
    }
    if (!local->folder())
        throw std::runtime_error(kNoFolder);
    co_return local;
}

// What the coroutines use is read before the first suspension only: the
// caller's copy of this object may be gone by the time the store answers.
QCoro::Task<> EditorSettingsStore::updateSettings(QString sourceId, QString imageId,
                                                  ImageEnhancementSettings settings) const
{
    if (_isRemote) {
        // When the store has gone, _remoteStore throws inside this coroutine, so the failure
        // reaches whoever awaits the write and not the code that merely starts it.
        QCoro::Task<> task = _remoteStore().updateSettings(sourceId, imageId, settings);
        co_await std::move(task);
        co_return;
    }
    QCoro::Task<EnhancementStorageService*> choosing = _writableLocal(_local, _stores, _photo, _state);
    EnhancementStorageService* local = co_await std::move(choosing);
    QCoro::Task<> task = local->updateSettings(sourceId, imageId, settings);
    co_await std::move(task);
}

QCoro::Task<> EditorSettingsStore::removeSettings(QString sourceId, QString imageId) const
{
    if (_isRemote) {
        QCoro::Task<> task = _remoteStore().removeSettings(sourceId, imageId);
        co_await std::move(task);
        co_return;
    }
    QCoro::Task<EnhancementStorageService*> choosing = _writableLocal(_local, _stores, _photo, _state);
    EnhancementStorageService* local = co_await std::move(choosing);
    QCoro::Task<> task = local->removeSettings(sourceId, imageId);
    co_await std::move(task);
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
    // There is no test for a remote store here: over a local store the pointer is null, and
    // _remoteStore raises the same error as for a store that has gone.
    QCoro::Task<std::optional<QString>> task = _remoteStore().uploadAiEnhanced(sourceId, imageId, bytes);
    std::optional<QString> path = co_await std::move(task);
    co_return path;
}

QCoro::Task<> EditorSettingsStore::deleteAiEnhanced(QString sourceId, QString imageId) const
{
    QCoro::Task<> task = _remoteStore().deleteAiEnhanced(sourceId, imageId);
    co_await std::move(task);
}

std::shared_ptr<ServerHandle> EditorSettingsStore::remoteServer() const
{
    RemoteEnhancementStorageService* remote = _remote.data();
    // Null has two causes: no live server store, or a server object that is not a ServerHandle,
    // for which the cast yields null.
    return remote ? std::dynamic_pointer_cast<ServerHandle>(remote->server()) : nullptr;
}

} // namespace tavelo

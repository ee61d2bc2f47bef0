/*
 * Finds the settings store for a photo through its folder and makes stores as they are asked for.
 * folderFor picks the folder, _storeOf returns the held store or creates one and starts its read,
 * and the plain lookups answer from what the store has at that moment. readStoreFor and sync wait
 * for the read instead. The folder list is asked for anew on each call, but stores of dropped
 * folders stay held until sync() runs.
 */
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"

#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/signal_wait.h"

namespace tavelo {

PhotoSettingsStores::PhotoSettingsStores(FolderList folders, const DefaultEnhancementsService& defaults,
                                         QObject* parent)
    : QObject(parent), _folders(std::move(folders)), _defaults(&defaults)
{
}

PhotoSettingsStores::PhotoSettingsStores(FolderList folders, QObject* parent)
    : QObject(parent), _folders(std::move(folders))
{
}

PhotoSettingsStores::~PhotoSettingsStores() = default;

std::optional<QString> PhotoSettingsStores::folderFor(const TaveloImageInfo& photo) const
{
    // Calling an empty std::function would throw, so a missing list counts as no folders.
    const QStringList folders = _folders ? _folders() : QStringList();
    if (folders.isEmpty())
        return std::nullopt;
    if (photo.localPath) {
        if (std::optional<QString> holder = library::folderHoldingPhoto(folders, *photo.localPath))
            return holder;
    }
    // With folders /a and /c, a photo at /z/x.jpg or one without a local path ends up with /c, so
    // the order of the list matters.
    return folders.last();
}

std::shared_ptr<EnhancementStorageService> PhotoSettingsStores::storeOf(const QString& folder)
{
    return _storeOf(folder);
}

std::shared_ptr<EnhancementStorageService> PhotoSettingsStores::_storeOf(const QString& folder) const
{
    if (std::shared_ptr<EnhancementStorageService> held = _stores.value(folder))
        return held;
    auto store = _defaults ? std::make_shared<EnhancementStorageService>(*_defaults)
                           : std::make_shared<EnhancementStorageService>();
    // Held before the read starts, so a second request during the read gets this same store and
    // not another one working on the same file.
    _stores.insert(folder, store);
    // Read in the background; a save meanwhile waits for it (the store's own rule).
    startGuarded(store->loadFromFolder(folder));
    return store;
}

std::shared_ptr<EnhancementStorageService> PhotoSettingsStores::storeFor(const TaveloImageInfo& photo)
{
    const std::optional<QString> folder = folderFor(photo);
    return folder ? storeOf(*folder) : nullptr;
}

QCoro::Task<std::shared_ptr<EnhancementStorageService>> PhotoSettingsStores::readStoreFor(TaveloImageInfo photo)
{
    std::shared_ptr<EnhancementStorageService> store = storeFor(photo);
    // Held here, so the wait ends when the store is read, whatever becomes of this object.
    while (store && store->isLoading()) {
        auto loaded = waitForSignal(store.get(), &EnhancementStorageService::loadFinished);
        // isLoading() is asked again after each signal, in case another read has begun; a wait
        // that gives false ends the loop, and the store is returned as it is.
        if (!co_await std::move(loaded))
            break;
    }
    co_return store;
}

ImageEnhancementSettings PhotoSettingsStores::getSettings(const TaveloImageInfo& photo) const
{
    const std::optional<QString> folder = folderFor(photo);
    // Settings are found by source and id together, so equal ids from two sources stay apart.
    if (const std::shared_ptr<EnhancementStorageService> store = folder ? _storeOf(*folder) : nullptr)
        return store->getSettings(photo.source, photo.id);
    return ImageEnhancementSettings{};
}

bool PhotoSettingsStores::hasCustomSettings(const TaveloImageInfo& photo) const
{
    const std::optional<QString> folder = folderFor(photo);
    const std::shared_ptr<EnhancementStorageService> store = folder ? _storeOf(*folder) : nullptr;
    return store && store->hasCustomSettings(photo.source, photo.id);
}

QCoro::Task<> PhotoSettingsStores::sync()
{
    const QStringList folders = _folders ? _folders() : QStringList();
    // keys() is a separate list, so removing entries does not disturb the loop. A removed store
    // lives on while someone else still holds its pointer.
    for (const QString& held : _stores.keys()) {
        if (!folders.contains(held))
            _stores.remove(held);
    }
    // All reads are started before the first wait, so they can overlap, and this list keeps the
    // stores alive while the coroutine is suspended.
    QList<std::shared_ptr<EnhancementStorageService>> reading;
    for (const QString& folder : folders)
        reading.append(storeOf(folder));
    // The break leaves the inner loop only; the remaining stores are still waited for.
    for (const std::shared_ptr<EnhancementStorageService>& store : reading) {
        while (store->isLoading()) {
            auto loaded = waitForSignal(store.get(), &EnhancementStorageService::loadFinished);
            if (!co_await std::move(loaded))
                break;
        }
    }
}

} // namespace tavelo

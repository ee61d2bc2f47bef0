#pragma once
// The settings store a photo editor writes through: the application's photo
// settings (the folder store of the photo's own folder, the one the photo
// server and the other pages read too), one folder store, or a photo
// server's store. They share no base class, so this holds whichever the
// opener gave and says which it is. Borrowed: a store that has gone away
// answers with defaults and refuses writes. A save with no folder to go to
// fails.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tavelo {

class EnhancementStorageService;
class PhotoSettingsStores;
class RemoteEnhancementStorageService;
class ServerHandle;
class ServerInterface;

class EditorSettingsStore
{
public:
    EditorSettingsStore(EnhancementStorageService& local);        // NOLINT: either store converts
    EditorSettingsStore(RemoteEnhancementStorageService& remote); // NOLINT
    // The settings of `photo` where the application keeps them: its folder's store.
    EditorSettingsStore(PhotoSettingsStores& stores, TaveloImageInfo photo);

    bool isRemote() const { return _isRemote; }

    // Waits until the photo's folder store has read its file; the answers
    // below are the photo's after it.
    QCoro::Task<> prepare() const;

    ImageEnhancementSettings getSettings(const QString& sourceId, const QString& imageId) const;
    // Raise when the store fails (or is gone).
    QCoro::Task<> updateSettings(QString sourceId, QString imageId, ImageEnhancementSettings settings) const;
    QCoro::Task<> removeSettings(QString sourceId, QString imageId) const;

    // Photo server store only; the folder store gives a default record and no copy.
    QCoro::Task<ImageEnhancementSettings> fetchSettings(QString sourceId, QString imageId) const;
    QCoro::Task<std::optional<QByteArray>> downloadAiEnhanced(QString sourceId, QString imageId) const;
    // The server's path of the uploaded copy; raises on failure (or without a photo server store).
    QCoro::Task<std::optional<QString>> uploadAiEnhanced(QString sourceId, QString imageId, QByteArray bytes) const;
    // Raises on failure (or without a photo server store).
    QCoro::Task<> deleteAiEnhanced(QString sourceId, QString imageId) const;
    // The way to the photo server of a photo server store, else null.
    std::shared_ptr<ServerHandle> remoteServer() const;

private:
    // Shared by the copies of one store.
    struct Local {
        std::shared_ptr<EnhancementStorageService> folder; // the photo's folder store, once prepared
        bool prepared = false;
    };
    // The store that answers for the photo now; null when there is none (or it has gone).
    EnhancementStorageService* _localStore() const;
    static QCoro::Task<> _prepare(QPointer<PhotoSettingsStores> stores, TaveloImageInfo photo,
                                  std::shared_ptr<Local> state);
    // The photo server store; raises when it has gone.
    RemoteEnhancementStorageService& _remoteStore() const;
    // The local store a write goes to, once the photo's folder is read; raises
    // when the store has gone or there is no folder to keep the write.
    static QCoro::Task<EnhancementStorageService*> _writableLocal(QPointer<EnhancementStorageService> single,
                                                                  QPointer<PhotoSettingsStores> stores,
                                                                  TaveloImageInfo photo, std::shared_ptr<Local> state);

    QPointer<EnhancementStorageService> _local;
    QPointer<PhotoSettingsStores> _stores;
    TaveloImageInfo _photo;
    QPointer<RemoteEnhancementStorageService> _remote;
    bool _isRemote = false;
    std::shared_ptr<Local> _state = std::make_shared<Local>();
};

} // namespace tavelo

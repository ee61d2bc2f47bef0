#pragma once
// The settings store a photo editor writes through: the folder store of the
// main screen or a photo server's store. The two share no base class, so
// this holds whichever the opener gave and says which it is. Borrowed: a
// store that has gone away answers with defaults and refuses writes.
//
// The folder store holds one folder's file at a time. Given the folder of a
// local photo, this reads and writes that folder's file, wherever the editor
// was opened from: through the folder store when it holds that folder, else
// through a store of the editor's own (the folder store keeps serving its
// folder to the photo server). A save with no folder to go to fails.

#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tavelo {

class DefaultEnhancementsService;
class EnhancementStorageService;
class RemoteEnhancementStorageService;
class ServerInterface;

class EditorSettingsStore
{
public:
    EditorSettingsStore(EnhancementStorageService& local);        // NOLINT: either store converts
    EditorSettingsStore(RemoteEnhancementStorageService& remote); // NOLINT
    // A local photo kept in `photoFolder`; none: whatever folder `local` holds.
    // `defaults` gives fresh records of the editor's own store their baselines.
    EditorSettingsStore(EnhancementStorageService& local, std::optional<QString> photoFolder,
                        const DefaultEnhancementsService& defaults);

    bool isRemote() const { return _isRemote; }
    // The photo's folder, when the opener knew it.
    std::optional<QString> photoFolder() const { return _photoFolder; }

    // Reads the photo's folder when the folder store holds another (or is
    // still reading it); the answers below are the photo's after it.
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
    // The photo server of a photo server store, else null.
    std::shared_ptr<ServerInterface> remoteServer() const;

private:
    // Shared by the copies of one store.
    struct Local {
        std::shared_ptr<EnhancementStorageService> own; // the photo's folder, when the folder store holds another
        bool prepared = false;
    };
    // The store that answers for the photo now; null when the folder store has gone.
    EnhancementStorageService* _localStore() const;
    static QCoro::Task<> _prepare(QPointer<EnhancementStorageService> shared, std::optional<QString> folder,
                                  std::shared_ptr<Local> state, const DefaultEnhancementsService* defaults);
    // The photo server store; raises when it has gone.
    RemoteEnhancementStorageService& _remoteStore() const;
    // The local store a write goes to, once the photo's folder is read; raises
    // when the folder store has gone or there is no folder to keep the write.
    static QCoro::Task<EnhancementStorageService*> _writableLocal(QPointer<EnhancementStorageService> shared,
                                                                  std::optional<QString> folder,
                                                                  std::shared_ptr<Local> state,
                                                                  const DefaultEnhancementsService* defaults);

    QPointer<EnhancementStorageService> _local;
    QPointer<RemoteEnhancementStorageService> _remote;
    bool _isRemote = false;
    std::optional<QString> _photoFolder;
    const DefaultEnhancementsService* _defaults = nullptr;
    std::shared_ptr<Local> _state = std::make_shared<Local>();
};

} // namespace tavelo

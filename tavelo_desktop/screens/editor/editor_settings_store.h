#pragma once
// The settings store a photo editor writes through: the folder store of the
// main screen or a photo server's store. The two share no base class, so
// this holds whichever the opener gave and says which it is. Borrowed: a
// store that has gone away answers with defaults and refuses writes.

#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tavelo {

class EnhancementStorageService;
class RemoteEnhancementStorageService;
class ServerInterface;

class EditorSettingsStore
{
public:
    EditorSettingsStore(EnhancementStorageService& local);        // NOLINT: either store converts
    EditorSettingsStore(RemoteEnhancementStorageService& remote); // NOLINT

    bool isRemote() const { return _isRemote; }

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
    QPointer<EnhancementStorageService> _local;
    QPointer<RemoteEnhancementStorageService> _remote;
    bool _isRemote = false;
};

} // namespace tavelo

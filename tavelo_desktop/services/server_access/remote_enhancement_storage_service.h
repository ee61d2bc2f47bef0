#pragma once
// The server store of photo settings: records of photos that live on a photo
// server, forwarded to it through ServerInterface and cached for the life of
// the screen that made the store (frame detail, image sources). Also carries
// the AI-enhanced copies of server photos. Answers the folder store's
// questions under the same names.

#include "tavelo_desktop/services/server_access/server_interface.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tavelo {

class DefaultEnhancementsService;

class RemoteEnhancementStorageService : public QObject
{
    Q_OBJECT
public:
    // The server is shared with the screen, not owned; a call in flight keeps
    // it alive until it ends.
    // Fresh records take their gamma from `defaults` (the process's service
    // when none is given).
    explicit RemoteEnhancementStorageService(std::shared_ptr<ServerInterface> server, QObject* parent = nullptr);
    RemoteEnhancementStorageService(std::shared_ptr<ServerInterface> server, const DefaultEnhancementsService& defaults,
                                    QObject* parent = nullptr);

    // The cached record, or a fresh default record that is not cached.
    ImageEnhancementSettings getSettings(const QString& sourceId, const QString& imageId) const;
    // Asks the server; always gives a record (a default one when the server
    // has none or fails).
    QCoro::Task<ImageEnhancementSettings> fetchSettings(QString sourceId, QString imageId);
    // Caches, then saves on the server; a server failure is raised.
    QCoro::Task<> updateSettings(QString sourceId, QString imageId, ImageEnhancementSettings settings);
    // Drops the cached record, then removes on the server; failures are only logged.
    QCoro::Task<> removeSettings(QString sourceId, QString imageId);

    // The server's path of the uploaded copy, or none; raises on failure.
    QCoro::Task<std::optional<QString>> uploadAiEnhanced(QString sourceId, QString imageId, QByteArray bytes);
    // The server's copy, or none (also when the request fails).
    QCoro::Task<std::optional<QByteArray>> downloadAiEnhanced(QString sourceId, QString imageId);
    // Raises on failure, leaving the cache as it was.
    QCoro::Task<> deleteAiEnhanced(QString sourceId, QString imageId);

    bool isCached(const QString& sourceId, const QString& imageId) const;
    // The server the records live on (the editor asks it for photo analyses).
    std::shared_ptr<ServerInterface> server() const { return _server; }
    // The records' server is no longer the one the user chose: a page makes its store anew.
    bool isSwitched() const;

private:
    std::shared_ptr<ServerInterface> _server;
    QHash<QString, ImageEnhancementSettings> _cache;
    const DefaultEnhancementsService* _defaults;
};

} // namespace tavelo

#pragma once
// The photo settings of every configured photo folder: one folder store per
// folder, each reading and writing that folder's ".tavelo-settings.json", so a
// photo's settings come from the folder that holds it (the innermost
// configured folder when folders nest), however many folders there are. The
// editor, the photo server, a frame's page and the Photos page all ask here,
// so what one saves is what the others use.
//
// A photo that no configured folder holds (a web page, a library photo, a file
// picked from elsewhere) keeps its settings in the last configured folder's
// file, where they have always been kept. Without any folder there is nowhere
// to keep them: answers are the defaults and a save fails.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class DefaultEnhancementsService;
class EnhancementStorageService;

class PhotoSettingsStores : public QObject
{
    Q_OBJECT
public:
    // The configured folders, in their order, as they are now.
    using FolderList = std::function<QStringList()>;

    // Fresh records take their gamma from `defaults` (the process's service when none is given).
    PhotoSettingsStores(FolderList folders, const DefaultEnhancementsService& defaults, QObject* parent = nullptr);
    explicit PhotoSettingsStores(FolderList folders, QObject* parent = nullptr);
    ~PhotoSettingsStores() override;

    // Reads the file of every configured folder not held yet (waiting until
    // each is read) and lets go of the folders no longer configured. Run at
    // start-up and after the folder list changed.
    QCoro::Task<> sync();

    // The folder whose file keeps the photo's settings; none without folders.
    std::optional<QString> folderFor(const TaveloImageInfo& photo) const;
    // That folder's store; one not held yet is made and starts reading its
    // file. Null without folders.
    std::shared_ptr<EnhancementStorageService> storeFor(const TaveloImageInfo& photo);
    std::shared_ptr<EnhancementStorageService> storeOf(const QString& folder);
    // storeFor, once the store has read its file.
    QCoro::Task<std::shared_ptr<EnhancementStorageService>> readStoreFor(TaveloImageInfo photo);

    // What the photo's folder holds for it now (a default record when nothing,
    // or while its file is still being read: a folder not held yet starts being read).
    ImageEnhancementSettings getSettings(const TaveloImageInfo& photo) const;
    bool hasCustomSettings(const TaveloImageInfo& photo) const;

    // The folders whose stores are held.
    QStringList heldFolders() const { return _stores.keys(); }

private:
    std::shared_ptr<EnhancementStorageService> _storeOf(const QString& folder) const;

    FolderList _folders;
    const DefaultEnhancementsService* _defaults = nullptr;
    // Made on first use, also from a lookup.
    mutable QHash<QString, std::shared_ptr<EnhancementStorageService>> _stores;
};

} // namespace tavelo

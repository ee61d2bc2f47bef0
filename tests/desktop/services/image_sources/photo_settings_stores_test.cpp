// Each photo's settings come from the configured folder that holds it, the
// innermost when folders nest, for any number of folders; the files keep their
// format and a folder's store follows the folder list.

#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const QString kSource = QStringLiteral("local");

ImageEnhancementSettings withContrast(int percent)
{
    ImageEnhancementSettings settings;
    settings.contrastPercent = percent;
    return settings;
}

TaveloImageInfo photoAt(const QString& path, const QString& id)
{
    TaveloImageInfo photo;
    photo.id = id;
    photo.source = kSource;
    photo.localPath = path;
    return photo;
}

// A folder's settings file, written as the editor writes it.
void writeSettings(const QString& folder, const QString& id, int contrast)
{
    EnhancementStorageService writer;
    runTask(writer.loadFromFolder(folder));
    runTask(writer.updateSettings(kSource, id, withContrast(contrast)));
}

class PhotoSettingsStoresTest : public ::testing::Test
{
protected:
    QString folder(const QString& name) const
    {
        QDir(root.path()).mkpath(name);
        return root.filePath(name);
    }

    QTemporaryDir root;
    DefaultEnhancementsService defaults;
    QStringList folders;
    PhotoSettingsStores stores{[this] { return folders; }, defaults};
};

TEST_F(PhotoSettingsStoresTest, EveryFolderAnswersForItsOwnPhotosTheInnermostWhenTheyNest)
{
    // Five folders, the same photo name in each, and one folder inside another.
    QStringList all;
    for (int i = 0; i < 4; ++i)
        all << folder(QStringLiteral("album%1").arg(i));
    const QString nested = folder(QStringLiteral("album0/best"));
    all << nested;
    for (int i = 0; i < all.size(); ++i)
        writeSettings(all[i], QStringLiteral("a.jpg"), 10 + i);
    folders = all;
    runTask(stores.sync());
    EXPECT_EQ(stores.heldFolders().size(), 5);

    for (int i = 0; i < all.size(); ++i) {
        const TaveloImageInfo photo = photoAt(all[i] + QStringLiteral("/a.jpg"), QStringLiteral("a.jpg"));
        EXPECT_EQ(stores.folderFor(photo), all[i]);
        EXPECT_TRUE(stores.hasCustomSettings(photo));
        EXPECT_EQ(stores.getSettings(photo).contrastPercent, 10 + i) << all[i].toStdString();
    }
    // Below the nested folder, it answers; beside it, the outer folder does.
    EXPECT_EQ(stores.folderFor(photoAt(nested + QStringLiteral("/deeper/x.jpg"), QStringLiteral("x.jpg"))), nested);
    EXPECT_EQ(stores.folderFor(photoAt(all[0] + QStringLiteral("/other/x.jpg"), QStringLiteral("x.jpg"))), all[0]);
    // A sibling whose name only begins like a folder's is not inside it.
    EXPECT_EQ(stores.folderFor(photoAt(all[1] + QStringLiteral("x/a.jpg"), QStringLiteral("a.jpg"))), all.last());
}

TEST_F(PhotoSettingsStoresTest, APhotoOutsideEveryFolderIsKeptInTheLastAndWithoutFoldersNowhere)
{
    TaveloImageInfo page;
    page.id = QStringLiteral("web:https://example.com/");
    page.source = QStringLiteral("web_screenshot");
    EXPECT_EQ(stores.folderFor(page), std::nullopt);
    EXPECT_EQ(stores.storeFor(page), nullptr);
    EXPECT_FALSE(stores.hasCustomSettings(page));

    folders = {folder(QStringLiteral("first")), folder(QStringLiteral("last"))};
    const std::shared_ptr<EnhancementStorageService> store = runTask(stores.readStoreFor(page));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->folder(), folders.last());
    runTask(store->updateSettings(page.source, page.id, withContrast(7)));
    EXPECT_EQ(stores.getSettings(page).contrastPercent, 7);
    EXPECT_TRUE(
        QFile::exists(QDir(folders.last()).filePath(QString::fromLatin1(EnhancementStorageService::kFileName))));
}

TEST_F(PhotoSettingsStoresTest, StoresFollowTheFolderListAndAFolderAddedLaterIsReadOnFirstUse)
{
    const QString a = folder(QStringLiteral("a"));
    const QString b = folder(QStringLiteral("b"));
    writeSettings(a, QStringLiteral("p.jpg"), 21);
    writeSettings(b, QStringLiteral("p.jpg"), 42);
    folders = {a};
    runTask(stores.sync());
    EXPECT_EQ(stores.heldFolders(), QStringList{a});

    // Added without a sync: the first look starts reading it, and a wait for it gives its settings.
    folders = {a, b};
    const TaveloImageInfo inB = photoAt(b + QStringLiteral("/p.jpg"), QStringLiteral("p.jpg"));
    const std::shared_ptr<EnhancementStorageService> store = runTask(stores.readStoreFor(inB));
    EXPECT_EQ(store->getSettings(kSource, QStringLiteral("p.jpg")).contrastPercent, 42);

    // Removed: its store goes, its file stays.
    folders = {b};
    runTask(stores.sync());
    EXPECT_EQ(stores.heldFolders(), QStringList{b});
    EnhancementStorageService reader;
    runTask(reader.loadFromFolder(a));
    EXPECT_EQ(reader.getSettings(kSource, QStringLiteral("p.jpg")).contrastPercent, 21);
}

} // namespace
} // namespace tavelo

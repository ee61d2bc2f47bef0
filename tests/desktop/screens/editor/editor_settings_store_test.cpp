// The editor's settings store reads and writes the file of the photo's own
// folder through the application's stores, and refuses a save that has no
// folder to go to.

#include "tavelo_desktop/screens/editor/editor_settings_store.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

const QString kSource = QStringLiteral("local");
const QString kPhoto = QStringLiteral("IMG_0001.jpg"); // the same name in both folders

ImageEnhancementSettings withSaturation(int percent)
{
    ImageEnhancementSettings settings;
    settings.saturationPercent = percent;
    return settings;
}

// What the folder's file holds for the photo, read by a store of its own.
int storedSaturation(const QString& folder)
{
    EnhancementStorageService reader;
    runTask(reader.loadFromFolder(folder));
    return reader.getSettings(kSource, kPhoto).saturationPercent;
}

class EditorSettingsStoreTest : public ::testing::Test
{
protected:
    EditorSettingsStoreTest()
    {
        for (const auto& [folder, saturation] : {std::pair{&holiday, 37}, std::pair{&garden, 5}}) {
            EnhancementStorageService writer;
            runTask(writer.loadFromFolder(folder->path()));
            runTask(writer.updateSettings(kSource, kPhoto, withSaturation(saturation)));
        }
    }

    TaveloImageInfo photoIn(const QString& folder) const
    {
        TaveloImageInfo photo;
        photo.id = kPhoto;
        photo.source = kSource;
        photo.localPath = folder + QStringLiteral("/") + kPhoto;
        return photo;
    }

    QTemporaryDir holiday;
    QTemporaryDir garden;
    DefaultEnhancementsService defaults;
    QStringList folders{holiday.path(), garden.path()};
    PhotoSettingsStores stores{[this] { return folders; }, defaults};
};

TEST_F(EditorSettingsStoreTest, EachPhotoIsReadAndSavedInItsOwnFolderThroughTheSharedStores)
{
    runTask(stores.sync());
    for (const auto& [folder, before] : {std::pair{holiday.path(), 37}, std::pair{garden.path(), 5}}) {
        SCOPED_TRACE(folder.toStdString());
        const EditorSettingsStore store(stores, photoIn(folder));
        runTask(store.prepare());
        EXPECT_EQ(store.getSettings(kSource, kPhoto).saturationPercent, before);
        runTask(store.updateSettings(kSource, kPhoto, withSaturation(before + 1)));
        EXPECT_EQ(storedSaturation(folder), before + 1);
        // The photo server reads the same stores: it sees the change at once.
        EXPECT_EQ(stores.getSettings(photoIn(folder)).saturationPercent, before + 1);
    }
    EXPECT_EQ(storedSaturation(holiday.path()), 38) << "the other folder's photo of the same name kept its own";
}

TEST_F(EditorSettingsStoreTest, APhotoOutsideEveryFolderIsKeptInTheLastFolder)
{
    TaveloImageInfo page;
    page.id = kPhoto;
    page.source = kSource; // a page's picture named like the folders' photos, kept elsewhere
    page.localPath = QStringLiteral("/elsewhere/") + kPhoto;
    const EditorSettingsStore store(stores, page);
    runTask(store.prepare());
    EXPECT_EQ(store.getSettings(kSource, kPhoto).saturationPercent, 5);
    runTask(store.updateSettings(kSource, kPhoto, withSaturation(9)));
    EXPECT_EQ(storedSaturation(garden.path()), 9);
    EXPECT_EQ(storedSaturation(holiday.path()), 37);
}

TEST_F(EditorSettingsStoreTest, ASaveWithNoFolderToGoToFails)
{
    folders.clear();
    const EditorSettingsStore store(stores, photoIn(holiday.path()));
    runTask(store.prepare());
    EXPECT_EQ(store.getSettings(kSource, kPhoto).saturationPercent, 0);
    EXPECT_THROW(runTask(store.updateSettings(kSource, kPhoto, withSaturation(1))), std::runtime_error);
    EXPECT_THROW(runTask(store.removeSettings(kSource, kPhoto)), std::runtime_error);
    // A single store without a folder refuses too.
    EnhancementStorageService folderless(defaults);
    const EditorSettingsStore single(folderless);
    EXPECT_THROW(runTask(single.updateSettings(kSource, kPhoto, withSaturation(1))), std::runtime_error);
}

} // namespace
} // namespace tavelo

// The editor's settings store reads and writes the file of the photo's own
// folder, whichever folder the shared folder store serves, and refuses a save
// that has no folder to go to.

#include "tavelo_desktop/screens/editor/editor_settings_store.h"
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

    QTemporaryDir holiday;
    QTemporaryDir garden;
    DefaultEnhancementsService defaults;
    EnhancementStorageService shared{defaults};
};

TEST_F(EditorSettingsStoreTest, APhotoOfAnotherFolderIsReadAndSavedInItsOwnFolder)
{
    runTask(shared.loadFromFolder(garden.path()));
    const EditorSettingsStore store(shared, holiday.path(), defaults);
    runTask(store.prepare());
    EXPECT_EQ(store.getSettings(kSource, kPhoto).saturationPercent, 37);

    runTask(store.updateSettings(kSource, kPhoto, withSaturation(40)));
    EXPECT_EQ(storedSaturation(holiday.path()), 40);
    EXPECT_EQ(storedSaturation(garden.path()), 5) << "the other folder's photo of the same name keeps its settings";
    EXPECT_EQ(shared.folder(), garden.path()) << "the shared store goes on serving its folder";
    EXPECT_EQ(shared.getSettings(kSource, kPhoto).saturationPercent, 5);
}

TEST_F(EditorSettingsStoreTest, APhotoOfTheSharedFolderGoesThroughTheSharedStore)
{
    runTask(shared.loadFromFolder(holiday.path()));
    const EditorSettingsStore store(shared, holiday.path(), defaults);
    runTask(store.prepare());
    runTask(store.updateSettings(kSource, kPhoto, withSaturation(12)));
    EXPECT_EQ(shared.getSettings(kSource, kPhoto).saturationPercent, 12) << "the photo server sees the change at once";
    EXPECT_EQ(storedSaturation(holiday.path()), 12);

    // The shared store moved on to another folder meanwhile: the next save still goes to the photo's.
    runTask(shared.loadFromFolder(garden.path()));
    runTask(store.updateSettings(kSource, kPhoto, withSaturation(13)));
    EXPECT_EQ(storedSaturation(holiday.path()), 13);
    EXPECT_EQ(storedSaturation(garden.path()), 5);
}

TEST_F(EditorSettingsStoreTest, ASaveWithNoFolderToGoToFails)
{
    const EditorSettingsStore store(shared, std::nullopt, defaults);
    runTask(store.prepare());
    EXPECT_THROW(runTask(store.updateSettings(kSource, kPhoto, withSaturation(1))), std::runtime_error);
    EXPECT_THROW(runTask(store.removeSettings(kSource, kPhoto)), std::runtime_error);
}

} // namespace
} // namespace tavelo

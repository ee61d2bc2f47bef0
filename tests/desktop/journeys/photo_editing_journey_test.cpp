// A photo edited in the photo editor keeps its settings across a restart,
// whichever page opened the editor.

#include "journey_steps.h"

#include "tavelo_shared/util/json.h"

#include <QDir>
#include <QFile>
#include <QSlider>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The photo's record in its folder's settings file, as stored now.
std::optional<Json> storedRecord(const QString& folder, const std::string& key)
{
    QFile file(QDir(folder).filePath(QStringLiteral(".tavelo-settings.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<Json> root = parseJson(file.readAll());
    if (!root || !root->contains("images") || !(*root)["images"].contains(key))
        return std::nullopt;
    return (*root)["images"][key];
}

void openInEditor(Journey& journey, const QString& fileName)
{
    journey.clickPhoto(fileName);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Saturation")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
}

TEST(PhotoEditingJourney, SettingsSavedFromThePhotosPageAreBackAfterARestart)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    // The editor is opened from a page made before the application's start-up ran.
    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));

    openInEditor(journey, QStringLiteral("chelsea.png"));
    journey.slide(journey.findNear<QSlider>(QStringLiteral("Saturation")), 37);
    journey.click(QStringLiteral("Save"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Settings saved")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("could not be saved")));
    const std::optional<Json> record = storedRecord(holiday, "local:chelsea.png");
    ASSERT_TRUE(record) << "the settings file of the photo's folder holds the photo";
    EXPECT_EQ(record->value("saturation_percent", 0), 37);

    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    openInEditor(journey, QStringLiteral("chelsea.png"));
    QSlider* saturation = journey.findNear<QSlider>(QStringLiteral("Saturation"));
    ASSERT_TRUE(saturation);
    EXPECT_EQ(saturation->value(), 37);
}

} // namespace
} // namespace tavelo::testing

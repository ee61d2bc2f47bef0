// A photo edited in the photo editor keeps its settings across a restart,
// whichever page opened the editor; the mouse wheel changes only a slider
// that has focus, so scrolling the editor's columns saves no stray edit.

#include "journey_steps.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/server/picture_preparer.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The photo's slider moved to `value` and saved from the editor, back on the Photos page.
void editAndSave(Journey& journey, const QString& fileName, const QString& slider, int value)
{
    openInEditor(journey, fileName);
    journey.slide(journey.findNear<QSlider>(slider), value);
    journey.click(QStringLiteral("Save"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Settings saved")));
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Saturation")));
}

// The panel picture of the photo as the photo server prepares it for a
// portrait frame, with `record` as its settings, or with none.
QByteArray panelOf(const Journey& journey, const QString& photoPath, const std::optional<Json>& record)
{
    QFile file(photoPath);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    PictureJob job;
    if (record) {
        job.kind = PictureJob::Kind::withSettings;
        job.settings = ImageEnhancementSettings::fromJson(*record);
    }
    return runTask(einkPictureProcessor(journey.services().defaultEnhancements())(file.readAll(), job), 120000);
}

TEST(PhotoEditingJourney, EachFoldersEditsReachTheFrameAfterARestart)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"coffee.png"});
    const QString empty = journey.photoFolder(QStringLiteral("Empty"), {});
    registerHomeFrame(journey);
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    addFolderOnPhotosPage(journey, garden);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    editAndSave(journey, QStringLiteral("chelsea.png"), QStringLiteral("Saturation"), -80);
    editAndSave(journey, QStringLiteral("coffee.png"), QStringLiteral("Contrast"), 70);
    // A folder with nothing in it yet, listed after the others.
    addFolderOnPhotosPage(journey, empty);
    const std::optional<Json> chelsea = storedPhotoRecord(holiday, "local:chelsea.png");
    const std::optional<Json> coffee = storedPhotoRecord(garden, "local:coffee.png");
    ASSERT_TRUE(chelsea && coffee) << "each photo's settings in its own folder's file";
    EXPECT_EQ(chelsea->value("saturation_percent", 0), -80);
    EXPECT_EQ(coffee->value("contrast_percent", 0), 70);

    journey.restart();
    ASSERT_TRUE(journey.waitFor([&] { return journey.services().photoServer().isRunning(); },
                                QStringLiteral("the photo server started for the home frame")));
    const quint16 port = journey.photoServerPort();
    // The frame checks in and fetches until it has had both photos.
    QHash<QByteArray, QByteArray> served;
    for (int round = 0; round < 6 && served.size() < 2; ++round) {
        ASSERT_EQ(askPhotoServer(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).status, 200);
        const PhotoServerReply picture = askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
        ASSERT_EQ(picture.status, 200);
        served.insert(picture.imageId, picture.body);
    }
    ASSERT_EQ(served.keys().size(), 2) << "both photos served";

    // Each picture is its photo prepared with its own folder's settings.
    const QString chelseaPath = QDir(holiday).filePath(QStringLiteral("chelsea.png"));
    const QString coffeePath = QDir(garden).filePath(QStringLiteral("coffee.png"));
    const QByteArray chelseaPanel = panelOf(journey, chelseaPath, chelsea);
    const QByteArray coffeePanel = panelOf(journey, coffeePath, coffee);
    ASSERT_NE(chelseaPanel, panelOf(journey, chelseaPath, std::nullopt)) << "the edit changes the picture";
    ASSERT_NE(coffeePanel, panelOf(journey, coffeePath, std::nullopt)) << "the edit changes the picture";
    EXPECT_TRUE(served.value("chelsea.png") == chelseaPanel) << "the Holiday photo with the Holiday edits";
    EXPECT_TRUE(served.value("coffee.png") == coffeePanel) << "the Garden photo with the Garden edits";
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
    const std::optional<Json> record = storedPhotoRecord(holiday, "local:chelsea.png");
    ASSERT_TRUE(record) << "the settings file of the photo's folder holds the photo";
    EXPECT_EQ(record->value("saturation_percent", 0), 37);

    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    openInEditor(journey, QStringLiteral("chelsea.png"));
    QSlider* saturation = journey.findNear<QSlider>(QStringLiteral("Saturation"));
    ASSERT_TRUE(saturation);
    EXPECT_EQ(saturation->value(), 37);
}

// The scroll area the widget sits in.
QScrollBar* columnScrollBar(QWidget* widget)
{
    for (QWidget* up = widget ? widget->parentWidget() : nullptr; up; up = up->parentWidget())
        if (auto* column = qobject_cast<QScrollArea*>(up))
            return column->verticalScrollBar();
    return nullptr;
}

TEST(PhotoEditingJourney, TheWheelChangesOnlyAFocusedSliderAndOnlyThatIsSaved)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    openInEditor(journey, QStringLiteral("chelsea.png"));

    // The crop page's straightening (first: its return sets the editor's sliders to its own).
    double degrees = 0;
    ASSERT_NO_FATAL_FAILURE(cropInEditor(journey, QStringLiteral("Landscape Crop"), [&](CropScreen&) {
        auto* straighten = journey.findNear<QSlider>(QStringLiteral("Straighten"));
        ASSERT_TRUE(straighten);
        journey.wheel(straighten, 3);
        EXPECT_EQ(straighten->value(), 0);
        EXPECT_TRUE(journey.shows(QStringLiteral("0.0°")));
        journey.click(straighten);
        ASSERT_TRUE(straighten->hasFocus());
        journey.wheel(straighten, -10);
        degrees = straighten->value() / 100.0;
        EXPECT_NE(straighten->value(), 0);
        const QString shownDegrees = QString::number(degrees, 'f', 1) + QStringLiteral("°");
        EXPECT_TRUE(journey.shows(shownDegrees)) << shownDegrees.toStdString();
    }));

    // In the editor's settings column, over an unfocused slider the wheel scrolls the column.
    QSlider* sharpness = journey.findNear<QSlider>(QStringLiteral("Sharpness"));
    ASSERT_TRUE(sharpness);
    QScrollBar* column = columnScrollBar(sharpness);
    ASSERT_TRUE(column);
    ASSERT_GT(column->maximum(), 0) << "the settings column is taller than the window";
    const int scrolled = column->value();
    journey.wheel(sharpness, 1);
    EXPECT_GT(column->value(), scrolled);
    EXPECT_EQ(sharpness->value(), 0);
    journey.wheel(sharpness, -1);
    EXPECT_EQ(column->value(), scrolled);
    EXPECT_EQ(sharpness->value(), 0);

    // Clicked, it has focus, and then the wheel turns it.
    journey.click(sharpness);
    ASSERT_TRUE(sharpness->hasFocus());
    ASSERT_EQ(sharpness->value(), 0) << "the click lands on the handle";
    journey.wheel(sharpness, -2);
    const int chosen = sharpness->value();
    EXPECT_NE(chosen, 0);
    EXPECT_EQ(column->value(), scrolled);
    EXPECT_TRUE(journey.shows(QString::number(chosen)));
    // The pointer then passes over another slider on the way down the column.
    QSlider* contrast = journey.findNear<QSlider>(QStringLiteral("Contrast"));
    ASSERT_TRUE(contrast);
    journey.wheel(contrast, 1);
    EXPECT_EQ(contrast->value(), 0);
    EXPECT_EQ(sharpness->value(), chosen);

    journey.click(QStringLiteral("Save"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Settings saved")));
    const auto expectStored = [&] {
        const std::optional<Json> record = storedPhotoRecord(holiday, "local:chelsea.png");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->value("sharpness_percent", 0), chosen);
        EXPECT_EQ(record->value("contrast_percent", 0), 0);
        ASSERT_TRUE(record->contains("landscape_crop"));
        EXPECT_NEAR(record->at("landscape_crop").value("rotation_degrees", 0.0), degrees, 0.001);
    };
    expectStored();

    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 images")));
    openInEditor(journey, QStringLiteral("chelsea.png"));
    sharpness = journey.findNear<QSlider>(QStringLiteral("Sharpness"));
    contrast = journey.findNear<QSlider>(QStringLiteral("Contrast"));
    ASSERT_TRUE(sharpness && contrast);
    EXPECT_EQ(sharpness->value(), chosen);
    EXPECT_EQ(contrast->value(), 0);
    expectStored();
}

} // namespace
} // namespace tavelo::testing

// A frame's own page changes the frame's record one field at a time: what the
// page read from the frame and what the user chose stay stored together
// across a restart.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/header_section.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"

#include <QDateTime>
#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// Set up in the wizard on its own access point (no Bluetooth), and its page open.
void openANewStandaloneFrame(Journey& journey)
{
    journey.bluetooth().supported = false;
    journey.start();
    addFrameInWizard(journey, FrameMode::standalone);
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
}

// On a frame's page: Settings tab, the firmware row and the panel model.
TEST(FramePageJourney, FirmwareAndPanelReadFromTheFrameStayWhenTheOrientationChanges)
{
    Journey journey;
    openANewStandaloneFrame(journey);

    // The page reads both from the frame it reaches on the frame's access point.
    ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "lastKnownFirmwareVersion") == "3.2.0"; },
                                QStringLiteral("the firmware version read from the frame")));
    ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "displayModelKey") == "13_inch"; },
                                QStringLiteral("the panel model read from the frame")));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("v3.2.0")));
    journey.click(QStringLiteral("Landscape"));
    ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "orientation") == "landscape"; },
                                QStringLiteral("the orientation to be stored")));
    journey.click(QStringLiteral("Landscape")); // the selected chip saves again
    journey.settle(200);

    journey.restart();
    EXPECT_EQ(storedText(journey, "lastKnownFirmwareVersion"), "3.2.0");
    EXPECT_EQ(storedText(journey, "displayModelKey"), "13_inch");
    EXPECT_EQ(storedText(journey, "orientation"), "landscape");
    journey.click(QStringLiteral("Frame A1B2C3"));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("v3.2.0")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Tavelo 13″")));
}

// Opens the dialog of the maintenance `action`, which shows `shown`, closes it
// with Escape, opens it again and clicks `answer`.
void dismissThenAnswer(Journey& journey, const QString& action, const QString& shown, const QString& answer)
{
    journey.click(action, QStringLiteral("MAINTENANCE"));
    ASSERT_TRUE(journey.waitForText(shown));
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(shown));
    journey.click(action, QStringLiteral("MAINTENANCE"));
    ASSERT_TRUE(journey.waitForText(shown));
    journey.click(answer);
}

// On a standalone frame's own access point: maintenance commands chosen in its
// Settings tab reach the frame once the dialog they open is answered, and not
// when it is dismissed.
TEST(FramePageJourney, MaintenanceChosenInSettingsReachesTheFrameOnlyWhenAnswered)
{
    Journey journey;
    openANewStandaloneFrame(journey);
    ASSERT_NO_FATAL_FAILURE(waitForTheFramesListRead(journey));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Test"), QStringLiteral("MAINTENANCE")));

    // Each dialog is first closed with Escape, then answered.
    dismissThenAnswer(journey, QStringLiteral("Test"), QStringLiteral("Color bar"), QStringLiteral("Color bar"));
    // The fake frame refuses a colour it does not know, so "sent" means the right one arrived.
    EXPECT_TRUE(journey.waitForText(QStringLiteral("✓ Test display (color_bar) sent!")));
    EXPECT_EQ(journey.frame().requestLog().count(QStringLiteral("POST /command/test_display")), 1);

    dismissThenAnswer(journey, QStringLiteral("Remove…"), QStringLiteral("Remove all photos?"),
                      QStringLiteral("Remove all photos"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("✓ All photos removed from the frame")));
    EXPECT_EQ(journey.frame().requestLog().count(QStringLiteral("POST /command/clear_cache")), 1);
}

// On a home frame's page: the Photo Sources card of its folder.
TEST(FramePageJourney, AChosenSortOrderIsShownAndStaysWhenTheTimeOfDayChanges)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFrameInWizard(journey, FrameMode::home, garden);
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Sources")));

    // The folder's card is customised for this frame, then given its order and its time of day.
    journey.click(QStringLiteral("Show: Anytime"));
    journey.click(QStringLiteral("Morning (6am-12pm)"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("AM")));
    journey.click(QStringLiteral("Rotate"));
    journey.click(QStringLiteral("Shuffle"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Shuffle")));
    journey.click(QStringLiteral("AM"));
    journey.click(QStringLiteral("Evening (6pm-12am)"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("PM")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Shuffle")));

    const auto storedEntry = [&journey]() -> Json {
        const std::optional<Json> frame = storedFrame(journey);
        if (!frame || !frame->contains("sourceConfigs") || (*frame)["sourceConfigs"].size() != 1u)
            return Json();
        return (*frame)["sourceConfigs"][0];
    };
    EXPECT_EQ(storedEntry().value("sort_mode", ""), "random");
    EXPECT_EQ(storedEntry().value("timeHint", ""), "evening");

    journey.restart();
    EXPECT_EQ(storedEntry().value("sort_mode", ""), "random");
    journey.click(QStringLiteral("Frame A1B2C3"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Shuffle")));
    EXPECT_TRUE(journey.shows(QStringLiteral("PM")));
}

// The hall frame was served a picture 40 minutes ago, in an earlier run; it then
// announced its next check-in for 10 minutes ago and has not come back since.
TEST(FramePageJourney, AFrameThatMissedItsCheckInStillReadsSoAfterARestart)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString folder = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
        const Json served = {{"lastServedId", "chelsea.png"},
                             {"lastServedAt", isoTime(now.addSecs(-40 * 60).toLocalTime()).toStdString()},
                             {"imageInfo",
                              {{"id", "chelsea.png"},
                               {"source", "local_folder"},
                               {"localPath", QDir(folder).filePath(QStringLiteral("chelsea.png")).toStdString()},
                               {"remoteUrl", nullptr}}}};
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("server_frame_state"),
                      QString::fromStdString(Json{{"frames", {{"tavelo-A1B2C3", served}}}}.dump()));
    }
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, folder, port));
    const QByteArray announced =
        QByteArray::fromStdString(Json{{"next_check_in_timestamp", now.addSecs(-10 * 60).toSecsSinceEpoch()}}.dump());
    ASSERT_EQ(
        askPhotoServer(port, QStringLiteral("/api/v1/device/set_next_checkin/tavelo-A1B2C3"), "POST", {}, announced)
            .status,
        200);

    for (int start = 0; start < 2; ++start) {
        if (start == 1)
            journey.restart();
        journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
        const auto facts = [&] {
            const auto* line = journey.window()->findChild<StatusFactsLine*>(QStringLiteral("statusFacts"));
            return line && line->isVisible() ? line->text() : QString();
        };
        EXPECT_TRUE(journey.waitFor([&] { return facts().startsWith(QStringLiteral("Missed its check-in")); },
                                    QStringLiteral("the missed check-in")))
            << (start ? "after the restart: " : "before the restart: ") << facts().toStdString();
    }
    // What is on disk keeps the announced check-in beside what it kept before.
    const std::optional<Json> state = journey.storedJson(QStringLiteral("server_frame_state"));
    ASSERT_TRUE(state);
    const Json& hall = state->at("frames").at("tavelo-A1B2C3");
    EXPECT_EQ(hall.value("lastServedId", ""), "chelsea.png");
    EXPECT_TRUE(hall.contains("imageInfo"));
    EXPECT_TRUE(hall.contains("expectedCheckIn"));
}

} // namespace
} // namespace tavelo::testing

// Two frames, and the computer on one frame's access point: the other frame's
// page sends that access point nothing (one photo, all of them, any command),
// tells the user which frame the computer is on and which to join, and
// neither frame's stored record takes anything from it.

#include "journey_steps.h"

#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"

#include <QDialog>
#include <QSettings>

#include <algorithm>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QString kOnOther = QStringLiteral("Connected to Frame A1B2C3, not this frame");
const QString kRefused = QStringLiteral(
    "✗ This computer is connected to a different frame (Frame A1B2C3). Connect to Office and try again.");

TEST(OtherFrameJourney, NothingMeantForOneFrameReachesAnotherFramesAccessPoint)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);

    // "Office" is set up on its own access point; then the computer is on Frame A1B2C3's.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(kOfficeWifi));
    addFrameInWizard(journey, FrameMode::standalone, {}, kOfficeWifi, QStringLiteral("Office"));
    addStandaloneFrame(journey);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
    // Frame A1B2C3's own page has read what it reads from its frame.
    ASSERT_TRUE(journey.waitFor(
        [&] {
            const std::optional<Json> frames = journey.storedJson(QStringLiteral("registered_frames"));
            if (!frames || !frames->is_array() || frames->size() != 2u)
                return false;
            for (const Json& frame : *frames) {
                const auto version = frame.find("lastKnownFirmwareVersion");
                if (frame.value("id", "") == Journey::kFrameId.toStdString())
                    return version != frame.end() && *version == "3.2.0";
            }
            return false;
        },
        QStringLiteral("both frames stored, Frame A1B2C3 with its firmware")));
    journey.settle(500);
    const Json before = *journey.storedJson(QStringLiteral("registered_frames"));
    const qsizetype requestsBefore = journey.frame().requestLog().size();
    const QStringList picturesBefore = journey.frame().pictureIds();

    journey.click(QStringLiteral("Office"));
    // The header and the Quick Actions name the frame whose access point it is.
    ASSERT_TRUE(journey.waitForText(kOnOther)); // the Quick Actions
    const auto header = [&] {
        const QStringList shown = journey.shownTexts();
        return std::any_of(shown.cbegin(), shown.cend(), [](const QString& text) {
            return text.startsWith(kOnOther) && text.contains(QStringLiteral("Changes every"));
        });
    };
    EXPECT_TRUE(journey.waitFor(header, QStringLiteral("the header to name the other frame")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected")));
    for (const char* action : {"Next Photo", "Sleep frame & resume schedule", "Power off frame…", "Generate Art"}) {
        QWidget* button = journey.find(QString::fromUtf8(action));
        ASSERT_NE(button, nullptr) << action;
        EXPECT_FALSE(button->isEnabled()) << action;
    }

    // One photo: refused at once, with the frame to join.
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("All (2)")); },
                                QStringLiteral("the library's photos")));
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    EXPECT_TRUE(journey.waitForText(kRefused));
    EXPECT_TRUE(journey.waitUntilGone(kRefused));

    // All of them: the connect guide waits for Office, not for whichever frame answers.
    journey.click(QStringLiteral("Select"));
    journey.click(QStringLiteral("Select All"));
    journey.click(QStringLiteral("Transfer All"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the connect guide")));
    EXPECT_TRUE(
        journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Reached Tavelo-A1B2C3, another frame")); },
                        QStringLiteral("the guide to say which frame answered")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected!")));
    journey.pressEscape();
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the guide to close")));
    EXPECT_TRUE(journey.waitForText(kRefused));

    // The maintenance commands wait for Office's own access point, and say whose this one is.
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("MAINTENANCE")));
    EXPECT_TRUE(journey.shows(kOnOther));
    for (const char* action : {"Refresh", "Remove…", "Test", "Restart…"}) {
        QWidget* button = journey.find(QString::fromUtf8(action), QStringLiteral("MAINTENANCE"));
        ASSERT_NE(button, nullptr) << action;
        EXPECT_FALSE(button->isEnabled()) << action;
    }

    journey.settle(500);
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
    EXPECT_EQ(journey.frame().pictureIds(), picturesBefore);
    EXPECT_EQ(*journey.storedJson(QStringLiteral("registered_frames")), before);

    journey.restart();
    EXPECT_EQ(*journey.storedJson(QStringLiteral("registered_frames")), before);
    journey.click(QStringLiteral("Office"));
    EXPECT_TRUE(journey.waitForText(kOnOther));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
}

// A home frame is reached through the photo server: opening its page while the
// computer happens to be on a standalone frame's access point raises no notice
// and sends that access point nothing, before a restart and after.
TEST(OtherFrameJourney, AHomeFramesPageOnAnotherFramesAccessPointAsksNothingOfTheUser)
{
    Journey journey;
    journey.bluetooth().supported = false;
    {
        FrameConfig hallway;
        hallway.id = Journey::kFrameId;
        hallway.name = QStringLiteral("Hallway frame");
        hallway.mode = FrameMode::standalone;
        hallway.apSSID = Journey::kFrameWifiName;
        FrameConfig living;
        living.id = QStringLiteral("living-room");
        living.name = QStringLiteral("Living room");
        living.mode = FrameMode::home;
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("registered_frames"),
                      QString::fromStdString(Json::array({hallway.toJson(), living.toJson()}).dump()));
    }
    for (int start = 0; start < 2; ++start) {
        if (start == 0)
            journey.start();
        else
            journey.restart();
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Living room")));
        const qsizetype requestsBefore = journey.frame().requestLog().size();
        journey.click(QStringLiteral("Living room"), QStringLiteral("FRAMES"));
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Library")));
        // The page's first check and whatever it starts on arrival have their time.
        bool told = false;
        for (int turn = 0; turn < 30; ++turn) {
            journey.settle(100);
            told = told || journey.showsContaining(QStringLiteral("different frame"));
            const WindowNoticeHost* notice = WindowNoticeHost::find(journey.window());
            told = told || (notice && notice->isShowing() && notice->text().contains(QStringLiteral("different")));
        }
        EXPECT_FALSE(told) << (start ? "after the restart" : "before the restart");
        EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
    }
}

} // namespace
} // namespace tavelo::testing

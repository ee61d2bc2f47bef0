// The right frame or nothing, on every path to a frame's access point: the
// editor opened from a frame's page, the wizard's first connection, the
// benches, the firmware dialog and the connect guide. Every frame answers on
// the same address; the fake frame's request log shows that nothing went to
// the one that answered, and the preference file that nothing it said was
// stored for another.

#include "journey_steps.h"

#include "tavelo_desktop/app_services.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QDir>
#include <QFile>
#include <QPushButton>

#include <algorithm>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// What setting a frame up stores of it: its name, access point, mode and schedule.
Json setUpFacts(const std::optional<Json>& frame)
{
    Json facts = Json::object();
    if (!frame)
        return facts;
    for (const char* key : {"name", "apSSID", "mode", "homeSSID", "refreshIntervalMinutes", "updateIntervalMinutes",
                            "wakeTime", "sleepTime", "schedulingEnabled", "wakeHourStart", "activeHours"}) {
        if (frame->contains(key))
            facts[key] = (*frame)[key];
    }
    return facts;
}

// "Office" set up on its own access point, then Frame A1B2C3 on its own; the
// computer is left on Frame A1B2C3's.
void twoFrames(Journey& journey)
{
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(kOfficeWifi));
    addFrameInWizard(journey, FrameMode::standalone, {}, kOfficeWifi, QStringLiteral("Office"));
    addStandaloneFrame(journey);
    ASSERT_TRUE(
        journey.waitFor([&] { return storedFrame(journey).has_value(); }, QStringLiteral("Frame A1B2C3 stored")));
}

TEST(RightFrameJourney, TheEditorOpenedFromAnotherFramesPageSendsNothingAndStoresNothing)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    twoFrames(journey);
    journey.settle(500);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    journey.click(QStringLiteral("Office"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to Frame A1B2C3, not this frame")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("All (1)")); },
                                QStringLiteral("the library's photo")));
    journey.clickPhotoAction(QStringLiteral("chelsea.png"), QStringLiteral("Edit"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Send to Frame")); },
                                QStringLiteral("the editor's Send to Frame")));
    QWidget* send = journey.find(QStringLiteral("Send to Frame"));
    EXPECT_FALSE(send->isEnabled()) << "offered only where it can go";
    EXPECT_EQ(send->toolTip(), QStringLiteral("This computer is connected to a different frame (Frame A1B2C3). "
                                              "Connect to Office and try again."));
    saveScreenShot(*journey.window(), QStringLiteral("right-frame-editor-other-frame"));
    journey.settle(500);

    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
    EXPECT_FALSE(QFile::exists(QDir(holiday).filePath(QStringLiteral(".tavelo-settings.json"))))
        << "no settings stored as if sent";
    journey.restart();
    EXPECT_FALSE(QFile::exists(QDir(holiday).filePath(QStringLiteral(".tavelo-settings.json"))));
}

TEST(RightFrameJourney, TheWizardsFirstConnectionTakesNoOtherFrameForTheNewOne)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.start();
    // Frame A1B2C3 set up on its own access point, which keeps answering.
    addStandaloneFrame(journey);
    ASSERT_TRUE(
        journey.waitFor([&] { return storedFrame(journey).has_value(); }, QStringLiteral("Frame A1B2C3 stored")));
    journey.settle(500);
    const std::optional<Json> firstBefore = storedFrame(journey);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    // Office is set up while Frame A1B2C3's access point answers.
    addFrameInWizard(journey, FrameMode::standalone, {}, kOfficeWifi, QStringLiteral("Office"));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.showsContaining(
                QStringLiteral("Reached Frame A1B2C3, another frame — still connecting to Tavelo-B4C5D6"));
        },
        QStringLiteral("the wizard to say which frame answered")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Connected — taking you to your frame")));
    saveScreenShot(*journey.window(), QStringLiteral("right-frame-wizard-other-frame"));
    openTheNewFrame(journey);
    journey.settle(500);

    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "no schedule for the other frame";
    const std::optional<Json> office = storedFrame(journey, QStringLiteral("B4C5D6"));
    ASSERT_TRUE(office);
    journey.restart();
    // What the wizard sets and reads back; the frame's own reports may still arrive.
    EXPECT_EQ(setUpFacts(storedFrame(journey)), setUpFacts(firstBefore));
    EXPECT_EQ(setUpFacts(storedFrame(journey, QStringLiteral("B4C5D6"))), setUpFacts(office));
}

TEST(RightFrameJourney, TheBenchesSendNothingToAnotherFramesAccessPoint)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    addStandaloneFrame(journey, Journey::kFrameWifiName, QStringLiteral("Bench"));
    ASSERT_TRUE(
        journey.waitFor([&] { return storedFrame(journey).has_value(); }, QStringLiteral("the bench frame stored")));
    // Another frame's access point answers from now on.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(QStringLiteral("Tavelo-FAEE01")));
    const QString refused = QStringLiteral(
        "This computer is connected to a different frame (Tavelo-FAEE01). Connect to Bench and try again.");

    // Generated art, sent to "Bench".
    journey.restart({QStringLiteral("--bench"), QStringLiteral("art")});
    journey.click(QStringLiteral("Generate"));
    // Every preview drawn first: a slow (sanitizer) run would otherwise show the
    // next preview's progress over the answer.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("6 previews in")); },
                                QStringLiteral("the previews"), 180000));
    qsizetype requestsBefore = journey.frame().requestLog().size();
    journey.answerMenu(QStringLiteral("Bench"));
    journey.click(QStringLiteral("Send to frame"));
    // The refusal is the page's status for 3 s; a slow (sanitizer) turn of the
    // event loop can pass it by, the gate's line in the log stays. A failed
    // render ends the wait with what it said.
    const QString gateRefused = QStringLiteral("⛔ Generated art not sent: connected AP is Tavelo-FAEE01");
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.showsContaining(refused) || journey.logged(gateRefused)
                   || journey.showsContaining(QStringLiteral("Error: "));
        },
        QStringLiteral("the art page to refuse"), 180000));
    EXPECT_TRUE(journey.logged(gateRefused)) << journey.shownTexts().join(QStringLiteral(" | ")).toStdString();
    saveScreenShot(*journey.window(), QStringLiteral("right-frame-art-other-frame"));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());

    // The e-paper preview bench.
    journey.restart({QStringLiteral("--bench"), QStringLiteral("preview")});
    journey.answerFolderPicker(QDir(holiday).filePath(QStringLiteral("chelsea.png")));
    journey.click(QStringLiteral("Select Image"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Process Image")));
    journey.click(QStringLiteral("Process Image"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Send to Frame"), {}, 60000));
    requestsBefore = journey.frame().requestLog().size();
    journey.click(QStringLiteral("Send to Frame"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(refused); },
                                QStringLiteral("the preview bench to refuse")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());

    // The photo lab's ink chart, to its bench frame.
    journey.restart({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Push ink chart")));
    requestsBefore = journey.frame().requestLog().size();
    journey.click(QStringLiteral("Push ink chart"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(refused); }, QStringLiteral("the lab to refuse")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "no clock, identity or chart";
}

TEST(RightFrameJourney, TheFirmwareDialogOfAHomeFrameOnAnotherFramesAccessPointNeverSaysComplete)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.start();
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(kOfficeWifi));
    addFrameInWizard(journey, FrameMode::home, holiday, kOfficeWifi, QStringLiteral("Office"));
    openTheNewFrame(journey);
    // The computer is on another frame's access point.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.restart();
    journey.click(QStringLiteral("Office"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.services().connectionDetector().currentContext().mode == ConnectionMode::directTransfer; },
        QStringLiteral("the computer found on a frame's access point")));
    journey.settle(300);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    journey.click(QStringLiteral("Check for update"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the firmware dialog")));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.shows(QStringLiteral("This computer is connected to a different frame (Tavelo-A1B2C3). "
                                                "Connect to Office and try again."));
        },
        QStringLiteral("the dialog's mode line to refuse")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected - update will start immediately")));
    EXPECT_EQ(journey.find(QStringLiteral("Update Now")), nullptr);
    saveScreenShot(*journey.dialog(), QStringLiteral("right-frame-firmware-other-frame"));
    journey.pressEscape();
    journey.settle(300);
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Update complete")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
    EXPECT_TRUE(journey.frame().firmwareImage().isEmpty());
}

TEST(RightFrameJourney, AReleaseListThatCannotBeReachedIsShownWithRetryNotUpToDate)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.start();
    addStandaloneFrame(journey);
    journey.cloud().handle("GET", QStringLiteral("/rest/v1/firmware_updates"),
                           [](const RecordedRequest&) { return HttpAnswer::text("down", 503); });

    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    journey.click(QStringLiteral("Check for update"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the firmware dialog")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Couldn't check for updates: the release list answered 503")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Up to date")));
    EXPECT_TRUE(journey.find(QStringLiteral("Retry")));
    saveScreenShot(*journey.dialog(), QStringLiteral("right-frame-firmware-check-failed"));
    EXPECT_TRUE(journey.logged(QStringLiteral("[FirmwareCache] Failed to fetch firmware versions: 503")));

    journey.cloud().handle("GET", QStringLiteral("/rest/v1/firmware_updates"),
                           [](const RecordedRequest&) { return HttpAnswer::json("[]"); });
    journey.click(QStringLiteral("Retry"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Up to date")));
    journey.pressEscape();
}

TEST(RightFrameJourney, TheConnectGuideSaysWhyAJoinFailedAndOffersToTryAgain)
{
    Journey journey; // no Wi-Fi tool here
    journey.bluetooth().supported = false;
    journey.start();
    addStandaloneFrame(journey, kOfficeWifi, QStringLiteral("Office"));
    // The frame's network is gone: nothing answers and the join cannot be made.
    journey.frame().reachable = [] { return false; };
    journey.restart();
    journey.click(QStringLiteral("Office"));
    journey.click(QStringLiteral("Connect to Frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the connect guide")));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.showsContaining(QStringLiteral("Wi-Fi joining needs"))
                   && journey.find(QStringLiteral("Connect Now"))
                   && journey.find(QStringLiteral("Connect Now"))->isEnabled();
        },
        QStringLiteral("the guide to say why it cannot join and offer to try again")));
    saveScreenShot(*journey.dialog(), QStringLiteral("right-frame-guide-join-failed"));
    journey.pressEscape();
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the guide to close")));
}

} // namespace
} // namespace tavelo::testing

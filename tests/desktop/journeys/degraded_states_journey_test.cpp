// The states a user meets when something is down or refuses: the remote
// photo server unreachable, the keyring declining to keep a secret, a Wi-Fi
// join failing. Each is met through the real window with the peer down, and
// what is shown is checked against what happened: on screen, on disk, at
// the loopback peers, and after a restart wherever something is stored.

#include "journey_steps.h"

#include "tests/support/fake_ble_central.h"
#include "tests/support/widget_look.h"

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// --- The remote photo server down ---------------------------------------------------------



// --- Secrets the keyring did not keep ------------------------------------------------------



// --- A Wi-Fi join that failed ------------------------------------------------------------



// --- The smaller states ----------------------------------------------------------------------

// "Den", a standalone frame an earlier run registered and never reached. Before start().
void registerUnseenStandaloneFrame(const Journey& journey)
{
    FrameConfig den;
    den.id = Journey::kFrameId;
    den.name = QStringLiteral("Den");
    den.mode = FrameMode::standalone;
    den.orientation = QStringLiteral("portrait");
    den.apSSID = Journey::kFrameWifiName;
    den.refreshIntervalMinutes = 60;
    den.updateIntervalMinutes = 60;
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(Json::array({den.toJson()}).dump()));
}

TEST(DegradedStatesJourney, AStandaloneFrameReachedLiveIsLastConnectedThenAndAfterARestart)
{
    Journey journey; // no NetworkManager: the session ends with the computer still on the frame's Wi-Fi
    journey.bluetooth().supported = false;
    registerUnseenStandaloneFrame(journey);
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.start();
    journey.click(QStringLiteral("Den"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Connected  ·  Changes every")); },
                                QStringLiteral("the header to say the frame is connected")));

    // A command reaches it live, then the session ends.
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Next Photo")));
    journey.click(QStringLiteral("Next Photo"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.frame().requestLog().contains("POST /command/next"); },
                                QStringLiteral("the command to reach the frame")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Sleep frame & resume schedule")));
    journey.click(QStringLiteral("Sleep frame & resume schedule"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sleep frame?")));
    journey.click(QStringLiteral("Sleep frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.frame().requestLog().contains("POST /transfer_complete"); },
                                QStringLiteral("the session to end")));

    // What the header says is when the frame was last reached, and the record keeps it.
    EXPECT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("On its own schedule  ·  Last connected moments ago")); },
        QStringLiteral("the header to say when the frame was last connected")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Not connected yet")));
    saveScreenShot(*journey.window(), QStringLiteral("degraded-standalone-last-connected"));
    EXPECT_TRUE(journey.waitFor([&] { return storedFrame(journey).value_or(Json::object()).contains("lastSeen"); },
                                QStringLiteral("the contact stored")));

    // Started again away from the frame: the contact was kept.
    journey.frame().reachable = [] { return false; };
    journey.restart();
    journey.click(QStringLiteral("Den"));
    EXPECT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("On its own schedule  ·  Last connected ")); },
        QStringLiteral("the header after a restart")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Not connected yet")));
    EXPECT_TRUE(storedFrame(journey).value_or(Json::object()).contains("lastSeen"));
}

TEST(DegradedStatesJourney, AStandaloneFrameThatNeverAnsweredTheWizardIsNotShownAsConnected)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.frame().reachable = [] { return false; }; // its network never comes up
    journey.start();
    addFrameInWizard(journey, FrameMode::standalone);
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Connected — taking you to your frame")));
    openTheNewFrame(journey);

    const QString never = QStringLiteral("On its own schedule  ·  Not connected yet");
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(never); },
                                QStringLiteral("the new frame's page to say it was never connected")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Last connected")));
    saveScreenShot(*journey.window(), QStringLiteral("degraded-wizard-frame-never-answered"));
    const std::optional<Json> stored = storedFrame(journey);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("lastSeen")) << stored->dump();

    journey.restart();
    journey.click(QStringLiteral("Frame A1B2C3"));
    EXPECT_TRUE(
        journey.waitFor([&] { return journey.showsContaining(never); }, QStringLiteral("the page after a restart")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Last connected")));
}

// The art page's failure line as it is drawn (its wrapped lines joined), not as the page holds it.
QString artFailureShown(const Journey& journey)
{
    for (QWidget* widget : journey.window()->findChildren<QWidget*>()) {
        if (!widget->isVisible() || !widget->inherits("QLabel"))
            continue;
        const QString text = widget->property("text").toString();
        if (text.startsWith(QStringLiteral("✗")))
            return QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    }
    return {};
}

TEST(DegradedStatesJourney, TheArtPagesRefusalAtAnotherFramesAccessPointIsShownWhole)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.start();
    addFrameInWizard(journey, FrameMode::standalone, {}, Journey::kFrameWifiName, QStringLiteral("Bench"));
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitFor([&] { return storedFrame(journey).has_value(); }, QStringLiteral("Bench stored")));
    // Another frame's access point answers from now on.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(QStringLiteral("Tavelo-FAEE01")));

    journey.restart({QStringLiteral("--bench"), QStringLiteral("art")});
    journey.click(QStringLiteral("Generate"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("✓ 6 previews in")); },
                                QStringLiteral("the previews"), 180000));
    const qsizetype requestsBefore = journey.frame().requestLog().size();
    journey.answerMenu(QStringLiteral("Bench"));
    journey.click(QStringLiteral("Send to frame"));

    // The whole sentence, which names the frame to connect to, wrapped rather than cut.
    const QString refused = QStringLiteral(
        "✗ This computer is connected to a different frame (Tavelo-FAEE01). Connect to Bench and try again.");
    EXPECT_TRUE(journey.waitFor([&] { return artFailureShown(journey) == refused; },
                                QStringLiteral("the art page to show the whole refusal"), 180000))
        << artFailureShown(journey).toStdString();
    saveScreenShot(*journey.window(), QStringLiteral("degraded-art-refusal-whole"));
    EXPECT_FALSE(journey.shows(QStringLiteral("Ready")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
}



} // namespace
} // namespace tavelo::testing

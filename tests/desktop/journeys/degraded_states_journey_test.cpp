// The states a user meets when something is down or refuses: the remote
// photo server unreachable, the keyring declining to keep a secret, a Wi-Fi
// join failing. Each is met through the real window with the peer down, and
// what is shown is checked against what happened: on screen, on disk, at
// the loopback peers, and after a restart wherever something is stored.

#include "journey_steps.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/widget_look.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// --- The remote photo server down ---------------------------------------------------------

TEST(DegradedStatesJourney, AFramesPageOpensWhileTheRemoteServerIsDownAndUsesItOnceItAnswers)
{
    RemotePhotoServer remote;
    // Down at start, then answering below on a port no test program's
    // outgoing connection takes meanwhile.
    remote.peer.stop();
    const quint16 port = freeLoopbackPort();
    const QUrl address(QStringLiteral("http://127.0.0.1:%1").arg(port));

    Journey journey;
    registerHomeFrame(journey);
    chooseRemoteServer(journey, address);
    journey.setRemoteRetryMs(1500);
    journey.start();
    ASSERT_TRUE(journey.logged(QStringLiteral("Falling back to standalone mode")));

    // The frame's page opens and says what it reaches: not the remote server.
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    journey.click(QStringLiteral("Details"), QStringLiteral("Can't reach the remote photo server"));
    EXPECT_TRUE(journey.showsContaining(address.toString()));
    saveScreenShot(*journey.window(), QStringLiteral("degraded-frame-page-remote-down"));
    expectQuietFor(journey, 2000);
    EXPECT_FALSE(journey.logged(QStringLiteral("Fetching frame")));

    // The Photo server page says the same, and shows none of the built-in server's figures as the remote's.
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Frames"))) << "figures of the server standing in";
    saveScreenShot(*journey.window(), QStringLiteral("degraded-server-page-remote-down"));

    // Smart Import would go to that server: it says why it cannot, as the page's own Add does.
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    QWidget* smartImport = journey.find(QStringLiteral("Smart Import"));
    ASSERT_NE(smartImport, nullptr);
    EXPECT_FALSE(smartImport->isEnabled());
    EXPECT_EQ(smartImport->toolTip(), QStringLiteral("Can't reach the remote photo server"));
    journey.click(QStringLiteral("Photo server"));

    // The server comes up: the application goes back to it by itself.
    ASSERT_TRUE(remote.peer.start(port));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Remote Sources")));
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return remote.count(QStringLiteral("/admin/api/frames/tavelo-A1B2C3")) > 0; },
                                QStringLiteral("the frame's page to ask the remote server")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Can't reach the remote photo server")));
    // Its sources are asked too (the answers of a busy machine may come in another order).
    EXPECT_TRUE(journey.waitFor([&] { return remote.count(QStringLiteral("/admin/api/sources")) > 0; },
                                QStringLiteral("the remote server's sources to be asked")));
    EXPECT_EQ(journey.stored(QStringLiteral("server_mode")).toString(), QStringLiteral("remote"));

    // Smart Import now goes to the remote server, and says so.
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Smart Import")));
    journey.click(QStringLiteral("Smart Import"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Connected to remote server - will fetch images for analysis")));
    journey.pressEscape();
}

// --- Secrets the keyring did not keep ------------------------------------------------------

// Fresh home, no keyring to keep secrets in yet: the user cancels the
// keyring's prompt to create one. Connect says the key was not kept and
// switches nothing, so a restart could not find the built-in server under
// "Remote Server"; Connect again, with the keyring created, connects, and
// after a restart the remote server is asked with its key.
TEST(DegradedStatesJourney, ARemoteServerKeyTheKeyringDidNotKeepSwitchesNothingUntilItIsKept)
{
    RemotePhotoServer remote;
    remote.peer.handle("GET", QStringLiteral("/admin/api/status"), [](const RecordedRequest& request) {
        if (request.header("X-API-Key") != "journey-key")
            return HttpAnswer::json(R"({"error": "api_key_invalid"})", 401);
        return HttpAnswer::json(R"({"frame_count": 0, "source_count": 3, "total_image_count": 427})");
    });
    Journey journey;
    journey.start();
    journey.cancelKeyringCreatePrompts(true);
    fillRemoteServerForm(journey, remote.peer.baseUrl());
    journey.click(QStringLiteral("Connect"));
    // Its way to save again is the panel's own button, and the message names it.
    ASSERT_TRUE(journey.waitForText(
        secretNotKeptTextFor(QStringLiteral("the server key"), kKeyringNotCreatedMessage, QStringLiteral("Connect"))));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Connect again and create it when it asks.")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Save again")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected to remote server")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Standalone Mode")));
    EXPECT_NE(journey.stored(QStringLiteral("server_mode")).toString(), QStringLiteral("remote"));
    EXPECT_FALSE(journey.stored(QStringLiteral("server_remote_url")).isValid());
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), std::nullopt);
    EXPECT_FALSE(preferenceBytes(journey).contains("journey-key"));
    journey.settle(600); // the side sheet's slide
    saveScreenShot(*journey.window(), QStringLiteral("secrets-server-key-not-kept"));

    // Connect again: the key is still in its field, the keyring is created this time.
    journey.cancelKeyringCreatePrompts(false);
    journey.click(QStringLiteral("Connect"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to remote server")));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), QStringLiteral("journey-key"));
    EXPECT_EQ(journey.stored(QStringLiteral("server_mode")).toString(), QStringLiteral("remote"));

    journey.restart();
    const qsizetype before = remote.peer.requestsTo(QStringLiteral("/admin/api/status")).size();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Could not load remote status")));
    const QList<RecordedRequest> asked = remote.peer.requestsTo(QStringLiteral("/admin/api/status"));
    ASSERT_GT(asked.size(), before);
    EXPECT_EQ(asked.last().header("X-API-Key"), "journey-key");
}

// A remote photo server chosen in an earlier run, its key in the keyring,
// and the keyring's unlock prompt left open at start: the frames stored here
// show while it waits, the Photos page says the server is being reached, and
// once the prompt is answered the remote server is asked with its key.
TEST(DegradedStatesJourney, ALockedKeyringAtStartHoldsUpTheFramesOnlyUntilTheServerNeedsItsKey)
{
    RemotePhotoServer remote;
    remote.peer.handle("GET", QStringLiteral("/admin/api/status"), [](const RecordedRequest& request) {
        if (request.header("X-API-Key") != "journey-key")
            return HttpAnswer::json(R"({"error": "api_key_invalid"})", 401);
        return HttpAnswer::json(R"({"frame_count": 0, "source_count": 3, "total_image_count": 427})");
    });
    Journey journey;
    registerHomeFrame(journey);
    chooseRemoteServer(journey, remote.peer.baseUrl());
    runTask(
        journey.keyring().MemorySecretStore::write(QStringLiteral("server_api_key"), QStringLiteral("journey-key")));

    journey.holdKeyring();
    journey.start({}, Journey::Until::windowShown);
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Hall")));
    EXPECT_TRUE(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).isEmpty())
        << "nothing is asked of the server before its key is known";
    // The Photos page does not take the server's unknown library for an empty one.
    journey.click(QStringLiteral("Photos"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Connecting to the remote photo server…")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Add a photo folder to get started")));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-locked-keyring-remote-photos"));

    journey.answerKeyring();
    ASSERT_TRUE(journey.waitFor([&] { return journey.services().isInitialized(); },
                                QStringLiteral("the start-up to run through")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    const QList<RecordedRequest> asked = remote.peer.requestsTo(QStringLiteral("/admin/api/status"));
    ASSERT_FALSE(asked.isEmpty());
    for (const RecordedRequest& request : asked)
        EXPECT_EQ(request.header("X-API-Key"), "journey-key");
    EXPECT_TRUE(journey.shows(QStringLiteral("Hall")));
}

// The photo lab's push to the bench frame provisions the frame first, with
// its key from the keyring: while the keyring's prompt is open the lab says
// it waits for the keyring, and the chart goes once it is answered.
TEST(DegradedStatesJourney, APhotoLabPushSaysItWaitsForTheKeyring)
{
    Journey journey;
    registerStandaloneFrame(journey, QStringLiteral("Bench"));
    journey.start({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Push ink chart")));

    journey.holdKeyring();
    journey.click(QStringLiteral("Push ink chart"));
    ASSERT_TRUE(journey.waitForText(
        QStringLiteral("Waiting for the keyring to give the frame's key — answer its prompt if it asks…")));
    EXPECT_FALSE(journey.frame().pictureIds().contains(QStringLiteral("ink-chart")));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-lab-push-waits-for-keyring"));

    journey.answerKeyring();
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Ink chart on the frame")); },
                                QStringLiteral("the chart on the frame")));
    EXPECT_TRUE(journey.frame().pictureIds().contains(QStringLiteral("ink-chart")));
    EXPECT_FALSE(journey.frame().provisionedKey().isEmpty());
    EXPECT_EQ(journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId)), journey.frame().provisionedKey());
}

// The generated images' key and the AI settings' keys, with the keyring's
// create prompt cancelled: neither page shows a key as saved that the keyring
// does not hold, Save again writes the key the page holds (also with the
// field left empty), and after a restart the keys are there.
TEST(DegradedStatesJourney, AiKeysTheKeyringDidNotKeepAreNotShownAsSavedAndSaveAgainKeepsThem)
{
    const QString notKept = secretNotKeptText(QStringLiteral("the API key"), kKeyringNotCreatedMessage);
    const auto generatedKey = [](const Journey& journey) {
        return const_cast<Journey&>(journey).keyring().peek(QStringLiteral("ai_source_api_key"));
    };
    Journey journey;
    journey.start();
    journey.cancelKeyringCreatePrompts(true);

    // Photos, AI Generated, Add: a key typed and saved.
    ASSERT_NO_FATAL_FAILURE(saveGeneratedImagesKey(journey, QStringLiteral("sk-generated-key")));
    ASSERT_TRUE(journey.waitForText(notKept));
    EXPECT_EQ(generatedKey(journey), std::nullopt);
    EXPECT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image · key not saved")));

    // Opened again, the dialog does not call the key saved, and says why it is not.
    journey.click(QStringLiteral("Edit"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.field(QStringLiteral("Key not saved — Save keeps it, or type a new one")); },
        QStringLiteral("the dialog to show the key as not saved")));
    EXPECT_FALSE(journey.field(QStringLiteral("Key saved — type a new one to replace it")));
    EXPECT_TRUE(journey.shows(notKept));
    saveScreenShot(*journey.dialog(), QStringLiteral("secrets-ai-key-not-kept"));
    // Save again with the field left empty, the keyring created this time: the key held is written.
    journey.cancelKeyringCreatePrompts(false);
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitFor([&] { return generatedKey(journey).has_value(); },
                                QStringLiteral("the generated images' key in the keyring")));
    EXPECT_EQ(generatedKey(journey), QStringLiteral("sk-generated-key"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image")));

    // Settings, AI Settings: the refusal is named and nothing is kept, until a save goes through.
    journey.cancelKeyringCreatePrompts(true);
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("AI Settings"));
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); }, QStringLiteral("the AI settings")));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-settings-key"));
    journey.click(QStringLiteral("Save API Keys"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("❌ Error: ") + kKeyringNotCreatedMessage));
    EXPECT_FALSE(journey.shows(QStringLiteral("API keys saved")));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("ai_credentials")), std::nullopt);
    journey.cancelKeyringCreatePrompts(false);
    journey.click(QStringLiteral("Save API Keys"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("API keys saved")));
    journey.pressEscape();
    const QByteArray stored = preferenceBytes(journey);
    EXPECT_FALSE(stored.contains("sk-generated-key") || stored.contains("sk-settings-key"));

    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("OpenAI GPT Image")));
    journey.click(QStringLiteral("Edit"), QStringLiteral("AI Generated"));
    EXPECT_TRUE(
        journey.waitFor([&] { return journey.field(QStringLiteral("Key saved — type a new one to replace it")); },
                        QStringLiteral("the dialog to show the key as saved")));
    journey.pressEscape();
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("AI Settings"));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            QLineEdit* field = journey.field(QStringLiteral("sk-..."));
            return field && field->text() == QStringLiteral("sk-settings-key");
        },
        QStringLiteral("the stored key in its field")));
}

// A standalone frame added with the keyring's create prompt cancelled: its
// page says the frame's Wi-Fi password and key were not kept; Save again
// keeps the ones the application holds, so after a restart the connect guide
// joins with that password and the frame is given the same key.
TEST(DegradedStatesJourney, AFramePasswordAndKeyTheKeyringDidNotKeepAreSaidAndSavedAgain)
{
    const QString notKept =
        secretNotKeptText(QStringLiteral("this frame's Wi-Fi password and key"), kKeyringNotCreatedMessage, true);
    Journey journey(Journey::Wifi::networkManager);
    journey.bluetooth().supported = false;
    journey.start();
    journey.cancelKeyringCreatePrompts(true);
    addFrameInWizard(journey, FrameMode::standalone);
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
    // The page joined the frame's network and provisioned it with a key the keyring did not keep either.
    ASSERT_TRUE(readNote(journey, notKept));
    const QString password =
        journey.keyring().peek(FrameManager::apPasswordSecretKey(Journey::kFrameId)).value_or(QString());
    EXPECT_TRUE(password.isEmpty());
    const QString given = journey.frame().provisionedKey();
    ASSERT_FALSE(given.isEmpty());
    saveScreenShot(*journey.window(), QStringLiteral("secrets-frame-password-not-kept"));

    journey.cancelKeyringCreatePrompts(false);
    journey.click(QStringLiteral("Save again"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Save again")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("not kept")));
    const std::optional<QString> kept = journey.keyring().peek(FrameManager::apPasswordSecretKey(Journey::kFrameId));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId)), given);
    EXPECT_FALSE(preferenceBytes(journey).contains(kept->toUtf8()));

    // Off the frame's network and restarted: the guide joins it with the kept
    // password (written into the network's profile again), and the frame is
    // given the kept key.
    journey.networkManager().dropNetwork(journey.wifiDevice());
    journey.restart();
    journey.click(QStringLiteral("Frame A1B2C3"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connect to Frame")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("not kept")));
    const qsizetype asked = journey.frame().requestLog().count(QStringLiteral("POST /api/provision"));
    journey.click(QStringLiteral("Connect to Frame"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to frame!")));
    const QStringList profiles =
        journey.networkManager().profilesNamed(Journey::kFrameWifiName + QStringLiteral(" (Tavelo frame)"));
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(journey.networkManager()
                  .profileSettings(profiles[0])
                  .value(QStringLiteral("802-11-wireless-security"))
                  .value(QStringLiteral("psk"))
                  .toString(),
              *kept);
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.frame().requestLog().count(QStringLiteral("POST /api/provision")) > asked; },
        QStringLiteral("the frame provisioned again")));
    EXPECT_EQ(journey.frame().provisionedKey(), given);
}

// A frame's page closed while the keyring's prompt held back the frame's new
// key, and meanwhile the computer reached Office's access point instead: once
// the keyring answers, the key goes to no frame and the log names the access
// point that answered. The key was kept, and Frame A1B2C3 is given it on its
// page after a restart.
TEST(DegradedStatesJourney, AKeyTheKeyringGaveAfterThePageClosedGoesToNoOtherFrame)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.start();
    addFrameInWizard(journey, FrameMode::standalone);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to frame!")));
    const auto provisions = [&] { return journey.frame().requestLog().count(QStringLiteral("POST /api/provision")); };
    const auto timesSet = [&] { return journey.frame().requestLog().count(QStringLiteral("POST /set_time")); };
    const qsizetype provisionsBefore = provisions();
    const qsizetype timesSetBefore = timesSet();

    journey.holdKeyring();
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitFor([&] { return timesSet() > timesSetBefore && journey.keyringCallsWaiting() > 0; },
                                QStringLiteral("the page's provisioning to wait for the frame's key")));
    journey.click(QStringLiteral("Photos"));
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(kOfficeWifi));
    journey.answerKeyring();
    ASSERT_TRUE(journey.waitFor(
        [&] {
            return journey.logged(QStringLiteral("⛔ PROVISION BLOCKED for ") + Journey::kFrameId
                                  + QStringLiteral(": connected AP is Tavelo-B4C5D6, this frame is Tavelo-A1B2C3"));
        },
        QStringLiteral("the refusal in the log")));
    EXPECT_EQ(provisions(), provisionsBefore);
    const std::optional<QString> kept = journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId));
    ASSERT_TRUE(kept.has_value());

    // Frame A1B2C3 answers again: its page gives it the kept key.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.restart();
    journey.click(QStringLiteral("Frame A1B2C3"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return provisions() > provisionsBefore; },
                                QStringLiteral("Frame A1B2C3 provisioned by its page")));
    EXPECT_EQ(journey.frame().provisionedKey(), *kept);
}

// --- A Wi-Fi join that failed ------------------------------------------------------------

// The line the connect guide adds when Frame A1B2C3's access point answers for Office's.
const QString kReachedOther = QStringLiteral("Reached Tavelo-A1B2C3, another frame, not Tavelo-B4C5D6.");

// Office's page, opened on Office's own access point, has provisioned it:
// nothing it started there reaches the frame after the computer moved on.
void waitForOfficesArrival(Journey& journey)
{
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.frame().requestLog().contains(QStringLiteral("POST /api/provision")); },
                        QStringLiteral("Office's page to provision its frame")));
}

// Office set up on its own access point and provisioned by its page; then the
// computer is on Frame A1B2C3's access point, and the application starts again.
void setUpOfficeThenMoveToFrameA1B2C3(Journey& journey)
{
    addStandaloneFrame(journey, kOfficeWifi, QStringLiteral("Office"));
    waitForOfficesArrival(journey);
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    journey.restart();
}

// On Office's page, from the Quick Actions: "Connect to Frame", which opens the connect guide.
void connectToOffice(Journey& journey)
{
    journey.click(QStringLiteral("Office"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Connect to Frame")); },
                                QStringLiteral("the Quick Actions")));
    journey.click(QStringLiteral("Connect to Frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the connect guide")));
}

// The guide has stopped joining and says why, beside the line naming the
// frame that answered; the checks go on, and the reason stays.
void expectTheReasonToStay(Journey& journey, const QString& reason, const QString& screenShot)
{
    const auto shown = [&] {
        QWidget* again = journey.find(QStringLiteral("Connect Now"));
        return journey.shows(reason) && journey.shows(kReachedOther) && again && again->isEnabled();
    };
    ASSERT_TRUE(journey.waitFor(shown, QStringLiteral("the join's reason beside the frame that answered"), 60000));
    const auto checks = [&] { return journey.frame().requestLog().count(QStringLiteral("GET /transfer_info")); };
    const qsizetype before = checks();
    ASSERT_TRUE(journey.waitFor([&] { return checks() >= before + 3; }, QStringLiteral("three more checks")));
    EXPECT_TRUE(journey.shows(reason)) << journey.shownTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(journey.shows(kReachedOther));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("still connecting"))) << "no join is under way";
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected!")));
    EXPECT_EQ(lookProblems(journey.dialog()), "");
    saveScreenShot(*journey.dialog(), screenShot);
    journey.pressEscape();
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the guide to close")));
}

TEST(DegradedStatesJourney, AJoinWithoutNetworkManagerKeepsItsReasonWhileAnotherFramesAccessPointAnswers)
{
    Journey journey; // no NetworkManager: no join can be made here
    journey.bluetooth().supported = false;
    journey.start();
    setUpOfficeThenMoveToFrameA1B2C3(journey);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    connectToOffice(journey);
    expectTheReasonToStay(
        journey, QStringLiteral("Connection error: Wi-Fi joining needs NetworkManager, which is not running here"),
        QStringLiteral("degraded-guide-no-network-manager"));
    EXPECT_TRUE(journey.logged(QStringLiteral("Wi-Fi joining needs NetworkManager, which is not running here")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "nothing went to the other frame";
}

TEST(DegradedStatesJourney, ANetworkNotInRangeKeepsItsReasonWhileAnotherFramesAccessPointAnswers)
{
    Journey journey(Journey::Wifi::networkManager);
    journey.bluetooth().supported = false;
    // NetworkManager looks this long for a network that is not in range.
    WifiConnectService::timings().scanWait = 300;
    WifiConnectService::timings().scanPoll = 100;
    journey.start();
    // Office is set up while its network is out of range; then Frame A1B2C3
    // is set up, and the computer stays on its network.
    addFrameInWizard(journey, FrameMode::standalone, {}, kOfficeWifi, QStringLiteral("Office"));
    openTheNewFrame(journey);
    addFrameInWizard(journey, FrameMode::standalone);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to frame!")));
    const auto provisions = [&] { return journey.frame().requestLog().count(QStringLiteral("POST /api/provision")); };
    const qsizetype provisionsBefore = provisions();
    openTheNewFrame(journey);
    // Its page provisions Frame A1B2C3, which ends before the restart and
    // so before the requests counted below.
    ASSERT_TRUE(journey.waitFor([&] { return provisions() > provisionsBefore; },
                                QStringLiteral("Frame A1B2C3 provisioned by its page")));
    journey.restart();
    ASSERT_EQ(journey.currentWifi(), Journey::kFrameWifiName);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    connectToOffice(journey);
    expectTheReasonToStay(journey, QStringLiteral("Failed to connect to Tavelo-B4C5D6: network not found"),
                          QStringLiteral("degraded-guide-network-not-in-range"));
    EXPECT_EQ(journey.currentWifi(), Journey::kFrameWifiName) << "a network not found takes the computer nowhere";
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "nothing went to the other frame";
}

// "Transfer All" on Office's page while the computer is on Frame A1B2C3's
// access point, opened while that access point is slow to answer: the page
// says at once whose access point it is, and "Transfer All" goes to the send,
// which guides to Office and, once the guide is closed, says why nothing
// went. Off every access point the card says to connect first, where the
// user sees it.
TEST(DegradedStatesJourney, TransferAllOnAnotherFramesSlowAccessPointGuidesToTheFrameAndOffItSaysConnectFirst)
{
    Journey journey;
    journey.bluetooth().supported = false;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    setUpOfficeThenMoveToFrameA1B2C3(journey);
    const qsizetype requestsBefore = journey.frame().requestLog().size();

    const QString onOther = QStringLiteral("Connected to Tavelo-A1B2C3, not this frame");
    journey.frame().holdAnswers();
    journey.click(QStringLiteral("Office"));
    EXPECT_TRUE(journey.shows(onOther)) << "the page says whose access point it is before it asks again";
    journey.click(QStringLiteral("Select"));
    journey.click(QStringLiteral("Select All"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 selected")));
    journey.click(QStringLiteral("Transfer All"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the connect guide")));
    EXPECT_TRUE(journey.shows(kOfficeWifi)) << "the guide joins Office's network";
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Connect to the frame first")));
    journey.frame().releaseAnswers();
    EXPECT_TRUE(journey.waitForText(kReachedOther));
    saveScreenShot(*journey.dialog(), QStringLiteral("degraded-transfer-all-guide"));
    journey.pressEscape();
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the guide to close")));
    const QString refused = QStringLiteral(
        "✗ This computer is connected to a different frame (Tavelo-A1B2C3). Connect to Office and try again.");
    EXPECT_TRUE(journey.waitForText(refused));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "nothing went to the other frame";
    EXPECT_TRUE(journey.waitUntilGone(refused));

    // The computer leaves every frame's access point.
    journey.frame().reachable = [] { return false; };
    ASSERT_TRUE(journey.waitUntilGone(onOther, 30000));
    journey.click(QStringLiteral("Transfer All"));
    const QString connectFirst =
        QStringLiteral("Connect to the frame first, then tap Transfer All to send these 2 photos.");
    ASSERT_TRUE(journey.waitForText(connectFirst));
    QWidget* notice = journey.find(connectFirst);
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(journey.window()->rect().contains(QRect(notice->mapTo(journey.window(), QPoint(0, 0)), notice->size())))
        << "the notice lies inside the window";
    EXPECT_EQ(journey.dialog(), nullptr);
    saveScreenShot(*journey.window(), QStringLiteral("degraded-transfer-all-connect-first"));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
}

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
    // The art page's status line; its mark is the icon beside it.
    for (const QLabel* label : journey.window()->findChildren<QLabel*>(QStringLiteral("artStatus")))
        if (label->isVisible())
            return QString(label->text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QString();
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
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("6 previews in")); },
                                QStringLiteral("the previews"), 180000));
    const qsizetype requestsBefore = journey.frame().requestLog().size();
    journey.answerMenu(QStringLiteral("Bench"));
    journey.click(QStringLiteral("Send to frame"));

    // The whole sentence, which names the frame to connect to, wrapped rather than cut.
    const QString refused = QStringLiteral(
        "This computer is connected to a different frame (Tavelo-FAEE01). Connect to Bench and try again.");
    EXPECT_TRUE(journey.waitFor([&] { return artFailureShown(journey) == refused; },
                                QStringLiteral("the art page to show the whole refusal"), 180000))
        << artFailureShown(journey).toStdString();
    saveScreenShot(*journey.window(), QStringLiteral("degraded-art-refusal-whole"));
    EXPECT_FALSE(journey.shows(QStringLiteral("Ready")));
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList());
}

// Hall (a home frame with no Wi-Fi name on record, registered with `others`)
// checks in with the photo server, which a folder on the first page started,
// saying it runs 3.2.0 on a 13-inch panel; 3.3.0 is published. Hall's frame
// is asleep meanwhile. Returns the published image.
QByteArray offerHallAnUpdate(Journey& journey, const QList<FrameConfig>& others = {})
{
    journey.bluetooth().supported = false;
    const QByteArray image = publishFirmware(journey, "3.3.0");
    registerHomeFrame(journey, others);
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    journey.frame().reachable = [] { return false; }; // asleep, its network down
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    journey.restart(); // the photo server starts for Hall
    EXPECT_EQ(askPhotoServer(journey.photoServerPort(),
                             QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&firmware_version=3.2.0"
                                            "&display_model=13_inch"))
                  .status,
              200);
    return image;
}

// Hall's page, once it has read how frames are reached (`mode`): the firmware
// window from "Update available", then "Connect & Update Now".
void connectAndUpdateHallNow(Journey& journey, ConnectionMode mode)
{
    journey.click(QStringLiteral("Hall"));
    ASSERT_TRUE(journey.waitFor(
        [&] {
            const auto* page = journey.window()->findChild<FrameDetailScreen*>();
            return page && page->connectionContext().mode == mode && journey.find(QStringLiteral("Update available"));
        },
        QStringLiteral("the update to be offered")));
    journey.click(QStringLiteral("Update available"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Connect & Update Now")));
    journey.click(QStringLiteral("Connect & Update Now"));
}

TEST(DegradedStatesJourney, ConnectAndUpdateNowForAHomeFrameWithNoWifiNameTakesTheNameTypedInTheGuide)
{
    Journey journey;
    const QByteArray image = offerHallAnUpdate(journey);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The page has read how frames are reached (the photo server runs) before the user acts.
    ASSERT_NO_FATAL_FAILURE(connectAndUpdateHallNow(journey, ConnectionMode::serverMode));

    // The guide asks for the frame's network, which the record does not hold.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Enter your frame's network credentials:")));
    saveScreenShot(*journey.dialog(), QStringLiteral("degraded-connect-and-update-no-wifi-name"));
    journey.type(journey.field(QStringLiteral("Tavelo-XXXXXX")), Journey::kFrameWifiName);
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Connect Now")));
    journey.frame().reachable = nullptr; // its button pressed: the frame's network is up
    journey.click(QStringLiteral("Connect Now"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected!")));

    // Back in the firmware window, on an access point now known to be Hall's: the update goes.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected - update will start immediately")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Update Now")));
    journey.click(QStringLiteral("Update Now"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.frame().firmwareImage() == image; },
                                QStringLiteral("the update to reach Hall")));
    // Complete: the window says so and closes by itself.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Update complete! Frame rebooting...")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; },
                                QStringLiteral("the firmware window to close by itself")));

    // Hall keeps the Wi-Fi name it was reached by.
    journey.restart();
    const std::optional<Json> hall = storedFrame(journey, QStringLiteral("tavelo-A1B2C3"));
    ASSERT_TRUE(hall.has_value());
    EXPECT_EQ(hall->value("apSSID", ""), Journey::kFrameWifiName.toStdString());
}

// "Connect & Update Now" for Hall, which has no Wi-Fi name on record, while
// the computer is on Office's access point: the firmware window makes way for
// the connect guide, which does not take Office for Hall. It stays, asks for
// Hall's network and says which frame answered. Closed, it opens no firmware
// window again, and nothing went to Office. Hall takes no Wi-Fi name from it,
// also after a restart.
TEST(DegradedStatesJourney, ConnectAndUpdateNowOnAnotherFramesAccessPointSaysWhichFrameAnswered)
{
    FrameConfig office;
    office.id = QStringLiteral("B4C5D6");
    office.name = QStringLiteral("Office");
    office.mode = FrameMode::standalone;
    office.apSSID = kOfficeWifi;
    Journey journey;
    offerHallAnUpdate(journey, {office});
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The computer joined Office's access point.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(kOfficeWifi));
    journey.frame().reachable = nullptr;
    const qsizetype requestsBefore = journey.frame().requestLog().size();
    ASSERT_NO_FATAL_FAILURE(connectAndUpdateHallNow(journey, ConnectionMode::directTransfer));

    const QString reached = QStringLiteral("Reached Tavelo-B4C5D6, another frame, not Hall.");
    ASSERT_TRUE(journey.waitForText(reached));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Enter your frame's network credentials:")));
    // The guide stays with its line while the access point is asked again and again.
    const auto checks = [&] { return journey.frame().requestLog().count(QStringLiteral("GET /transfer_info")); };
    const qsizetype asked = checks();
    ASSERT_TRUE(journey.waitFor([&] { return checks() >= asked + 3; }, QStringLiteral("three more checks")));
    EXPECT_TRUE(journey.shows(reached));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected!")));
    EXPECT_EQ(lookProblems(journey.dialog()), "");
    saveScreenShot(*journey.dialog(), QStringLiteral("degraded-connect-and-update-on-another-frame"));

    // Typed, Hall's network name is not Office's either.
    journey.type(journey.field(QStringLiteral("Tavelo-XXXXXX")), QStringLiteral("Tavelo-A1B2C3"));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Reached Tavelo-B4C5D6, another frame, not Tavelo-A1B2C3.")));
    journey.pressEscape();
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the guide to close")));
    journey.idle(2000);
    EXPECT_EQ(journey.dialog(), nullptr) << "a window opened again after the guide was closed";
    EXPECT_TRUE(journey.frame().firmwareImage().isEmpty()) << "nothing was uploaded";
    EXPECT_EQ(sentTo(journey.frame(), requestsBefore), QStringList()) << "nothing went to Office";

    journey.restart();
    const std::optional<Json> hall = storedFrame(journey, QStringLiteral("tavelo-A1B2C3"));
    ASSERT_TRUE(hall.has_value());
    EXPECT_TRUE(hall->value("apSSID", Json()).is_null()) << "Hall took no Wi-Fi name from Office's access point";
}

TEST(DegradedStatesJourney, AfterAnInstallTheFirmwareWindowSaysWhatWentNotWhatToDownload)
{
    Journey journey; // no NetworkManager: after the install the window cannot rejoin the frame
    journey.bluetooth().supported = false;
    journey.start();
    addFrameInWizard(journey, FrameMode::standalone);
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "lastKnownFirmwareVersion") == "3.2.0"; },
                                QStringLiteral("the firmware version read from the frame")));
    // Released after the frame was set up: its image is not on this computer yet.
    const QByteArray image = publishFirmware(journey, "3.3.0");
    const QString note = QStringLiteral("Switch to Wi-Fi with internet to download, then reconnect to frame.");

    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    journey.click(QStringLiteral("Check for update"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Needs download")));
    EXPECT_TRUE(journey.shows(QStringLiteral("v3.3.0")));
    EXPECT_TRUE(journey.shows(note));
    journey.click(QStringLiteral("Update Now"));

    // The install downloaded the image and sent it; the window says so.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame is rebooting...")));
    EXPECT_TRUE(journey.frame().firmwareImage() == image) << "the frame did not get the published image";
    EXPECT_TRUE(journey.shows(QStringLiteral("Sent to your frame")));
    EXPECT_TRUE(journey.shows(QStringLiteral("v3.3.0")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Needs download")));
    EXPECT_FALSE(journey.shows(note));
    EXPECT_EQ(lookProblems(journey.dialog()), "");
    saveScreenShot(*journey.dialog(), QStringLiteral("degraded-firmware-after-install"));

    // The image stays on this computer; the frame's version is what it reported.
    journey.restart();
    journey.click(QStringLiteral("Frame A1B2C3"));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    journey.click(QStringLiteral("Check for update"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Ready")));
    EXPECT_FALSE(journey.shows(note));
    EXPECT_EQ(storedText(journey, "lastKnownFirmwareVersion"), "3.2.0");
}

} // namespace
} // namespace tavelo::testing

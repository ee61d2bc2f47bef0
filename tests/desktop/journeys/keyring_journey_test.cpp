// The desktop's keyring as users meet it: behind an unlock prompt nobody
// answers, it holds up neither the window nor the photo server, and an older
// version's plain access-point password moves into it once it answers; a
// declined prompt is named as declined in the AI settings until a save goes
// through. A keyring that did not open is never taken for one that holds
// nothing: a frame is given no new key, the remote server is not asked
// without its key, and "Try again" / Retry ask the keyring again. A keyring
// that refused is not asked again by every status write. An older version's
// remote server key moves in at start. Checked on screen, on disk, at the
// loopback peers and after a restart.

#include "journey_steps.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/widget_look.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QString kHallId = QStringLiteral("D4E5F6");
const QString kHallPassword = QStringLiteral("hall-plain-pw");
const QString kStudyPassword = QStringLiteral("study-plain-pw");

QByteArray preferenceFileBytes(const Journey& journey)
{
    QFile file(journey.preferencesFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The "apPassword"s the stored frame list holds in the clear.
QStringList storedPlainPasswords(const Journey& journey)
{
    QStringList passwords;
    const std::optional<Json> frames = journey.storedJson(FrameManager::kPreferenceKey);
    for (const Json& frame : frames && frames->is_array() ? *frames : Json::array()) {
        if (frame.contains("apPassword"))
            passwords << QString::fromStdString(frame.value("apPassword", ""));
    }
    return passwords;
}

// What an older version stored: the home frame "Hall" served from `folder`,
// and "Study" on its own access point (the fake frame's), each with its
// access-point password in the clear in the frame list.
void writeAsAnOlderVersion(Journey& journey, const QString& folder)
{
    FrameConfig hall;
    hall.id = kHallId;
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    hall.apSSID = QStringLiteral("Tavelo-") + kHallId;
    FrameConfig study;
    study.id = Journey::kFrameId;
    study.name = QStringLiteral("Study");
    study.mode = FrameMode::standalone;
    study.apSSID = Journey::kFrameWifiName;
    Json records = Json::array();
    for (const auto& [frame, password] : {std::pair{hall, kHallPassword}, std::pair{study, kStudyPassword}}) {
        Json record = frame.toJson();
        record["apPassword"] = password.toStdString();
        records.push_back(std::move(record));
    }
    const Json folders = {{"folders", Json::array({Json{{"path", folder.toStdString()}, {"label", "Holiday"}}})}};
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(FrameManager::kPreferenceKey, QString::fromStdString(dumpJson(records)));
    file.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(dumpJson(folders)));
}

bool storesAPlainPassword(const Journey& journey)
{
    const QByteArray stored = preferenceFileBytes(journey);
    return stored.contains(kHallPassword.toUtf8()) || stored.contains(kStudyPassword.toUtf8());
}

TEST(KeyringJourney, StartUpDoesNotWaitForTheKeyringAndOlderPlainPasswordsMoveIntoIt)
{
    Journey journey(Journey::Wifi::networkManager);
    journey.bluetooth().supported = false;
    writeAsAnOlderVersion(journey, journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"}));

    // Nobody answers the keyring's unlock prompt: the window comes up with the
    // frames and the folder's photos all the same, and the photo server
    // answers the home frame's poll.
    journey.holdKeyring();
    journey.start();
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Hall")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Study")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("1 images")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Add a photo folder to get started")));
    const ReceivedReply poll =
        requestLoopback(journey.photoServerPort(), QStringLiteral("/api/status?frame_id=") + kHallId);
    EXPECT_EQ(poll.status, 200) << poll.body.toStdString();
    EXPECT_TRUE(journey.logged(QStringLiteral("Moving the access-point passwords of 2 frame(s)")));
    // The passwords stay where they were until the keyring has taken them.
    EXPECT_EQ(storedPlainPasswords(journey), (QStringList{kHallPassword, kStudyPassword}));
    const QString hallKey = FrameManager::apPasswordSecretKey(kHallId);
    const QString studyKey = FrameManager::apPasswordSecretKey(Journey::kFrameId);
    EXPECT_EQ(journey.keyring().peek(hallKey), std::nullopt);

    // Answered, the keyring takes the passwords and the frame list lets go of them.
    journey.answerKeyring();
    ASSERT_TRUE(journey.waitFor([&] { return storedPlainPasswords(journey).isEmpty(); },
                                QStringLiteral("the plain passwords to leave the stored frames")));
    EXPECT_EQ(journey.keyring().peek(hallKey), kHallPassword);
    EXPECT_EQ(journey.keyring().peek(studyKey), kStudyPassword);
    EXPECT_FALSE(storesAPlainPassword(journey));

    // Started again: both frames are there, and Study's connect guide joins
    // its Wi-Fi with the password from the keyring.
    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Hall")));
    EXPECT_FALSE(storesAPlainPassword(journey));
    journey.click(QStringLiteral("Study"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connect to Frame")));
    journey.click(QStringLiteral("Connect to Frame"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to frame!")));
    EXPECT_EQ(journey.currentWifi(), Journey::kFrameWifiName);
    const QStringList profiles =
        journey.networkManager().profilesNamed(Journey::kFrameWifiName + QStringLiteral(" (Tavelo frame)"));
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(journey.networkManager()
                  .profileSettings(profiles[0])
                  .value(QStringLiteral("802-11-wireless-security"))
                  .value(QStringLiteral("psk"))
                  .toString(),
              kStudyPassword);
    EXPECT_FALSE(journey.logged(kHallPassword) || journey.logged(kStudyPassword));
    EXPECT_FALSE(storesAPlainPassword(journey));
    EXPECT_EQ(requestLoopback(journey.photoServerPort(), QStringLiteral("/api/status?frame_id=") + kHallId).status,
              200);
}

void openAiSettings(Journey& journey)
{
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("AI Settings"));
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); }, QStringLiteral("the AI settings")));
}

TEST(KeyringJourney, ADeclinedUnlockPromptIsNamedUntilASaveGoesThrough)
{
    const QString declined = QStringLiteral("❌ Error: ") + kKeyringDeclinedMessage;
    Journey journey;
    journey.start();
    openAiSettings(journey);
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));

    // The user declines the keyring's unlock prompt: the save says so, and nothing is kept anywhere.
    journey.declineKeyringPrompts(true);
    journey.click(QStringLiteral("Save API Keys"));
    ASSERT_TRUE(journey.waitForText(declined));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("no system keyring")));
    EXPECT_FALSE(journey.shows(QStringLiteral("API keys saved")));
    EXPECT_EQ(journey.keyring().peek(AiCredentialsStore::key), std::nullopt);
    EXPECT_FALSE(preferenceFileBytes(journey).contains("sk-journey-key"));

    // Saved again with the keyring unlocked: the error goes, the success shows.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Save API Keys"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("API keys saved")));
    EXPECT_TRUE(journey.waitUntilGone(declined));
    const std::optional<QString> stored = journey.keyring().peek(AiCredentialsStore::key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->contains(QStringLiteral("sk-journey-key")));
    EXPECT_FALSE(preferenceFileBytes(journey).contains("sk-journey-key"));
    EXPECT_FALSE(journey.logged(QStringLiteral("the preference store refused")));
    journey.pressEscape();

    journey.restart();
    openAiSettings(journey);
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.field(QStringLiteral("sk-..."))->text() == QStringLiteral("sk-journey-key"); },
        QStringLiteral("the stored key in its field")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Passwords can't be saved")));
}

// --- A keyring that did not open ----------------------------------------------------------

const QString kKeptKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// "Study", a standalone frame an earlier run set up and provisioned with the
// key the keyring keeps; the computer is on its access point. Before start().
void registerProvisionedStudy(Journey& journey)
{
    registerStandaloneFrame(journey, QStringLiteral("Study"));
    runTask(journey.keyring().MemorySecretStore::write(frameProvisioningSecretKey(Journey::kFrameId), kKeptKey));
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
}

qsizetype provisions(Journey& journey)
{
    return journey.frame().requestLog().count(QStringLiteral("POST /api/provision"));
}

TEST(KeyringJourney, AFramesPageWhoseUnlockIsDeclinedGivesTheFrameNoNewKeyAndTryAgainGivesTheKeptOne)
{
    const QString unread = secretUnreadableText(QStringLiteral("this frame's key"), kKeyringLockedMessage);
    Journey journey;
    journey.bluetooth().supported = false;
    registerProvisionedStudy(journey);

    // Started with the keyring locked; the user declines its unlock prompt.
    journey.declineKeyringPrompts(true);
    journey.start();
    journey.click(QStringLiteral("Study"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(readNote(journey, unread));
    EXPECT_TRUE(journey.shows(QStringLiteral("Try again")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("was not kept")));
    EXPECT_EQ(provisions(journey), 0) << "the frame was given a key in place of the one the keyring keeps";
    EXPECT_FALSE(journey.logged(QStringLiteral("Frame provisioned for offline mode")));
    EXPECT_EQ(journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId)), kKeptKey);
    saveScreenShot(*journey.window(), QStringLiteral("secrets-frame-key-unreadable"));

    // Declined again: still nothing goes. The button is busy while the
    // keyring is asked (a loaded machine takes a while): its end is awaited.
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Try again")));
    ASSERT_TRUE(readNote(journey, unread));
    EXPECT_EQ(provisions(journey), 0);

    // Unlocked this time: the frame is given the key the keyring keeps.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitFor([&] { return provisions(journey) == 1; }, QStringLiteral("the frame provisioned")));
    EXPECT_EQ(journey.frame().provisionedKey(), kKeptKey);
    EXPECT_TRUE(journey.waitUntilGone(noteWords(unread).headline));
    EXPECT_EQ(journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId)), kKeptKey);

    // Started again with the keyring open: the same key, and nothing said.
    journey.restart();
    journey.click(QStringLiteral("Study"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return provisions(journey) == 2; }, QStringLiteral("the frame provisioned")));
    EXPECT_EQ(journey.frame().provisionedKey(), kKeptKey);
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("could not be read")));
}

// An earlier run chose the remote server at `address`, its key in the keyring as `key`.
void chooseRemoteServerWithKey(Journey& journey, const QUrl& address, const QString& key)
{
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("server_mode"), QStringLiteral("remote"));
    file.setValue(QStringLiteral("server_remote_url"), address.toString());
    runTask(journey.keyring().MemorySecretStore::write(QStringLiteral("server_api_key"), key));
}

// A remote server whose status answers only the key "journey-key".
void answerOnlyTheJourneyKey(RemotePhotoServer& remote)
{
    remote.peer.handle("GET", QStringLiteral("/admin/api/status"), [](const RecordedRequest& request) {
        if (request.header("X-API-Key") != "journey-key")
            return HttpAnswer::json(R"({"error": "api_key_invalid"})", 401);
        return HttpAnswer::json(R"({"frame_count": 0, "source_count": 3, "total_image_count": 427})");
    });
}

TEST(KeyringJourney, ARemoteServerKeyTheKeyringDidNotGiveIsSaidSoAndRetryAsksTheKeyringFirst)
{
    RemotePhotoServer remote;
    answerOnlyTheJourneyKey(remote);
    Journey journey;
    registerHomeFrame(journey);
    chooseRemoteServerWithKey(journey, remote.peer.baseUrl(), QStringLiteral("journey-key"));

    journey.declineKeyringPrompts(true);
    journey.start();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't read the remote photo server's key")));
    EXPECT_TRUE(journey.showsContaining(
        secretUnreadableText(QStringLiteral("the remote server's key"), kKeyringLockedMessage)));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).isEmpty())
        << "the server was asked without its key";
    saveScreenShot(*journey.window(), QStringLiteral("secrets-server-key-unreadable-server-page"));

    // The frame's page says the same.
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't read the remote photo server's key")));
    journey.click(QStringLiteral("Details"), QStringLiteral("Can't read the remote photo server's key"));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-server-key-unreadable-frame-page"));

    // Try again with the keyring unlocked: the keyring gives the key, the server is asked with it.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Can't read the remote photo server's key")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    const QList<RecordedRequest> asked = remote.peer.requestsTo(QStringLiteral("/admin/api/status"));
    ASSERT_FALSE(asked.isEmpty());
    for (const RecordedRequest& request : asked)
        EXPECT_EQ(request.header("X-API-Key"), "journey-key");
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), QStringLiteral("journey-key"));
    EXPECT_EQ(journey.stored(QStringLiteral("server_mode")).toString(), QStringLiteral("remote"));
}

// Four frames' access-point passwords and the remote server's key in a
// keyring that stays locked: the user declines its unlock prompt once.
void registerFourFramesWithPasswordsInTheKeyring(Journey& journey)
{
    QList<FrameConfig> others;
    for (const char* id : {"tavelo-B1", "tavelo-B2", "tavelo-B3"}) {
        FrameConfig frame;
        frame.id = QLatin1String(id);
        frame.name = QStringLiteral("Frame ") + frame.id.right(2);
        frame.mode = FrameMode::home;
        others << frame;
    }
    registerHomeFrame(journey, others);
    for (const char* id : {"tavelo-A1B2C3", "tavelo-B1", "tavelo-B2", "tavelo-B3"})
        runTask(journey.keyring().MemorySecretStore::write(FrameManager::apPasswordSecretKey(QLatin1String(id)),
                                                           QStringLiteral("pw-") + QLatin1String(id)));
}

TEST(KeyringJourney, OneDeclinedUnlockAtStartIsOnePromptAndNothingAsksAgainUntilTheUserDoes)
{
    RemotePhotoServer remote;
    answerOnlyTheJourneyKey(remote);
    Journey journey;
    journey.bluetooth().supported = false;
    registerFourFramesWithPasswordsInTheKeyring(journey);
    chooseRemoteServerWithKey(journey, remote.peer.baseUrl(), QStringLiteral("journey-key"));

    journey.declineKeyringPrompts(true);
    journey.start();
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() > 0; },
                                QStringLiteral("the keyring's unlock prompt")));
    journey.settle(1500);
    EXPECT_EQ(journey.keyringPromptsRefused(), 1) << "one start brought more than one unlock prompt";

    // Pages opened meanwhile read what they need without a prompt of their own.
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't read the remote photo server's key")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't read the remote photo server's key")));
    journey.settle(500);
    EXPECT_EQ(journey.keyringPromptsRefused(), 1) << "a page asked the keyring again by itself";
    EXPECT_TRUE(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).isEmpty())
        << "the server was asked without its key";

    // The user asks: one prompt, declined again.
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() == 2; },
                                QStringLiteral("the keyring asked again")));
    journey.settle(500);
    EXPECT_EQ(journey.keyringPromptsRefused(), 2);
    EXPECT_TRUE(journey.shows(QStringLiteral("Try again")));

    // Unlocked this time: the server is asked with its key, and nothing more prompts.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    for (const RecordedRequest& request : remote.peer.requestsTo(QStringLiteral("/admin/api/status")))
        EXPECT_EQ(request.header("X-API-Key"), "journey-key");
    EXPECT_EQ(journey.keyringPromptsRefused(), 2);

    // The next start, locked again, asks once more: once.
    journey.declineKeyringPrompts(true);
    journey.restart();
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() == 3; },
                                QStringLiteral("the keyring's unlock prompt at the next start")));
    journey.settle(1500);
    EXPECT_EQ(journey.keyringPromptsRefused(), 3);
}

// The add-frame wizard with the remote server's key kept back by a locked
// keyring: its server rows say so, not that the server is out of reach, and
// their Try again asks the keyring, then the server.
TEST(KeyringJourney, TheWizardNamesTheServersUnreadKeyAndTryAgainAsksTheKeyring)
{
    RemotePhotoServer remote;
    answerOnlyTheJourneyKey(remote);
    remote.sources.push_back(Json{{"id", "holiday"}, {"name", "Holiday"}, {"config", {{"directory", "/srv/holiday"}}}});
    Journey journey;
    journey.bluetooth().supported = false;
    chooseRemoteServerWithKey(journey, remote.peer.baseUrl(), QStringLiteral("journey-key"));
    journey.declineKeyringPrompts(true);
    journey.start();
    const QString unread = secretUnreadableText(QStringLiteral("the remote server's key"), kKeyringLockedMessage);

    journey.click(QStringLiteral("Add your first frame"));
    ASSERT_NO_FATAL_FAILURE(typeFrameInWizard(journey));
    journey.click(QStringLiteral("Get new photos over your home Wi-Fi"));
    ASSERT_TRUE(journey.waitForText(unread));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Can't reach")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Try again")));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-wizard-server-key-unread"));

    journey.click(QStringLiteral("Continue"));
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.showsContaining(QStringLiteral("was not asked without its key")); },
                        QStringLiteral("the photos step's note")));
    EXPECT_TRUE(journey.showsContaining(unread));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Can't reach your server")));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-wizard-photos-step-key-unread"));
    EXPECT_TRUE(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).isEmpty());
    const int asked = journey.keyringPromptsRefused();

    // Unlocked: Try again reads the key, reaches the server and checks its sources.
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Try again"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Your server has 1 folder configured")));
    EXPECT_FALSE(journey.showsContaining(unread));
    EXPECT_EQ(journey.keyringPromptsRefused(), asked);
    for (const RecordedRequest& request : remote.peer.requestsTo(QStringLiteral("/admin/api/status")))
        EXPECT_EQ(request.header("X-API-Key"), "journey-key");
}

TEST(KeyringJourney, ARemoteServerThatRefusesItsKeyIsSaidToRefuseItNotToBeOutOfReach)
{
    RemotePhotoServer remote;
    answerOnlyTheJourneyKey(remote);
    Journey journey;
    chooseRemoteServerWithKey(journey, remote.peer.baseUrl(), QStringLiteral("an-old-key"));
    journey.start();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("The remote photo server refused its key")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("refused the key it was sent (401)")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Can't reach the remote photo server")));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-server-key-refused"));
    EXPECT_EQ(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).last().header("X-API-Key"), "an-old-key");
}

// The photo lab's push to the bench frame provisions it first with a key made
// now, which the keyring does not keep: the lab says so beside the chart, as
// the frame's page does.
TEST(KeyringJourney, APhotoLabPushWithAKeyNotKeptSaysSo)
{
    Journey journey;
    registerStandaloneFrame(journey, QStringLiteral("Bench"));
    journey.start({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Push ink chart")));

    journey.cancelKeyringCreatePrompts(true);
    journey.click(QStringLiteral("Push ink chart"));
    const QString notKept = secretNotKeptText(QStringLiteral("this frame's key"), kKeyringNotCreatedMessage);
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Ink chart on the frame")); },
                                QStringLiteral("the chart on the frame")));
    EXPECT_TRUE(journey.showsContaining(notKept));
    EXPECT_FALSE(journey.frame().provisionedKey().isEmpty());
    EXPECT_EQ(journey.keyring().peek(frameProvisioningSecretKey(Journey::kFrameId)), std::nullopt);
    saveScreenShot(*journey.window(), QStringLiteral("secrets-lab-push-key-not-kept"));
}

// Hall, a home frame whose access-point password an older version kept in
// clear, polls the photo server with a battery level that changes; the
// keyring's unlock prompt is declined. The keyring is asked once, not at
// every status write; the frame's page says the password was not kept, and
// its "Save again" with the keyring unlocked moves it.
TEST(KeyringJourney, ALockedKeyringIsAskedOnceOverSeveralStatusWrites)
{
    Journey journey;
    journey.bluetooth().supported = false;
    writeAsAnOlderVersion(journey, journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"}));
    journey.setStatusSaveIntervalMs(100);
    journey.declineKeyringPrompts(true);
    journey.start();
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyringPromptsRefused() > 0; },
                                QStringLiteral("the keyring asked to take the passwords")));
    journey.settle(500);
    const int asked = journey.keyringPromptsRefused();

    // Four status writes, each with a new battery level.
    for (int battery : {81, 80, 79, 78}) {
        journey.idle(150);
        const ReceivedReply poll = requestLoopback(
            journey.photoServerPort(), QStringLiteral("/api/status?frame_id=%1&battery=%2").arg(kHallId).arg(battery));
        ASSERT_EQ(poll.status, 200);
        ASSERT_TRUE(journey.waitFor(
            [&] {
                const std::optional<Json> frames = journey.storedJson(FrameManager::kPreferenceKey);
                return frames && frames->is_array() && frames->size() == 2
                       && (*frames)[0].value("battery_percentage", 0) == battery;
            },
            QStringLiteral("the battery level written")));
    }
    journey.settle(300);
    EXPECT_EQ(journey.keyringPromptsRefused(), asked) << "the keyring was asked again by a status write";
    EXPECT_EQ(storedPlainPasswords(journey), (QStringList{kHallPassword, kStudyPassword}))
        << "a password the keyring did not take left the settings file";

    // The frame's page says why, and Save again asks the keyring, unlocked now.
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(
        readNote(journey, secretNotKeptText(QStringLiteral("this frame's Wi-Fi password"), kKeyringDeclinedMessage)));
    saveScreenShot(*journey.window(), QStringLiteral("secrets-status-writes-password-not-kept"));
    journey.declineKeyringPrompts(false);
    journey.click(QStringLiteral("Save again"));
    ASSERT_TRUE(journey.waitFor([&] { return storedPlainPasswords(journey).isEmpty(); },
                                QStringLiteral("both passwords moved once the keyring answered")));
    EXPECT_EQ(journey.keyring().peek(FrameManager::apPasswordSecretKey(kHallId)), kHallPassword);
    EXPECT_EQ(journey.keyring().peek(FrameManager::apPasswordSecretKey(Journey::kFrameId)), kStudyPassword);
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Save again")));
    EXPECT_EQ(journey.keyringPromptsRefused(), asked);
}

// An older version kept the remote server's key in clear in the settings file.
void writeRemoteKeyInClear(const Journey& journey, const QUrl& address)
{
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("server_mode"), QStringLiteral("remote"));
    file.setValue(QStringLiteral("server_remote_url"), address.toString());
    file.setValue(QStringLiteral("server_api_key"), QStringLiteral("journey-key"));
}

TEST(KeyringJourney, AnOlderVersionsRemoteKeyInClearMovesToTheKeyringAtStart)
{
    RemotePhotoServer remote;
    answerOnlyTheJourneyKey(remote);
    Journey journey;
    writeRemoteKeyInClear(journey, remote.peer.baseUrl());

    // While the keyring does not take it, the key stays where it is and is used.
    journey.cancelKeyringCreatePrompts(true);
    journey.start();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    EXPECT_EQ(journey.stored(QStringLiteral("server_api_key")).toString(), QStringLiteral("journey-key"));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), std::nullopt);
    journey.restart();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    EXPECT_EQ(journey.stored(QStringLiteral("server_api_key")).toString(), QStringLiteral("journey-key"));

    // The keyring takes it at the next start: it leaves the settings file.
    journey.cancelKeyringCreatePrompts(false);
    journey.restart();
    ASSERT_TRUE(journey.waitFor([&] { return !journey.stored(QStringLiteral("server_api_key")).isValid(); },
                                QStringLiteral("the key to leave the settings file")));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("server_api_key")), QStringLiteral("journey-key"));
    EXPECT_FALSE(preferenceFileBytes(journey).contains("journey-key"));
    EXPECT_TRUE(journey.logged(QStringLiteral("Moved the remote server key from the settings file to the keyring")));

    // And it is still the key the server is asked with.
    journey.restart();
    EXPECT_FALSE(preferenceFileBytes(journey).contains("journey-key"));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("427")));
    EXPECT_EQ(remote.peer.requestsTo(QStringLiteral("/admin/api/status")).last().header("X-API-Key"), "journey-key");
}

} // namespace
} // namespace tavelo::testing

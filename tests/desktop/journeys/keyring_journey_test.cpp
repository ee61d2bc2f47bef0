// The desktop's keyring as users meet it: behind an unlock prompt nobody
// answers, it holds up neither the window nor the photo server, and an older
// version's plain access-point password moves into it once it answers; a
// declined prompt is named as declined in the AI settings until a save goes
// through. Both are checked on disk and after a restart.

#include "journey_steps.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/photo_server_fixture.h"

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

} // namespace
} // namespace tavelo::testing

// A frame added through the add-frame wizard, with the folder its photos come
// from, is still registered and served after the application starts again;
// a standalone frame is set up on its own network, which the application
// joins and leaves through NetworkManager.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/status_toast.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/widget_look.h"

#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

TEST(AddFrameJourney, AHomeFrameAndTheWizardsFolderAreServedAfterARestart)
{
    Journey journey;
    journey.bluetooth().supported = false; // the frame is typed in by its Wi-Fi name
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"chelsea.png", "coffee.png"});
    journey.start();

    addFrameInWizard(journey, FrameMode::home, garden);
    ASSERT_TRUE(journey.waitFor([&] { return journey.frame().requestLog().contains("POST /api/configure"); },
                                QStringLiteral("the frame to be told the home Wi-Fi")));
    const std::optional<Json> folders = journey.storedJson(QStringLiteral("local_folders_config"));
    ASSERT_TRUE(folders && folders->contains("folders") && (*folders)["folders"].size() == 1u);
    EXPECT_EQ((*folders)["folders"][0].value("path", ""), garden.toStdString());
    EXPECT_EQ(journey.stored(QStringLiteral("wifi_ssid")).toString(), QStringLiteral("HomeNet"));
    EXPECT_EQ(journey.keyring().peek(QStringLiteral("wifi_password")), QStringLiteral("home-secret"));

    journey.restart();
    EXPECT_FALSE(journey.logged(QStringLiteral("no image sources configured")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
    journey.click(QStringLiteral("Photos"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Garden")));

    // The frame wakes and polls the photo server on this computer.
    const quint16 port = journey.photoServerPort();
    const ReceivedReply status = requestLoopback(port, QStringLiteral("/api/status?frame_id=A1B2C3"));
    ASSERT_EQ(status.status, 200) << status.body.toStdString();
    ReceivedReply image;
    ASSERT_TRUE(journey.waitFor(
        [&] {
            image = requestLoopback(port, QStringLiteral("/api/image?frame_id=A1B2C3"));
            return image.status == 200;
        },
        QStringLiteral("a picture for the frame"), 60000));
    EXPECT_EQ(image.body.size(), 960000);
}

TEST(AddFrameJourney, AStandaloneFrameIsSetUpOnItsOwnNetworkAndTheComputerGoesBackHome)
{
    Journey journey(Journey::Wifi::networkManager);
    journey.bluetooth().supported = false;
    NetworkManagerMock& nm = journey.networkManager();
    journey.start();
    ASSERT_EQ(journey.currentWifi(), QStringLiteral("Home WiFi"));

    // The frame answers only once the wizard has put the computer on its network.
    addFrameInWizard(journey, FrameMode::standalone);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Connected to frame!")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Frame A1B2C3 is ready!")));
    EXPECT_EQ(journey.currentWifi(), Journey::kFrameWifiName);
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));

    // One profile, named for the frame, joined only when asked, its key held by NetworkManager alone.
    const QStringList profiles = nm.profilesNamed(QStringLiteral("Tavelo-A1B2C3 (Tavelo frame)"));
    ASSERT_EQ(profiles.size(), 1);
    const auto settings = nm.profileSettings(profiles[0]);
    EXPECT_EQ(settings.value("connection").value("autoconnect"), QVariant(false));
    EXPECT_EQ(settings.value("802-11-wireless").value("ssid").toByteArray(), Journey::kFrameWifiName.toUtf8());
    EXPECT_EQ(settings.value("802-11-wireless-security").value("key-mgmt").toString(), "wpa-psk");
    const QString key = settings.value("802-11-wireless-security").value("psk").toString();
    EXPECT_EQ(key, journey.keyring().peek(FrameManager::apPasswordSecretKey(Journey::kFrameId)));
    ASSERT_GE(key.size(), 8);
    EXPECT_FALSE(journey.logged(key));
    QFile preferences(journey.preferencesFile());
    ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
    EXPECT_FALSE(preferences.readAll().contains(key.toUtf8()));

    // The frame was found on its network and given its first schedule.
    ASSERT_TRUE(journey.waitFor([&] { return journey.frame().requestLog().contains("GET /schedule"); },
                                QStringLiteral("the frame's schedule to be read back")));
    const QStringList received = journey.frame().requestLog();
    EXPECT_TRUE(received.contains("GET /transfer_info")) << received.join(", ").toStdString();
    EXPECT_TRUE(received.contains("POST /schedule")) << received.join(", ").toStdString();

    // Ending the session (offered once the page sees the frame) puts the frame
    // to sleep and takes the computer back home.
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Sleep frame & resume schedule")));
    journey.click(QStringLiteral("Sleep frame & resume schedule"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sleep frame?")));
    journey.click(QStringLiteral("Sleep frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Frame will sleep")); },
                                QStringLiteral("the frame's network to be left")));
    EXPECT_TRUE(journey.frame().requestLog().contains("POST /transfer_complete"));
    EXPECT_EQ(nm.activeProfile(journey.wifiDevice()), journey.homeWifiProfile());
    EXPECT_EQ(journey.currentWifi(), QStringLiteral("Home WiFi"));

    journey.restart();
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
    const std::optional<Json> frames = journey.storedJson(QStringLiteral("registered_frames"));
    ASSERT_TRUE(frames && frames->is_array() && frames->size() == 1u);
    EXPECT_EQ((*frames)[0].value("id", ""), "A1B2C3");
    EXPECT_EQ((*frames)[0].value("mode", ""), "standalone");
    EXPECT_EQ((*frames)[0].value("apSSID", ""), "Tavelo-A1B2C3");
    // Starting again joins nothing: the computer stays on its home network.
    EXPECT_EQ(journey.currentWifi(), QStringLiteral("Home WiFi"));
    EXPECT_EQ(nm.profilesNamed(QStringLiteral("Tavelo-A1B2C3 (Tavelo frame)")).size(), 1);
}

TEST(AddFrameJourney, SleepWithoutAWayToLeaveTheFramesWifiIsACautionNotASuccess)
{
    Journey journey; // no NetworkManager: the computer cannot leave the frame's network
    journey.bluetooth().supported = false;
    journey.start();
    journey.setFrameFixture(
        QStringLiteral("transfer_info"),
        Json{{"ssid", Journey::kFrameWifiName.toStdString()}, {"binary_size", 960000}, {"display_model", "13_inch"}});
    addFrameInWizard(journey, FrameMode::standalone);
    openTheNewFrame(journey);

    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Sleep frame & resume schedule")));
    journey.click(QStringLiteral("Sleep frame & resume schedule"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sleep frame?")));
    journey.click(QStringLiteral("Sleep frame"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("but this computer could not leave its Wi-Fi")); },
        QStringLiteral("the notice after the session's end")));
    journey.settle(300);
    EXPECT_TRUE(journey.frame().requestLog().contains("POST /transfer_complete"));
    // One event, one message: a caution notice that says why, never a green
    // success beside it, and no status of the page telling it again under it.
    const WindowNoticeHost* notice = WindowNoticeHost::find(journey.window());
    ASSERT_TRUE(notice && notice->current());
    EXPECT_EQ(notice->current()->kind, Notice::Kind::caution);
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Disconnect error"))) << notice->text().toStdString();
    int told = 0;
    for (const QLabel* label : journey.window()->findChildren<QLabel*>())
        told += label->isVisible() && label->text().contains(QStringLiteral("Frame will sleep")) ? 1 : 0;
    EXPECT_EQ(told, 1) << journey.shownTexts().join(QStringLiteral(" | ")).toStdString();
    for (const StatusToast* toast : journey.window()->findChildren<StatusToast*>())
        EXPECT_FALSE(toast->isVisible()) << toast->message().toStdString();
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("then follow its schedule")));
    saveScreenShot(*journey.window(), QStringLiteral("sleep-without-network-manager"));
}

} // namespace
} // namespace tavelo::testing

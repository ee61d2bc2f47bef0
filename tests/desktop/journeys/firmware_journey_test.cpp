// A standalone frame takes a newer firmware over its own network and restarts.
// When it comes back the computer rejoins it, the firmware window closes by
// itself and the next start reads the new version. When it does not, the window says that this computer could not
// rejoin the frame's network and why, NetworkManager has the computer back on
// its home network, and the frame's stored version stays the one the frame
// reported.

#include "journey_steps.h"

#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/network_manager_mock.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <functional>

namespace tavelo::testing {
namespace {

// NetworkManager's device reason for an access point it could not find.
constexpr uint kSsidNotFound = 53;

// Release 3.3.0 is published for a frame on NetworkManager; Bluetooth is off.
class FirmwareJourney : public ::testing::Test
{
protected:
    FirmwareJourney() { journey.bluetooth().supported = false; }

    // A standalone frame set up in the wizard, on its own network, takes the
    // published update from its page; `restarts` runs once the frame has the
    // image and its answer has gone out.
    void updateAStandaloneFrame(std::function<void()> restarts)
    {
        journey.start();
        addFrameInWizard(journey, FrameMode::standalone);
        ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
        // The page reads the frame's own version; the newer release is offered.
        ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "lastKnownFirmwareVersion") == "3.2.0"; },
                                    QStringLiteral("the firmware version read from the frame")));
        ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Update available")) != nullptr; },
                                    QStringLiteral("the update to be offered")));
        QObject::connect(
            &frame, &FakeFrame::requestReceived, &frame,
            [restarts = std::move(restarts)](const QString& request) {
                if (request == QLatin1String("POST /upload_firmware"))
                    restarts();
            },
            Qt::QueuedConnection);
        journey.click(QStringLiteral("Update available"));
        ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Update Now")));
        journey.click(QStringLiteral("Update Now"));
    }

    // The frame took the published image, once; the computer keeps one profile for its network.
    void expectTheImageTakenOnce()
    {
        EXPECT_EQ(frame.requestLog().count(QStringLiteral("POST /upload_firmware")), 1);
        EXPECT_TRUE(frame.firmwareImage() == image) << "the frame did not get the published image";
        EXPECT_EQ(nm.profilesNamed(QStringLiteral("Tavelo-A1B2C3 (Tavelo frame)")).size(), 1);
    }

    Journey journey{Journey::Wifi::networkManager};
    NetworkManagerMock& nm = journey.networkManager();
    FakeFrame& frame = journey.frame();
    const QByteArray image = publishFirmware(journey, "3.3.0");
};

TEST_F(FirmwareJourney, AFrameThatDoesNotComeBackAfterAnUpdateIsNamedWithTheReasonAndTheComputerGoesHome)
{
    // Once it has the image the frame restarts: its network drops the
    // computer and cannot be found again.
    ASSERT_NO_FATAL_FAILURE(updateAStandaloneFrame([&] {
        nm.failActivations(QStringLiteral(" (Tavelo frame)"), kSsidNotFound);
        nm.dropNetwork(journey.wifiDevice());
    }));

    // Five joins 5 s apart after a 10 s wait for the restart: the window's
    // timings are not reachable from the application, so this takes about 30 s.
    const QString failure = QStringLiteral("The update was sent, but this computer could not rejoin the frame's "
                                           "Wi-Fi \"Tavelo-A1B2C3\": network not found.");
    ASSERT_TRUE(journey.waitForText(failure, 60000));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Press button on frame")));
    ASSERT_NE(journey.dialog(), nullptr);
    EXPECT_EQ(lookProblems(journey.dialog()), "");
    saveScreenShot(*journey.dialog(), QStringLiteral("firmware-rejoin-failed"));
    EXPECT_TRUE(journey.logged(QStringLiteral("Could not rejoin Tavelo-A1B2C3: Failed to connect to Tavelo-A1B2C3: "
                                              "network not found")));

    expectTheImageTakenOnce();
    // Each failed join took the computer back home.
    EXPECT_EQ(nm.activeProfile(journey.wifiDevice()), journey.homeWifiProfile());
    EXPECT_EQ(journey.currentWifi(), QStringLiteral("Home WiFi"));

    // The version stays what the frame reported: it never said it runs 3.3.0.
    journey.restart();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
    EXPECT_EQ(storedText(journey, "lastKnownFirmwareVersion"), "3.2.0");
    EXPECT_EQ(journey.currentWifi(), QStringLiteral("Home WiFi"));
}

TEST_F(FirmwareJourney, AFrameThatComesBackAfterAnUpdateIsRejoinedAndTheWindowClosesByItself)
{
    // The backend has a key, and its storage sends the image on to a signed
    // address on another host: the image is fetched there, without the key.
    QSettings(journey.preferencesFile(), QSettings::IniFormat)
        .setValue(QStringLiteral("cloud_backend_anon_key"), QStringLiteral("anon-journey-key"));
    TestHttpPeer storage;
    storage.answer("GET", QStringLiteral("/signed/firmware_13_inch.bin"),
                   HttpAnswer::bytes(image, "application/octet-stream"));
    journey.cloud().answer(
        "GET", QStringLiteral("/storage/v1/object/public/firmware-binaries/3.3.0/firmware_13_inch.bin"),
        HttpAnswer::text("", 302).withHeader("Location", storage.url("/signed/firmware_13_inch.bin?t=1").toEncoded()));

    // Once it has the image the frame restarts on it and its network drops the
    // computer; the network is there again when the computer asks to join.
    ASSERT_NO_FATAL_FAILURE(updateAStandaloneFrame([&] {
        frame.firmwareVersion = QStringLiteral("3.3.0");
        nm.dropNetwork(journey.wifiDevice());
    }));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame is rebooting...")));
    ASSERT_TRUE(journey.waitFor([&] { return journey.currentWifi().isEmpty(); },
                                QStringLiteral("the frame's network to drop the computer")));

    // After the 10 s wait for the restart the computer rejoins and the frame
    // answers: the window says so, then closes by itself.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Reconnected! Update complete."), 30000));
    ASSERT_NE(journey.dialog(), nullptr);
    const QWidget* updateNow = journey.find(QStringLiteral("Update Now"));
    EXPECT_TRUE(updateNow == nullptr || !updateNow->isEnabled()) << "the update just completed is offered again";
    EXPECT_EQ(lookProblems(journey.dialog()), "");
    saveScreenShot(*journey.dialog(), QStringLiteral("firmware-reconnected"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; },
                                QStringLiteral("the firmware window to close by itself")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Frame A1B2C3")));

    expectTheImageTakenOnce();
    // The computer stays on the frame's network.
    EXPECT_EQ(journey.currentWifi(), Journey::kFrameWifiName);
    ASSERT_GE(storage.requestCount(), 1);
    for (const RecordedRequest& fetched : storage.requests()) {
        EXPECT_TRUE(fetched.header("apikey").isEmpty()) << "the backend's key went to another host";
        EXPECT_TRUE(fetched.header("Authorization").isEmpty());
    }
    ASSERT_FALSE(journey.cloud().requestsTo(QStringLiteral("/rest/v1/firmware_updates")).isEmpty());
    EXPECT_EQ(journey.cloud().requestsTo(QStringLiteral("/rest/v1/firmware_updates")).front().header("apikey"),
              QByteArray("anon-journey-key"));

    // Started again, the page reads the new version from the frame and keeps
    // it; nothing newer is offered.
    journey.restart();
    journey.click(QStringLiteral("Frame A1B2C3"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return storedText(journey, "lastKnownFirmwareVersion") == "3.3.0"; },
                                QStringLiteral("the new firmware version read from the frame")));
    EXPECT_EQ(journey.find(QStringLiteral("Update available")), nullptr);
    EXPECT_EQ(frame.requestLog().count(QStringLiteral("POST /upload_firmware")), 1);
}

} // namespace
} // namespace tavelo::testing

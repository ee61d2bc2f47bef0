// A frame added through the add-frame wizard, with the folder its photos come
// from, is still registered and served after the application starts again.

#include "journey_steps.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/photo_server_fixture.h"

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

} // namespace
} // namespace tavelo::testing

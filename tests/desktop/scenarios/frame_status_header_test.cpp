// A home frame checks in, reports its battery, takes a picture and then goes
// quiet; the header's status lines and the shown picture follow it, also
// after the application restarts.

#include "scenario_support.h"

#include "tavelo_desktop/logic/display_truth.h"
#include "tavelo_desktop/logic/frame_status_view.h"

namespace tavelo {
namespace {

TEST_F(ScenarioTest, FrameStatusHeaderFollowsTheFrame)
{
    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"chelsea.png", "coffee.png"})));
    addHomeFrame();
    startServer();

    // Before the first check-in.
    EXPECT_EQ(service->getFrameStatus(kScenarioFrame), std::nullopt);
    FrameStatusView view = FrameStatusView::from(*frames->getFrame(kScenarioFrame), std::nullopt, clock.now());
    EXPECT_EQ(view.batteryPercent, std::nullopt);

    // A check-in with a low battery and a picture.
    ASSERT_EQ(
        request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&battery=9&usb=0&firmware_version=2.9.4")).status,
        200);
    const Served served = fetch();
    ASSERT_EQ(served.status, 200);
    // It goes to sleep for fifteen minutes.
    const QByteArray sleep = R"({"sleep_duration": 900})";
    ASSERT_EQ(request(QStringLiteral("/api/v1/device/set_next_checkin/tavelo-A1B2C3"), "POST", sleep).status, 200);
    const auto status = service->getFrameStatus(kScenarioFrame);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->currentImage.has_value());
    EXPECT_EQ(status->currentImage->id, served.imageId);
    EXPECT_EQ(status->firmwareVersion, QStringLiteral("2.9.4"));
    view = FrameStatusView::from(*frames->getFrame(kScenarioFrame), status, clock.now());
    EXPECT_EQ(view.headline, QStringLiteral("On schedule"));
    EXPECT_EQ(view.batteryPercent, 9);
    EXPECT_TRUE(view.needsCharge());
    const FrameConfig seen = *frames->getFrame(kScenarioFrame);
    EXPECT_TRUE(seen.lastSeen.has_value());
    EXPECT_EQ(seen.usbPowerConnected, false);

    // The frame wakes no more for a day: the header says so, battery with its age.
    clock.advanceSeconds(24 * 3600);
    view =
        FrameStatusView::from(*frames->getFrame(kScenarioFrame), service->getFrameStatus(kScenarioFrame), clock.now());
    EXPECT_EQ(view.health, CheckInHealth::silent) << checkInHealthName(view.health).toStdString();
    EXPECT_EQ(view.headline, QStringLiteral("Not checking in"));
    ASSERT_TRUE(view.batteryLine.has_value());
    EXPECT_TRUE(view.batteryLine->startsWith(QStringLiteral("Battery 9% — "))) << view.batteryLine->toStdString();

    // The application restarts: the registry and the server's state are read back.
    runTask(service->stop());
    service.reset();
    frames = std::make_unique<FrameManager>(clock);
    runTask(frames->load());
    service = std::make_unique<ServerTransferService>(options());
    service->frameManager = frames.get();
    service->photoSettings = photoSettings.get();
    runTask(service->loadState());
    runTask(service->start());
    const auto after = service->getFrameStatus(kScenarioFrame);
    ASSERT_TRUE(after.has_value()) << "the server forgot the frame's last picture";
    ASSERT_TRUE(after->currentImage.has_value());
    EXPECT_EQ(after->currentImage->id, served.imageId);
    view = FrameStatusView::from(*frames->getFrame(kScenarioFrame), after, clock.now());
    EXPECT_EQ(view.batteryPercent, 9);
    EXPECT_NE(view.health, CheckInHealth::neverSeen);

    // It checks in again: back on schedule.
    poll();
    ASSERT_EQ(fetch().status, 200);
    ASSERT_EQ(request(QStringLiteral("/api/v1/device/set_next_checkin/tavelo-A1B2C3"), "POST", sleep).status, 200);
    view =
        FrameStatusView::from(*frames->getFrame(kScenarioFrame), service->getFrameStatus(kScenarioFrame), clock.now());
    EXPECT_EQ(view.headline, QStringLiteral("On schedule"));
}

} // namespace
} // namespace tavelo

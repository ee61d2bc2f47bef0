// A frame fed from one album only: after the user changes its orientation
// the server makes the frame's own picture again, never one from elsewhere.

#include "scenario_support.h"

namespace tavelo {
namespace {

TEST_F(ScenarioTest, ASettingsChangeRemakesThePictureOfTheFramesOwnAlbum)
{
    folders->addFolder(FolderConfig(folder(QStringLiteral("family"), {"astronaut.png", "chelsea.png"})));
    const QString holiday = folder(QStringLiteral("holiday"), {"coffee.png", "motorcycle_left.png"});
    folders->addFolder(FolderConfig(holiday));
    FrameConfig frame;
    frame.id = kScenarioFrame;
    frame.name = QStringLiteral("Study");
    frame.mode = FrameMode::home;
    frame.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("Holiday"), holiday)};
    runTask(frames->addFrame(frame));
    startServer();

    const QString announced = poll().json().value("image_id", "").c_str();
    ASSERT_TRUE(announced == QStringLiteral("coffee.png") || announced == QStringLiteral("motorcycle_left.png"));

    // The user turns the frame to landscape; the screen asks for the picture again.
    runTask(
        frames->updateFrame(frames->getFrame(kScenarioFrame)->copyWith({.orientation = QStringLiteral("landscape")})));
    runTask(service->reprocessImageForFrame(kScenarioFrame));
    EXPECT_EQ(poll().json().value("image_id", ""), announced.toStdString());
    const Served served = fetch();
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.imageId, announced) << "a picture from outside the frame's album";
    EXPECT_TRUE(served.job.landscape);

    // Asked to move on, the server names a picture of the frame's album too.
    const QString next =
        request(QStringLiteral("/api/next?frame_id=") + kScenarioFrame).json().value("next", "").c_str();
    EXPECT_TRUE(next == QStringLiteral("coffee.png") || next == QStringLiteral("motorcycle_left.png"))
        << next.toStdString();
}

} // namespace
} // namespace tavelo

// Frames renamed, reordered and removed while the photo server runs and
// frames poll; a frame polling under another identifier; then both the
// registry and the server start again on the same stores.

#include "scenario_support.h"

namespace tavelo {
namespace {

const QString kKitchen = QStringLiteral("tavelo-D4E5F6");

TEST_F(ScenarioTest, RegistryAndServerStateAgreeAcrossARestart)
{
    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"astronaut.png", "chelsea.png", "coffee.png"})));
    addHomeFrame();
    addHomeFrame(kKitchen);
    startServer();
    runTask(service->loadState());

    poll();
    ASSERT_EQ(fetch().status, 200);
    // The kitchen frame reports the identifier of its other interface.
    poll(QStringLiteral("local-D4E5F6"));
    const Served kitchenFirst = fetch(QStringLiteral("local-D4E5F6"));
    ASSERT_EQ(kitchenFirst.status, 200);
    EXPECT_EQ(service->lastServedIdOf(kKitchen), kitchenFirst.imageId);

    // The user renames, reorders and removes frames between polls.
    FrameConfig renamed = *frames->getFrame(kScenarioFrame);
    renamed.name = QStringLiteral("Hallway");
    runTask(frames->updateFrame(renamed));
    runTask(frames->reorderFrames(1, 0));
    poll();
    const Served hallway = fetch();
    ASSERT_EQ(hallway.status, 200);
    runTask(frames->removeFrame(kKitchen));
    poll();
    const Served hallwayAgain = fetch();
    ASSERT_EQ(hallwayAgain.status, 200);
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->name, QStringLiteral("Hallway"));

    // Both start again on the same stores.
    runTask(service->stop());
    service.reset();
    frames = std::make_unique<FrameManager>(clock);
    runTask(frames->load());
    ASSERT_EQ(frames->frameCount(), 1);
    EXPECT_EQ(frames->frames().first().id, kScenarioFrame);
    EXPECT_EQ(frames->frames().first().name, QStringLiteral("Hallway"));
    startServer();
    runTask(service->loadState());
    EXPECT_EQ(service->lastServedIdOf(kScenarioFrame), hallwayAgain.imageId);

    // The hallway frame goes on with a different picture.
    const QString announced = poll().json().value("image_id", "").c_str();
    EXPECT_NE(announced, hallwayAgain.imageId);
    const Served afterRestart = fetch();
    ASSERT_EQ(afterRestart.status, 200);
    EXPECT_NE(afterRestart.imageId, hallwayAgain.imageId);
    EXPECT_EQ(frames->frameCount(), 1);
    EXPECT_EQ(service->resolveFrameId(kScenarioFrame), kScenarioFrame);
}

} // namespace
} // namespace tavelo

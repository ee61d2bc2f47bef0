// A home-mode frame polls the in-app photo server while the user hides a
// photo, edits a photo's settings and swaps folders: each next picture is the
// one the user now expects.

#include "scenario_support.h"

#include <QTest>

namespace tavelo {
namespace {

TEST_F(ScenarioTest, HomeFramePollsWhileTheUserCuratesTheLibrary)
{
    const QString albumA = folder(QStringLiteral("album-a"), {"astronaut.png", "chelsea.png", "coffee.png"});
    const QString albumB = folder(QStringLiteral("album-b"), {"motorcycle_left.png"});
    folders->addFolder(FolderConfig(albumA));
    addHomeFrame();
    startServer();
    // Each serve starts the next picture on a worker. Until it is made, the
    // status names the photo the library would pick now, which a hide or a
    // restore in the meantime may change.
    const auto nextPictureMade = [&] {
        return QTest::qWaitFor([&] { return service->hasPreparedImage(kScenarioFrame); }, 10000);
    };

    // A first poll cycle.
    ASSERT_EQ(poll().status, 200);
    const Served first = fetch();
    ASSERT_EQ(first.status, 200);
    const QString next = poll().json().value("image_id", "").c_str();
    ASSERT_FALSE(next.isEmpty());
    ASSERT_NE(next, first.imageId);

    // The user hides the picture the frame would get next.
    exclusions->excludePaths({QDir(albumA).filePath(next)});
    runTask(exclusions->save());
    for (int i = 0; i < 4; ++i) {
        const QString announced = poll().json().value("image_id", "").c_str();
        EXPECT_NE(announced, next);
        const Served served = fetch();
        ASSERT_EQ(served.status, 200);
        EXPECT_NE(served.imageId, next) << "a hidden photo was served";
    }

    // A frame that fetches without asking first gets the next photo, not a wait.
    ASSERT_TRUE(nextPictureMade());
    const QString ready = poll().json().value("image_id", "").c_str();
    exclusions->excludePaths({QDir(albumA).filePath(ready)});
    const Served direct = fetch();
    ASSERT_EQ(direct.status, 200);
    EXPECT_NE(direct.imageId, ready);
    exclusions->restorePaths({QDir(albumA).filePath(ready)});
    ASSERT_TRUE(nextPictureMade());

    // The user edits the picture that is ready next: it comes with the new settings.
    const QString edited = poll().json().value("image_id", "").c_str();
    ASSERT_FALSE(edited.isEmpty());
    ImageEnhancementSettings settings;
    settings.brightnessPercent = 30;
    runTask(photoSettings->storeOf(albumA)->updateSettings(QStringLiteral("local"), edited, settings));
    poll();
    const Served withSettings = fetch();
    ASSERT_EQ(withSettings.imageId, edited);
    ASSERT_TRUE(withSettings.job.settings.has_value()) << "served with the settings it had before the edit";
    EXPECT_EQ(withSettings.job.settings->brightnessPercent, 30);

    // The user swaps album A for album B: only B's photo is served from now on.
    folders->removeFolder(albumA);
    folders->addFolder(FolderConfig(albumB));
    runTask(sources->refreshAllSources());
    for (int i = 0; i < 2; ++i) {
        poll();
        const Served served = fetch();
        ASSERT_EQ(served.status, 200);
        EXPECT_EQ(served.imageId, QStringLiteral("motorcycle_left.png"));
    }
}

} // namespace
} // namespace tavelo

/*
 * Runs FolderWatcher on a real temporary folder and checks which additions, removals and
 * modifications it reports. The fixture's tests run once for each value of a bool that goes to the
 * watcher and must come back from isPolling. startWatching connects the recorder before it starts
 * the watcher, so reports collect in events, and waitFor then spins the event loop until a wanted
 * entry turns up. Files written before startWatching are the baseline and must raise no event.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/folder_watcher.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace tavelo {
namespace {

struct Recorded {
    FolderWatcher::ChangeKind kind;
    QString path;
};

class WatcherFixture : public ::testing::TestWithParam<bool>
{
protected:
    void startWatching()
    {
        watcher = std::make_unique<FolderWatcher>(dir.path(), 100, GetParam());
        QObject::connect(watcher.get(), &FolderWatcher::changed,
                         [this](FolderWatcher::ChangeKind kind, const QString& path) {
                             // Stored relative to the watched folder, so an addition under it
                             // compares simply as "old/deep/c.jpg".
                             events.push_back({kind, QDir(dir.path()).relativeFilePath(path)});
                         });
        watcher->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return watcher->isReady(); }, 5000));
        EXPECT_EQ(watcher->isPolling(), GetParam());
    }
    bool waitFor(FolderWatcher::ChangeKind kind, const QString& relative)
    {
        return QTest::qWaitFor(
            [&] {
                // The whole history is searched, so extra events and their order do not matter. An
                // old match would also count, which is why each wait in a test needs a pair of
                // kind and path not used before.
                return std::any_of(events.cbegin(), events.cend(),
                                   [&](const Recorded& e) { return e.kind == kind && e.path == relative; });
            },
            3000);
    }

    QTemporaryDir dir;
    std::unique_ptr<FolderWatcher> watcher;
    std::vector<Recorded> events;
};

TEST_P(WatcherFixture, SeesAddsAndRemovesAtAnyDepth)
{
    testing::writeFile(dir.path(), "old/deep/a.jpg");
    testing::writeFile(dir.path(), ".hidden/b.jpg");
    startWatching();
    EXPECT_TRUE(events.empty()); // what was there before is not news

    testing::writeFile(dir.path(), "old/deep/c.jpg");
    EXPECT_TRUE(waitFor(FolderWatcher::ChangeKind::Add, "old/deep/c.jpg"));
    testing::writeFile(dir.path(), "new/sub/d.png");
    EXPECT_TRUE(waitFor(FolderWatcher::ChangeKind::Add, "new/sub/d.png"));
    // A folder that appeared is watched from then on.
    testing::writeFile(dir.path(), "new/sub/e.png");
    EXPECT_TRUE(waitFor(FolderWatcher::ChangeKind::Add, "new/sub/e.png"));

    QDir(dir.path() + "/old").removeRecursively();
    EXPECT_TRUE(waitFor(FolderWatcher::ChangeKind::Remove, "old/deep/a.jpg"));
    EXPECT_TRUE(waitFor(FolderWatcher::ChangeKind::Remove, "old/deep/c.jpg"));

    testing::writeFile(dir.path(), ".hidden/f.jpg"); // hidden folders are not watched
    // Absence cannot be waited for, so the event loop gets a fixed time to deliver a wrong event.
    QTest::qWait(300);
    EXPECT_TRUE(
        std::none_of(events.cbegin(), events.cend(), [](const Recorded& e) { return e.path.startsWith(".hidden"); }));
}

INSTANTIATE_TEST_SUITE_P(NativeAndPolling, WatcherFixture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Native"; });

TEST(FolderWatcherPolling, SeesChangedFiles)
{
    QTemporaryDir dir;
    testing::writeFile(dir.path(), "a.jpg", "1");
    FolderWatcher watcher(dir.path(), 100, true);
    std::vector<Recorded> events;
    QObject::connect(&watcher, &FolderWatcher::changed, [&](FolderWatcher::ChangeKind kind, const QString& path) {
        events.push_back({kind, path});
    });
    watcher.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.isReady(); }, 5000));
    // Six bytes replace one, so the size differs even if both writes carry the same timestamp.
    testing::writeFile(dir.path(), "a.jpg", "longer");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !events.empty(); }, 30000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, FolderWatcher::ChangeKind::Modify);
    EXPECT_TRUE(events[0].path.endsWith("/a.jpg"));
}

} // namespace
} // namespace tavelo

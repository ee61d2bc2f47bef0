/*
 * Runs the manager that merges the photos of several sources into one list, mostly with scripted
 * sources whose content, failures and timing a test controls. A refresh lists the configured
 * sources, drops duplicates, shuffles if the set of photos changed, stores the list and then
 * notifies. The first tests cover that path, overlapping refreshes, start-up, caches and saving;
 * the later ones watch real folders, where file events pass through a debounce and a periodic tick
 * catches the rest. Tasks and timers need a running event loop, so the tests wait with runTask and
 * QTest.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tavelo {
namespace {

using testing::image;
using testing::LogRecorder;
using testing::ScriptedSource;

// Reverses the list, so a test sees whether it was "shuffled".
void reverseOrder(QList<TaveloImageInfo>& images) { std::reverse(images.begin(), images.end()); }

QStringList ids(const QList<TaveloImageInfo>& images)
{
    QStringList result;
    for (const auto& info : images)
        result << info.id;
    return result;
}

// Swaps the random shuffle for a predictable one, so that the exact order can be checked: a
// reversed list means the set changed, source order means it did not.
ImageSourceManager::Options reversing()
{
    ImageSourceManager::Options options;
    options.shuffle = reverseOrder;
    return options;
}

TEST(ImageSourceManager, MergesAndRemovesDuplicatesInSourceOrder)
{
    ImageSourceManager manager(reversing());
    auto folders = std::make_shared<ScriptedSource>("local", "Folders");
    auto picker = std::make_shared<ScriptedSource>("google_photos", "Picker");
    auto server = std::make_shared<ScriptedSource>("remote", "Server");
    folders->images = {image("local", "a.jpg", "/p/a.jpg"), image("local", "b.jpg", "/p/b.jpg")};
    // Same file path from a later source: the first registered one stays.
    picker->images = {image("google_photos", "dup", "/p/a.jpg"), image("google_photos", "m1")};
    // Same id, other source type: both stay.
    server->images = {image("remote", "m1")};
    manager.addSource(folders);
    manager.addSource(picker);
    manager.addSource(server);

    LogRecorder log;
    runTask(manager.refreshAllSources());
    EXPECT_EQ(log.count("⚠️ Removing duplicate: dup"), 1);
    // Merging gives a.jpg, b.jpg, m1 of the picker and m1 of the server, with "dup" dropped;
    // reversed, the server's m1 comes first. The next check tells the two m1 entries apart by
    // their source.
    EXPECT_EQ(ids(manager.allImages()), (QStringList{"m1", "m1", "b.jpg", "a.jpg"}));
    EXPECT_EQ(manager.allImages()[0].source, QStringLiteral("remote"));
    EXPECT_EQ(log.count("📊 Total: 4 images from 3 sources"), 1);
}

TEST(ImageSourceManager, ShufflesAndNotifiesOnlyWhenTheSetChanges)
{
    ImageSourceManager manager(reversing());
    auto source = std::make_shared<ScriptedSource>("local", "Folders");
    auto failing = std::make_shared<ScriptedSource>("web_screenshot", "Web");
    auto idle = std::make_shared<ScriptedSource>("ai_generated", "AI");
    idle->configured = false;
    source->images = {image("local", "a"), image("local", "b"), image("local", "c")};
    failing->images = {image("web_screenshot", "web:x")};
    manager.addSource(source);
    manager.addSource(failing);
    manager.addSource(idle);

    int updates = 0;
    int listenerCalls = 0;
    int secondCalls = 0;
    const Subscription heard = manager.imagesUpdated.subscribe([&](const QList<TaveloImageInfo>& images) {
        ++updates;
        // The callback already finds the new list in the manager, so the list has to be stored
        // before anyone is notified.
        EXPECT_EQ(ids(images), ids(manager.allImages()));
    });
    // The returned number is the handle for removing this listener later on.
    const int first = manager.addRefreshListener([&] { ++listenerCalls; });
    manager.addRefreshListener([&] { ++secondCalls; });

    // The first refresh that finds photos is a change.
    runTask(manager.refreshAllSources());
    EXPECT_EQ(ids(manager.allImages()), (QStringList{"web:x", "c", "b", "a"}));
    // A source that is not configured is not even asked for its photos.
    EXPECT_EQ(idle->listings, 0);
    EXPECT_EQ((std::tuple{updates, listenerCalls, secondCalls}), (std::tuple{1, 1, 1}));

    // Same keys: source order, no listeners, but the callback.
    runTask(manager.refreshAllSources());
    EXPECT_EQ(ids(manager.allImages()), (QStringList{"a", "b", "c", "web:x"}));
    // The three counters are the callback, the first listener and the second. The callback runs on
    // each refresh; the listeners run only when the set of keys differs from the one before.
    EXPECT_EQ((std::tuple{updates, listenerCalls, secondCalls}), (std::tuple{2, 1, 1}));

    // A failing source loses its photos, which is a change.
    failing->failWith = QStringLiteral("page unreachable");
    // With the first listener gone, the next change must raise only the second one's count, from 1
    // to 2, while the first stays at 1.
    manager.removeRefreshListener(first);
    LogRecorder log;
    runTask(manager.refreshAllSources());
    EXPECT_EQ(log.count("❌ Web error: page unreachable"), 1);
    // The reversed order shows that losing photos leads to a new shuffle just as gaining them
    // does. The failure of one source does not stop the other from being listed.
    EXPECT_EQ(ids(manager.allImages()), (QStringList{"c", "b", "a"}));
    EXPECT_EQ((std::tuple{updates, listenerCalls, secondCalls}), (std::tuple{3, 1, 2}));
}

TEST(ImageSourceManager, OnlyWhatMattersOfARefreshGoesToTheCrashLog)
{
    QTemporaryDir dir;
    const QString crashLogFile = dir.filePath(QStringLiteral(".tavelo_crash.log"));
    ASSERT_TRUE(initCrashLog(crashLogFile));
    ImageSourceManager manager(reversing());
    auto source = std::make_shared<ScriptedSource>("local", "Folders");
    auto failing = std::make_shared<ScriptedSource>("web_screenshot", "Web");
    source->images = {image("local", "a")};
    failing->failWith = QStringLiteral("page unreachable");
    manager.addSource(source);
    manager.addSource(failing);
    LogRecorder log;
    // Only the first of the five rounds changes the set, from empty to one photo, so the change is
    // expected in the crash log once. The failure happens in each round and is expected five
    // times.
    for (int i = 0; i < 5; ++i)
        runTask(manager.refreshAllSources());
    clearCrashLogHandle();

    QFile file(crashLogFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    // The steps of each refresh are printed, not kept.
    EXPECT_EQ(log.count("📊 Total: 1 images from 2 sources"), 5);
    EXPECT_FALSE(written.contains(QStringLiteral("Refreshing all sources")));
    EXPECT_FALSE(written.contains(QStringLiteral("Total: ")));
    // Failures and changes are.
    EXPECT_EQ(written.count(QStringLiteral("[ImageSourceManager] ❌ Web error: page unreachable")), 5);
    EXPECT_EQ(written.count(QStringLiteral("🔀 Image set changed")), 1);
}

// A source whose listing waits until the test lets it go.
class SlowSource : public ScriptedSource
{
public:
    using ScriptedSource::ScriptedSource;
    // Counts itself before waiting, so a test can see that a listing has begun while it is still
    // held up. The short sleeps give control back to the event loop, without which neither the
    // test nor other tasks could go on. The failure and the photos are read after the release, not
    // at the call.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        ++listings;
        while (!released)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (failWith)
            throw ImageSourceError(*failWith);
        QList<TaveloImageInfo> copy = images;
        co_return copy;
    }
    // Stays true once set, so listings that follow the first one pass straight through the wait.
    bool released = false;
};

// A refresh asked for while one runs does not run beside it, and is not
// lost: the running listing may have copied the sources before they changed
// (a web page saved meanwhile), so one more listing follows it, one for
// however many were asked.
TEST(ImageSourceManager, ARefreshAskedForWhileOneRunsFollowsItOnce)
{
    ImageSourceManager manager;
    auto slow = std::make_shared<SlowSource>("local", "Slow");
    slow->images = {image("local", "a")};
    manager.addSource(slow);
    LogRecorder log;
    // The task runs up to its first wait as soon as it is called, so the refresh is already in
    // progress on the next line. The handle is kept in order to finish it after the release.
    auto running = manager.refreshAllSources();
    EXPECT_TRUE(manager.isRefreshing());
    runTask(manager.refreshAllSources(), 1000); // returns at once
    runTask(manager.refreshAllSources(), 1000);
    EXPECT_EQ(log.count("⏳ Refresh already in progress, skipping"), 2);
    EXPECT_EQ(slow->listings, 1) << "never two listings at once";
    slow->images.append(image("local", "b")); // what the running listing did not see
    slow->released = true;
    runTask(std::move(running));
    // The test holds no task for the follow-up listing, so it polls the manager until both photos
    // are there and no refresh is running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.allImages().size() == 2 && !manager.isRefreshing(); }, 5000));
    EXPECT_EQ(slow->listings, 2);
    // Two requests were turned down, yet only one listing may follow. This pause gives a wrong
    // third listing time to start before the count is checked again.
    QTest::qWait(50);
    EXPECT_EQ(slow->listings, 2) << "one more, not one per request";
}

// Start-up restores the sources, then lists them: until then the list does
// not count them, and whoever shows it hears of each step.
TEST(ImageSourceManager, TheListCountsTheSourcesOnlyOnceTheyAreRestoredAndListed)
{
    struct Case {
        const char* name;
        bool configured;     // a restored source has something to list
        bool listingEarlier; // a listing that began before the restore still runs
    };
    for (const Case& c : {Case{"nothing configured", false, false}, Case{"a configured source", true, false},
                          Case{"a listing from before the restore", true, true}}) {
        SCOPED_TRACE(c.name);
        ImageSourceManager manager;
        EXPECT_TRUE(manager.areSourcesRestored());
        EXPECT_TRUE(manager.isCounted()) << "no start-up restores it: it counts from the first";
        auto slow = std::make_shared<SlowSource>("local", "Folders");
        slow->images = {image("local", "a")};
        // Only the last case has something to list before the restore; its early listing needs a
        // configured source to hang on.
        slow->configured = c.listingEarlier; // listed before the restore, on what it held then
        manager.addSource(slow);
        int told = 0;
        const Subscription hearing = manager.countingChanged.subscribe([&] { ++told; });

        // From here the manager does not count its list until the restore is over and a listing
        // has followed. Subscribers hear of it once.
        manager.restoringSources();
        EXPECT_FALSE(manager.areSourcesRestored());
        EXPECT_FALSE(manager.isCounted());
        EXPECT_EQ(told, 1);
        // Optional because only one case starts a listing this early; that task must be kept and
        // run to its end below.
        std::optional<QCoro::Task<>> earlier;
        if (c.listingEarlier)
            earlier.emplace(manager.refreshAllSources());
        slow->configured = c.configured;
        manager.sourcesRestored();
        EXPECT_TRUE(manager.areSourcesRestored());
        // The end of the restore is reported in each case. With nothing configured this is also
        // the moment the empty list begins to count; otherwise a listing has to come first.
        EXPECT_EQ(told, 2);
        if (!c.configured) {
            EXPECT_TRUE(manager.isCounted()) << "nothing to list: the empty list is the count";
            continue;
        }
        EXPECT_FALSE(manager.isCounted());
        // Start-up's own listing; skipped while the earlier one runs.
        auto listing = manager.refreshAllSources();
        // Releases both the early listing, if there is one, and the one from start-up.
        slow->released = true;
        if (earlier)
            runTask(std::move(*earlier));
        runTask(std::move(listing));
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager.isCounted(); }, 5000));
        EXPECT_EQ(told, 3);
        EXPECT_EQ(manager.allImages().size(), 1);
        // A listing that began before the restore does not make the list count. In the last case
        // start-up's request is turned down while the early listing runs, and the listing that
        // follows it is the one that counts: two listings, but still only three notices.
        EXPECT_EQ(slow->listings, c.listingEarlier ? 2 : 1);
    }
}

TEST(ImageSourceManager, ARefreshThatOutlivesItsManagerEndsWithoutTouchingIt)
{
    auto manager = std::make_unique<ImageSourceManager>();
    auto slow = std::make_shared<SlowSource>("local", "Slow");
    slow->images = {image("local", "a")};
    manager->addSource(slow);
    auto failing = std::make_shared<SlowSource>("web", "Failing");
    failing->failWith = QStringLiteral("unreachable");
    auto other = std::make_unique<ImageSourceManager>();
    other->addSource(failing);
    auto running = manager->refreshAllSources();
    auto failingRun = other->refreshAllSources();
    // Both refreshes are waiting inside their sources when the managers go. The sources live on
    // through the test's own shared pointers, so the tasks can still resume, and from then on they
    // must not use anything of the manager.
    manager.reset();
    other.reset();
    slow->released = true;
    failing->released = true;
    runTask(std::move(running));
    // One run ends with photos and the other with an error, which covers both ways out of a
    // listing. The error must not leave the task, because runTask would pass it on and fail the
    // test.
    runTask(std::move(failingRun));
    // No follow-up listing may start once the manager is gone.
    EXPECT_EQ(slow->listings, 1);
}

TEST(ImageSourceManager, RoutesFetchesAndReplacesSourcesInPlace)
{
    QTemporaryDir dir;
    const QString path = testing::writeFile(dir.path(), "a.jpg", "file bytes");
    ImageSourceManager manager;
    auto picker = std::make_shared<ScriptedSource>("google_photos", "Picker");
    manager.addSource(std::make_shared<ScriptedSource>("local", "Old folders"));
    manager.addSource(picker);
    auto folders = std::make_shared<MultiFolderSource>();
    LogRecorder log;
    // The new source has the type "local", like the old one, so it takes over that place in the
    // list instead of being appended; the size stays at 2 and the picker stays second.
    manager.addSource(folders);
    EXPECT_EQ(log.count("📦 Replaced source: Local Folders"), 1);
    ASSERT_EQ(manager.sources().size(), 2);
    EXPECT_EQ(manager.sources()[0], folders);
    EXPECT_EQ(manager.getSource<MultiFolderSource>(), folders);
    // The lookup goes by class, and each source is an ImageSource, so asking for the base class
    // gives the first one in order.
    EXPECT_EQ(manager.getSource<ImageSource>(), folders);

    // The source named in the record decides who answers; a scripted source replies with its type
    // and the id, which shows where the request went.
    EXPECT_EQ(runTask(manager.fetchImageBytes(image("google_photos", "m1"))), QByteArray("google_photos:m1"));
    // No source of that type, but a local path: the folder source reads the file.
    EXPECT_EQ(runTask(manager.fetchImageBytes(image("remote", "x", path))), QByteArray("file bytes"));
    try {
        // This record has neither a matching source nor a path to fall back on, so the fetch must
        // throw and name the photo.
        runTask(manager.fetchImageBytes(image("remote", "x")));
        FAIL() << "nothing can answer";
    } catch (const ImageSourceError& e) {
        EXPECT_STREQ(e.what(), "No source found for image x");
    }
}

TEST(ImageSourceManager, ThumbnailCacheEvictsTheOldestInBatches)
{
    ImageSourceManager manager;
    // Exactly 2000 entries still fit; nothing is evicted until another one is stored.
    for (int i = 0; i < 2000; ++i)
        manager.cacheThumbnail(QString::number(i), QByteArray::number(i));
    EXPECT_EQ(manager.thumbnailCount(), 2000);
    manager.cacheThumbnail("0", "again"); // at the limit: the 400 first go, "0" among them
    // 2000 minus 400 leaves 1600, and the new entry makes 1601. Eviction comes before the key is
    // looked up, so it happens even though "0" was present, and "0" returns as the newest entry.
    EXPECT_EQ(manager.thumbnailCount(), 1601);
    EXPECT_EQ(manager.cachedThumbnail("0"), QByteArray("again"));
    EXPECT_FALSE(manager.cachedThumbnail("399"));
    EXPECT_EQ(manager.cachedThumbnail("400"), QByteArray("400"));

    // An updated key keeps its place: "400" is now the oldest and goes first.
    manager.cacheThumbnail("400", "new");
    // There is room for 399 more entries: 1601 plus 399 is 2000, the limit again, still without
    // eviction.
    for (int i = 2000; i < 2399; ++i)
        manager.cacheThumbnail(QString::number(i), "x");
    EXPECT_EQ(manager.thumbnailCount(), 2000);
    manager.cacheThumbnail("last", "x");
    // The oldest 400 are now "400" to "799". They go, "last" is added, and the count is 1601 once
    // more.
    EXPECT_EQ(manager.thumbnailCount(), 1601);
    EXPECT_FALSE(manager.cachedThumbnail("400"));
    EXPECT_FALSE(manager.cachedThumbnail("799"));
    EXPECT_TRUE(manager.cachedThumbnail("800"));
    EXPECT_TRUE(manager.cachedThumbnail("0")); // stored after them

    manager.clearThumbnailCache();
    EXPECT_EQ(manager.thumbnailCount(), 0);
}

TEST(ImageSourceManager, SmartAlbumMapLivesFiveMinutes)
{
    // The manager gets a pointer to this clock, so the clock is declared first and destroyed last.
    FakeClock clock;
    ImageSourceManager::Options options;
    options.clock = &clock;
    ImageSourceManager manager(options);
    EXPECT_FALSE(manager.getCachedSmartAlbums());
    manager.cacheSmartAlbums(Json{{"Beach", 12}});
    manager.cacheSmartAlbumImages("Beach", Json::array({Json{{"id", "a"}}}));
    // Exactly 300 seconds is still within the lifetime; a single millisecond more ends it.
    clock.advanceSeconds(300);
    EXPECT_EQ(manager.getCachedSmartAlbums(), (Json{{"Beach", 12}}));
    clock.advanceMs(1);
    EXPECT_FALSE(manager.getCachedSmartAlbums());
    clock.advanceSeconds(1000);
    EXPECT_TRUE(manager.getCachedSmartAlbumImages("Beach")); // album lists do not expire
    // Clears the lists of single albums too, which the passing of time alone does not do.
    manager.invalidateSmartAlbumCache();
    EXPECT_FALSE(manager.getCachedSmartAlbumImages("Beach"));
}

TEST(ImageSourceManager, SaveLeavesCredentialsOut)
{
    // Keeps the preferences in memory for this test, so the saved text can be read back from its
    // store and the user's settings are left alone.
    ScopedMemoryPreferences preferences;
    ImageSourceManager manager;
    auto folders = std::make_shared<MultiFolderSource>();
    folders->addFolder(FolderConfig("/p/one", QStringLiteral("One")));
    auto generated = std::make_shared<ScriptedSource>("ai_generated", "AI Generated");
    generated->config = Json{{"prompt", "a lighthouse"}, {"api_key", "sk-secret"}};
    manager.addSource(folders);
    manager.addSource(generated);
    runTask(manager.save());

    const QString text = preferences.store.value("image_source_configs").toString();
    // Searches the whole text, so the key would be found wherever it was written. The comparison
    // below then shows that only "api_key" is gone and the prompt remains.
    EXPECT_FALSE(text.contains("sk-secret"));
    const auto json = parseJson(text.toUtf8());
    ASSERT_TRUE(json);
    // Sources are saved as an array in the order they were added, each with its type and its
    // configuration.
    EXPECT_EQ(*json, (Json::array({Json{{"type", "local"}, {"config", folders->getConfig()}},
                                   Json{{"type", "ai_generated"}, {"config", Json{{"prompt", "a lighthouse"}}}}})));
    EXPECT_TRUE(preferences.store.value("image_source_shuffle").toBool());
}

// --- folder watching ---------------------------------------------------------

struct WatchedLibrary {
    // The folder and the subscription are in place before watching starts, so no refresh goes
    // unheard. The wait for the watcher matters as well: a file written before it is ready might
    // cause no event, and the tests would depend on timing.
    explicit WatchedLibrary(ImageSourceManager::Options options) : manager(options)
    {
        folders->addFolder(FolderConfig(dir.path()));
        manager.addSource(folders);
        heard = manager.imagesUpdated.subscribe([this](const QList<TaveloImageInfo>&) {
            ++refreshes;
            if (whenRefreshed)
                whenRefreshed();
        });
        manager.startFileWatching();
        EXPECT_TRUE(QTest::qWaitFor([&] { return manager.readyWatcherCount() == 1; }, 5000));
    }
    // Ends watching while the manager and the folder still exist; the members are destroyed only
    // after this body.
    ~WatchedLibrary() { manager.stopFileWatching(); }

    // Declared ahead of the manager, so the folder is removed only after the manager is gone.
    QTemporaryDir dir;
    std::shared_ptr<MultiFolderSource> folders = std::make_shared<MultiFolderSource>();
    ImageSourceManager manager;
    Subscription heard;
    int refreshes = 0;
    // Looked up at each refresh, after the count has gone up, so a test can set it once the
    // library is already running.
    std::function<void()> whenRefreshed;
};

TEST(ImageSourceManagerWatching, ManyFileEventsGiveOneRefreshAfterTheLastOne)
{
    LogRecorder log;
    WatchedLibrary library({});
    EXPECT_EQ(log.count("👁️ Watching folder (watcher): " + library.dir.path()), 1);

    QElapsedTimer sinceLast;
    for (int i = 0; i < 50; ++i) {
        // Half of them in a new subfolder: subfolders are watched too.
        testing::writeFile(library.dir.path(),
                           i % 2 ? QStringLiteral("new/p%1.jpg").arg(i) : QStringLiteral("p%1.jpg").arg(i));
        // Runs the event loop between writes, so events arrive one by one and not in a single
        // batch. The fifty pauses add up to at least 750 ms of steady changes.
        QTest::qWait(15);
        sinceLast.start();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return library.refreshes > 0; }, 60000));
    // The debounce restarts on the last event, which can arrive up to one
    // wait before sinceLast starts; timers may also fire a few percent early.
    EXPECT_GE(sinceLast.elapsed(), 1800);
    // If the events had been split into several refreshes, a second one would turn up in this
    // time.
    QTest::qWait(2500);
    EXPECT_EQ(library.refreshes, 1);
    EXPECT_EQ(library.manager.allImages().size(), 50);
    // The log line carries the bare file name. The 25 photos with an even number lie in the top
    // folder and must each be reported; the number for the new subfolder is left open, as photos
    // may already be in it when its watch begins.
    EXPECT_GE(log.count("📁 File add: p"), 25);
}

// What a folder holds writes the crash log once, whatever its names hold and
// however often it is listed: photos whose names are not valid UTF-8 are
// counted in one line when that count changes, and a name with a line break
// in it stays on its entry's line instead of forging an entry of its own.
TEST(ImageSourceManagerWatching, FolderContentsWriteTheCrashLogOnceAndOnOneLine)
{
    QTemporaryDir logDir;
    const QString crashLogFile = logDir.filePath(QStringLiteral(".tavelo_crash.log"));
    ASSERT_TRUE(initCrashLog(crashLogFile));
    ImageSourceManager::Options options;
    // A short debounce keeps the test quick. It can also let a refresh fall between two files,
    // which the checks below allow for.
    options.rescanDebounceMs = 50;
    WatchedLibrary library(options);
    const QString folder = library.dir.path();
    testing::writeFile(folder, "good.jpg");
    // The bytes ff, fe and fd cannot occur in valid UTF-8. The paths are put together as bytes and
    // opened with fopen, because a QString would not carry such names through unchanged.
    for (const QByteArray& name : {QByteArray("bad\xff.jpg"), QByteArray("also\xfe\xfd.png")}) {
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        FILE* file = std::fopen(path.constData(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    // The text after the line break looks like a crash entry of its own. The name still ends in
    // ".jpg", so it is listed and reported like any photo.
    const QString forged = QStringLiteral("a\n[2026-01-01T00:00:00.000] UNCAUGHT: std::bad_alloc.jpg");
    testing::writeFile(folder, forged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.refreshes > 0; }, 60000));

    // A flood of refreshes, as clients asking for "/api/refresh" cause.
    for (int i = 0; i < 50; ++i)
        runTask(library.manager.refreshAllSources());
    // The two are "good.jpg" and the name with the line break; the two names with invalid bytes
    // are left out.
    EXPECT_EQ(library.manager.allImages().size(), 2) << "the names that open again";
    clearCrashLogHandle();

    QFile file(crashLogFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    // Once for each count a listing found (a refresh may have come between the two files).
    EXPECT_EQ(written.count(QStringLiteral("getImages: 2 files in %1 left out").arg(folder)), 1);
    EXPECT_LE(written.count(QStringLiteral("left out: their names are not valid UTF-8")), 2);
    // The line break appears as a backslash and an "n", which keeps the whole name on one line of
    // the log.
    EXPECT_TRUE(written.contains(QStringLiteral("📁 File add: a\\n[2026-01-01T00:00:00.000] UNCAUGHT")));
    for (const QString& line : written.split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QStringLiteral("[2026-01-01"))) << line.toStdString();
}

TEST(ImageSourceManagerWatching, RawChangesWaitForThePeriodicRescan)
{
    ImageSourceManager::Options options;
    // The debounce is far shorter than the periodic interval, so a refresh caused by a file event
    // would come well before the first tick and be recorded as false.
    options.rescanDebounceMs = 200;
    options.periodicRescanMs = 1500;
    LogRecorder log;
    WatchedLibrary library(options);
    // Whether each refresh came after a periodic tick, read as it happens.
    QList<bool> afterTick;
    // The log has to be read at the moment of the refresh; after the wait below a tick may have
    // been added, and the order could no longer be told.
    library.whenRefreshed = [&] { afterTick << (log.count("⏱️ Periodic rescan tick") > 0); };
    testing::writeFile(library.dir.path(), "IMG_1.dng");
    testing::writeFile(library.dir.path(), "notes.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.refreshes > 0; }, 60000));
    EXPECT_TRUE(afterTick.first()) << "the periodic tick, not the 200 ms debounce";
    // Neither the RAW file nor the text file is reported as a file event.
    EXPECT_EQ(log.count("📁"), 0);
    // The listing does take the RAW file, which is how the periodic rescan finds it, and leaves
    // the text file out.
    EXPECT_EQ(ids(library.manager.allImages()), QStringList{"IMG_1.dng"});
}

TEST(ImageSourceManagerWatching, RemovalsAreSeenAndStopEndsWatching)
{
    ImageSourceManager::Options options;
    options.rescanDebounceMs = 100;
    LogRecorder log;
    WatchedLibrary library(options);
    testing::writeFile(library.dir.path(), "album/a.png");
    // The first refresh must be over before the folder is removed, or the debounce could merge
    // both changes into one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return library.refreshes == 1; }, 30000));
    QDir(library.dir.path() + "/album").removeRecursively();
    EXPECT_TRUE(QTest::qWaitFor([&] { return library.refreshes == 2; }, 30000));
    // Removing the whole subfolder is still reported for the photo inside it, by its bare name.
    EXPECT_EQ(log.count("📁 File remove: a.png"), 1);
    EXPECT_TRUE(library.manager.allImages().isEmpty());

    library.manager.stopFileWatching();
    EXPECT_FALSE(library.manager.isPeriodicRescanActive());
    testing::writeFile(library.dir.path(), "b.png");
    // Four times the debounce of 100 ms, enough for a refresh to show up if the new file were
    // still noticed.
    QTest::qWait(400);
    EXPECT_EQ(library.refreshes, 2);
}

TEST(ImageSourceManagerWatching, NothingToWatchStillRescansPeriodically)
{
    ImageSourceManager manager;
    auto folders = std::make_shared<MultiFolderSource>();
    // Neither entry gets a watcher: the first folder does not exist and the second is a drive
    // root. The web source has no folder at all, and the periodic rescan has to run all the same.
    folders->addFolder(FolderConfig("/no/such/folder"));
    folders->addFolder(FolderConfig("C:\\"));
    manager.addSource(folders);
    manager.addSource(std::make_shared<ScriptedSource>("web_screenshot", "Web"));
    LogRecorder log;
    manager.startFileWatching();
    EXPECT_EQ(log.count("ℹ️ No local folders to watch"), 1);
    EXPECT_EQ(manager.watchedFolderCount(), 0);
    EXPECT_TRUE(manager.isPeriodicRescanActive());
    manager.stopFileWatching();
}

TEST(ImageSourceManagerWatching, AFolderMissingAtStartIsListedAndWatchedOnceItAppears)
{
    QTemporaryDir root;
    // The path is only named here, not created, as with a drive that is mounted later. It comes
    // into being with the photo written below.
    const QString later = root.path() + QStringLiteral("/mounted-later");
    ImageSourceManager::Options options;
    options.periodicRescanMs = 50; // stands for the few minutes of a real run
    ImageSourceManager manager(options);
    auto folders = std::make_shared<MultiFolderSource>();
    folders->addFolder(FolderConfig(later));
    manager.addSource(folders);
    LogRecorder log;
    manager.startFileWatching();
    // The configured folder does not exist yet, so it is not counted as watched.
    EXPECT_EQ(manager.watchedFolderCount(), 0);

    testing::writeFile(later, "a.png");
    // From here on the test calls nothing itself; the periodic tick has to find the folder.
    // Watching and listing are awaited separately, so neither has to come first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager.watchedFolderCount() == 1; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager.allImages().size() == 1; }, 5000));
    // Ticks go on every 50 ms, but the folder counts as new only once.
    EXPECT_EQ(log.count("📁 A photo folder appeared, watching it"), 1);
    manager.stopFileWatching();
}

} // namespace
} // namespace tavelo

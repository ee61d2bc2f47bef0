// The in-process server adapter beside a running in-app photo server: frame
// operations and pins reach the server's registry and its next poll; and the
// adapter's own sources, log, thumbnails, held settings and AI-enhanced copies.
#include "tavelo_shared//util/json.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/photo_fixtures.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/server_provider_access.h"

#include "tavelo_desktop/services/server_access/local_server_adapter.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/refusing_preferences.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace tavelo {
namespace {

// The tests also spell this id out inside URLs, log lines and wake records, so changing it here
// means changing those literals too.
const QString kFrame = QStringLiteral("tavelo-A1B2C3");

// The message an operation raised, or "" when it raised nothing.
QString failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const std::exception& error) {
        // An exception with an empty message would come back looking the same as no exception, so
        // the tests compare against full message texts.
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The helper returns void because ASSERT_TRUE leaves through a bare return. A failed open ends
// only this helper, and the calling test runs on. The bytes are flushed when the QFile goes out of
// scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// A file that cannot be opened reads as empty bytes, the same as an empty file, so compare the
// result with known non-empty content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One solid colour is enough, since the tests look at the size and format of a picture and never
// at its pixels.
QImage flat(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 120, 40));
    return image;
}

// Adds log capture, temporary folders and an adapter factory to the photo server fixture. The
// server runs only in tests that call startServer(); the others use the adapter against the
// registry or the disk alone.
class LocalAdapterTest : public PhotoServerTest
{
protected:
    LocalAdapterTest()
    {
        // setLogSink hands back the sink it replaces, which is kept for the destructor. The new
        // sink captures this, so it must not stay installed longer than the fixture lives.
        _previousSink = setLogSink([this](const QString& line) { lines << line; });
    }
    // The destructor body runs before the members are destroyed, so the sink is detached while the
    // list it appends to still exists.
    ~LocalAdapterTest() override { setLogSink(_previousSink); }

    // Builds an adapter on the fixture's clock and copies folder. The shuffle does nothing, so
    // images stay in listing order. Passing false for either flag leaves out the wake callback or
    // the shared registry. The options point at the fixture's clock, so the adapter must not
    // outlive the fixture.
    std::unique_ptr<LocalServerAdapter> makeAdapter(bool withWake = true, bool sharedFrames = true)
    {
        LocalServerAdapterOptions options;
        options.clock = &clock;
        options.shuffle = [](QList<TaveloImageInfo>&) {};
        options.aiEnhancedFolder = cache.path();
        // Without withWake this stays default-constructed, which the adapter takes as having no
        // callback. With it, a wake is only recorded as "id:reason" and does not reach the running
        // server.
        ServerWakeCallback wake;
        if (withWake)
            wake = [this](const QString& id, const QString& reason) { wakes << id + QLatin1Char(':') + reason; };
        return ServerClientsForTests::local(wake, sharedFrames ? frames.get() : nullptr, options);
    }

    QString inDir(const QString& name) const { return dir.filePath(name); }

    ScopedMemorySecretStore secrets;
    // Holds the picture files and source folders a test writes. It is separate from the cache
    // folder, which the adapter is given for AI-enhanced copies.
    QTemporaryDir dir;
    QTemporaryDir cache;
    QStringList lines;
    QStringList wakes;

private:
    LogSink _previousSink;
};

// Follows a pin from the adapter through the registry and the wake queue to the HTTP answers a
// frame would get, then does the same for the unpin.
TEST_F(LocalAdapterTest, ProviderMakesTheAdapterWhosePinsTheNextPollReports)
{
    for (const char* id : {"a.jpg", "b.jpg", "c.jpg"})
        photos->add(QString::fromLatin1(id));
    addFrame(kFrame);
    startServer();

    // The main screen's wiring: the provider's in-process server queues wakes in the running server.
    ServerProvider provider{ServerProvider::Options{}};
    // The provider gets the same registry the server answers from, and a callback into that
    // server's queue. With a different registry the pin would be stored where the server never
    // looks.
    runTask(provider.initialize(
        [this](const QString& id, const QString& reason) { service->queueWakeAction(id, reason); }, frames.get()));
    auto* adapter = dynamic_cast<LocalServerAdapter*>(&ServerProviderTestAccess::server(provider));
    // Stops the test here if the provider made another kind of server, because the pointer is
    // dereferenced below.
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(provider.mode(), ServerMode::standalone);

    // c.jpg is pinned ahead of its turn (the rotation would show b.jpg next).
    runTask(adapter->pinImage(kFrame, QStringLiteral("/photos/c.jpg")));
    EXPECT_EQ(frames->getFrame(kFrame)->pinnedImagePath, QStringLiteral("/photos/c.jpg"));
    // The action has to be waiting before the first request, since the status polls below use up
    // the pending reason.
    ASSERT_TRUE(service->pendingActionOf(kFrame).has_value());
    EXPECT_EQ(service->pendingActionOf(kFrame)->type, PendingActionType::wake);
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[LocalAdapter] Pinned image for tavelo-A1B2C3; frame will fetch on next poll")));

    // This poll reports the pin, and the image request after it serves c.jpg although a.jpg and
    // b.jpg were added first. The next status says "none", so the pin is announced once and not on
    // later polls.
    const Json status = request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json();
    EXPECT_EQ(status["reason"], "pin");
    EXPECT_EQ(status["refresh"], true);
    EXPECT_EQ(status["image_id"], "c.jpg");
    EXPECT_TRUE(request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3")).body.startsWith("c.jpg"));
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["reason"], "none");

    runTask(adapter->unpinImage(kFrame));
    EXPECT_FALSE(frames->getFrame(kFrame)->pinnedImagePath.has_value());
    // Unpinning is a change of its own for the frame, so the next poll gives "unpin" as its reason
    // instead of staying at "none".
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["reason"], "unpin");
    EXPECT_TRUE(lines.contains(QStringLiteral("[LocalAdapter] Unpinned for tavelo-A1B2C3")));
}

// Changes go in through the adapter and are read back from the registry or over HTTP, which shows
// that the running server sees them without a restart.
TEST_F(LocalAdapterTest, FrameOperationsChangeTheRegistryTheServerAnswersFrom)
{
    addFrame(kFrame);
    addFrame(QStringLiteral("frame-B"));
    startServer();
    auto adapter = makeAdapter();
    runTask(adapter->initialize());

    const QList<FrameConfig> listed = runTask(adapter->getFrames());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].id, kFrame);
    EXPECT_EQ(listed[1].id, QStringLiteral("frame-B"));
    // An unknown id gives an empty optional and does not raise.
    EXPECT_FALSE(runTask(adapter->getFrame(QStringLiteral("ghost"))).has_value());

    // copyWith changes only the fields named, so the frame is read first and the rest of its
    // configuration is written back as it was.
    runTask(adapter->updateFrame(runTask(adapter->getFrame(kFrame))->copyWith({.name = QStringLiteral("Hall")})));
    EXPECT_EQ(request(QStringLiteral("/admin/api/frames/tavelo-A1B2C3")).json()["name"], "Hall");

    const auto hall = FrameSourceConfig::localFolder(QStringLiteral("Hall"), QStringLiteral("/photos/hall"));
    const auto trip = FrameSourceConfig::localFolder(QStringLiteral("Trip"), QStringLiteral("/photos/trip"));
    // The update sets the whole source list, while the add puts one source at its end: first Hall,
    // then Hall and Trip.
    runTask(adapter->updateFrameSourceConfigs(kFrame, {hall}));
    runTask(adapter->addFrameSourceConfig(kFrame, trip));
    // Copying the config keeps its source id, and that id, not the label, decides whether an add
    // replaces or appends. The list therefore stays at two entries, and Hallway keeps the first
    // place.
    auto renamed = hall;
    renamed.label = QStringLiteral("Hallway");
    runTask(adapter->addFrameSourceConfig(kFrame, renamed)); // same source id: replaced in place
    const QList<FrameSourceConfig> sources = frames->getFrame(kFrame)->sourceConfigs;
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0].label, QStringLiteral("Hallway"));
    EXPECT_EQ(sources[1].label, QStringLiteral("Trip"));

    // A frame the registry does not hold: nothing happens.
    runTask(adapter->updateFrameSourceConfigs(QStringLiteral("ghost"), {hall}));
    runTask(adapter->addFrameSourceConfig(QStringLiteral("ghost"), hall));
    // The count would be 3 if an update to an unknown frame had created it.
    EXPECT_EQ(frames->frameCount(), 2);

    runTask(adapter->deleteFrame(QStringLiteral("frame-B")));
    EXPECT_FALSE(frames->getFrame(QStringLiteral("frame-B")).has_value());
    EXPECT_EQ(request(QStringLiteral("/admin/api/frames/frame-B")).status, 404);
    EXPECT_EQ(runTask(adapter->getStatus()).frameCount, 1);
}

// A pin needs a registry to store it and a callback to announce it. With either one missing, both
// operations log a line and return without raising and without storing half of the work.
TEST_F(LocalAdapterTest, PinsNeedTheSharedRegistryAndAWakeCallback)
{
    addFrame(kFrame);
    struct Case {
        bool wake;
        bool shared;
    };
    // Each round leaves out exactly one of the two: first the callback, then the registry.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.wake ? "no shared registry" : "no wake callback");
        // Both rounds expect the same two log lines, so without clearing, the second round could
        // pass on lines left by the first.
        lines.clear();
        auto adapter = makeAdapter(c.wake, c.shared);
        runTask(adapter->initialize());
        runTask(adapter->pinImage(kFrame, QStringLiteral("/photos/a.jpg")));
        runTask(adapter->unpinImage(kFrame));
        EXPECT_TRUE(lines.contains(QStringLiteral("[LocalAdapter] pinImage: no shared frame manager or wake callback "
                                                  "(use server mode with shared deps)")));
        EXPECT_TRUE(
            lines.contains(QStringLiteral("[LocalAdapter] unpinImage: no shared frame manager or wake callback")));
    }
    EXPECT_FALSE(frames->getFrame(kFrame)->pinnedImagePath.has_value());
    EXPECT_TRUE(wakes.isEmpty());

    // An unknown frame: pinning says so, unpinning passes over it; neither wakes.
    auto adapter = makeAdapter();
    runTask(adapter->pinImage(QStringLiteral("ghost"), QStringLiteral("/photos/a.jpg")));
    runTask(adapter->unpinImage(QStringLiteral("ghost")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[LocalAdapter] pinImage: frame not found: ghost")));
    EXPECT_TRUE(wakes.isEmpty());
    // There is no pin to clear, yet the frame is still woken. The comparison with a one-entry list
    // also shows that the calls for the unknown frame added nothing.
    runTask(adapter->unpinImage(kFrame)); // a frame without a pin
    EXPECT_EQ(wakes, QStringList{QStringLiteral("tavelo-A1B2C3:unpin")});
}

// Saving a pin and saving a frame edit treat a refused write differently: the edit raises to its
// caller, while the pin holds in memory, logs the failure and still wakes the frame.
TEST_F(LocalAdapterTest, ARefusedRegistrySaveFailsUpdatesButPinsStillWake)
{
    addFrame(kFrame);
    auto adapter = makeAdapter();
    {
        // Saves are refused only inside this block, so the frame added above was stored normally.
        const tavelo::testing::ScopedRefusingPreferences refusing(true);
        const FrameConfig renamed = frames->getFrame(kFrame)->copyWith({.name = QStringLiteral("Hall")});
        EXPECT_THROW(runTask(adapter->updateFrame(renamed)), std::runtime_error);
        runTask(adapter->pinImage(kFrame, QStringLiteral("/photos/a.jpg")));
        EXPECT_EQ(frames->getFrame(kFrame)->pinnedImagePath, QStringLiteral("/photos/a.jpg"));
        runTask(adapter->unpinImage(kFrame));
    }

    EXPECT_EQ(wakes, QStringList({QStringLiteral("tavelo-A1B2C3:pin"), QStringLiteral("tavelo-A1B2C3:unpin")}));
    // One line comes from the pin and one from the unpin. The refused updateFrame raised its error
    // and added no such line, otherwise the count would be 3.
    EXPECT_EQ(lines.filter(QStringLiteral("[LocalAdapter] The frames could not be saved")).size(), 2);
    EXPECT_TRUE(lines.contains(QStringLiteral("[LocalAdapter] Unpinned for tavelo-A1B2C3")));
}

// Takes a list of sources through its whole life on real folders: adding, listing, refreshing,
// status, removing and disposing.
TEST_F(LocalAdapterTest, SourcesAddedListedRefreshedCountedAndRemoved)
{
    QDir(dir.path()).mkdir(QStringLiteral("a"));
    QDir(dir.path()).mkdir(QStringLiteral("b"));
    writeFile(inDir(QStringLiteral("a/one.jpg")), test::encode(flat(8, 8), "jpeg"));
    writeFile(inDir(QStringLiteral("a/two.png")), test::encode(flat(8, 8), "png"));
    writeFile(inDir(QStringLiteral("b/three.jpg")), test::encode(flat(8, 8), "jpeg"));
    auto adapter = makeAdapter();
    QStringList streamed, alsoStreamed;
    // This is the context object of both connections. It is declared after the two lists and so
    // destroyed before them, which cuts the connections while the lists are still there.
    QObject listener;
    QObject::connect(adapter->logs(), &LogLineStream::lineAdded, &listener, [&](const QString& l) { streamed << l; });
    QObject::connect(adapter->logs(), &LogLineStream::lineAdded, &listener,
                     [&](const QString& l) { alsoStreamed << l; });

    // A local source names its folder in path, a multi_folder source in config["directory"]. The
    // third source has neither and stands for one that is not configured yet.
    ImageSourceConfig local;
    local.type = QStringLiteral("local");
    local.path = inDir(QStringLiteral("a"));
    ImageSourceConfig multi;
    multi.type = QStringLiteral("multi_folder");
    multi.config = Json{{"directory", inDir(QStringLiteral("b")).toStdString()}};
    ImageSourceConfig unset;
    unset.type = QStringLiteral("local");
    ImageSourceConfig picker;
    picker.type = QStringLiteral("google_photos");
    runTask(adapter->addSource(local));
    runTask(adapter->addSource(multi));
    runTask(adapter->addSource(unset));
    // An unknown type raises and adds nothing, which is why the listing below has three entries
    // and not four.
    EXPECT_EQ(failureOf([&] { runTask(adapter->addSource(picker)); }),
              QStringLiteral("Unknown source type: google_photos"));

    const QList<ImageSourceConfig> listed = runTask(adapter->getSources());
    ASSERT_EQ(listed.size(), 3);
    // The id reported is the kind of source and not unique: the multi_folder source answers to
    // "local" as well, which matters for the removal further down.
    EXPECT_EQ(listed[0].id, QStringLiteral("local"));
    EXPECT_EQ(listed[0].type, QStringLiteral("local"));
    EXPECT_EQ(listed[0].name, QStringLiteral("Local Folder"));
    EXPECT_EQ(listed[0].path, inDir(QStringLiteral("a")));
    // The folder given through path comes back in config too, with include_subfolders filled in as
    // false.
    EXPECT_EQ(dumpJson(*listed[0].config),
              dumpJson(Json{{"directory", inDir(QStringLiteral("a")).toStdString()}, {"include_subfolders", false}}));
    EXPECT_EQ(listed[1].name, QStringLiteral("Local Folders"));
    // The multi-folder source has no path at all, while the unconfigured local source below
    // reports an empty one.
    EXPECT_FALSE(listed[1].path.has_value());
    EXPECT_EQ(listed[2].path, QString());

    runTask(adapter->refreshSources());
    const QStringList history = runTask(adapter->getLogHistory());
    // Folder a holds 2 images and b holds 1, so the total is 3. The unconfigured source is skipped
    // and left out of the count, giving 2 sources. Lines follow the order in which sources were
    // added.
    const QStringList expectedTail = {
        QStringLiteral("[12:00:00] 📂 Local Folder: 2 images"),
        QStringLiteral("[12:00:00] 📂 Local Folders: 1 images"),
        QStringLiteral("[12:00:00] ⏭️ Skipping Local Folder (not configured)"),
        QStringLiteral("[12:00:00] 📊 Total: 3 images from 2 sources"),
    };
    // Compares only the last four lines, because the lines about adding sources come earlier in
    // the history.
    EXPECT_EQ(history.mid(history.size() - 4), expectedTail);
    EXPECT_EQ(history.first(), QStringLiteral("[12:00:00] 📦 Added source: Local Folder"));
    // The same line also goes to the application log, behind a "[LocalServer]" prefix.
    EXPECT_TRUE(lines.contains(QStringLiteral("[LocalServer] [12:00:00] 📊 Total: 3 images from 2 sources")));
    // The listeners were connected before the first source was added, so what they received must
    // equal the whole history, and both must get the same lines.
    EXPECT_EQ(streamed, history);
    EXPECT_EQ(alsoStreamed, history);

    const ServerStatus status = runTask(adapter->getStatus());
    EXPECT_FALSE(status.isRunning);
    EXPECT_EQ(status.frameCount, 0);
    // The status counts the unconfigured source as well, so it says 3 where the refresh summary
    // said 2.
    EXPECT_EQ(status.sourceCount, 3);
    EXPECT_EQ(status.totalImageCount, 3);
    // The expected zone is read from the test clock, so the check does not depend on the time zone
    // of the machine.
    EXPECT_EQ(status.timezoneOffsetSeconds, clock.now().offsetFromUtc());
    EXPECT_EQ(status.timezoneName, clock.now().timeZoneAbbreviation());
    EXPECT_FALSE(status.serverUrl || status.startedAt || status.version);

    // Both folder kinds answer to "local": the first one goes.
    runTask(adapter->removeSource(QStringLiteral("local")));
    const QList<ImageSourceConfig> left = runTask(adapter->getSources());
    ASSERT_EQ(left.size(), 2);
    EXPECT_EQ(left[0].name, QStringLiteral("Local Folders"));
    EXPECT_EQ(runTask(adapter->getLogHistory()).last(), QStringLiteral("[12:00:00] 📦 Removed source: Local Folder"));
    EXPECT_EQ(failureOf([&] { runTask(adapter->removeSource(QStringLiteral("google_photos"))); }),
              QStringLiteral("Source not found: google_photos"));

    // Once disposed, the stream is closed and carries no more lines.
    adapter->dispose();
    EXPECT_TRUE(adapter->logs()->isClosed());
    const qsizetype before = streamed.size();
    // Refreshing still works after dispose and does not raise; its lines just no longer reach the
    // listeners.
    runTask(adapter->refreshSources());
    EXPECT_EQ(streamed.size(), before);
}

// Lists after a short wait, so the source list can change meanwhile.
class SlowSource : public PhotoSource
{
public:
    using PhotoSource::PhotoSource;
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        // Awaiting the timer suspends the coroutine and returns to the event loop, which lets
        // other timers fire before the list is handed out.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::chrono::milliseconds(50));
        co_await timer;
        if (fail)
            throw ImageSourceError(QStringLiteral("drive unplugged"));
        // Returns a copy, so this source keeps its own list whatever the service does with the
        // result.
        QList<TaveloImageInfo> copy = images;
        co_return copy;
    }
    // Can be switched between refreshes, so one source object serves both the failing and the slow
    // case.
    bool fail = false;
};

// Runs the service without an adapter, once with a source that fails and once with a source list
// that changes while a refresh is waiting.
TEST(LocalServerService, RefreshSkipsFailuresShufflesAndStopsWhenTheListChanges)
{
    // Single-digit hour, minute and second show that log times are padded to two digits, as in
    // 09:05:07.
    FakeClock clock{QDateTime(QDate(2025, 1, 1), QTime(9, 5, 7))};
    // Reversing stands in for a shuffle with a known outcome: the listing order a, b, c must come
    // out as c, b, a. It also shows that the shuffle covers the images of all sources together.
    LocalServerService service(
        {&clock, [](QList<TaveloImageInfo>& images) { std::reverse(images.begin(), images.end()); }});
    auto first = std::make_shared<PhotoSource>(QStringLiteral("local"));
    first->add(QStringLiteral("a.jpg"));
    first->add(QStringLiteral("b.jpg"));
    auto broken = std::make_shared<SlowSource>(QStringLiteral("usb"));
    broken->fail = true;
    auto last = std::make_shared<PhotoSource>(QStringLiteral("web"));
    last->add(QStringLiteral("c.png"));
    service.addSource(first);
    service.addSource(broken);
    service.addSource(last);

    runTask(service.refreshAllSources());
    QStringList ids;
    for (const TaveloImageInfo& image : service.images())
        ids << image.id;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("c.png"), QStringLiteral("b.jpg"), QStringLiteral("a.jpg")}));
    // The failure is logged under the source's name and the refresh goes on to c.png. The failed
    // source still counts in the summary, so it reads 3 images from 3 sources.
    EXPECT_TRUE(service.logHistory().contains(QStringLiteral("[09:05:07] ❌ usb photos error: drive unplugged")));
    EXPECT_EQ(service.logHistory().last(), QStringLiteral("[09:05:07] 📊 Total: 3 images from 3 sources"));

    // A source added while the broken one is being listed stops the refresh.
    broken->fail = false;
    // Fires after 10 ms, well within the 50 ms the slow source waits, so the list changes while
    // the refresh is suspended in it.
    QTimer::singleShot(10, [&] { service.addSource(std::make_shared<PhotoSource>(QStringLiteral("late"))); });
    EXPECT_EQ(failureOf([&] { runTask(service.refreshAllSources()); }),
              QStringLiteral("The image sources changed during a refresh"));
    // Only the refresh is given up. The late source stays in the list, making 3 + 1 = 4.
    EXPECT_EQ(service.sources().size(), 4);
}

TEST(LocalServerService, HistoryKeepsTheLast500Lines)
{
    FakeClock clock;
    LocalServerService service({&clock, {}});
    QStringList seen;
    service.setOnLogLine([&](const QString& line) { seen << line; });
    // Adds s0 to s500, which is 501 lines for a history of 500. The oldest line, for s0, is
    // dropped, so the history begins at s1.
    for (int i = 0; i < 501; ++i)
        service.addSource(std::make_shared<PhotoSource>(QStringLiteral("s%1").arg(i)));
    const QStringList history = service.logHistory();
    ASSERT_EQ(history.size(), 500);
    EXPECT_EQ(history.first(), QStringLiteral("[12:00:00] 📦 Added source: s1 photos"));
    EXPECT_EQ(history.last(), QStringLiteral("[12:00:00] 📦 Added source: s500 photos"));
    // The callback gets each line as it is written, including the one the history has since
    // dropped.
    EXPECT_EQ(seen.size(), 501);
}

// For 4000 x 3000 at 200 the width becomes 200 and the height 200 * 3000 / 4000 = 150. For 1000 x
// 1 the height works out at 0.2, which rounds to 0 and is raised to 1.
TEST(LocalThumbnailSize, LongerSideTakesTheSizeTheOtherRoundsHalfAway)
{
    struct Case {
        QSize picture;
        int size;
        QSize thumbnail;
    };
    const Case cases[] = {
        {{4000, 3000}, 200, {200, 150}},
        {{3000, 4000}, 200, {150, 200}},
        {{100, 100}, 200, {200, 200}}, // square goes by height; small pictures grow
        {{3, 2}, 1, {1, 1}},           // round(0.67) = 1
        {{2, 1}, 3, {3, 2}},           // 1.5 rounds to 2
        {{1000, 1}, 200, {200, 1}},    // never a side of 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1x%2 at %3").arg(c.picture.width()).arg(c.picture.height()).arg(c.size).toStdString());
        EXPECT_EQ(LocalServerAdapter::thumbnailSize(c.picture, c.size), c.thumbnail);
    }
}

// Sends several formats through the thumbnail path, then a missing file, an undecodable one and an
// invalid size, each with its own message.
TEST_F(LocalAdapterTest, ThumbnailsAreUprightJpegsOfTheAskedSize)
{
    writeFile(inDir(QStringLiteral("wide.png")), test::encode(flat(400, 300), "png"));
    // Orientation 6 means the stored picture is shown turned by a quarter. At size 100 the upright
    // 20 x 40 gives 50 x 100; if the tag were ignored the result would be 100 x 50.
    writeFile(inDir(QStringLiteral("turned.jpg")), test::jpegWithOrientation(flat(40, 20), 6)); // upright 20 x 40
    writeFile(inDir(QStringLiteral("turned.png")), test::pngOrWebpWithOrientation(flat(40, 20), 6, "png"));
    writeFile(inDir(QStringLiteral("tiny.png")), test::encode(flat(3, 2), "png"));
    writeFile(inDir(QStringLiteral("camera.dng")), test::tinyDng()); // 64 x 64 after conversion
    writeFile(inDir(QStringLiteral("notes.jpg")), QByteArray("not a picture"));
    auto adapter = makeAdapter();

    struct Case {
        const char* file;
        // Without a size the adapter uses 200, as the 400 x 300 picture coming out as 200 x 150
        // shows.
        std::optional<int> size;
        QSize expected;
    };
    const Case cases[] = {
        {"wide.png", std::nullopt, {200, 150}},   {"turned.jpg", 100, {50, 100}},
        {"turned.png", 100, {50, 100}},           {"tiny.png", 1, {1, 1}},
        {"camera.dng", std::nullopt, {200, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QByteArray jpeg = runTask(adapter->fetchThumbnail(inDir(QString::fromLatin1(c.file)), c.size), 30000);
        // These two bytes open a JPEG stream, so PNG and DNG input must have been re-encoded and
        // not passed through.
        EXPECT_TRUE(jpeg.startsWith("\xFF\xD8"));
        EXPECT_EQ(QImage::fromData(jpeg).size(), c.expected);
    }

    const QString missing = inDir(QStringLiteral("gone.jpg"));
    EXPECT_EQ(failureOf([&] { runTask(adapter->fetchThumbnail(missing)); }),
              QStringLiteral("Image not found: ") + missing);
    EXPECT_EQ(failureOf([&] { runTask(adapter->fetchThumbnail(inDir(QStringLiteral("notes.jpg")))); }),
              QStringLiteral("Failed to decode image"));
    // The picture itself is readable, so it is the size of 0 alone that is refused.
    EXPECT_EQ(failureOf([&] { runTask(adapter->fetchThumbnail(inDir(QStringLiteral("tiny.png")), 0)); }),
              QStringLiteral("Invalid thumbnail size: 0"));
}

TEST_F(LocalAdapterTest, ImagesSettingsAndUnsupportedOperations)
{
    // The content is not a real JPEG, which shows that fetchImageBytes returns the file as it is,
    // without decoding it.
    writeFile(inDir(QStringLiteral("photo.jpg")), QByteArray("jpeg bytes"));
    auto adapter = makeAdapter();

    EXPECT_EQ(runTask(adapter->fetchImageBytes(inDir(QStringLiteral("photo.jpg")))), QByteArray("jpeg bytes"));
    const QString missing = inDir(QStringLiteral("gone.jpg"));
    EXPECT_EQ(failureOf([&] { runTask(adapter->fetchImageBytes(missing)); }),
              QStringLiteral("Image not found: ") + missing);
    // No source has been added or refreshed, so the list is empty with or without a source filter.
    EXPECT_TRUE(runTask(adapter->getImages()).isEmpty());
    EXPECT_TRUE(runTask(adapter->getImages(QStringLiteral("local"))).isEmpty());
    EXPECT_FALSE(runTask(adapter->uploadAiEnhanced("jpeg", QStringLiteral("/p.jpg"), QStringLiteral("local"))));
    EXPECT_THROW(runTask(adapter->browseServerPath(std::nullopt)), UnsupportedOperationError);
    EXPECT_EQ(failureOf([&] { runTask(adapter->browseServerPath(QStringLiteral("/"))); }),
              QStringLiteral("browseServerPath is not supported in local mode. Use native file picker."));

    // Held in memory: custom records come back, default ones count as nothing.
    const QString path = QStringLiteral("/photos/a.jpg");
    ImageEnhancementSettings custom;
    custom.saturationPercent = 20;
    runTask(adapter->saveImageSettings(QStringLiteral("local"), path, custom));
    const auto held = runTask(adapter->getImageSettings(QStringLiteral("local"), path));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(dumpJson(held->toJson()), dumpJson(custom.toJson()));
    // Settings are held per source and path together, so the same path under another source finds
    // nothing.
    EXPECT_FALSE(runTask(adapter->getImageSettings(QStringLiteral("web"), path)).has_value());
    // Saving default settings clears the record held for the photo instead of storing a new one.
    runTask(adapter->saveImageSettings(QStringLiteral("local"), path, ImageEnhancementSettings{}));
    EXPECT_FALSE(runTask(adapter->getImageSettings(QStringLiteral("local"), path)).has_value());
    runTask(adapter->saveImageSettings(QStringLiteral("local"), path, custom));
    runTask(adapter->removeImageSettings(QStringLiteral("local"), path));
    EXPECT_FALSE(runTask(adapter->getImageSettings(QStringLiteral("local"), path)).has_value());

    // Nothing outlives the adapter.
    runTask(adapter->saveImageSettings(QStringLiteral("local"), path, custom));
    // The settings belong to the adapter object, so a new one on the same folders and registry
    // starts with none.
    adapter = makeAdapter();
    EXPECT_FALSE(runTask(adapter->getImageSettings(QStringLiteral("local"), path)).has_value());
}

// The path of a copy comes from the photo's settings and may point anywhere, so the adapter must
// check where it really leads before it reads or deletes.
TEST_F(LocalAdapterTest, AiEnhancedCopiesAreReadAndDeletedOnlyInsideTheCopiesFolder)
{
    QTemporaryDir outside;
    const QString secret = outside.filePath(QStringLiteral("secret.jpg"));
    writeFile(secret, "private");
    const QString linked = cache.filePath(QStringLiteral("ai_enhanced_link.jpg"));
    // The link has a path inside the copies folder but its target lies outside, so comparing path
    // text would not be enough; the link has to be resolved.
    ASSERT_TRUE(QFile::link(secret, linked));
    QDir(cache.path()).mkdir(QStringLiteral("sub"));
    const QString nested = cache.filePath(QStringLiteral("sub/ai_enhanced_n.jpg"));
    writeFile(nested, "nested copy");

    struct Case {
        const char* name;
        QString path;
        // The content expected from a download. Empty means the adapter must return no value,
        // whether the copy is refused or missing.
        QByteArray bytes;
    };
    const Case cases[] = {
        {"inside", cache.filePath(QStringLiteral("ai_enhanced_a.jpg")), "enhanced"},
        {"nested inside", nested, "nested copy"},
        {"outside", secret, {}},
        {"dot-dot out of the folder",
         cache.path() + QStringLiteral("/sub/../../") + QFileInfo(outside.path()).fileName()
             + QStringLiteral("/secret.jpg"),
         {}},
        {"link leading out", linked, {}},
        {"missing", cache.filePath(QStringLiteral("ai_enhanced_gone.jpg")), {}},
    };
    // Only the first case needs its file written here, so that entry must stay first in the table.
    writeFile(cases[0].path, "enhanced");
    auto adapter = makeAdapter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate image path per case keeps the settings of one case from being found by the
        // next.
        const QString image = QStringLiteral("/photos/") + QString::fromLatin1(c.name);
        ImageEnhancementSettings settings = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{});
        settings.aiEnhancedPath = c.path;
        runTask(adapter->saveImageSettings(QStringLiteral("local"), image, settings));

        const auto bytes = runTask(adapter->downloadAiEnhanced(image, QStringLiteral("local")));
        EXPECT_EQ(bytes.value_or(QByteArray()), c.bytes);
        EXPECT_EQ(bytes.has_value(), !c.bytes.isEmpty());
        // Also called for refused and missing copies, where it must pass quietly and leave the
        // files outside untouched.
        runTask(adapter->deleteAiEnhanced(image, QStringLiteral("local")));
        if (!c.bytes.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.path));
        }
    }
    // Three cases lead to this file: directly, by dot-dot and through the link. It must survive
    // the deletes of all three, and the link itself must remain as well.
    EXPECT_EQ(readFile(secret), QByteArray("private"));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[LocalAdapter] Ignoring an AI-enhanced copy outside "));
    }));

    // No settings, or settings without a copy: nothing.
    EXPECT_FALSE(runTask(adapter->downloadAiEnhanced(QStringLiteral("/photos/none.jpg"), QStringLiteral("local"))));
    runTask(adapter->deleteAiEnhanced(QStringLiteral("/photos/none.jpg"), QStringLiteral("local")));
}

} // namespace
} // namespace tavelo

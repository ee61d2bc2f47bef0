// Choice rules as tables, and the lifecycle, status page and admin views over HTTP.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/log_recorder.h"

#include "tavelo_desktop/logic/server_picture_rules.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QTemporaryDir>

namespace tavelo {
namespace {

// Checks the rules for choosing pictures, waking hours, slot times and addresses as direct calls
// against tables, then runs the server through the fixture to see those rules and its lifecycle
// from outside. The helper here builds a bare image record for the rule tests; leaving out the
// path gives a picture with no local file. The HTTP tests set up photos and frames first, start
// the server, and then read replies, service state and log lines. A status request prepares a
// picture and an image request serves it and prepares another, so the sequence of requests
// matters.
TaveloImageInfo picture(const QString& source, const QString& id, const std::optional<QString>& path = std::nullopt)
{
    TaveloImageInfo info;
    info.source = source;
    info.id = id;
    info.localPath = path;
    return info;
}

TEST(ServerPictureRules, FolderMatchTakesWholePathComponents)
{
    struct Case {
        const char* folder;
        const char* path;
        bool matches;
    };
    // A plain prefix comparison would let C:\Photos accept C:\Photos2\a.jpg, so the folder must
    // end at a separator. A separator already at the end of the configured folder makes no
    // difference, and both Windows and Unix paths have to work.
    const Case cases[] = {
        {R"(C:\Photos)", R"(C:\Photos\2024\a.jpg)", true}, {R"(C:\Photos)", R"(C:\Photos\a.jpg)", true},
        {R"(C:\Photos\)", R"(C:\Photos\a.jpg)", true},     {R"(C:\Photos)", R"(C:\Photos2\a.jpg)", false},
        {"/home/u/pics", "/home/u/pics/x/y.png", true},    {"/home/u/pics", "/home/u/pictures/y.png", false},
    };
    for (const auto& c : cases) {
        const auto config = FrameSourceConfig::localFolder(QStringLiteral("Photos"), QString::fromUtf8(c.folder));
        EXPECT_EQ(imageMatchesSource(picture(QStringLiteral("local"), QStringLiteral("a"), QString::fromUtf8(c.path)),
                                     config),
                  c.matches)
            << c.folder << " / " << c.path;
    }
    const auto config = FrameSourceConfig::localFolder(QStringLiteral("Photos"), QStringLiteral("/p"));
    EXPECT_FALSE(imageMatchesSource(picture(QStringLiteral("local"), QStringLiteral("a")), config)); // no local path
    EXPECT_FALSE(imageMatchesSource(picture(QStringLiteral("google_photos"), QStringLiteral("a")), config));
}

TEST(ServerPictureRules, WeightsGivePoolEntriesInTenths)
{
    // Ten entries stand for weight 1.0, with halves rounded up: 0.25 gives 2.5 and so 3. The
    // result is held between 1 and 50, so a source of zero or negative weight still keeps one
    // entry per picture, and 9.0 counts no more than 5.0.
    const std::pair<double, int> cases[] = {{1.0, 10}, {0.5, 5},  {0.25, 3}, {0.01, 1},
                                            {0.0, 1},  {-2.0, 1}, {5.0, 50}, {9.0, 50}};
    for (const auto& [weight, entries] : cases)
        EXPECT_EQ(weightedPoolEntries(weight), entries) << weight;

    // Two local pictures at weight 1 and two library pictures at 0.5: a pool of 30.
    QList<TaveloImageInfo> images = {picture(QStringLiteral("local"), QStringLiteral("a"), QStringLiteral("/p/a")),
                                     picture(QStringLiteral("google_photos"), QStringLiteral("g1")),
                                     picture(QStringLiteral("local"), QStringLiteral("b"), QStringLiteral("/p/b")),
                                     picture(QStringLiteral("google_photos"), QStringLiteral("g2"))};
    auto library = FrameSourceConfig::googlePhotos(QStringLiteral("Library"));
    library.weight = 0.5;
    const QList<FrameSourceConfig> configs = {FrameSourceConfig::localFolder(QStringLiteral("P"), QStringLiteral("/p")),
                                              library};
    int seenBound = 0;
    // Stands in for the random generator: it returns the chosen pool entry and notes the bound it
    // was asked for. seenBound therefore means something only after a draw has been made.
    const auto draw = [&](int entry) {
        return weightedDraw(images, configs, [&](int bound) {
            seenBound = bound;
            return entry;
        });
    };
    EXPECT_EQ(draw(0), 0);
    EXPECT_EQ(seenBound, 30);
    EXPECT_EQ(draw(9), 0);
    EXPECT_EQ(draw(10), 1); // g1 holds entries 10–14
    // Pictures fill the pool in list order: a holds 0–9, g1 10–14, b 15–24 and g2 25–29. Entry 15
    // is the first of b and 29 the last of g2. What comes back is the position in images, not the
    // source's position in configs.
    EXPECT_EQ(draw(15), 2);
    EXPECT_EQ(draw(29), 3);
}

TEST(ServerPictureRules, RotationSteps)
{
    // The stub reduces its value by the bound, so it keeps to the range 0 … bound-1 that the rule
    // asks for, whatever number a row names.
    const auto fixed = [](int value) { return RandomInt([value](int bound) { return value % bound; }); };
    struct Case {
        int n;
        int current;
        QList<int> others;
        int withIndex;
        int random;
        int expected;
    };
    // A frame alone moves by 1 plus the random value, wrapped at n: from 2 with random 0 it
    // reaches 3. With several frames, an index nobody holds is taken first. When two frames
    // already hold both of two pictures, the step applies again, (1 + 1 + 0) % 2 = 0, and sharing
    // a picture is accepted.
    const Case cases[] = {
        {1, 0, {}, 1, 0, 0},  // one picture: always index 0
        {5, 2, {}, 1, 0, 3},  // alone: a step of 1 … n-1, never staying
        {5, 4, {}, 1, 3, 3},  // (4 + 1 + 3) % 5
        {3, 1, {0}, 2, 0, 2}, // A at 0, B at 1: B takes the free 2
        {2, 1, {0}, 2, 0, 0}, // all taken: the random step
    };
    for (const auto& c : cases)
        EXPECT_EQ(rotationNextIndex(c.n, c.current, c.others, c.withIndex, fixed(c.random)), c.expected)
            << c.n << "/" << c.current;
}

TEST(ServerPictureRules, WakeHoursAndNextSlot)
{
    FrameConfig frame;
    frame.wakeTime = QStringLiteral("07:30");
    frame.sleepTime = QStringLiteral("22:15");
    // Only whole hours are kept, so 07:30–22:15 is reported as 7 and 22.
    EXPECT_EQ(frameWakeHours(frame)->first, std::make_pair(7, 22));
    frame.wakeTime = QStringLiteral("00:00");
    frame.sleepTime = QStringLiteral("24:00");
    // A sleep time of 24:00 is lowered to 23, the last hour a day has.
    EXPECT_EQ(frameWakeHours(frame)->first, std::make_pair(0, 23));
    // Without a wake time the pair of times no longer counts, even though the sleep time is still
    // set, and the active hours take over. Their smallest and largest values are used: {9, 17, 12}
    // gives 9 and 17, whatever the order.
    frame.wakeTime.reset();
    frame.activeHours = {9, 17, 12};
    EXPECT_EQ(frameWakeHours(frame)->first, std::make_pair(9, 17));
    frame.schedulingEnabled = false;
    // With scheduling off there are no wake hours at all, which callers must tell apart from a
    // range that covers the whole day.
    EXPECT_FALSE(frameWakeHours(frame).has_value());

    FrameConfig scheduled;
    scheduled.wakeTime = QStringLiteral("07:00");
    scheduled.sleepTime = QStringLiteral("22:00");
    const QDate day(2025, 3, 4);
    struct Case {
        int interval;
        std::optional<FrameConfig> record;
        QTime now;
        QDateTime expected;
    };
    // Row one goes to the next full hour. At 21:30 no 120-minute slot is left before the 22:00
    // sleep time, so the answer is 07:00 the next day; at 05:00 the frame waits for 07:00 the same
    // day. An interval of 0 still gives a later time, the next whole minute, so a frame is not
    // told to return at the present moment.
    const Case cases[] = {
        {60, std::nullopt, QTime(14, 20), QDateTime(day, QTime(15, 0))},
        {120, scheduled, QTime(21, 30), QDateTime(day.addDays(1), QTime(7, 0))},
        {120, scheduled, QTime(5, 0), QDateTime(day, QTime(7, 0))},
        {0, std::nullopt, QTime(10, 0, 30), QDateTime(day, QTime(10, 1))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextSlotTime(c.interval, c.record, QDateTime(day, c.now)), c.expected)
            << c.now.toString().toStdString();
}

TEST(ServerPictureRules, FirmwareDownloadUrlEscapesItsValues)
{
    EXPECT_EQ(firmwareDownloadUrl(QStringLiteral("tavelo-A1B2C3"), QStringLiteral("13_inch")),
              QStringLiteral("/api/firmware?frame_id=tavelo-A1B2C3&display_model=13_inch"));
    // An unescaped & would end the frame_id value early and an unescaped # would cut the rest of
    // the query off as a fragment.
    EXPECT_EQ(firmwareDownloadUrl(QStringLiteral("a&b=c #d"), QStringLiteral("10_inch")),
              QStringLiteral("/api/firmware?frame_id=a%26b%3Dc%20%23d&display_model=10_inch"));
}

TEST_F(PhotoServerTest, PollRecordsThePanelAndReportsChangedSettingsOnce)
{
    photos->add(QStringLiteral("only.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    int notified = 0;
    service->addListener([&notified] { ++notified; });
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&display_model=13_inch"));
    EXPECT_EQ(frames->getFrame(QStringLiteral("tavelo-A1B2C3"))->displayModelKey, QStringLiteral("13_inch"));
    request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    // The poll and the serve have together caused one notification. This is the baseline for the
    // count of 2 below, hence an ASSERT.
    ASSERT_EQ(notified, 1);
    // The same picture is prepared again: no refresh, unless settings changed after the serve.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["refresh"], false);
    // The clock stands still, so a change stamped with the present time would not be later than
    // the serve. Five seconds are added to put it clearly after.
    frames->editInPlace(QStringLiteral("tavelo-A1B2C3"),
                        [this](FrameConfig& f) { f.lastSettingsChangedAt = clock.now().addSecs(5); });
    // This poll reports the change and clears the mark in the same step. The same picture is still
    // prepared, so the next poll goes back to refresh false.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["refresh"], true);
    EXPECT_EQ(notified, 2);
    EXPECT_FALSE(frames->getFrame(QStringLiteral("tavelo-A1B2C3"))->lastSettingsChangedAt.has_value());
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).json()["refresh"], false);
}

TEST(PhotoServerAddress, TheLanAddressIsOneTheIpv4ListenerCanBeReachedAt)
{
    auto pick = [](std::initializer_list<const char*> texts) {
        QList<QHostAddress> addresses;
        for (const char* text : texts)
            addresses.append(QHostAddress(QString::fromLatin1(text)));
        return ServerTransferService::lanAddressIn(addresses);
    };
    // Loopback, IPv6 and the link-local 169.254 address are passed over, and the first remaining
    // IPv4 address wins. With none left the result is nullopt, which lets the caller keep what it
    // had.
    EXPECT_EQ(pick({"127.0.0.1", "::1", "fe80::1", "2001:db8::5", "169.254.3.4", "192.168.1.20", "10.0.0.7"}),
              QStringLiteral("192.168.1.20"));
    EXPECT_EQ(pick({"10.0.0.7", "192.168.1.20"}), QStringLiteral("10.0.0.7")); // the system's order counts
    EXPECT_EQ(pick({"127.0.0.1", "2001:db8::5", "fd00::2"}), std::nullopt); // IPv6 only: the last address found stays
    EXPECT_EQ(pick({}), std::nullopt);
}

// The picture lists are kept between requests: a hide, a restore, a new
// photo and a changed folder each show at the next one.
TEST_F(PhotoServerTest, PictureListsFollowHidesSourcesAndFilters)
{
    QTemporaryDir data;
    ImageExclusionService hidden(data.path());
    runTask(hidden.load());
    // Hiding is set up before the server starts, but the hides themselves come later, so the kept
    // lists have to notice changes made while it runs.
    exclusions = &hidden;
    photos->add(QStringLiteral("a.jpg"), QStringLiteral("/photos/one"));
    photos->add(QStringLiteral("b.jpg"), QStringLiteral("/photos/one"));
    photos->add(QStringLiteral("c.jpg"), QStringLiteral("/photos/two"));
    const QString id = QStringLiteral("AABBCCDDEEFF");
    addFrame(id, FrameMode::home, [](FrameConfig& frame) {
        frame.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("One"), QStringLiteral("/photos/one"))};
    });
    startServer();
    // Asks the service anew at each call, so every check below reads the kept list after the
    // change made just before it.
    const auto ids = [this](const QString& frameId) {
        QStringList out;
        for (const auto& image : service->getImagesForFrame(frameId))
            out.append(image.id);
        return out;
    };
    const QStringList a{QStringLiteral("a.jpg")}, b{QStringLiteral("b.jpg")}, c{QStringLiteral("c.jpg")},
        d{QStringLiteral("d.jpg")};
    EXPECT_EQ(ids(id), a + b);
    // The status counts the whole library, three pictures, and not the two that match this frame's
    // folder.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=") + id).json()["image_count"], 3);

    hidden.excludePaths({QStringLiteral("/photos/one/a.jpg")});
    EXPECT_EQ(ids(id), b);
    // A frame without a record has no source filter and sees everything that is not hidden, in
    // either folder.
    EXPECT_EQ(ids(QStringLiteral("unknown")), b + c);
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=") + id).json()["image_count"], 2);

    hidden.restorePaths({QStringLiteral("/photos/one/a.jpg")});
    EXPECT_EQ(ids(id), a + b);

    photos->add(QStringLiteral("d.jpg"), QStringLiteral("/photos/one"));
    // The photo was added to the source itself, so the sources are read again before it can
    // appear.
    runTask(sources->refreshAllSources());
    EXPECT_EQ(ids(id), a + b + d);

    frames->editInPlace(id, [](FrameConfig& frame) {
        frame.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("Two"), QStringLiteral("/photos/two"))};
    });
    // Changing the frame's folder is enough by itself: no source refresh is run here, yet the list
    // has already moved to the second folder.
    EXPECT_EQ(ids(id), c);
}

TEST_F(PhotoServerTest, PortTakenByAnotherProgramIsAStartFailureUntilAStartSucceeds)
{
    QTcpServer other;
    ServerTransferService::Options o = options();
    // The other listener takes exactly the address and port the service will be given, so the
    // collision is certain. If it cannot listen, the rest of the test proves nothing, hence the
    // ASSERT.
    ASSERT_TRUE(other.listen(o.address, o.port));
    service = std::make_unique<ServerTransferService>(o);
    logHeard = service->logged.subscribe([this](const QString& line) { statusLines.append(line); });
    int changes = 0;
    // Counts state signals over the whole test. The failed start emits one too, although
    // isRunning() stays false, so that a view can show the failure; the later start and stop bring
    // the count to 2 and 3.
    QObject::connect(service.get(), &ServerTransferService::runningStateChanged, [&] { ++changes; });

    EXPECT_THROW(runTask(service->start()), std::runtime_error);
    EXPECT_FALSE(service->isRunning());
    ASSERT_TRUE(service->startFailure().has_value());
    EXPECT_TRUE(service->startFailure()->portInUse);
    EXPECT_EQ(startFailureText(*service->startFailure()), QStringLiteral("Not running: port %1 is in use").arg(o.port));
    EXPECT_TRUE(statusLines.last().contains(QStringLiteral("] Failed to start server: ")));
    // The log keeps it for whoever opens it later.
    EXPECT_EQ(service->logHistory().last(), statusLines.last());
    EXPECT_EQ(changes, 1);

    // Once the port is free, the same service object can start again. A successful start must also
    // drop the stored failure, or the old text would stay on show beside a running server.
    other.close();
    runTask(service->start());
    EXPECT_TRUE(service->isRunning());
    EXPECT_FALSE(service->startFailure().has_value());
    EXPECT_EQ(changes, 2);
    runTask(service->stop());
    EXPECT_EQ(changes, 3);

    // Any other failure is shown with its own text.
    EXPECT_EQ(startFailureText({false, 8080, QStringLiteral("Cannot listen on 0.0.0.0:8080: denied")}),
              QStringLiteral("Not running: Cannot listen on 0.0.0.0:8080: denied"));
}

TEST_F(PhotoServerTest, LifecycleRefusalsAndRouting)
{
    photos->configured = false;
    // Built by hand because the first start is expected to throw. Subscribing before that start is
    // what lets the refusal line reach statusLines.
    service = std::make_unique<ServerTransferService>(options());
    logHeard = service->logged.subscribe([this](const QString& line) { statusLines.append(line); });
    EXPECT_EQ(service->serverUrl(), QStringLiteral("http://localhost:%1").arg(service->port()));
    EXPECT_THROW(runTask(service->start()), std::runtime_error);
    // Compared whole: this line reaches subscribers without the time stamp that the failure lines
    // carry.
    EXPECT_EQ(statusLines.last(), QStringLiteral("No image sources configured"));
    EXPECT_FALSE(service->isRunning());
    runTask(service->stop()); // nothing to stop, nothing reported
    EXPECT_EQ(statusLines.size(), 1);

    photos->configured = true;
    runTask(service->start());
    EXPECT_TRUE(service->isRunning());
    EXPECT_TRUE(statusLines.contains(QStringLiteral("Server started on ") + service->serverUrl()));
    // Starting a running server does not throw; it leaves the server as it is and reports one
    // line.
    runTask(service->start());
    EXPECT_EQ(statusLines.last(), QStringLiteral("Server already running"));

    // The trailing slash makes this a different path: routes match exactly, and the 404 repeats
    // the path as it was asked for.
    auto missing = request(QStringLiteral("/api/status/"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not found: /api/status/");
    EXPECT_TRUE(logHas(QStringLiteral("GET /api/status/ from 127.0.0.1")));

    auto negative = request(QStringLiteral("/admin/api/logs?limit=-1"));
    EXPECT_EQ(negative.status, 400);
    EXPECT_EQ(negative.body, R"({"error":"limit must not be negative"})");

    // A route that fails answers 500 with its error in printable ASCII.
    bool thrown = false;
    // A subscriber that throws while the route is logging is the way to make that route fail. The
    // flag is set before the throw, so it happens once; otherwise later lines holding the same
    // words would throw again. Assigning to logHeard also replaces the earlier subscription.
    logHeard = service->logged.subscribe([this, &thrown](const QString& line) {
        statusLines.append(line);
        if (!thrown && line.contains(QStringLiteral("Wake hours"))) {
            thrown = true;
            throw std::runtime_error("broken\nstate é");
        }
    });
    auto failing = request(QStringLiteral("/api/status?frame_id=f1"));
    EXPECT_EQ(failing.status, 500);
    // The newline turns into one space and é into two, one for each of its UTF-8 bytes. The log
    // line checked next keeps é and writes the newline as a visible \n, so one error stays on one
    // line.
    EXPECT_EQ(failing.body, "Error: Exception: broken state  ");
    EXPECT_TRUE(logHas(QStringLiteral("Request error: broken\\nstate é")));
    EXPECT_EQ(request(QStringLiteral("/api/time")).status, 200); // still serving

    runTask(service->stop());
    EXPECT_EQ(statusLines.last(), QStringLiteral("Server stopped"));
    EXPECT_FALSE(service->isRunning());
}

TEST_F(PhotoServerTest, LogKeepsTheLast500Lines)
{
    photos->add(QStringLiteral("a.jpg"));
    startServer();
    // Drops the lines written during the start, so the 520 requests alone fill the log. Each
    // writes one line, the oldest 20 fall out, and number 20 becomes the first one kept.
    service->clearLogs();
    for (int i = 0; i < 520; ++i)
        request(QStringLiteral("/nowhere/%1").arg(i));
    const QStringList log = service->logHistory();
    ASSERT_EQ(log.size(), 500);
    EXPECT_TRUE(log.last().endsWith(QStringLiteral("GET /nowhere/519 from 127.0.0.1")));
    EXPECT_TRUE(log.first().endsWith(QStringLiteral("GET /nowhere/20 from 127.0.0.1")));
    EXPECT_TRUE(log.first().startsWith(QStringLiteral("[12:00:00] ")));

    struct Case {
        QString query;
        std::size_t count;
    };
    // No limit and an unreadable one both mean 100. A limit of 0 really returns nothing and does
    // not mean "no limit", while 1000 is bounded by the 500 lines kept.
    const Case cases[] = {{QStringLiteral(""), 100},
                          {QStringLiteral("?limit=0"), 0},
                          {QStringLiteral("?limit=1000"), 500},
                          {QStringLiteral("?limit=x"), 100}};
    for (const auto& c : cases) {
        service->clearLogs();
        for (int i = 0; i < 520; ++i)
            service->invalidateFrameCache(); // one log line each
        const auto logs = request(QStringLiteral("/admin/api/logs") + c.query).json()["logs"];
        EXPECT_EQ(logs.size(), c.count) << c.query.toStdString();
    }
}

TEST_F(PhotoServerTest, StatusPageAndAdminViews)
{
    photos->add(QStringLiteral("a.jpg"));
    photos->add(QStringLiteral("b.jpg"));
    auto library = std::make_shared<PhotoSource>(QStringLiteral("google_photos"));
    library->add(QStringLiteral("g1"));
    sources->addSource(library);
    addFrame(QStringLiteral("tavelo-A1B2C3"), FrameMode::home, [](FrameConfig& f) {
        // A recognisable password is placed in the record so that the frame list, the single view
        // and the log can each be searched for it below.
        f.apPassword = QStringLiteral("hunter22");
        f.sourceConfigs = {FrameSourceConfig::googlePhotos(QStringLiteral("Library"))};
    });
    addFrame(QStringLiteral("tavelo-000002"));
    startServer();

    // The firmware version arrives with this poll and the display details with the serve that
    // follows, so both requests must come before the admin views are read.
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&firmware_version=1.2.3"));
    request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));

    auto page = request(QStringLiteral("/"));
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const QString html = QString::fromUtf8(page.body);
    // Three images are the two local ones and g1 from the second source. One frame is connected
    // because only one has polled, while frames_count further down counts both saved records.
    for (const QString& part :
         {QStringLiteral("<title>Tavelo Local Server</title>"), QStringLiteral("🖼️ Tavelo Local Server"),
          QStringLiteral("3 images"), QStringLiteral("portrait"), QStringLiteral("1 connected"),
          QStringLiteral("<code>POST /api/next</code> - Skip to next image"),
          QStringLiteral("Configure your frame to poll: <code>") + service->serverUrl()})
        EXPECT_TRUE(html.contains(part)) << part.toStdString();

    const Json status = request(QStringLiteral("/admin/api/status")).json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items())
        keys.push_back(key);
    // Iteration gives the keys in the order they were written, which is not alphabetical, so this
    // comparison fixes the order of the answer as well as its content.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "running", "is_running", "port", "sources_count", "frames_count",
                                        "total_images", "server_time", "timezone_offset_seconds", "timezone_name"}));
    EXPECT_EQ(status["sources_count"], 2);
    EXPECT_EQ(status["frames_count"], 2);
    EXPECT_EQ(status["total_images"], 3);

    const auto framesAnswer = request(QStringLiteral("/admin/api/frames"), "POST", "");
    EXPECT_FALSE(framesAnswer.body.contains("hunter22"));
    const Json list = framesAnswer.json()["frames"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["firmware_version"], "1.2.3");
    EXPECT_EQ(list[0]["currentDisplayPath"], "https://photos.example/g1"); // no local path: its address
    EXPECT_EQ(list[0]["currentDisplayName"], "g1");
    EXPECT_EQ(list[0]["currentDisplayTime"], "2025-01-01T12:00:00.000");
    // The second frame has not polled, so the key is left out altogether and not sent as null.
    EXPECT_FALSE(list[1].contains("firmware_version"));

    const auto one = request(QStringLiteral("/admin/api/frames/tavelo-A1B2C3"));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.json()["currentDisplayName"], "g1");
    // The single view leaves the firmware version out even for the frame that reported one; the
    // list above is where it appears.
    EXPECT_FALSE(one.json().contains("firmware_version"));
    EXPECT_FALSE(one.body.contains("hunter22"));
    // The list answered a POST, but the single view does not: it gives 405 with an empty body.
    const auto posted = request(QStringLiteral("/admin/api/frames/tavelo-A1B2C3"), "POST", "");
    EXPECT_EQ(posted.status, 405);
    EXPECT_TRUE(posted.body.isEmpty());
    // This id has polled and shares its ending with a saved frame, yet the admin view wants the
    // exact id of a record and answers 404.
    request(QStringLiteral("/api/status?frame_id=local-A1B2C3"));
    const auto alias = request(QStringLiteral("/admin/api/frames/local-A1B2C3"));
    EXPECT_EQ(alias.status, 404);
    EXPECT_EQ(alias.body, "Frame not found");

    EXPECT_EQ(request(QStringLiteral("/admin/api/sources")).json(),
              Json::parse(R"({"sources":[{"id":"local","type":"local","name":"local photos","is_configured":true},
                  {"id":"google_photos","type":"google_photos","name":"google_photos photos","is_configured":true}]})"));
    // Runs last so that the search covers the lines written by all the requests above.
    for (const auto& line : service->logHistory())
        EXPECT_FALSE(line.contains(QStringLiteral("hunter22")));
}

TEST_F(PhotoServerTest, RotationOverTheServerSpreadsFramesAndAvoidsRepeats)
{
    for (const char* id : {"a", "b", "c"})
        photos->add(QString::fromLatin1(id));
    addFrame(QStringLiteral("frame-A"));
    addFrame(QStringLiteral("frame-B"));
    startServer();
    request(QStringLiteral("/api/status?frame_id=frame-A")); // registers at 0, prepares 1
    EXPECT_EQ(service->rotationIndexOf(QStringLiteral("frame-A")), 1);
    request(QStringLiteral("/api/status?frame_id=frame-B")); // registers at 0 (free), then the free 2
    EXPECT_EQ(service->rotationIndexOf(QStringLiteral("frame-B")), 2);

    // A frame with sources: weighted draw, the injected random picks the pool entry.
    auto config = FrameSourceConfig::localFolder(QStringLiteral("P"), QStringLiteral("/photos"));
    runTask(
        frames->updateFrame(frames->getFrame(QStringLiteral("frame-A"))->copyWith({.sourceConfigs = QList{config}})));
    // Earlier preparations may have asked for random numbers as well; clearing the list leaves the
    // bound of the draw under test as its only entry.
    bounds.clear();
    randoms = {25};
    runTask(service->prepareNextImageForFrame(QStringLiteral("frame-A")));
    // Three pictures at weight 1 make a pool of 30. The scripted entry 25 lies in 20–29, which
    // belongs to the third picture, so the index becomes 2.
    EXPECT_EQ(bounds, (std::vector<int>{30}));
    EXPECT_EQ(service->rotationIndexOf(QStringLiteral("frame-A")), 2);

    // Pinned by file name alone.
    runTask(frames->updateFrame(frames->getFrame(QStringLiteral("frame-A"))
                                    ->copyWith({.pinnedImagePath = QStringLiteral("C:\\elsewhere\\a")})));
    runTask(service->prepareNextImageForFrame(QStringLiteral("frame-A")));
    // The pin wins over the weighted draw although the frame still has its source. The folder
    // C:\elsewhere does not exist in the library; the last part of the path, a, is enough to find
    // index 0.
    EXPECT_EQ(service->rotationIndexOf(QStringLiteral("frame-A")), 0);
    EXPECT_TRUE(logHas(QStringLiteral("📌 Serving pinned image for frame-A: a")));
}

TEST_F(PhotoServerTest, AiEnhancedCopyIsUsedOnlyFromTheApplicationsOwnFolder)
{
    QTemporaryDir own, elsewhere;
    // The text in the file is recognisable, so a served body that begins with it proves that the
    // enhanced copy was read and not the photo.
    const auto writeFile = [](const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("enhanced copy");
    };
    const QString inside = own.filePath(QStringLiteral("ai_enhanced_a.jpg"));
    const QString outside = elsewhere.filePath(QStringLiteral("secret.jpg"));
    writeFile(inside);
    writeFile(outside);

    // Settings kept where a photo outside every folder keeps them: the last folder's file.
    QTemporaryDir settingsFolder;
    PhotoSettingsStores stores([&] { return QStringList{settingsFolder.path()}; },
                               DefaultEnhancementsService::instance());
    // The stores must be synced before storeOf is asked, since its result is dereferenced at once.
    runTask(stores.sync());
    EnhancementStorageService& storage = *stores.storeOf(settingsFolder.path());
    for (const auto& [id, path] :
         {std::pair{QStringLiteral("a.jpg"), inside}, std::pair{QStringLiteral("b.jpg"), outside}}) {
        // Both pictures get the same kind of settings and both files exist. The one difference is
        // the folder of the enhanced copy, so that alone can explain the different outcomes.
        ImageEnhancementSettings settings = ImageEnhancementSettings::aiEnhanced(DefaultEnhancements{});
        settings.aiEnhancedPath = path;
        runTask(storage.updateSettings(QStringLiteral("local"), id, settings));
        photos->add(id);
    }
    photos->images.removeLast(); // b.jpg comes second
    const QString frame = QStringLiteral("tavelo-A1B2C3");
    addFrame(frame);
    runTask(sources->refreshAllSources());
    auto o = options();
    // The permitted folder belongs to the options the service is constructed from, so the service
    // is built here by hand. The frame manager and the photo settings are then attached before the
    // start.
    o.aiEnhancedFolder = own.path();
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    service->photoSettings = &stores;
    runTask(service->start());

    request(QStringLiteral("/api/status?frame_id=") + frame);
    EXPECT_TRUE(request(QStringLiteral("/api/image?frame_id=") + frame).body.startsWith("enhanced copy"));
    EXPECT_EQ(jobs.back().kind, PictureJob::Kind::aiEnhanced);

    // A path planted from elsewhere (a folder's settings file) is not followed: the photo itself is used.
    photos->images.clear();
    photos->add(QStringLiteral("b.jpg"));
    // With b.jpg as the sole picture after this refresh, the preparation below cannot choose
    // anything else, and the last recorded job must be the one for b.jpg.
    runTask(sources->refreshAllSources());
    runTask(service->prepareNextImageForFrame(frame));
    EXPECT_NE(jobs.back().kind, PictureJob::Kind::aiEnhanced);
    EXPECT_FALSE(logHas(QStringLiteral("Using AI enhanced image for b.jpg")));
}

TEST_F(PhotoServerTest, OneFrameViewPrintsTheBatteryItAnswers)
{
    photos->add(QStringLiteral("a.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&battery=87"));
    // Created after the status poll, so the count covers what the admin view prints and nothing
    // from the check-in.
    testing::LogRecorder recorder;
    const Json frame = request(QStringLiteral("/admin/api/frames/tavelo-A1B2C3")).json();
    EXPECT_EQ(frame["battery_percentage"], 87);
    // The line shows the battery from the record next to the one in the JSON, and the two must
    // agree. The poll said nothing about USB power, and that is printed as false.
    EXPECT_EQ(
        recorder.count(QStringLiteral("[AdminAPI] GET frame tavelo-A1B2C3: battery=87, usb=false, json_battery=87")), 1)
        << recorder.all().toStdString();
}

TEST_F(PhotoServerTest, SecondStartDuringTheRefreshAndATakenPort)
{
    struct SlowSource : PhotoSource {
        QCoro::Task<QList<TaveloImageInfo>> getImages() override
        {
            // The pause holds the first start inside its source refresh long enough for a second
            // start to arrive while the first is still under way.
            const auto pause = std::chrono::milliseconds(200);
            co_await QCoro::sleepFor(pause);
            QList<TaveloImageInfo> copy = images;
            co_return copy;
        }
    };
    sources->addSource(std::make_shared<SlowSource>());
    service = std::make_unique<ServerTransferService>(options());
    logHeard = service->logged.subscribe([this](const QString& line) { statusLines.append(line); });
    // A QCoro task begins running when it is called and returns at its first suspension, so the
    // start is already waiting in the refresh when the next line runs. The task is kept in order
    // to be finished below.
    QCoro::Task<> first = service->start(); // waits in the refresh
    // The second call returns without throwing and without starting anything; it leaves a log
    // line, and the first start goes on to bring the server up.
    runTask(service->start());
    EXPECT_EQ(service->logHistory().last(), QStringLiteral("[12:00:00] Server start already in progress"));
    runTask(std::move(first));
    EXPECT_TRUE(service->isRunning());
    runTask(service->stop());

    QTcpServer holder;
    // The stopped server has given up its port, so another listener can take it. The service still
    // answers port() after the stop, and the next start tries that same port and must throw.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, service->port()));
    EXPECT_THROW(runTask(service->start()), std::runtime_error);
    EXPECT_TRUE(statusLines.last().startsWith(QStringLiteral("[12:00:00] Failed to start server: ")))
        << statusLines.last().toStdString();
    EXPECT_FALSE(service->isRunning());
}

} // namespace
} // namespace tavelo

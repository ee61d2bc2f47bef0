// What a web page in the user's browser, a device inventing frame ids or a
// client asking for refresh after refresh can make the photo server do: the
// admin views and the routes that act answer this computer's own name only,
// refreshes are shared, a frame's panel is kept only when it is a real one,
// new unknown ids are rationed per address and registered frames' pictures
// are made first.

#include "tests/support/photo_server_fixture.h"

#include <QHostInfo>
#include <QTest>

#include <memory>
#include <vector>

namespace tavelo {
namespace {

const QString kFrame = QStringLiteral("tavelo-A1B2C3");

ServerRequest requestOf(const QString& pathAndQuery, const QByteArray& host, const QByteArray& origin = {},
                        const QString& from = QStringLiteral("127.0.0.1"), const QByteArray& fetchSite = {})
{
    const QUrl url(QStringLiteral("http://x") + pathAndQuery);
    ServerRequest request;
    request.method = QStringLiteral("GET");
    request.path = url.path();
    request.query = QUrlQuery(url);
    request.remoteAddress = from;
    if (!host.isNull()) // an HTTP/1.0 request may come without one
        request.headers.append({QByteArray("Host"), host});
    if (!origin.isEmpty())
        request.headers.append({QByteArray("Origin"), origin});
    if (!fetchSite.isEmpty())
        request.headers.append({QByteArray("Sec-Fetch-Site"), fetchSite});
    return request;
}

// Who asks, as its headers say, and the status it gets.
struct Caller {
    const char* name;
    QByteArray host;
    QByteArray origin;
    int expected;
    QByteArray fetchSite = {}; // what a browser says of where the request comes from
};

// A source whose listing takes a while and is counted.
class SlowSource : public PhotoSource
{
public:
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        ++listings;
        co_await pauseFor(30);
        QList<TaveloImageInfo> copy = images;
        co_return copy;
    }
    int listings = 0;
};

class PagesAndFloodsTest : public PhotoServerTest
{
protected:
    int status(const ServerRequest& request) { return runTask(service->handleRequest(request)).status; }

    int logCount(const QString& text) const
    {
        int count = 0;
        for (const QString& line : service->logHistory())
            count += line.contains(text) ? 1 : 0;
        return count;
    }
};

TEST_F(PagesAndFloodsTest, AdminViewsAndActingRoutesAnswerThisComputersOwnNameOnly)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(kFrame);
    startServer();
    const QByteArray port = QByteArray::number(service->port());
    const QByteArray ownName = QHostInfo::localHostName().toUtf8();
    const QList<Caller> cases = {
        {"localhost", "localhost:" + port, {}, 200},
        {"loopback address", "127.0.0.1:" + port, {}, 200},
        {"IPv6 loopback", "[::1]:" + port, {}, 200},
        {"this computer's name", ownName + ":" + port, {}, 200},
        {"this computer's name in capitals", ownName.toUpper(), {}, 200},
        {"the server's own page", "localhost:" + port, "http://localhost:" + port, 200},
        {"a name pointed at this computer", "attacker.example:" + port, {}, 403},
        {"a name that ends like ours", "localhost.attacker.example", {}, 403},
        {"another site's page", "localhost:" + port, "http://attacker.example", 403},
        {"this computer on another port", "localhost:" + port, "http://localhost:9999", 403},
        {"a page without an origin of its own", "localhost:" + port, "null", 403},
        {"an image on another site's page", "localhost:" + port, {}, 403, "cross-site"},
        {"a page of this computer's other port", "localhost:" + port, {}, 403, "same-site"},
        {"the address typed in the browser", "localhost:" + port, {}, 200, "none"},
        {"a link on the server's own page", "localhost:" + port, {}, 200, "same-origin"},
    };
    const QStringList acting = {QStringLiteral("/admin/api/frames"), QStringLiteral("/admin/api/logs?limit=3"),
                                QStringLiteral("/api/refresh"), QStringLiteral("/refresh"),
                                QStringLiteral("/api/next?frame_id=tavelo-A1B2C3")};
    for (const QString& path : acting) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path.toStdString() + " with " + c.name);
            const ServerReply reply = runTask(
                service->handleRequest(requestOf(path, c.host, c.origin, QStringLiteral("127.0.0.1"), c.fetchSite)));
            EXPECT_EQ(reply.status, c.expected);
            if (c.expected == 403)
                EXPECT_FALSE(reply.body.contains("tavelo-A1B2C3"));
        }
    }
    EXPECT_TRUE(logHas(QStringLiteral("⛔ Refused /admin/api/frames from 127.0.0.1: Host attacker.example:")));
    EXPECT_TRUE(logHas(QStringLiteral("request from the page http://attacker.example")));
    EXPECT_TRUE(logHas(QStringLiteral("request from a cross-site page")));
}

// A frame was given this computer's address (perhaps one it had before) or
// one of its names at set-up, and sends neither an Origin nor Sec-Fetch-Site.
// Anything else is a web page, from another site or under a name rebound to
// this computer: no route answers it.
TEST_F(PagesAndFloodsTest, TheFramesRoutesAnswerWhatAFrameSendsAndNoWebPage)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(kFrame, FrameMode::home, [](FrameConfig& frame) { frame.displayModelKey = QStringLiteral("13_inch"); });
    startServer();
    const QByteArray port = QByteArray::number(service->port());
    const QByteArray ownName = QHostInfo::localHostName().toUtf8();
    const QList<Caller> cases = {
        {"the address it was given", "192.168.1.5:8080", {}, 200},
        {"an address this computer no longer has", "10.0.0.2", {}, 200},
        {"an IPv6 address", "[fe80::1]:8080", {}, 200},
        {"this computer's name", ownName + ":8080", {}, 200},
        {"localhost", "localhost:" + port, {}, 200},
        {"no Host (HTTP/1.0)", QByteArray(), {}, 200},
        {"the server's own page", "127.0.0.1:" + port, "http://localhost:" + port, 200},
        {"a name rebound to this computer", "photos.attacker.example:8080", {}, 403},
        {"a name that looks like an address", "192.168.1.5.attacker.example", {}, 403},
        {"another site's page", "192.168.1.5:8080", "http://attacker.example", 403},
        {"a page without an origin of its own", "192.168.1.5:8080", "null", 403},
        {"an image on another site's page", "192.168.1.5:8080", {}, 403, "cross-site"},
        {"an image on a page of the same site", "192.168.1.5:8080", {}, 403, "same-site"},
    };
    // A page that sets the panel and the battery through the poll changes nothing.
    const QString setting = QStringLiteral("/api/status?frame_id=default&display_model=10_inch&battery=5");
    EXPECT_EQ(status(requestOf(setting, "photos.attacker.example:8080")), 403);
    EXPECT_EQ(status(requestOf(setting, "192.168.1.5:8080", {}, QStringLiteral("192.168.1.40"), "cross-site")), 403);
    ASSERT_TRUE(frames->getFrame(kFrame).has_value());
    EXPECT_EQ(frames->getFrame(kFrame)->displayModelKey, QStringLiteral("13_inch"));
    EXPECT_FALSE(frames->getFrame(kFrame)->batteryPercentage.has_value());

    const QStringList routes = {QStringLiteral("/api/status?frame_id=default"),
                                QStringLiteral("/status?frame_id=default"),
                                QStringLiteral("/api/image?frame_id=default"),
                                QStringLiteral("/api/time"),
                                QStringLiteral("/api/firmware?frame_id=tavelo-A1B2C3"),
                                QStringLiteral("/api/v1/device/set_next_checkin/default"),
                                QStringLiteral("/")};
    for (const QString& path : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path.toStdString() + " with " + c.name);
            ServerRequest request = requestOf(path, c.host, c.origin, QStringLiteral("192.168.1.40"), c.fetchSite);
            request.body = "{}";
            // Served or not, what a page may not see: the frame's prepared picture stays for the frame.
            const bool prepared = service->hasPreparedImage(kFrame);
            const ServerReply reply = runTask(service->handleRequest(request));
            if (c.expected == 403) {
                EXPECT_EQ(reply.status, 403);
                EXPECT_FALSE(reply.body.contains("tavelo-A1B2C3"));
                EXPECT_EQ(service->hasPreparedImage(kFrame), prepared);
            } else {
                EXPECT_NE(reply.status, 403); // the firmware route answers 409 without a panel file, "/" 200
            }
        }
    }
    EXPECT_TRUE(logHas(QStringLiteral("⛔ Refused /api/image from 192.168.1.40: Host photos.attacker.example:8080")));
    EXPECT_TRUE(logHas(QStringLiteral("⛔ Refused /api/status from 192.168.1.40: request from a cross-site page")));
}

TEST_F(PagesAndFloodsTest, RefreshesAreSharedAndKeepPreparedPicturesWhenNothingChanged)
{
    sources = sourcesInOrder(clock);
    auto slow = std::make_shared<SlowSource>();
    slow->add(QStringLiteral("1.jpg"));
    slow->add(QStringLiteral("2.jpg"));
    sources->addSource(slow);
    addFrame(kFrame);
    startServer();
    request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"));
    ASSERT_TRUE(service->hasPreparedImage(kFrame));
    const int processedBefore = processed;
    const int listingsBefore = slow->listings;

    // Ten at once: one refresh runs, the nine that came meanwhile share the next.
    std::vector<QCoro::Task<ServerReply>> flood;
    for (int i = 0; i < 10; ++i)
        flood.push_back(service->handleRequest(requestOf(QStringLiteral("/api/refresh"), "localhost")));
    for (auto& task : flood) {
        const ServerReply reply = runTask(std::move(task));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(parseJson(reply.body).value_or(Json())["image_count"], 2);
    }
    EXPECT_EQ(slow->listings - listingsBefore, 2);
    // The same photos: the frame keeps its picture, its place and its rotation.
    EXPECT_TRUE(service->hasPreparedImage(kFrame));
    EXPECT_TRUE(service->rotationIndexOf(kFrame));
    EXPECT_EQ(processed, processedBefore);
    EXPECT_FALSE(logHas(QStringLiteral("Invalidated frame cache")));

    // A refresh that finds a new photo drops what was prepared.
    slow->add(QStringLiteral("3.jpg"));
    EXPECT_EQ(status(requestOf(QStringLiteral("/api/refresh"), "localhost")), 200);
    EXPECT_FALSE(service->hasPreparedImage(kFrame));
    EXPECT_EQ(logCount(QStringLiteral("Invalidated frame cache")), 1);
}

TEST_F(PagesAndFloodsTest, AReportedPanelIsKeptOnlyWhenKnownAndSavedOnlyWhenChanged)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(kFrame);
    startServer();
    const QString poll = QStringLiteral("/api/status?frame_id=tavelo-A1B2C3&display_model=");
    const QString huge(60000, QLatin1Char('x'));
    for (const QString& model : {huge, QStringLiteral("7_inch"), QStringLiteral("13_inch%E2%80%AE")})
        EXPECT_EQ(request(poll + model).status, 200);
    EXPECT_FALSE(frames->getFrame(kFrame)->displayModelKey);
    EXPECT_EQ(logCount(QStringLiteral("(saved to config)")), 0);
    EXPECT_EQ(logCount(QStringLiteral("not a known panel")), 3);

    // The real panel is saved once, however often it is reported, and a
    // stray value between two polls does not undo it.
    for (const QString& model :
         {QStringLiteral("13_inch"), QStringLiteral("13_inch"), QStringLiteral("bogus"), QStringLiteral("13_inch")})
        request(poll + model);
    EXPECT_EQ(frames->getFrame(kFrame)->displayModelKey, QStringLiteral("13_inch"));
    EXPECT_EQ(logCount(QStringLiteral("📐 Frame tavelo-A1B2C3 display model: 13_inch (saved to config)")), 1);
    request(poll + QStringLiteral("10_inch"));
    EXPECT_EQ(frames->getFrame(kFrame)->displayModelKey, QStringLiteral("10_inch"));
}

TEST_F(PagesAndFloodsTest, AnAddressBringsOnlyAFewNewUnknownIdsAMinute)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(kFrame);
    addFrame(QStringLiteral("tavelo-D4E5F6"), FrameMode::standalone); // unknown ids stay unknown
    runTask(sources->refreshAllSources());
    ServerTransferService::Options o = options();
    o.newFrameIds.perWindow = 3;
    o.newFrameIds.windowSecs = 60;
    o.firstPictureWaitMs = 0;
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());
    const QString device = QStringLiteral("192.168.1.30");
    const auto poll = [&](const QString& id, const QString& from) {
        return runTask(service->handleRequest(requestOf(
            QStringLiteral("/api/status?frame_id=%1&firmware_version=1").arg(id), "10.0.0.2:8080", {}, from)));
    };
    EXPECT_EQ(poll(kFrame, device).status, 200);
    for (const char* id : {"u1", "u2", "u3"})
        EXPECT_EQ(poll(QString::fromLatin1(id), device).status, 200) << id;
    clock.advanceSeconds(20);
    const ServerReply refused = poll(QStringLiteral("u4"), device);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers, (QList<std::pair<QByteArray, QByteArray>>{{"Retry-After", "40"}}));
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("u4"))); // nothing kept, nothing prepared
    // Every route that keeps a frame's state is rationed the same way.
    EXPECT_EQ(runTask(service->handleRequest(
                          requestOf(QStringLiteral("/api/image?frame_id=u5"), "10.0.0.2:8080", {}, device)))
                  .status,
              429);

    // Ids it has go on working, so does a registered frame from the same
    // address, and another address has its own allowance.
    EXPECT_EQ(poll(QStringLiteral("u2"), device).status, 200);
    EXPECT_EQ(poll(kFrame, device).status, 200);
    EXPECT_EQ(poll(QStringLiteral("v1"), QStringLiteral("192.168.1.31")).status, 200);
    EXPECT_TRUE(logHas(QStringLiteral("⛔ Refused new frame id u4 from 192.168.1.30")));

    // A minute after its first new ids, the address may bring more.
    clock.advanceSeconds(41);
    EXPECT_EQ(poll(QStringLiteral("u4"), device).status, 200);
}

TEST_F(PagesAndFloodsTest, RegisteredFramesPicturesAreMadeFirstAndUnknownIdsGetAShare)
{
    for (int i = 0; i < 5; ++i)
        photos->add(QStringLiteral("%1.jpg").arg(i));
    // The frame that polls is the landscape one: its jobs tell themselves
    // apart. Two frames wait for their first check-in, so no unknown id is bound.
    addFrame(kFrame, FrameMode::home, [](FrameConfig& f) { f.orientation = QStringLiteral("landscape"); });
    addFrame(QStringLiteral("tavelo-D4E5F6"));
    runTask(sources->refreshAllSources());
    ServerTransferService::Options o = options();
    o.firstPictureWaitMs = 0;
    o.maxPreparations = 2;
    o.maxUnknownPreparations = 1;
    struct Record {
        QList<bool> order; // true: the registered frame's
        int unknownRunning = 0;
        int mostUnknown = 0;
        int running = 0;
    };
    const auto record = std::make_shared<Record>();
    o.processor = [record](QByteArray, PictureJob job) -> QCoro::Task<QByteArray> {
        const auto held = record;
        held->order.append(job.landscape);
        ++held->running;
        if (!job.landscape)
            held->mostUnknown = std::max(held->mostUnknown, ++held->unknownRunning);
        co_await pauseFor(100);
        if (!job.landscape)
            --held->unknownRunning;
        --held->running;
        co_return QByteArray(960000, char(0x11));
    };
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());
    for (const char* id : {"u1", "u2", "u3"})
        status(requestOf(QStringLiteral("/api/status?frame_id=%1").arg(QString::fromLatin1(id)), "10.0.0.2:8080"));
    status(requestOf(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3"), "10.0.0.2:8080"));
    EXPECT_EQ(status(requestOf(QStringLiteral("/api/image?frame_id=u3"), "10.0.0.2:8080")), 200);
    // u1's was under way; the frame's went at once into the free slot, which
    // u2's could not take: unknown ids make one picture at a time.
    ASSERT_GE(record->order.size(), 4);
    EXPECT_EQ(record->order.mid(0, 4), (QList<bool>{false, true, false, false}));
    EXPECT_EQ(record->mostUnknown, 1);

    // The server goes while pictures are still made: those end once their processing is over, and
    // those waiting for a slot hear there is none.
    service.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return record->running == 0; }, 5000));
    QCoreApplication::processEvents();
}

} // namespace
} // namespace tavelo

// The photo server against clients that do not play by the rules, on real
// connections: one that never reads its answers, many that hold every
// connection while a registered frame polls, one that half-closes, and
// requests that do not say which server they are for. Limits are shortened
// through the server's options.

#include "tavelo_desktop/server/server_photo_http.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/plain_client.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

#include <memory>
#include <vector>

namespace tavelo {
namespace {

class HostileClientsTest : public PhotoServerTest
{
protected:
    void startWithLimits(const HttpLimits& limits)
    {
        runTask(sources->refreshAllSources());
        ServerTransferService::Options o = options();
        o.httpLimits = limits;
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        logHeard = service->logged.subscribe([this](const QString& line) {
            if (line.contains(QStringLiteral("] GET /")))
                ++requestsRouted;
        });
        runTask(service->start());
    }

    // A photo and two registered frames, so an unknown id stays unknown.
    void startWithTwoFrames(const HttpLimits& limits)
    {
        photos->add(QStringLiteral("1.jpg"));
        addFrame(QStringLiteral("tavelo-A1B2C3"));
        addFrame(QStringLiteral("tavelo-D4E5F6"), FrameMode::standalone);
        startWithLimits(limits);
    }

    int requestsRouted = 0;
};

// "GET /<n>-aaaa…": answered 404 with a body naming the path, about 600 bytes each.
QByteArray paddedRequest(int n)
{
    return "GET /" + QByteArray::number(n) + "-" + QByteArray(500, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST_F(HostileClientsTest, AnswersAClientDoesNotReadHoldBackItsRequestsAndEndItsConnection)
{
    HttpLimits limits;
    limits.maxUnsentBytes = 16 * 1024;
    limits.unsentTimeoutMs = 600;
    startWithLimits(limits);

    // A client that sends request after request and reads nothing: the server
    // stops taking its requests, so its sending soon blocks for good.
    PlainClient hoarder(service->port(), "127.0.0.1", 4096);
    qsizetype sent = 0;
    int requests = 0;
    QByteArray pending;
    QElapsedTimer stuck;
    stuck.start();
    int routedBefore = requestsRouted;
    // Stuck: neither sending nor routing has moved for a while (a slow,
    // sanitized server still working through what it read is not stuck).
    while (stuck.elapsed() < 500 && sent < 64 * 1024 * 1024) {
        if (pending.isEmpty())
            pending = paddedRequest(requests++);
        const qsizetype n = hoarder.sendSome(pending);
        pending.remove(0, n);
        sent += n;
        if (n == 0)
            spinEventLoop(10);
        if (n > 0 || requestsRouted != routedBefore)
            stuck.restart();
        routedBefore = requestsRouted;
    }
    ASSERT_LT(sent, 64 * 1024 * 1024) << "the server read everything it was sent";
    const int served = requestsRouted;
    EXPECT_LT(served, requests - 1);

    // Nothing read for the time limit: the connection ends. What was answered
    // arrives in order, and nothing more is taken from it.
    spinEventLoop(limits.unsentTimeoutMs + 300);
    hoarder.readUntilEnded(5000);
    EXPECT_TRUE(hoarder.ended);
    const QList<QByteArray> bodies = answerBodies(hoarder.received);
    ASSERT_FALSE(bodies.isEmpty());
    for (int i = 0; i < bodies.size(); ++i)
        ASSERT_TRUE(bodies[i].startsWith("Not found: /" + QByteArray::number(i) + "-")) << i;
    EXPECT_EQ(requestsRouted, served);

    // A client that reads, however slowly, gets every answer, in order.
    PlainClient reader(service->port(), "127.0.0.2", 4096);
    QByteArray burst;
    for (int i = 0; i < 300; ++i)
        burst += paddedRequest(i);
    QElapsedTimer clock;
    clock.start();
    while (answerBodies(reader.received).size() < 300 && clock.elapsed() < 20000) {
        burst.remove(0, reader.sendSome(burst));
        spinEventLoop(5);
        reader.readNow(8192);
    }
    const QList<QByteArray> all = answerBodies(reader.received);
    ASSERT_EQ(all.size(), 300);
    for (int i = 0; i < all.size(); ++i)
        ASSERT_TRUE(all[i].startsWith("Not found: /" + QByteArray::number(i) + "-")) << i;
    EXPECT_FALSE(reader.ended);
}

TEST_F(HostileClientsTest, ARegisteredFramePollsPastEveryCap)
{
    startWithTwoFrames({.maxBodyBytes = 4096,
                        .maxConnectionsPerClient = 2,
                        .maxConnections = 4,
                        .maxOverflowConnections = 2,
                        .maxOverflowPerClient = 1,
                        .overflowRequestTimeoutMs = 300});
    // The frame names its firmware: it checks in under its own id, so no
    // unknown id is bound to it.
    const QByteArray framePoll =
        "GET /api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";

    // The frame polls once from its address while there is room.
    {
        PlainClient frame(service->port(), "127.0.0.6");
        frame.send(framePoll);
        spinEventLoop(50);
        EXPECT_TRUE(frame.readUntilEnded(300).startsWith("HTTP/1.1 200 OK\r\n"));
    }
    spinEventLoop(50); // the server sees it go
    // Every connection is taken by clients sending bodies that never end.
    std::vector<std::unique_ptr<PlainClient>> holders;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
        holders.push_back(std::make_unique<PlainClient>(service->port(), from));
        holders.back()->send("POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n"
                             + QByteArray(4095, 'b'));
    }
    spinEventLoop(100);

    struct Case {
        const char* name;
        const char* from;
        QByteArray request; // empty: sends nothing
        QByteArray statusLine;
    };
    const QList<Case> cases = {
        {"a registered frame's poll from a new address", "127.0.0.12", framePoll, "HTTP/1.1 200 OK\r\n"},
        {"its check-in", "127.0.0.12",
         "POST /api/v1/device/set_next_checkin/tavelo-A1B2C3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 200 OK\r\n"},
        {"an unknown id", "127.0.0.7", "GET /api/status?frame_id=stranger HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n"},
        {"the status page", "127.0.0.7", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n"},
        {"nothing at all", "127.0.0.8", QByteArray(), "HTTP/1.1 503 Service Unavailable\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainClient client(service->port(), c.from);
        client.send(c.request);
        const QByteArray wire = client.readUntilEnded(3000);
        EXPECT_TRUE(wire.startsWith(c.statusLine)) << wire.left(300).toStdString();
        EXPECT_TRUE(wire.contains("\r\nConnection: close\r\n"));
        EXPECT_TRUE(client.ended);
    }

    // Connections that say nothing take the room kept for such requests: the
    // one that waited longest makes way for a newcomer, which is refused when
    // its request is not a frame's poll, and served when it is, wherever the
    // frame polls from.
    PlainClient silentA(service->port(), "127.0.0.9");
    PlainClient silentB(service->port(), "127.0.0.10");
    spinEventLoop(50);
    PlainClient other(service->port(), "127.0.0.11");
    other.send("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(other.readUntilEnded(3000).startsWith("HTTP/1.1 503 "));
    EXPECT_TRUE(silentA.readUntilEnded(3000).startsWith("HTTP/1.1 503 ")) << "it made way";
    PlainClient frame(service->port(), "127.0.0.13");
    frame.send(framePoll);
    EXPECT_TRUE(frame.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n")) << frame.received.left(200).toStdString();
    EXPECT_TRUE(silentB.readUntilEnded(3000).startsWith("HTTP/1.1 503 ")) << "it made way";
}

// The frame's place past the caps while sixteen addresses hold every
// connection and every place past the caps with connections that never say
// anything (each taken again as soon as the server closes it), and another
// client polls "default" all the while: the frame gets in from an address
// it never used, on its first poll since the server started, and again from
// its own; "default" and ids that resolve to the frame without being its
// registered id (its hardware ending, one byte off, a longer id ending like
// it) never take its place.
TEST_F(HostileClientsTest, AFrameGetsInDuringAFloodOfSilentConnectionsFromSixteenAddresses)
{
    // The flood's connections stay until they make way.
    startWithTwoFrames({.idleTimeoutMs = 10000,
                        .maxConnectionsPerClient = 2,
                        .maxConnections = 16,
                        .maxOverflowConnections = 8,
                        .maxOverflowPerClient = 2,
                        .overflowRequestTimeoutMs = 10000});

    std::vector<std::unique_ptr<PlainClient>> flood;
    int madeWay = 0;
    const auto fill = [&] {
        // Whatever the server closed is opened again, from the same address.
        std::erase_if(flood, [&madeWay](const auto& client) {
            client->readNow();
            madeWay += client->received.startsWith("HTTP/1.1 503 ") ? 1 : 0;
            return client->ended;
        });
        for (int a = 0; a < 16; ++a) {
            const QByteArray from = "127.0.1." + QByteArray::number(a + 1);
            const auto open =
                std::count_if(flood.begin(), flood.end(), [&](const auto& client) { return client->from == from; });
            for (auto i = open; i < 4; ++i)
                flood.push_back(std::make_unique<PlainClient>(service->port(), from.constData()));
            spinEventLoop(2); // the server takes them in: a full backlog would hold up the next connect
        }
        spinEventLoop(30);
    };
    fill();
    // Every connection is held: a stranger's request past the caps is refused.
    {
        PlainClient stranger(service->port(), "127.0.0.40");
        stranger.send("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(stranger.readUntilEnded(3000).startsWith("HTTP/1.1 503 "));
    }

    struct Case {
        const char* name;
        const char* from;
        const char* frameId;
        QByteArray statusLine;
    };
    const QList<Case> cases = {
        {"the frame from an address it never used", "127.0.0.50", "tavelo-A1B2C3", "HTTP/1.1 200 OK\r\n"},
        {"its hardware ending", "127.0.0.51", "local-A1B2C3", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"its hardware ending one byte off", "127.0.0.51", "local-A1B2C4", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"a longer id with its hardware ending", "127.0.0.51", "local-99A1B2C3",
         "HTTP/1.1 503 Service Unavailable\r\n"},
        {"again from its own address", "127.0.0.50", "tavelo-A1B2C3", "HTTP/1.1 200 OK\r\n"},
        {"default", "127.0.0.52", "default", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"a short ending of its id", "127.0.0.52", "C3", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"an unknown id", "127.0.0.53", "stranger", "HTTP/1.1 503 Service Unavailable\r\n"},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            fill();
            // Another client polls "default" just before, from an address of its own.
            PlainClient poller(service->port(), "127.0.0.60");
            poller.send("GET /api/status?frame_id=default HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            PlainClient client(service->port(), c.from);
            client.send("GET /api/status?frame_id=" + QByteArray(c.frameId)
                        + "&firmware_version=1.0 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n");
            const QByteArray wire = client.readUntilEnded(5000);
            EXPECT_TRUE(wire.startsWith(c.statusLine)) << wire.left(200).toStdString();
            EXPECT_TRUE(poller.readUntilEnded(5000).startsWith("HTTP/1.1 503 "));
        }
    }
    EXPECT_GE(madeWay, 3 * 4) << "silent connections made way for the frame's polls";
}

// A panel processor that waits while `closed` holds: the frame's next
// picture stays in preparation. By value: it may outlive the test's scope.
QCoro::Task<QByteArray> gatedPicture(std::shared_ptr<bool> closed, PictureProcessor processor, QByteArray encoded,
                                     PictureJob job)
{
    while (*closed) {
        QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pausing);
    }
    QByteArray panel = co_await processor(std::move(encoded), std::move(job));
    co_return panel;
}

// Holds every regular connection with bodies that never end: what comes
// next is past the caps.
std::vector<std::unique_ptr<PlainClient>> holdEveryConnection(quint16 port)
{
    std::vector<std::unique_ptr<PlainClient>> holders;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
        holders.push_back(std::make_unique<PlainClient>(port, from));
        holders.back()->send("POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n"
                             + QByteArray(4095, 'b'));
    }
    spinEventLoop(100);
    return holders;
}

// The frame's id is no secret: a client on another address names it and asks
// for the frame's picture as fast as it is answered, with two connections and
// then eight, while every regular connection is held and the frame's next
// picture is still being made. The frame's polls are answered all the same,
// from addresses it never used and from its own, and the client never holds
// a place while the picture is made.
TEST_F(HostileClientsTest, ClientsNamingTheFramesIdLeaveItsPlacePastTheCaps)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    addFrame(QStringLiteral("tavelo-D4E5F6"), FrameMode::standalone);
    runTask(sources->refreshAllSources());
    ServerTransferService::Options o = options();
    o.httpLimits = {.maxBodyBytes = 4096,
                    .maxConnectionsPerClient = 2,
                    .maxConnections = 4,
                    .maxOverflowConnections = 8,
                    .maxOverflowPerClient = 2,
                    .overflowRequestTimeoutMs = 2000};
    const auto closed = std::make_shared<bool>(false);
    o.processor = [closed, processor = o.processor](QByteArray encoded, PictureJob job) {
        return gatedPicture(closed, processor, std::move(encoded), std::move(job));
    };
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());

    const QByteArray framePoll =
        "GET /api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";
    const QByteArray take = "GET /api/image?frame_id=tavelo-A1B2C3 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";
    // The frame polls and takes its first picture from its own address while
    // there is room; its next picture is then made, and stays in the making.
    {
        PlainClient frame(service->port(), "127.0.0.6");
        frame.send(framePoll);
        ASSERT_TRUE(frame.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n"));
    }
    ASSERT_TRUE(service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")));
    *closed = true;
    {
        PlainClient frame(service->port(), "127.0.0.6");
        frame.send(take);
        frame.readUntilEnded(3000);
        ASSERT_EQ(answerBodies(frame.received).value(0).size(), 960000);
    }
    spinEventLoop(50); // the server sees it go
    const auto holders = holdEveryConnection(service->port());

    for (const int takers : {2, 8}) {
        SCOPED_TRACE(std::to_string(takers) + " connections naming the frame's id");
        std::vector<std::unique_ptr<PlainClient>> taking;
        int notReady = 0;
        // Each taker asks again as soon as its last answer came.
        const auto keepTaking = [&] {
            for (auto& client : taking) {
                client->readNow();
                if (!client->ended)
                    continue;
                notReady += client->received.startsWith("HTTP/1.1 404 ") ? 1 : 0;
                client = std::make_unique<PlainClient>(service->port(), "127.0.0.30");
                client->send(take);
            }
            spinEventLoop(5);
        };
        for (int i = 0; i < takers; ++i) {
            taking.push_back(std::make_unique<PlainClient>(service->port(), "127.0.0.30"));
            taking.back()->send(take);
        }
        for (int i = 0; i < 20; ++i)
            keepTaking();

        int answered = 0;
        constexpr int kPolls = 6;
        for (int poll = 0; poll < kPolls; ++poll) {
            const QByteArray from = poll % 2 == 0 ? "127.0.5." + QByteArray::number(takers * 10 + poll) : "127.0.0.6";
            PlainClient frame(service->port(), from.constData());
            frame.send(framePoll);
            QElapsedTimer clock;
            clock.start();
            while (!frame.ended && clock.elapsed() < 5000) {
                keepTaking();
                frame.readNow();
            }
            EXPECT_TRUE(frame.received.startsWith("HTTP/1.1 200 OK\r\n"))
                << "poll " << poll << " from " << from.toStdString() << ": " << frame.received.left(120).toStdString();
            answered += frame.received.startsWith("HTTP/1.1 200 OK\r\n") ? 1 : 0;
        }
        EXPECT_EQ(answered, kPolls);
        EXPECT_GT(notReady, 20) << "the takers were told at once, again and again, that no picture is ready";
    }
    // The picture was still in the making all the while: nobody took it.
    EXPECT_FALSE(service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")));
    *closed = false;
    const auto pictureMade = [this] {
        QElapsedTimer made;
        made.start();
        while (!service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")) && made.elapsed() < 5000)
            spinEventLoop(10);
        return service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3"));
    };
    EXPECT_TRUE(pictureMade());
}

// The one registered frame of the room tests, "f", named by its polls' frame_id.
std::optional<QString> frameF(const ServerRequest& request)
{
    if (request.query.queryItemValue(QStringLiteral("frame_id")) == QLatin1String("f"))
        return QStringLiteral("f");
    return std::nullopt;
}

// An answer held until `open`. By value: it may outlive the test's scope.
QCoro::Task<ServerReply> heldAnswer(std::shared_ptr<bool> open)
{
    while (!*open) {
        QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pausing);
    }
    co_return ServerReply::text(QStringLiteral("ok"), 200);
}

// However an answer past the caps comes to be held (a client that does not
// read it, a route that waits), one address holds only its share of a frame's
// room: the frame gets the rest, from whatever address it polls.
TEST(PhotoServerHttpPlaces, OneAddressHoldsOnlyItsShareOfAFramesRoom)
{
    const auto open = std::make_shared<bool>(false);
    PhotoServerHttp http([open](ServerRequest) { return heldAnswer(open); }, {.maxConnectionsPerClient = 1,
                                                                              .maxConnections = 1,
                                                                              .maxOverflowConnections = 4,
                                                                              .maxOverflowPerClient = 2,
                                                                              .maxPastCapPerFrame = 2,
                                                                              .maxPastCapPerFrameClient = 1});
    http.pastCapFrame = frameF;
    http.listenOn(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = http.serverPort();
    const QByteArray poll = "GET /api/status?frame_id=f HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";

    PlainClient holder(port, "127.0.0.3");
    holder.send("GET /api/time HTTP/1.1\r\n"); // never ends: the one regular place stays taken
    spinEventLoop(50);
    PlainClient first(port, "127.0.0.30");
    first.send(poll);
    spinEventLoop(50);
    PlainClient second(port, "127.0.0.30");
    second.send(poll);
    EXPECT_TRUE(second.readUntilEnded(3000).startsWith("HTTP/1.1 503 ")) << second.received.left(120).toStdString();
    PlainClient frame(port, "127.0.0.40");
    frame.send(poll);
    spinEventLoop(50);
    EXPECT_TRUE(frame.readNow().isEmpty()) << "held in the frame's room";
    *open = true;
    EXPECT_TRUE(frame.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n")) << frame.received.left(120).toStdString();
    EXPECT_TRUE(first.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n"));
}

// Past the caps, a connection that just came is given a moment to speak
// before it can be made to make way: while a silent one that had its moment
// waits, a newcomer takes its place, not that of the frame's fresh
// connection, even from an address holding more of the room (the frame's
// poll and its retry). The frame's poll, arriving within its moment, is
// served. With every place within its moment the newcomer is the one
// refused, whatever the number of addresses, unless a place is held by an
// address that let a connection sit silent through its moment before while
// the newcomer's did not. The server's clock is the test's: nothing waits
// for a moment to pass.
TEST(PhotoServerHttpPlaces, AFreshConnectionPastTheCapsHasAMomentToSpeakBeforeItMakesWay)
{
    PhotoServerHttp http([](ServerRequest) -> QCoro::Task<ServerReply> { co_return ServerReply::text("ok", 200); },
                         {.maxConnectionsPerClient = 1,
                          .maxConnections = 1,
                          .maxOverflowConnections = 3,
                          .maxOverflowPerClient = 2,
                          .overflowRequestTimeoutMs = 60000,
                          .overflowMomentMs = 500,
                          .maxPastCapPerFrame = 2,
                          .maxPastCapPerFrameClient = 1});
    qint64 now = 0;
    http.elapsedMs = [&now] { return now; };
    http.pastCapFrame = frameF;
    http.listenOn(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = http.serverPort();
    const QByteArray poll = "GET /api/status?frame_id=f HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";
    const auto taken = [] { spinEventLoop(50); };
    const auto waiting = [](PlainClient& client) { return client.readNow().isEmpty() && !client.ended; };
    const auto refused = [](PlainClient& client) { return client.readUntilEnded(3000).startsWith("HTTP/1.1 503 "); };
    const auto served = [](PlainClient& client) {
        return client.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n");
    };

    PlainClient holder(port, "127.0.0.3");
    holder.send("GET /api/time HTTP/1.1\r\n"); // never ends: the one regular place stays taken
    taken();
    PlainClient silent(port, "127.0.0.20"); // in the room, saying nothing
    taken();
    now = 1000;
    // The frame connects twice (a poll and its retry); their requests are still on their way.
    PlainClient frame(port, "127.0.0.40");
    taken();
    PlainClient retry(port, "127.0.0.40");
    taken();
    // A newcomer: the silent one, whose moment is over, makes way.
    PlainClient first(port, "127.0.0.50");
    taken();
    EXPECT_TRUE(refused(silent)) << silent.received.left(120).toStdString();
    EXPECT_TRUE(waiting(frame)) << frame.received.left(120).toStdString();
    EXPECT_TRUE(waiting(retry)) << retry.received.left(120).toStdString();
    // The frame's poll arrives within its moment: served.
    now = 1400;
    frame.send(poll);
    EXPECT_TRUE(served(frame)) << frame.received.left(120).toStdString();

    // Every place within its moment (the retry, the first newcomer, a second):
    // the next newcomer is refused, and the retry, speaking late, is served.
    PlainClient second(port, "127.0.0.51");
    taken();
    PlainClient third(port, "127.0.0.52");
    taken();
    EXPECT_TRUE(refused(third)) << third.received.left(120).toStdString();
    EXPECT_TRUE(waiting(retry)) << retry.received.left(120).toStdString();
    now = 1450;
    retry.send(poll);
    EXPECT_TRUE(served(retry)) << retry.received.left(120).toStdString();

    // The first and the second had their moment and said nothing: their
    // addresses are known silent once they made way for newcomers.
    now = 2000;
    PlainClient againFromFirst(port, "127.0.0.50");
    taken();
    PlainClient newcomer(port, "127.0.0.70");
    taken();
    PlainClient another(port, "127.0.0.71");
    taken();
    EXPECT_TRUE(refused(first)) << first.received.left(120).toStdString();
    EXPECT_TRUE(refused(second)) << second.received.left(120).toStdString();
    // Every place within its moment: a frame from an address never seen
    // silent takes the place of the known silent one, and keeps its own moment.
    PlainClient moved(port, "127.0.0.41");
    taken();
    EXPECT_TRUE(refused(againFromFirst)) << againFromFirst.received.left(120).toStdString();
    PlainClient fromSilent(port, "127.0.0.51");
    taken();
    PlainClient stranger(port, "127.0.0.72");
    taken();
    EXPECT_TRUE(refused(fromSilent)) << fromSilent.received.left(120).toStdString();
    EXPECT_TRUE(refused(stranger)) << stranger.received.left(120).toStdString();
    EXPECT_TRUE(waiting(newcomer) && waiting(another));
    now = 2450;
    EXPECT_TRUE(waiting(moved)) << moved.received.left(120).toStdString();
    moved.send(poll);
    EXPECT_TRUE(served(moved)) << moved.received.left(120).toStdString();
}

// Newcomers past the caps from many addresses come in bursts, each making
// way for the next, while the frame polls: its connection, whose request came
// just after it was taken in, is read before it could be sent away, and the
// frame is answered every time, from a new address and from its own.
TEST_F(HostileClientsTest, AChurnOfNewcomersNeverSendsTheFramesFreshConnectionAway)
{
    startWithTwoFrames({.maxBodyBytes = 4096,
                        .maxConnectionsPerClient = 2,
                        .maxConnections = 4,
                        .maxOverflowConnections = 8,
                        .maxOverflowPerClient = 2,
                        .overflowRequestTimeoutMs = 5000});
    const QByteArray framePoll =
        "GET /api/status?frame_id=tavelo-A1B2C3&firmware_version=1.0 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n";
    {
        PlainClient frame(service->port(), "127.0.0.6");
        frame.send(framePoll);
        ASSERT_TRUE(frame.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n"));
    }
    spinEventLoop(50);
    const auto holders = holdEveryConnection(service->port());

    constexpr int kPolls = 8;
    int answered = 0;
    int sentAway = 0;
    for (int poll = 0; poll < kPolls; ++poll) {
        const QByteArray from = poll % 2 == 0 ? "127.0.6." + QByteArray::number(poll + 1) : "127.0.0.6";
        // The frame's connection is taken in before its request arrives.
        PlainClient frame(service->port(), from.constData());
        spinEventLoop(20);
        frame.send(framePoll);
        // A burst of newcomers from 32 addresses, all there before the
        // frame's request had its turn: each makes way for the next.
        std::vector<std::unique_ptr<PlainClient>> churn;
        for (int a = 0; a < 32; ++a)
            churn.push_back(
                std::make_unique<PlainClient>(service->port(), ("127.0.7." + QByteArray::number(a + 1)).constData()));
        frame.readUntilEnded(5000);
        EXPECT_TRUE(frame.received.startsWith("HTTP/1.1 200 OK\r\n"))
            << "poll " << poll << " from " << from.toStdString() << ": " << frame.received.left(120).toStdString();
        answered += frame.received.startsWith("HTTP/1.1 200 OK\r\n") ? 1 : 0;
        for (const auto& client : churn)
            sentAway += client->readNow().startsWith("HTTP/1.1 503 ") ? 1 : 0;
    }
    EXPECT_EQ(answered, kPolls);
    EXPECT_GT(sentAway, 0) << "the newcomers made way for each other";
}

// A page in the user's browser asks for the frames' routes: an image of
// another site, and a page under a name rebound to this computer. Neither
// takes the frame's picture nor sets its panel; the frame gets its picture.
TEST_F(HostileClientsTest, APageTakesNoPictureAndSetsNoPanel)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"), FrameMode::home,
             [](FrameConfig& frame) { frame.displayModelKey = QStringLiteral("13_inch"); });
    startWithLimits({});
    // One request a connection, each answered and then closed.
    const auto ask = [this](QByteArray request) {
        request.insert(request.indexOf("\r\n") + 2, "Connection: close\r\n");
        PlainClient client(service->port(), "127.0.0.20");
        client.send(request);
        return client.readUntilEnded(5000);
    };
    ASSERT_TRUE(ask("GET /api/status?frame_id=tavelo-A1B2C3 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n")
                    .startsWith("HTTP/1.1 200 "));
    ASSERT_TRUE(service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")));

    const QList<QByteArray> pages = {
        "GET /api/image?frame_id=default HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Dest: image\r\n\r\n",
        "GET /api/image?frame_id=default HTTP/1.1\r\nHost: photos.attacker.example:8080\r\n\r\n",
        "GET /api/status?frame_id=default&display_model=10_inch HTTP/1.1\r\nHost: photos.attacker.example:8080\r\n"
        "Sec-Fetch-Site: same-origin\r\n\r\n",
        "GET /api/status?frame_id=default&display_model=10_inch HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "Origin: http://attacker.example\r\n\r\n",
    };
    for (const QByteArray& page : pages) {
        SCOPED_TRACE(page.left(80).toStdString());
        const QByteArray answer = ask(page);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 403 Forbidden\r\n")) << answer.left(200).toStdString();
        EXPECT_FALSE(answer.contains("X-Image-ID"));
    }
    EXPECT_TRUE(service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")));
    EXPECT_EQ(frames->getFrame(QStringLiteral("tavelo-A1B2C3"))->displayModelKey, QStringLiteral("13_inch"));
    const QByteArray picture = ask("GET /api/image?frame_id=tavelo-A1B2C3 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n");
    EXPECT_TRUE(picture.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answerBodies(picture).value(0).size(), 960000);
}

// Past every cap and every room, with more refused connections than may
// linger after their answer: each still gets its 503, none is cut off without it.
TEST_F(HostileClientsTest, EveryRefusedConnectionGetsItsAnswer)
{
    HttpLimits limits;
    limits.maxConnections = 1;
    limits.maxConnectionsPerClient = 1;
    limits.maxOverflowConnections = 0;
    startWithLimits(limits);
    PlainClient holder(service->port(), "127.0.0.20");
    spinEventLoop(30);
    std::vector<std::unique_ptr<PlainClient>> refused;
    for (int i = 0; i < 100; ++i) {
        refused.push_back(std::make_unique<PlainClient>(service->port(), "127.0.0.21"));
        if (i % 10 == 9)
            spinEventLoop(2); // the server takes them in: a full backlog would hold up the next connect
    }
    spinEventLoop(100);
    int answered = 0;
    for (const auto& client : refused)
        answered += client->readUntilEnded(3000).startsWith("HTTP/1.1 503 Service Unavailable\r\n") ? 1 : 0;
    EXPECT_EQ(answered, 100);
}

TEST_F(HostileClientsTest, AHalfClosedClientStillGetsItsAnswers)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    PlainClient client(service->port());
    client.send(
        "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/next?frame_id=f1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client.endSending();
    client.readUntilEnded(5000);
    EXPECT_TRUE(client.ended);
    const QList<QByteArray> bodies = answerBodies(client.received);
    ASSERT_EQ(bodies.size(), 2) << client.received.toStdString();
    EXPECT_TRUE(bodies[0].contains("\"unix\""));
    EXPECT_TRUE(bodies[1].contains("\"status\":\"ok\""));
}

TEST_F(HostileClientsTest, PicturesAmongSmallAnswersArriveWholeAtASlowReadersPace)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    // Three pictures are more than the socket takes at once, so what goes out
    // next starts inside one answer and runs on into the next.
    constexpr int kPictures = 3;
    PlainClient client(service->port(), "127.0.0.1", 4096);
    QByteArray requests = "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /api/next?frame_id=f1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < kPictures; ++i)
        requests += "GET /api/image?frame_id=f1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    requests += "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.send(requests);
    const int answers = kPictures + 3;
    QElapsedTimer clock;
    clock.start();
    while (answerBodies(client.received).size() < answers && !client.ended && clock.elapsed() < 30000) {
        spinEventLoop(1);
        client.readNow(16384);
    }
    const QList<QByteArray> bodies = answerBodies(client.received);
    ASSERT_EQ(bodies.size(), answers) << client.received.left(300).toStdString();
    EXPECT_TRUE(bodies[0].contains("\"unix\""));
    EXPECT_TRUE(bodies[1].contains("\"status\":\"ok\""));
    QByteArray panel(960000, char(0x11));
    panel.replace(0, 5, "1.jpg"); // the fake processor's picture of that photo
    for (int i = 0; i < kPictures; ++i)
        EXPECT_TRUE(bodies[2 + i] == panel) << "picture " << i;
    EXPECT_TRUE(bodies.last().contains("\"unix\""));
    EXPECT_EQ(client.received.count("HTTP/1.1 200 OK\r\n"), answers);
}

TEST_F(HostileClientsTest, RequestsWithoutOneHostAreRefused)
{
    startServer();
    const QList<QByteArray> requests = {
        "GET /api/time HTTP/1.1\r\n\r\n",
        "GET /api/time HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
    };
    for (const QByteArray& wire : requests) {
        SCOPED_TRACE(wire.toStdString());
        PlainClient client(service->port());
        client.send(wire);
        const QByteArray answer = client.readUntilEnded(3000);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n")) << answer.toStdString();
        EXPECT_TRUE(client.ended);
    }
}

} // namespace
} // namespace tavelo

// The photo server against clients that do not play by the rules, on real
// connections: one that never reads its answers, many that hold every
// connection while a registered frame polls, one that half-closes, and
// requests that do not say which server they are for. Limits are shortened
// through the server's options.

#include "tests/support/photo_server_fixture.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tavelo {
namespace {

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A plain non-blocking socket from a loopback address: it reads only when
// told to, can half-close, and can keep its receive buffer small.
class PlainClient
{
public:
    explicit PlainClient(quint16 port, const char* from = "127.0.0.1", int receiveBuffer = 0) : from(from)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        ::connect(_fd, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~PlainClient() { ::close(_fd); }

    // What the socket takes now, without waiting.
    qsizetype sendSome(const QByteArray& bytes)
    {
        const ssize_t n = ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        return n < 0 ? 0 : n;
    }
    // Sends it all, letting the server run meanwhile.
    void send(const QByteArray& bytes)
    {
        QElapsedTimer clock;
        clock.start();
        for (qsizetype at = 0; at < bytes.size() && clock.elapsed() < 10000;) {
            at += sendSome(bytes.mid(at));
            if (at < bytes.size())
                spin(5);
        }
    }
    void endSending() { ::shutdown(_fd, SHUT_WR); }

    // Reads what has come; `ended` once the server closed (or reset) the connection.
    QByteArray readNow(int atMost = 1 << 20)
    {
        QByteArray out;
        char chunk[16384];
        while (out.size() < atMost) {
            const ssize_t n = ::recv(_fd, chunk, std::min<qsizetype>(sizeof(chunk), atMost - out.size()), 0);
            if (n > 0) {
                out.append(chunk, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            break;
        }
        received += out;
        return out;
    }
    // Reads, letting the server run, until it closes or `ms` pass.
    QByteArray readUntilEnded(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < ms) {
            spin(10);
            readNow();
        }
        return received;
    }

    QByteArray received;
    bool ended = false;
    QByteArray from;

private:
    int _fd = -1;
};

// The bodies of the answers on `wire`, in order (each a "Content-Length" long).
QList<QByteArray> answerBodies(const QByteArray& wire)
{
    QList<QByteArray> bodies;
    qsizetype at = 0;
    for (;;) {
        const qsizetype end = wire.indexOf("\r\n\r\n", at);
        if (end < 0)
            break;
        const QByteArray head = wire.mid(at, end - at).toLower();
        const qsizetype field = head.indexOf("content-length: ");
        const qsizetype length = field < 0 ? 0 : head.mid(field + 16).split('\r').first().toLongLong();
        if (wire.size() < end + 4 + length)
            break;
        bodies.append(wire.mid(end + 4, length));
        at = end + 4 + length;
    }
    return bodies;
}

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
            spin(10);
        if (n > 0 || requestsRouted != routedBefore)
            stuck.restart();
        routedBefore = requestsRouted;
    }
    ASSERT_LT(sent, 64 * 1024 * 1024) << "the server read everything it was sent";
    const int served = requestsRouted;
    EXPECT_LT(served, requests - 1);

    // Nothing read for the time limit: the connection ends. What was answered
    // arrives in order, and nothing more is taken from it.
    spin(limits.unsentTimeoutMs + 300);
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
        spin(5);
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
        spin(50);
        EXPECT_TRUE(frame.readUntilEnded(300).startsWith("HTTP/1.1 200 OK\r\n"));
    }
    spin(50); // the server sees it go
    // Every connection is taken by clients sending bodies that never end.
    std::vector<std::unique_ptr<PlainClient>> holders;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
        holders.push_back(std::make_unique<PlainClient>(service->port(), from));
        holders.back()->send("POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n"
                             + QByteArray(4095, 'b'));
    }
    spin(100);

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
    spin(50);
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
// its own; "default" and ids that only end like the frame's never take its place.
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
            spin(2); // the server takes them in: a full backlog would hold up the next connect
        }
        spin(30);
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
        {"its hardware name", "127.0.0.51", "local-A1B2C3", "HTTP/1.1 200 OK\r\n"},
        {"its hardware name one byte off", "127.0.0.51", "local-A1B2C4", "HTTP/1.1 200 OK\r\n"},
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
    spin(30);
    std::vector<std::unique_ptr<PlainClient>> refused;
    for (int i = 0; i < 100; ++i) {
        refused.push_back(std::make_unique<PlainClient>(service->port(), "127.0.0.21"));
        if (i % 10 == 9)
            spin(2); // the server takes them in: a full backlog would hold up the next connect
    }
    spin(100);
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
        spin(1);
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

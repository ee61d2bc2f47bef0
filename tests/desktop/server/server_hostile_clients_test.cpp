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
    explicit PlainClient(quint16 port, const char* from = "127.0.0.1", int receiveBuffer = 0)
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

    // Two registered frames, so an unknown id stays unknown.
    void addTwoFrames()
    {
        addFrame(QStringLiteral("tavelo-A1B2C3"));
        addFrame(QStringLiteral("tavelo-D4E5F6"), FrameMode::standalone);
    }

    int requestsRouted = 0;
};

// "GET /<n>-aaaa…": answered 404 with a body naming the path, about 600 bytes each.
QByteArray paddedRequest(int n)
{
    return "GET /" + QByteArray::number(n) + "-" + QByteArray(500, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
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
    while (stuck.elapsed() < 200 && sent < 64 * 1024 * 1024) {
        if (pending.isEmpty())
            pending = paddedRequest(requests++);
        const qsizetype n = hoarder.sendSome(pending);
        pending.remove(0, n);
        sent += n;
        if (n > 0)
            stuck.restart();
        else
            spin(10);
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
    photos->add(QStringLiteral("1.jpg"));
    addTwoFrames();
    HttpLimits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerClient = 2;
    limits.maxBodyBytes = 4096;
    limits.maxOverflowConnections = 2;
    limits.maxOverflowPerClient = 1;
    limits.overflowRequestTimeoutMs = 300;
    startWithLimits(limits);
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
        holders.back()->send("POST /api/time HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n"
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
         "POST /api/v1/device/set_next_checkin/tavelo-A1B2C3 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 200 OK\r\n"},
        {"an unknown id", "127.0.0.7", "GET /api/status?frame_id=stranger HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n"},
        {"the status page", "127.0.0.7", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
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

    // Connections that say nothing take the room kept for such requests; the
    // address the frame polled from still gets in, any other is turned away.
    PlainClient silentA(service->port(), "127.0.0.9");
    PlainClient silentB(service->port(), "127.0.0.10");
    spin(50);
    PlainClient other(service->port(), "127.0.0.11");
    other.send(framePoll);
    EXPECT_TRUE(other.readUntilEnded(3000).startsWith("HTTP/1.1 503 "));
    PlainClient frame(service->port(), "127.0.0.12"); // where it polled from last
    frame.send(framePoll);
    EXPECT_TRUE(frame.readUntilEnded(3000).startsWith("HTTP/1.1 200 OK\r\n")) << frame.received.left(200).toStdString();
}

TEST_F(HostileClientsTest, AHalfClosedClientStillGetsItsAnswers)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    PlainClient client(service->port());
    client.send(
        "GET /api/time HTTP/1.1\r\nHost: x\r\n\r\nGET /api/next?frame_id=f1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
    QByteArray requests = "GET /api/time HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /api/next?frame_id=f1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < kPictures; ++i)
        requests += "GET /api/image?frame_id=f1 HTTP/1.1\r\nHost: x\r\n\r\n";
    requests += "GET /api/time HTTP/1.1\r\nHost: x\r\n\r\n";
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

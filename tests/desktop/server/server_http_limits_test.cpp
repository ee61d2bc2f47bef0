// The photo server on a home network: one client's oversized, slow, idle or
// numerous connections are answered and closed, and frames are still served.
// Limits and time-outs are shortened through the server's options.

#include "tests/support/photo_server_fixture.h"

#include <QTcpSocket>

#include <memory>
#include <vector>

namespace tavelo {
namespace {

// A raw connection from `from` (a loopback address) to the server.
struct RawClient {
    explicit RawClient(quint16 port, const QHostAddress& from = QHostAddress(QHostAddress::LocalHost))
    {
        socket.bind(from);
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        socket.waitForConnected(5000);
    }

    // Reads until the server closes the connection or `ms` pass.
    QByteArray readUntilClosed(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < ms) {
            QEventLoop loop;
            QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
            QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            loop.exec();
            received += socket.readAll();
        }
        received += socket.readAll();
        return received;
    }

    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class PhotoServerLimitsTest : public PhotoServerTest
{
protected:
    void startWithLimits(const HttpLimits& limits)
    {
        runTask(sources->refreshAllSources());
        ServerTransferService::Options o = options();
        o.httpLimits = limits;
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        runTask(service->start());
    }

    static HttpLimits shortLimits()
    {
        HttpLimits limits;
        limits.maxHeadBytes = 2048;
        limits.maxBodyBytes = 4096;
        limits.requestTimeoutMs = 150;
        limits.idleTimeoutMs = 150;
        limits.maxConnectionsPerClient = 3;
        limits.maxConnections = 8;
        limits.overflowRequestTimeoutMs = 150;
        return limits;
    }
};

TEST_F(PhotoServerLimitsTest, OversizedOrAmbiguousRequestsAreAnsweredAndClosed)
{
    HttpLimits limits = shortLimits();
    limits.requestTimeoutMs = limits.idleTimeoutMs = 10000; // only the size limits speak here
    startWithLimits(limits);
    struct Case {
        const char* name;
        QByteArray wire;
        QByteArray statusLine;
    };
    const QList<Case> cases = {
        {"header line past the limit", "GET /api/time HTTP/1.1\r\nX-Pad: " + QByteArray(3000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"endless header", "GET /api/time HTTP/1.1\r\nX-Pad: " + QByteArray(3000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        // Refused from its announced length: the body itself is never sent.
        {"body past the limit", "POST /api/time HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"two lengths", "POST /api/time HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"length with chunked",
         "POST /api/time HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(service->port());
        client.socket.write(c.wire);
        const QByteArray wire = client.readUntilClosed(5000);
        EXPECT_TRUE(wire.startsWith(c.statusLine)) << wire.left(200).toStdString();
        EXPECT_TRUE(wire.contains("\r\nConnection: close\r\n")) << wire.left(200).toStdString();
        EXPECT_TRUE(client.closed());
    }
    // The server goes on answering.
    EXPECT_EQ(request(QStringLiteral("/api/time")).status, 200);
}

TEST_F(PhotoServerLimitsTest, SlowRequestsAndIdleConnectionsAreClosedAfterTheirTimeOuts)
{
    startWithLimits(shortLimits());
    // A request that trickles in is cut at its deadline, however steady the trickle.
    RawClient slow(service->port());
    QElapsedTimer clock;
    clock.start();
    const QByteArray head = "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < head.size() && !slow.closed() && clock.elapsed() < 3000; ++i) {
        slow.socket.write(head.mid(i, 1));
        spin(20);
    }
    const QByteArray answer = slow.readUntilClosed(3000);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 408 Request Timeout\r\n")) << answer.toStdString();
    EXPECT_TRUE(slow.closed());

    // A kept-alive connection that sends nothing more is closed without a word.
    RawClient idle(service->port());
    idle.socket.write("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const QByteArray served = idle.readUntilClosed(3000);
    EXPECT_TRUE(served.startsWith("HTTP/1.1 200 OK\r\n")) << served.toStdString();
    EXPECT_EQ(served.count("HTTP/1.1 "), 1);
    EXPECT_TRUE(idle.closed());

    // A connection that never sends anything goes the same way.
    RawClient silent(service->port());
    EXPECT_TRUE(silent.readUntilClosed(3000).isEmpty());
    EXPECT_TRUE(silent.closed());
}

TEST_F(PhotoServerLimitsTest, OneClientCannotTakeTheConnectionsFramesNeed)
{
    HttpLimits limits = shortLimits();
    limits.requestTimeoutMs = limits.idleTimeoutMs = 10000;
    photos->add(QStringLiteral("1.jpg"));
    startWithLimits(limits);
    std::vector<std::unique_ptr<RawClient>> hog;
    for (int i = 0; i < 3; ++i)
        hog.push_back(std::make_unique<RawClient>(service->port()));
    spin(100);
    // The fourth connection from the same address brings no frame's poll: turned away.
    RawClient extra(service->port());
    const QByteArray refused = extra.readUntilClosed(3000);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << refused.toStdString();
    EXPECT_TRUE(extra.closed());
    EXPECT_TRUE(logHas(QStringLiteral("Too many connections from 127.0.0.1")));

    // A frame on another address is served meanwhile.
    RawClient frame(service->port(), QHostAddress(QStringLiteral("127.0.0.2")));
    frame.socket.write("GET /api/status?frame_id=frame-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const QByteArray polled = frame.readUntilClosed(10000);
    EXPECT_TRUE(polled.startsWith("HTTP/1.1 200 OK\r\n")) << polled.left(200).toStdString();
    EXPECT_TRUE(polled.contains("\"frame_id\":\"frame-1\""));

    // Once the client lets one go, it may connect again.
    hog.pop_back();
    spin(100);
    RawClient again(service->port());
    again.socket.write("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(again.readUntilClosed(3000).startsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(PhotoServerLimitsTest, TheServerWideCapCountsEveryClient)
{
    HttpLimits limits = shortLimits();
    limits.requestTimeoutMs = limits.idleTimeoutMs = 10000;
    limits.maxConnections = 4;
    startWithLimits(limits);
    std::vector<std::unique_ptr<RawClient>> open;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        open.push_back(std::make_unique<RawClient>(service->port(), QHostAddress(QString::fromLatin1(from))));
    spin(100);
    RawClient fifth(service->port(), QHostAddress(QStringLiteral("127.0.0.6")));
    EXPECT_TRUE(fifth.readUntilClosed(3000).startsWith("HTTP/1.1 503 "));
    open.clear();
    spin(100);
    EXPECT_EQ(request(QStringLiteral("/api/time")).status, 200);
}

} // namespace
} // namespace tavelo

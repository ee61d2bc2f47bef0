// The photo server's answers as raw bytes on one connection: order, HEAD,
// closing on request, accepting after a flood and header values built from a
// peer's text.

#include "tests/support/photo_server_fixture.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <sys/resource.h>

#include <filesystem>
#include <vector>

namespace tavelo {
namespace {

// Sends the raw requests on one connection and reads until `answers` whole
// answers (headers and Content-Length bytes of body) have arrived.
QByteArray exchange(quint16 port, const QByteArray& requests, int answers)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // connectToHost only starts connecting, so these bytes wait in the socket's buffer until the
    // event loop below runs. Pipelined requests thus go out together, before the first answer is
    // in.
    socket.write(requests);
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    // Walks the received bytes from the start on each call: find the blank line, read the body
    // length, jump past the body to the next answer. Any piece still short means another round of
    // reading.
    const auto complete = [&received, &requests, answers] {
        qsizetype at = 0;
        for (int i = 0; i < answers; ++i) {
            const qsizetype end = received.indexOf("\r\n\r\n", at);
            if (end < 0)
                return false;
            const QByteArray head = received.mid(at, end - at).toLower();
            const qsizetype field = head.indexOf("content-length: ");
            // The field name with its colon and space is 16 characters long, and the head is
            // lower-cased so that the search matches whatever case the server writes. From
            // "content-length: 13\r\ndate: ..." the split at the carriage return leaves 13. An
            // answer without the field counts as having no body.
            const qsizetype length = field < 0 ? 0 : head.mid(field + 16).split('\r').first().toLongLong();
            // An answer to HEAD may state the length of a body that is not sent; counting it would
            // wait for bytes that never come. Only a HEAD in first place is recognised, so a later
            // one in `requests` would be measured wrongly.
            const bool answersHead = i == 0 && requests.startsWith("HEAD");
            at = end + 4 + (answersHead ? 0 : length);
            if (received.size() < at)
                return false;
        }
        return true;
    };
    // Each round ends on new data, on a disconnect or after 200 ms, so a missed signal costs one
    // short round. After 10 seconds whatever arrived is returned, and the caller's expectations
    // report what is missing.
    while (!complete() && clock.elapsed() < 10000) {
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
        received += socket.readAll();
    }
    // Anything written past the expected answers shows up too.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    received += socket.readAll();
    return received;
}

class PhotoServerWireTest : public PhotoServerTest
{
protected:
    // A short image wait, so a fetch without a picture is a slow answer.
    void startWithShortWait()
    {
        // The sources are refreshed once, here, so a test adds its photos before calling this.
        runTask(sources->refreshAllSources());
        ServerTransferService::Options o = options();
        o.imageWaitSeconds = 1;
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        runTask(service->start());
    }
};

// Both requests of a case are sent at once. In the first case the image fetch has to sit out its
// one-second wait while the time request could be answered immediately, so an answer sent as soon
// as it is ready would overtake it.
TEST_F(PhotoServerWireTest, AnswersLeaveInRequestOrderAndHeadHasNoBody)
{
    photos->add(QStringLiteral("1.jpg"));
    startWithShortWait();
    struct Case {
        const char* name;
        QByteArray requests;
        int answers;
        QByteArray firstAnswerEnd; // the bytes right after the first answer's headers
    };
    const QList<Case> cases = {
        {"slow fetch then time",
         "GET /api/image?frame_id=nobody HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
         "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         2, "No image available for frame nobody"},
        {"head then get",
         "HEAD /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
         "GET /admin/api/sources HTTP/1.1\r\nHost: localhost\r\n\r\n",
         2, "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray wire = exchange(service->port(), c.requests, c.answers);
        // Adding 4 steps over the blank line's "\r\n\r\n". With no blank line, indexOf gives -1
        // and the comparison fails on the wrong bytes.
        const qsizetype bodyAt = wire.indexOf("\r\n\r\n") + 4;
        EXPECT_EQ(wire.mid(bodyAt, c.firstAnswerEnd.size()), c.firstAnswerEnd) << wire.toStdString();
        EXPECT_EQ(wire.count("HTTP/1.1 "), c.answers) << wire.toStdString();
    }
}

TEST_F(PhotoServerWireTest, ConnectionCloseEndsTheConnectionAfterTheAnswer)
{
    startServer();
    // Header names and connection options ignore case, and the value may be a comma-separated
    // list, so the second form asks for closing just as the first does.
    const QList<QByteArray> closing = {"Connection: close", "connection: Keep-Alive, Close"};
    for (const QByteArray& header : closing) {
        SCOPED_TRACE(header.toStdString());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), service->port());
        socket.write("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n\r\n");
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        // If the socket is already unconnected, the disconnected signal will not come again, and
        // the loop would sit out its whole 5 seconds.
        if (socket.state() != QAbstractSocket::UnconnectedState)
            loop.exec();
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
        // Bytes received before the disconnect stay readable afterwards. The closing brace checked
        // below shows that the JSON body was sent to its end before the connection closed.
        const QByteArray wire = socket.readAll();
        EXPECT_TRUE(wire.startsWith("HTTP/1.1 200")) << wire.toStdString();
        EXPECT_TRUE(wire.contains("\r\nConnection: close\r\n")) << wire.toStdString();
        EXPECT_TRUE(wire.endsWith("}")) << wire.toStdString();
    }
}

TEST_F(PhotoServerWireTest, AcceptsAgainAfterRunningOutOfDescriptors)
{
    startServer();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Counts the open descriptors, including the one the directory iterator holds while it lists
    // them.
    const auto inUse =
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    rlimit tight = saved;
    // Client and server ends live in this one process, so 20 connections could want up to 40
    // descriptors where about ten are left. Only the soft limit is lowered, which lets the saved
    // value be put back later.
    tight.rlim_cur = rlim_t(inUse + 10);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    {
        // The inner scope destroys the client sockets at its end and so frees their descriptors;
        // the settling loop after it gives the server time to notice the closed connections.
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 20; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), service->port());
        }
        QEventLoop loop;
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const QByteArray wire = exchange(service->port(), "GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1);
    EXPECT_TRUE(wire.startsWith("HTTP/1.1 200")) << wire.toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("Server error: "))); // the refused connection was logged
}

TEST_F(PhotoServerWireTest, FrameIdWithALineBreakReachesNoHeaderAndNoLogLine)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    // Decoded, the id holds a carriage return and line feed followed by "Set-Cookie: a=1". Copied
    // as it is into X-Frame-ID, its second half would become a header of its own, which is why
    // both headers are checked.
    const QString query = QStringLiteral("?frame_id=ev%0D%0ASet-Cookie:%20a=1");
    for (const char* route : {"/api/status", "/api/image"}) {
        SCOPED_TRACE(route);
        const ReceivedReply reply = request(QString::fromLatin1(route) + query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.header("X-Frame-ID").isEmpty());
        EXPECT_TRUE(reply.header("Set-Cookie").isEmpty());
    }
    for (const QString& line : service->logHistory())
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) << line.toStdString();
    // The doubled backslashes mean that the log shows the characters \r\n as text, keeping the
    // refused id on one line.
    EXPECT_TRUE(logHas(QStringLiteral("Refused frame_id \"ev\\r\\nSet-Cookie: a=1\"")));
}

} // namespace
} // namespace tavelo

// Memory that closed connections freed goes back to the system soon after,
// whatever runs meanwhile: readers that took answers much larger than the
// socket holds and never read them, closing all at once (some in the very
// turn the give-back comes), and closing while pictures are being made. The
// give-back is seen through an injected hook, its delay shortened.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/server/server_photo_http.h"
#include "tests/support/plain_client.h"

#include <QElapsedTimer>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tavelo {
namespace {

// Lets the event loop run until `done` holds or `ms` pass.
bool spinUntil(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        spinEventLoop(5);
    return done();
}

// A client that sends its requests and never reads: its window stays small,
// so what it is answered waits in the server. Closed, it resets the connection.
std::unique_ptr<PlainClient> nonReader(quint16 port) { return std::make_unique<PlainClient>(port, "127.0.0.1", 4096); }

// 404s naming a 60 KB path: ten of them fill the sockets between a client that
// does not read and the server, and the rest wait in the server.
QByteArray longNotFounds(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += "GET /" + QByteArray::number(i) + QByteArray(60000, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return out;
}

// Answers much larger than a socket holds, all one shared body: while any
// connection, open or closed, still holds an answer, the body is not detached.
TEST(PhotoServerHttpGiveBack, ComesAfterWhatClosedConnectionsHeldIsFreedEvenInTheSameTurn)
{
    const QByteArray body(24 * 1024 * 1024, 'x');
    HttpLimits limits;
    limits.giveBackDelayMs = 50;
    PhotoServerHttp http(
        [&body](ServerRequest) -> QCoro::Task<ServerReply> {
            ServerReply reply;
            reply.body = body;
            co_return reply;
        },
        limits);
    std::vector<bool> heldAtGiveBack;
    http.giveBack = [&] {
        heldAtGiveBack.push_back(!body.isDetached());
        return true;
    };
    http.listenOn(QHostAddress(QHostAddress::LocalHost), 0);

    std::vector<std::unique_ptr<PlainClient>> readers;
    for (int i = 0; i < 5; ++i) {
        readers.push_back(nonReader(http.serverPort()));
        readers.back()->sendSome("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(spinUntil([&] { return http.openConnections() == 5 && !body.isDetached(); }));
    spinEventLoop(100); // every answer is made

    // One closes: its give-back is due a moment later. The others close just
    // before it is due and are seen in the same turn as it.
    readers[0]->close();
    ASSERT_TRUE(spinUntil([&] { return http.openConnections() == 4; }));
    for (std::size_t i = 1; i < readers.size(); ++i)
        readers[i]->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * limits.giveBackDelayMs));
    ASSERT_TRUE(spinUntil([&] { return http.openConnections() == 0; }));
    spinEventLoop(4 * limits.giveBackDelayMs);

    ASSERT_FALSE(heldAtGiveBack.empty());
    EXPECT_FALSE(heldAtGiveBack.back()) << "the last give-back came while closed connections still held their answers";
    EXPECT_TRUE(body.isDetached());
}

class GiveBackTest : public PhotoServerTest
{
protected:
    // A frame, one photo, the give-back hook counting, its delay shortened;
    // preparations wait for `gateOpen`.
    void startServer()
    {
        if (!frames->getFrame(QStringLiteral("tavelo-A1B2C3"))) {
            photos->add(QStringLiteral("1.jpg"));
            addFrame(QStringLiteral("tavelo-A1B2C3"));
        }
        runTask(sources->refreshAllSources());
        ServerTransferService::Options o = options();
        o.httpLimits.giveBackDelayMs = 40;
        o.releaseFreedMemory = [this] { ++givenBack; };
        // The gate is shared, not the fixture's: a preparation the stopped
        // server left behind ends after the test, when the fixture is gone.
        o.processor = [this, gate = gateOpen](QByteArray, PictureJob) -> QCoro::Task<QByteArray> {
            ++processed;
            const std::shared_ptr<bool> open = gate;
            while (!*open)
                co_await pauseFor(5);
            co_return QByteArray(960000, char(0x11));
        };
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        runTask(service->start());
    }

    int givenBack = 0;
    std::shared_ptr<bool> gateOpen = std::make_shared<bool>(true);
};

TEST_F(GiveBackTest, SlowReadersClosingHaveTheirMemoryHandedBackWithOrWithoutPicturesBeingMade)
{
    struct Case {
        const char* name;
        bool pictureBeingMade; // a frame's poll just before they close starts a preparation that goes on
    };
    for (const Case& c : {Case{"no poll near the end", false}, Case{"a frame's poll at the end", true}}) {
        SCOPED_TRACE(c.name);
        *gateOpen = true;
        startServer();
        // The frame's first picture is made; from now on each fetch starts the next.
        ASSERT_EQ(request(QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).status, 200);
        ASSERT_TRUE(spinUntil([&] { return service->hasPreparedImage(QStringLiteral("tavelo-A1B2C3")); }));

        std::vector<std::unique_ptr<PlainClient>> readers;
        for (int i = 0; i < 4; ++i) {
            readers.push_back(nonReader(service->port()));
            readers.back()->sendSome(longNotFounds(16));
        }
        spinEventLoop(300);
        if (c.pictureBeingMade) {
            *gateOpen = false;
            ASSERT_EQ(request(QStringLiteral("/api/image?frame_id=tavelo-A1B2C3")).status, 200);
            ASSERT_TRUE(spinUntil([&] { return processed >= 2; })) << "the next picture is being made";
        }
        spinEventLoop(100);
        const int before = givenBack;
        for (auto& reader : readers)
            reader->close();

        // Handed back within a few of its delays, while the picture is still being made.
        EXPECT_TRUE(spinUntil([&] { return givenBack > before; }, 20 * 40)) << "nothing was handed back";
        if (c.pictureBeingMade) {
            EXPECT_FALSE(*gateOpen);
        }
        *gateOpen = true;
        runTask(service->stop());
        service.reset();
    }
}

} // namespace
} // namespace tavelo

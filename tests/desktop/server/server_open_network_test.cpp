// What any device on the home network can make the photo server keep or
// show: frame ids are checked at the door, unknown ids share a bounded cache,
// aliases are capped, admin views answer this computer only and picture
// preparation waits its turn.

#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/logic/server_route_queries.h"

namespace tavelo {
namespace {

ServerRequest requestFrom(const QString& remote, const QString& pathAndQuery)
{
    const QUrl url(QStringLiteral("http://x") + pathAndQuery);
    ServerRequest request;
    request.method = QStringLiteral("GET");
    request.path = url.path();
    request.query = QUrlQuery(url);
    request.remoteAddress = remote;
    request.headers.append({QByteArray("Host"), QByteArray("localhost:8080")});
    return request;
}

TEST(FrameIdChecks, LengthControlCharactersAndLogText)
{
    const QString longest(kMaxFrameIdLength, QLatin1Char('a'));
    EXPECT_FALSE(frameIdRefusal(longest));
    EXPECT_FALSE(frameIdRefusal(QStringLiteral("local-A1B2C3 é")));
    EXPECT_TRUE(frameIdRefusal(longest + QLatin1Char('a')));
    for (const char16_t c : {u'\n', u'\r', u'\0', u'\x1b', u'\x7f', u'\x85'})
        EXPECT_TRUE(frameIdRefusal(QStringLiteral("ab") + QChar(c))) << int(c);
    // Direction overrides and isolates, zero-width characters, a byte-order mark, a tag character.
    for (const QStringView id :
         {u"ab\u202e", u"ab\u202a", u"\u2066ab", u"a\u200bb", u"a\u200db", u"\ufeffab", u"ab\U000e0041"})
        EXPECT_EQ(frameIdRefusal(id.toString()), QStringLiteral("frame_id holds an invisible formatting character"))
            << id.toString().toStdString();
    // Line and paragraph separators, and fillers that show as a blank or nothing.
    for (const QStringView id :
         {u"ab\u2028", u"ab\u2029cd", u"\u3164", u"ab\u3164", u"\u115f\u1160", u"a\uffa0", u"a\u2800b", u"a\u034fb"})
        EXPECT_EQ(frameIdRefusal(id.toString()), QStringLiteral("frame_id holds an invisible formatting character"))
            << id.toString().toStdString();
    // A variation selector only chooses how the character before it looks.
    EXPECT_FALSE(frameIdRefusal(QStringLiteral("ab\ufe0f")));
    EXPECT_EQ(loggableText(QStringLiteral("frame\u202egpj.exe")), QStringLiteral("frame\\u202egpj.exe"));
    EXPECT_EQ(loggableText(QStringLiteral("a\u2028b\u3164")), QStringLiteral("a\\u2028b\\u3164"));
    EXPECT_EQ(loggableText(QStringLiteral("⚠️ kept")), QStringLiteral("⚠️ kept"));

    EXPECT_EQ(loggableText(QStringLiteral("a\r\nb\tc\x1b")), QStringLiteral("a\\r\\nb\\tc\\x1b"));
    EXPECT_EQ(loggableText(QString(200, QLatin1Char('x'))), QString(128, QLatin1Char('x')) + QChar(0x2026));

    for (const char* loopback : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopbackPeer(QString::fromLatin1(loopback))) << loopback;
    for (const char* outside : {"192.168.1.20", "10.0.0.2", "::ffff:192.168.1.20", "fe80::1", "null", ""})
        EXPECT_FALSE(isLoopbackPeer(QString::fromLatin1(outside))) << outside;
}

// Past the connection caps a frame's room is kept for its registered id
// itself on the routes a frame calls: the forms that resolve to it (its
// hardware ending, one byte off, a longer id ending like it, "default") are
// anyone's to send, and an alias made of one by an earlier poll changes nothing.
TEST_F(PhotoServerTest, OnlyTheRegisteredIdItselfHasAPlacePastTheCaps)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(QStringLiteral("local-A1B2C3"));
    addFrame(QStringLiteral("tavelo-D4E5F6"));
    startServer();
    ASSERT_EQ(request(QStringLiteral("/api/status?frame_id=local-99A1B2C3")).json()["frame_id"], "local-A1B2C3");
    ASSERT_TRUE(service->aliases().contains(QStringLiteral("local-99A1B2C3")));

    const QString frame = QStringLiteral("local-A1B2C3");
    for (const char* path :
         {"/api/status?frame_id=local-A1B2C3", "/status?frame_id=local-A1B2C3&battery=50",
          "/api/image?frame_id=local-A1B2C3", "/image?frame_id=local-A1B2C3",
          "/api/firmware?frame_id=local-A1B2C3&display_model=13_inch", "/api/v1/device/set_next_checkin/local-A1B2C3"})
        EXPECT_EQ(service->pastCapFrame(requestFrom(QStringLiteral("10.0.0.9"), QString::fromLatin1(path))), frame)
            << path;
    for (const char* path :
         {"/api/status?frame_id=local-99A1B2C3", "/api/image?frame_id=local-99A1B2C3", "/api/image?frame_id=A1B2C3",
          "/api/image?frame_id=local-A1B2C4", "/api/status?frame_id=local-a1b2c3", "/api/image?frame_id=default",
          "/api/image", "/api/status?frame_id=C3", "/api/v1/device/set_next_checkin/x-local-A1B2C3",
          "/api/next?frame_id=local-A1B2C3", "/api/time?frame_id=local-A1B2C3", "/?frame_id=local-A1B2C3"})
        EXPECT_EQ(service->pastCapFrame(requestFrom(QStringLiteral("10.0.0.9"), QString::fromLatin1(path))),
                  std::nullopt)
            << path;
}

TEST_F(PhotoServerTest, LongOrControlCharacterIdsAreRefusedOnEveryFrameRoute)
{
    photos->add(QStringLiteral("1.jpg"));
    startServer();
    const QString tooLong = QString(129, QLatin1Char('f'));
    const QString withBreak = QStringLiteral("f%0Aforged");
    const QString withOverride = QStringLiteral("f%E2%80%AEdegrof");
    const QStringList routes = {
        QStringLiteral("/api/status?frame_id=%1"),
        QStringLiteral("/api/image?frame_id=%1"),
        QStringLiteral("/api/next?frame_id=%1"),
        QStringLiteral("/api/firmware?frame_id=%1&display_model=x"),
        QStringLiteral("/api/v1/device/set_next_checkin/%1"),
    };
    for (const QString& route : routes) {
        for (const QString& id : {tooLong, withBreak, withOverride}) {
            SCOPED_TRACE((route.arg(id)).toStdString());
            const ReceivedReply reply = request(route.arg(id), "POST", "{}");
            EXPECT_EQ(reply.status, 400);
            EXPECT_TRUE(reply.json().contains("error"));
        }
    }
    EXPECT_EQ(service->frameCount(), 0); // nothing was kept for them
    EXPECT_EQ(processed, 0);
    // 128 characters is still a frame.
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=") + QString(128, QLatin1Char('f'))).status, 200);
}

TEST_F(PhotoServerTest, UnknownIdsShareABoundedCacheThatForgetsAfterADay)
{
    photos->add(QStringLiteral("1.jpg"));
    photos->add(QStringLiteral("2.jpg"));
    addFrame(QStringLiteral("tavelo-AAAAAA"));
    addFrame(QStringLiteral("tavelo-BBBBBB"));
    startServer();
    const int cache = FrameRuntimeStore::kMaxUnknownFrames;
    for (int i = 0; i < cache + 10; ++i)
        EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=stranger-%1").arg(i)).status, 200);
    request(QStringLiteral("/api/status?frame_id=tavelo-AAAAAA"));

    // The oldest strangers were forgotten with their pictures; the frame was not.
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("stranger-0")));
    EXPECT_FALSE(service->hasPreparedImage(QStringLiteral("stranger-9")));
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("stranger-10")));
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("tavelo-AAAAAA")));
    EXPECT_EQ(service->frameCount(), cache + 1);
    int prepared = 0;
    for (int i = 0; i < cache + 10; ++i)
        prepared += service->hasPreparedImage(QStringLiteral("stranger-%1").arg(i)) ? 1 : 0;
    EXPECT_LE(prepared, cache);

    // Using an id keeps it: stranger-10 is polled again and outlives stranger-11.
    request(QStringLiteral("/api/status?frame_id=stranger-10"));
    request(QStringLiteral("/api/status?frame_id=newcomer"));
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("stranger-10")));
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("stranger-11")));

    // A day of silence forgets every stranger at the next unknown poll.
    clock.advanceSeconds(24 * 60 * 60 + 1);
    request(QStringLiteral("/api/status?frame_id=late"));
    EXPECT_FALSE(service->rotationIndexOf(QStringLiteral("stranger-10")));
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("late")));
    EXPECT_TRUE(service->rotationIndexOf(QStringLiteral("tavelo-AAAAAA")));
}

TEST_F(PhotoServerTest, FallbackAliasesKeepTheNewest64)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    // With one registered frame every unknown id maps onto it.
    for (int i = 0; i < 100; ++i)
        request(QStringLiteral("/api/status?frame_id=other-%1").arg(i));
    const QHash<QString, QString> aliases = service->aliases();
    EXPECT_EQ(aliases.size(), FrameRuntimeStore::kMaxAliases);
    EXPECT_FALSE(aliases.contains(QStringLiteral("other-35")));
    EXPECT_EQ(aliases.value(QStringLiteral("other-36")), QStringLiteral("tavelo-A1B2C3"));
    EXPECT_EQ(aliases.value(QStringLiteral("other-99")), QStringLiteral("tavelo-A1B2C3"));

    // The saved table holds the same 64, oldest first, and reads back whole.
    runTask(service->saveState());
    const auto saved = parseJson(Preferences::instance().getString(ServerTransferService::kStateKey).toUtf8());
    ASSERT_TRUE(saved && saved->contains("aliases"));
    EXPECT_EQ(saved->at("aliases").size(), 64u);
    EXPECT_EQ(saved->at("aliases").begin().key(), "other-36");
    FrameRuntimeStore reread;
    reread.load(Preferences::instance());
    EXPECT_EQ(reread.aliases(), aliases);
}

TEST_F(PhotoServerTest, AdminViewsAnswerThisComputerOnly)
{
    photos->add(QStringLiteral("1.jpg"));
    addFrame(QStringLiteral("tavelo-A1B2C3"));
    startServer();
    const QStringList admin = {
        QStringLiteral("/admin/api/status"),
        QStringLiteral("/admin/api/frames"),
        QStringLiteral("/admin/api/frames/tavelo-A1B2C3"),
        QStringLiteral("/admin/api/sources"),
        QStringLiteral("/admin/api/logs?limit=5"),
    };
    for (const QString& path : admin) {
        SCOPED_TRACE(path.toStdString());
        const ServerReply outside = runTask(service->handleRequest(requestFrom(QStringLiteral("192.168.1.20"), path)));
        EXPECT_EQ(outside.status, 403);
        EXPECT_FALSE(outside.body.contains("tavelo-A1B2C3"));
        for (const char* local : {"127.0.0.1", "::1"})
            EXPECT_EQ(runTask(service->handleRequest(requestFrom(QString::fromLatin1(local), path))).status, 200);
    }
    // The frames' routes and the status page stay open to the network.
    for (const char* open :
         {"/", "/api/time", "/api/status?frame_id=tavelo-A1B2C3&display_model=7.3e6", "/api/refresh"}) {
        SCOPED_TRACE(open);
        EXPECT_EQ(
            runTask(service->handleRequest(requestFrom(QStringLiteral("192.168.1.20"), QString::fromLatin1(open))))
                .status,
            200);
    }
    EXPECT_TRUE(logHas(QStringLiteral("⛔ Refused /admin/api/status from 192.168.1.20")));
}

TEST_F(PhotoServerTest, PicturesArePreparedAFewAtATime)
{
    for (int i = 0; i < 4; ++i)
        photos->add(QStringLiteral("%1.jpg").arg(i));
    runTask(sources->refreshAllSources());
    ServerTransferService::Options o = options();
    o.firstPictureWaitMs = 0;
    // Shared: the next pictures are still being made when the test ends.
    struct Counts {
        int running = 0;
        int mostAtOnce = 0;
    };
    const auto counts = std::make_shared<Counts>();
    o.processor = [counts](QByteArray, PictureJob) -> QCoro::Task<QByteArray> {
        const auto held = counts;
        ++held->running;
        held->mostAtOnce = std::max(held->mostAtOnce, held->running);
        co_await pauseFor(20);
        --held->running;
        co_return QByteArray(960000, char(0x11));
    };
    o.maxPreparations = 2;
    o.maxUnknownPreparations = 2;
    service = std::make_unique<ServerTransferService>(o);
    service->frameManager = frames.get();
    runTask(service->start());
    for (int i = 0; i < 6; ++i)
        request(QStringLiteral("/api/status?frame_id=f%1").arg(i));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(request(QStringLiteral("/api/image?frame_id=f%1").arg(i)).status, 200) << i;
    EXPECT_EQ(counts->mostAtOnce, 2);
}

} // namespace
} // namespace tavelo

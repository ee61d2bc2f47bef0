// Reading a peer's answer within its cap and deadline, over real loopback
// sockets: the answers a well-behaved peer never gives.
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tests/support/endless_answer_server.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

using End = PeerAnswer::End;

PeerAnswer ask(const QUrl& url, AnswerBounds bounds, int idleMs = 5000, bool keepingToOrigin = false,
               QByteArray key = {})
{
    auto nam = std::make_shared<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setTransferTimeout(idleMs);
    if (!key.isEmpty())
        request.setRawHeader("X-API-Key", key);
    if (keepingToOrigin)
        keepToOrigin(request);
    ReplyPtr reply(nam->get(request));
    return runTask(readPeerAnswer(reply.get(), bounds));
}

TEST(PeerAnswer, AnAnswerWithinItsCapIsWholeAndOnePastItIsCut)
{
    TestHttpPeer peer;
    const QByteArray cap(1000, 'x');
    peer.answer("GET", "/exact", HttpAnswer::text(cap));
    peer.answer("GET", "/over", HttpAnswer::text(cap + "y"));
    peer.answer("GET", "/missing", HttpAnswer::text("not here", 404));

    const PeerAnswer exact = ask(peer.url("/exact"), {1000});
    EXPECT_EQ(exact.end, End::whole);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body, cap);

    const PeerAnswer over = ask(peer.url("/over"), {1000});
    EXPECT_EQ(over.end, End::tooLarge);
    EXPECT_TRUE(over.body.isEmpty());
    EXPECT_EQ(over.errorText, QStringLiteral("The answer is larger than 1000 bytes"));
    EXPECT_FALSE(over.ok());

    // A status the peer chose is its answer, not the connection's failure.
    const PeerAnswer missing = ask(peer.url("/missing"), {1000});
    EXPECT_EQ(missing.end, End::whole);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, QByteArray("not here"));
}

TEST(PeerAnswer, AnAnswerThatNeverEndsStopsAtTheCapHavingTakenLittleMore)
{
    for (const auto head :
         {testing::EndlessAnswerServer::Head::noLength, testing::EndlessAnswerServer::Head::hugeLength}) {
        testing::EndlessAnswerServer server(head);
        const qint64 cap = 4LL * 1024 * 1024;
        const PeerAnswer answer = ask(QUrl(server.base() + "/admin/api/status"), {cap, 60000});
        EXPECT_EQ(answer.end, End::tooLarge);
        EXPECT_EQ(answer.errorText, QStringLiteral("The answer is larger than 4 MB"));
        EXPECT_TRUE(answer.body.isEmpty());
        // What the client read off the wire stays near the cap: Qt holds no more unread.
        EXPECT_TRUE(server.tookNoMoreThan(cap)) << "taken: " << server.taken();
    }
}

TEST(PeerAnswer, ATricklingAnswerEndsAtTheWholeDeadlineThoughBytesKeepComing)
{
    const testing::TricklingServer server("[", 20);
    // Qt's idle bound never fires: a byte comes every 20 ms.
    const PeerAnswer answer = ask(QUrl(server.base() + "/status"), {kJsonAnswerLimit, 300}, 5000);
    EXPECT_EQ(answer.end, End::late);
    EXPECT_EQ(answer.withinMs, 300);
    EXPECT_EQ(answer.errorText, QStringLiteral("No answer within 300 ms"));
    EXPECT_FALSE(answer.whole());
}

TEST(PeerAnswer, WithoutADeadlineOfItsOwnTheIdleBoundIsTheWholeOne)
{
    const testing::TricklingServer server("[", 20);
    const PeerAnswer answer = ask(QUrl(server.base() + "/status"), {kJsonAnswerLimit, 0}, 250);
    EXPECT_EQ(answer.end, End::late);
    EXPECT_EQ(answer.withinMs, 250);
}

TEST(PeerAnswer, NoAnswerOrOneCutOffIsBroken)
{
    // A body cut off before its stated length.
    const testing::RawAnswerServer cutOff("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    const PeerAnswer cut = ask(QUrl(cutOff.base() + "/x"), {});
    EXPECT_EQ(cut.end, End::broken);
    EXPECT_TRUE(cut.body.isEmpty());

    quint16 closedPort = 0;
    {
        TestHttpPeer gone;
        closedPort = gone.port();
    }
    const PeerAnswer refused = ask(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)), {});
    EXPECT_EQ(refused.end, End::broken);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.errorText.isEmpty());
}

TEST(PeerAnswer, ARequestKeepingToItsOriginFollowsNoRedirectElsewhere)
{
    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json("{}"));
    TestHttpPeer server;
    server.answer("GET", "/away",
                  HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/steal").toEncoded()));
    server.answer("GET", "/here", HttpAnswer::text("", 302).withHeader("Location", "/there"));
    server.answer("GET", "/there", HttpAnswer::json("{\"ok\":true}"));

    const PeerAnswer away = ask(server.url("/away"), {}, 5000, true, "secret-key");
    EXPECT_EQ(away.end, End::redirected);
    EXPECT_TRUE(away.errorText.contains(elsewhere.baseUrl().toString())) << away.errorText.toStdString();
    EXPECT_EQ(elsewhere.requestCount(), 0);

    // Within its own origin the redirect is followed, key and all.
    const PeerAnswer here = ask(server.url("/here"), {}, 5000, true, "secret-key");
    EXPECT_EQ(here.end, End::whole);
    EXPECT_EQ(here.body, QByteArray("{\"ok\":true}"));
    ASSERT_EQ(server.requestsTo("/there").size(), 1);
    EXPECT_EQ(server.requestsTo("/there").front().header("X-API-Key"), QByteArray("secret-key"));
}

TEST(PeerAnswer, ByteSizesReadAsAUserWouldSayThem)
{
    EXPECT_EQ(byteSizeText(8LL * 1024 * 1024), QStringLiteral("8 MB"));
    EXPECT_EQ(byteSizeText(256 * 1024), QStringLiteral("256 KB"));
    EXPECT_EQ(byteSizeText(1000), QStringLiteral("1000 bytes"));
}

} // namespace
} // namespace tavelo

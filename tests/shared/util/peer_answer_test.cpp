// Reading a peer's answer within its cap and deadline, over real loopback
// sockets: the answers a well-behaved peer never gives.
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tests/support/endless_answer_server.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

using End = PeerAnswer::End;

// Sends one GET and waits for the bounded answer. A key is sent as a secret header when the
// request keeps to its origin, and otherwise as an ordinary header that sets no redirect rule. The
// manager is declared before the reply and so is destroyed after it.
PeerAnswer ask(const QUrl& url, AnswerBounds bounds, int idleMs = 5000, bool keepingToOrigin = false,
               QByteArray key = {})
{
    auto nam = std::make_shared<QNetworkAccessManager>();
    QNetworkRequest request(url);
    // Qt's own bound on silence: it starts again whenever bytes arrive, so by itself it does not
    // limit how long an answer takes.
    request.setTransferTimeout(idleMs);
    if (!key.isEmpty() && keepingToOrigin)
        setSecretHeader(request, "X-API-Key", key);
    else if (!key.isEmpty())
        request.setRawHeader("X-Other", key);
    ReplyPtr reply(nam->get(request));
    return runTask(readPeerAnswer(reply.get(), bounds));
}

// The cap is inclusive: with a cap of 1000, a body of 1000 bytes is whole and one of 1001 is too
// large.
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
    // What had been read before the cut is dropped, so a caller cannot take a part for the answer.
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
    // With no length announced, only counting the bytes can stop the read; with a huge one the
    // header already says too much. Both must end the same way.
    for (const auto head :
         {testing::EndlessAnswerServer::Head::noLength, testing::EndlessAnswerServer::Head::hugeLength}) {
        testing::EndlessAnswerServer server(head);
        const qint64 cap = 4LL * 1024 * 1024;
        // The deadline of 60000 ms is far off, so it is the cap that ends the read.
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
    // Sends a byte every 20 ms, about 15 of them within the 300 ms deadline. That is far too few
    // to reach the cap, so only the deadline can end this answer.
    const testing::TricklingServer server("[", 20);
    // Qt's idle bound never fires: a byte comes every 20 ms.
    const PeerAnswer answer = ask(QUrl(server.base() + "/status"), {kJsonAnswerLimit, 300}, 5000);
    EXPECT_EQ(answer.end, End::late);
    // Reports the bound that was applied, and the error text is built from the same figure.
    EXPECT_EQ(answer.withinMs, 300);
    EXPECT_EQ(answer.errorText, QStringLiteral("No answer within 300 ms"));
    EXPECT_FALSE(answer.whole());
}

TEST(PeerAnswer, WithoutADeadlineOfItsOwnTheIdleBoundIsTheWholeOne)
{
    const testing::TricklingServer server("[", 20);
    // A deadline of 0 means none of its own, and the request's idle timeout of 250 ms is taken for
    // the whole answer. As a pure idle bound it would not fire, with bytes coming every 20 ms.
    const PeerAnswer answer = ask(QUrl(server.base() + "/status"), {kJsonAnswerLimit, 0}, 250);
    EXPECT_EQ(answer.end, End::late);
    EXPECT_EQ(answer.withinMs, 250);
}

TEST(PeerAnswer, NoAnswerOrOneCutOffIsBroken)
{
    // A body cut off before its stated length.
    const testing::RawAnswerServer cutOff("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    // Five bytes arrive of the 100 announced. The status line was fine, but the answer is broken
    // and its fragment is not handed on.
    const PeerAnswer cut = ask(QUrl(cutOff.base() + "/x"), {});
    EXPECT_EQ(cut.end, End::broken);
    EXPECT_TRUE(cut.body.isEmpty());

    quint16 closedPort = 0;
    {
        // Opened only to learn a port that was free. When the scope ends nothing listens there,
        // and the connection is refused.
        TestHttpPeer gone;
        closedPort = gone.port();
    }
    const PeerAnswer refused = ask(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)), {});
    EXPECT_EQ(refused.end, End::broken);
    // No HTTP answer came at all, so there is no status to report.
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.errorText.isEmpty());
}

TEST(PeerAnswer, ARequestKeepingToItsOriginFollowsNoRedirectElsewhere)
{
    TestHttpPeer elsewhere;
    // The other peer answers whatever it is asked, so a redirect followed by mistake would show up
    // as a whole answer and a counted request.
    elsewhere.setFallback(HttpAnswer::json("{}"));
    TestHttpPeer server;
    server.answer("GET", "/away",
                  HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/steal").toEncoded()));
    server.answer("GET", "/here", HttpAnswer::text("", 302).withHeader("Location", "/there"));
    server.answer("GET", "/there", HttpAnswer::json("{\"ok\":true}"));

    const PeerAnswer away = ask(server.url("/away"), {}, 5000, true, "secret-key");
    EXPECT_EQ(away.end, End::redirected);
    // The error names where the redirect pointed, so that a user can see which address was not
    // followed.
    EXPECT_TRUE(away.errorText.contains(elsewhere.baseUrl().toString())) << away.errorText.toStdString();
    // Not one request arrived, so the key cannot have reached the other peer in any form.
    EXPECT_EQ(elsewhere.requestCount(), 0);

    // Within its own origin the redirect is followed, key and all.
    const PeerAnswer here = ask(server.url("/here"), {}, 5000, true, "secret-key");
    EXPECT_EQ(here.end, End::whole);
    EXPECT_EQ(here.body, QByteArray("{\"ok\":true}"));
    // Asserted because front() on an empty list is undefined.
    ASSERT_EQ(server.requestsTo("/there").size(), 1);
    EXPECT_EQ(server.requestsTo("/there").front().header("X-API-Key"), QByteArray("secret-key"));
}

// Repeats the redirect rules for each header that carries a secret, and adds the one exception: a
// request explicitly allowed to be sent on, which must leave its secret behind.
TEST(PeerAnswer, EverySecretHeaderStaysWithItsOrigin)
{
    struct Case {
        QByteArray header;
        QByteArray value;
    };
    const Case cases[] = {{"Authorization", "Bearer token-1"},
                          {"x-goog-api-key", "gemini-key"},
                          {"apikey", "anon-key"},
                          {"X-API-Key", "server-key"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.toStdString());
        TestHttpPeer elsewhere;
        elsewhere.setFallback(HttpAnswer::json("{}"));
        TestHttpPeer server;
        server.answer("GET", "/away",
                      HttpAnswer::text("", 302).withHeader("Location", elsewhere.url("/take").toEncoded()));
        server.answer("GET", "/here", HttpAnswer::text("", 307).withHeader("Location", "/there"));
        server.answer("GET", "/there", HttpAnswer::json("[]"));
        auto nam = std::make_shared<QNetworkAccessManager>();
        // With sendOn the redirect to another origin is allowed. That step comes after the secret
        // header has been set, so it works on a request that already carries one.
        const auto send = [&](const QString& path, bool sendOn) {
            QNetworkRequest request(server.url(path));
            request.setTransferTimeout(5000);
            request.setRawHeader("Accept", "application/json");
            setSecretHeader(request, c.header, c.value);
            if (sendOn)
                sendOnWithoutSecrets(request);
            ReplyPtr reply(nam->get(request));
            return runTask(readPeerAnswer(reply.get()));
        };

        EXPECT_EQ(send(QStringLiteral("/away"), false).end, End::redirected);
        // Also the starting point for the last part, which expects exactly one request to this
        // peer once sending on is allowed.
        EXPECT_EQ(elsewhere.requestCount(), 0);

        const PeerAnswer here = send(QStringLiteral("/here"), false);
        EXPECT_EQ(here.end, End::whole);
        ASSERT_EQ(server.requestsTo("/there").size(), 1);
        EXPECT_EQ(server.requestsTo("/there").front().header(c.header), c.value);

        // A download sent on to storage elsewhere goes there, without the secret.
        const PeerAnswer sentOn = send(QStringLiteral("/away"), true);
        EXPECT_EQ(sentOn.end, End::whole) << sentOn.errorText.toStdString();
        EXPECT_EQ(sentOn.body, QByteArray("{}"));
        ASSERT_EQ(elsewhere.requestCount(), 1);
        EXPECT_TRUE(elsewhere.lastRequest().header(c.header).isEmpty());
        // An ordinary header still travels with the redirect, so only the secret is held back and
        // not every header.
        EXPECT_EQ(elsewhere.lastRequest().header("Accept"), QByteArray("application/json"));
    }
}

TEST(PeerAnswer, AnAnswerQtCouldNotDecompressIsNoWholeEmptyAnswer)
{
    // 60 MB of zeros in about 60 KB: past the JSON cap as it decompresses, and
    // past Qt's own decompression limit for a download's larger cap.
    TestHttpPeer peer;
    // The size given is that of the decompressed zeros; what crosses the wire is tiny. A cap that
    // counted only received bytes would let this through.
    peer.answer("GET", "/bomb",
                HttpAnswer::bytes(testing::gzipOfZeros(60LL * 1024 * 1024), "application/octet-stream")
                    .withHeader("Content-Encoding", "gzip"));
    // Whichever comes first, the cap or Qt's limit, it is no answer.
    const PeerAnswer json = ask(peer.url("/bomb"), {kJsonAnswerLimit});
    // Either end is accepted because the order of the two limits is not fixed, but the body must
    // be empty in both.
    EXPECT_TRUE(json.end == End::tooLarge || json.end == End::broken) << static_cast<int>(json.end);
    EXPECT_TRUE(json.body.isEmpty());

    const PeerAnswer large = ask(peer.url("/bomb"), {kFirmwareAnswerLimit});
    EXPECT_EQ(large.end, End::broken) << large.errorText.toStdString();
    // The status had arrived before decompression failed, so a 200 alone does not show that the
    // answer is usable.
    EXPECT_EQ(large.status, 200);
    EXPECT_FALSE(large.errorText.isEmpty());
    EXPECT_TRUE(large.body.isEmpty());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    auto nam = std::make_shared<QNetworkAccessManager>();
    ReplyPtr reply(nam->get(QNetworkRequest(peer.url("/bomb"))));
    // The same answer written to a file: the failure has to come through as not whole, with
    // nothing left at the path.
    const FileDownload file = runTask(downloadPeerFile(reply.get(), path, {kFirmwareAnswerLimit}));
    EXPECT_EQ(file.check, FileDownload::Check::notWhole);
    EXPECT_EQ(file.answer.end, End::broken);
    EXPECT_FALSE(QFile::exists(path));
    // Hidden files are listed too, so a partial file under a dot name would be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0) << "a partial file stayed";

    // A small compressed answer is read whole, as the peer meant it.
    peer.answer("GET", "/small",
                HttpAnswer::bytes(testing::gzipOfZeros(1000), "application/octet-stream")
                    .withHeader("Content-Encoding", "gzip"));
    const PeerAnswer small = ask(peer.url("/small"), {kJsonAnswerLimit});
    EXPECT_EQ(small.end, End::whole);
    // The body is the 1000 decompressed bytes, not the gzip data, so ordinary compression goes on
    // working beside the limits.
    EXPECT_EQ(small.body, QByteArray(1000, '\0'));
}

TEST(PeerAnswer, ABodyShorterThanItsAnnouncedLengthIsCutOff)
{
    // The peer closes the connection it said it would, before the length it announced.
    const testing::RawAnswerServer shortClose(
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\n{\"a\":1}");
    // Seven bytes arrive of 100. They happen to be complete JSON, so only comparing with the
    // announced length shows that something is missing.
    const PeerAnswer cut = ask(QUrl(shortClose.base() + "/x"), {});
    EXPECT_EQ(cut.end, End::broken);
    EXPECT_TRUE(cut.body.isEmpty());

    const testing::RawAnswerServer whole("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    // The same seven bytes under a length of 7 are whole, which shows that closing the connection
    // is not itself the fault.
    EXPECT_EQ(ask(QUrl(whole.base() + "/x"), {}).end, End::whole);
}

TEST(PeerAnswer, AFileIsWrittenAsItComesAndKeptOnlyWhenWholeAndAsAnnounced)
{
    // 3145745 bytes: more than the 1 MB cap used below, and no round size, so a last short piece
    // has to be written as well.
    const QByteArray content = QByteArray(3 * 1024 * 1024 + 17, 'f');
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    TestHttpPeer peer;
    peer.answer("GET", "/file", HttpAnswer::bytes(content, "application/octet-stream"));
    peer.answer("GET", "/gone", HttpAnswer::text("no", 404));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.bin"));
    auto nam = std::make_shared<QNetworkAccessManager>();
    // Every download goes to the same path, so what a failed one does to the file already there
    // can be seen.
    const auto download = [&](const QString& at, FileChecks checks, qint64 cap = kFirmwareAnswerLimit) {
        ReplyPtr reply(nam->get(QNetworkRequest(peer.url(at))));
        return runTask(downloadPeerFile(reply.get(), path, {cap}, checks));
    };
    // A missing file gives "(none)", which keeps it apart from one that exists and is empty.
    const auto onDisk = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };

    using Check = FileDownload::Check;
    const FileDownload saved = download(QStringLiteral("/file"), {content.size(), digest});
    EXPECT_EQ(saved.check, Check::saved);
    EXPECT_EQ(saved.size, content.size());
    EXPECT_EQ(saved.sha256Hex, digest);
    // The content went to disk as it came and is not held in memory a second time.
    EXPECT_TRUE(saved.answer.body.isEmpty());
    EXPECT_EQ(onDisk(), content);

    // What failed leaves the file that was there before as it was.
    QFile::remove(path);
    QFile before(path);
    ASSERT_TRUE(before.open(QIODevice::WriteOnly));
    before.write("older");
    // Closed so that the old content is on disk before the first download runs.
    before.close();
    struct Case {
        const char* what;
        QString at;
        FileChecks checks;
        qint64 cap;
        Check check;
    };
    // Each row fails at another check: the digest, a size announced one byte too long, a cap of 1
    // MB against more than 3 MB, and a 404 that is never saved as the file.
    const Case cases[] = {
        {"wrong digest",
         QStringLiteral("/file"),
         {std::nullopt, QString(64, QLatin1Char('0'))},
         kFirmwareAnswerLimit,
         Check::wrongDigest},
        {"wrong size",
         QStringLiteral("/file"),
         {content.size() + 1, std::nullopt},
         kFirmwareAnswerLimit,
         Check::wrongSize},
        {"past the cap", QStringLiteral("/file"), {}, 1024 * 1024, Check::notWhole},
        {"a status", QStringLiteral("/gone"), {}, kFirmwareAnswerLimit, Check::notOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The checks run against the same old file in turn, so one row that replaced it would make
        // the following rows fail too.
        EXPECT_EQ(download(c.at, c.checks, c.cap).check, c.check);
        EXPECT_EQ(onDisk(), QByteArray("older"));
    }
    // Only the old file remains, so none of the four failures left a partial one beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Sizes use units of 1024: 8 * 1024 * 1024 reads as 8 MB and 256 * 1024 as 256 KB, while 1000 does
// not reach 1 KB and stays in bytes.
TEST(PeerAnswer, ByteSizesReadAsAUserWouldSayThem)
{
    EXPECT_EQ(byteSizeText(8LL * 1024 * 1024), QStringLiteral("8 MB"));
    EXPECT_EQ(byteSizeText(256 * 1024), QStringLiteral("256 KB"));
    EXPECT_EQ(byteSizeText(1000), QStringLiteral("1000 bytes"));
}

} // namespace
} // namespace tavelo

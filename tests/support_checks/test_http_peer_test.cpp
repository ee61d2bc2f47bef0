// The loopback test peer and the coroutine runner that the other test
// programs rely on, checked with a real QNetworkAccessManager.
#include "tavelo_shared/util/reply_ptr.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

// Plain values copied out of the network reply, so a test can read them after the reply object is
// gone. status stays 0 when no HTTP status line arrived, for example on a dropped connection.
struct Reply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// A coroutine that suspends until the reply finishes. The byte arrays and the URL are taken by
// value, so temporaries passed by a caller live on in the coroutine frame; nam and multipart are
// raw pointers and must stay valid across the wait. With a multipart, method and body are ignored
// and the request is a POST.
QCoro::Task<Reply> send(QNetworkAccessManager* nam, QByteArray method, QUrl url, QByteArray body = {},
                        QHttpMultiPart* multipart = nullptr)
{
    QNetworkRequest request(url);
    // Ends the transfer with an error after 5 s without progress, so a silent peer cannot stall
    // the await.
    request.setTransferTimeout(5000);
    request.setRawHeader("X-Probe", "yes");
    ReplyPtr reply;
    if (multipart) {
        reply.reset(nam->post(request, multipart));
        // The upload reads from the multipart while it is being sent, so it must live as long as
        // the reply; as a child it is deleted together with it.
        multipart->setParent(reply.get());
    } else {
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        reply.reset(nam->sendCustomRequest(request, method, body));
    }
    // Network and HTTP errors do not throw here; they show up in status and error below.
    co_await reply.get();
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    r.error = reply->error();
    co_return r;
}

TEST(TestHttpPeer, ListensOnLoopbackWithAnEphemeralPort)
{
    TestHttpPeer peer;
    ASSERT_TRUE(peer.isListening());
    EXPECT_GT(peer.port(), 0);
    EXPECT_EQ(peer.baseUrl().host(), "127.0.0.1");
    EXPECT_EQ(peer.url("/status?x=1").toString(), QStringLiteral("http://127.0.0.1:%1/status?x=1").arg(peer.port()));
}

TEST(TestHttpPeer, AnswersAsScriptedAndRecordsTheRequest)
{
    TestHttpPeer peer;
    peer.answer("GET", "/status", HttpAnswer::json(R"({"battery":87})").withHeader("X-Frame", "1"));
    QNetworkAccessManager nam;

    Reply r = runTask(send(&nam, "GET", peer.url("/status?verbose=1&name=a%20b")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"battery":87})");
    EXPECT_EQ(r.contentType, "application/json");

    // Asserted rather than expected, because lastRequest() needs a recorded request.
    ASSERT_EQ(peer.requestCount(), 1);
    const RecordedRequest& req = peer.lastRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/status");
    EXPECT_EQ(req.query.queryItemValue("verbose"), "1");
    EXPECT_EQ(req.query.queryItemValue("name", QUrl::FullyDecoded), "a b");
    EXPECT_EQ(req.header("x-probe"), "yes");
}

// The same path answers 201 to POST and 404 to GET, so a script is matched on method and path
// together. Unscripted requests are recorded too: the POST and the GET make the two entries for
// /settings.
TEST(TestHttpPeer, MethodsAreTellApartAndUnscriptedGets404)
{
    TestHttpPeer peer;
    peer.answer("POST", "/settings", HttpAnswer::text("saved", 201));
    QNetworkAccessManager nam;

    EXPECT_EQ(runTask(send(&nam, "POST", peer.url("/settings"), R"({"a":1})")).status, 201);
    EXPECT_EQ(peer.lastRequest().body, R"({"a":1})");
    EXPECT_EQ(runTask(send(&nam, "GET", peer.url("/settings"))).status, 404);
    EXPECT_EQ(runTask(send(&nam, "DELETE", peer.url("/nothing"))).status, 404);
    EXPECT_EQ(peer.requestsTo("/settings").size(), 2);
}

// The fixed answer is registered first, yet the one-shots win while they last: the first GET takes
// the 503, the second takes "first", and the PUT falls through to the "*" entry.
TEST(TestHttpPeer, OneShotAnswersComeFirstInOrderThenTheFixedOne)
{
    TestHttpPeer peer;
    peer.answer("*", "/poll", HttpAnswer::text("steady"));
    peer.answerOnce("GET", "/poll", HttpAnswer::text("busy", 503));
    peer.answerOnce("GET", "/poll", HttpAnswer::text("first"));
    QNetworkAccessManager nam;

    Reply a = runTask(send(&nam, "GET", peer.url("/poll")));
    Reply b = runTask(send(&nam, "GET", peer.url("/poll")));
    Reply c = runTask(send(&nam, "PUT", peer.url("/poll"), "x"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(b.body, "first");
    EXPECT_EQ(c.body, "steady");
}

TEST(TestHttpPeer, HandlersSeeTheRequest)
{
    TestHttpPeer peer;
    peer.handle("POST", "/echo", [](const RecordedRequest& r) { return HttpAnswer::text(r.body.toUpper()); });
    QNetworkAccessManager nam;
    EXPECT_EQ(runTask(send(&nam, "POST", peer.url("/echo"), "hello")).body, "HELLO");
}

TEST(TestHttpPeer, MultipartUploadIsSplitIntoParts)
{
    TestHttpPeer peer;
    peer.answer("POST", "/upload", HttpAnswer::text("ok"));
    QNetworkAccessManager nam;

    // Has no owner until send() hands it to the reply.
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="rotation")");
    field.setBody("90");
    QHttpPart file;
    file.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="file"; filename="photo 1.bin")");
    file.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    QByteArray payload;
    // Gives 70000 bytes with a period of 251, a prime, so a lost or swapped block of a
    // power-of-two size would change the content.
    for (int i = 0; i < 70000; ++i)
        payload.append(char(i % 251)); // binary, with CR LF pairs inside
    // A multipart delimiter starts with these same four bytes, so a parser must match the whole
    // boundary to keep the body at its full 70004 bytes.
    payload.append("\r\n--");
    file.setBody(payload);
    multipart->append(field);
    multipart->append(file);

    Reply r = runTask(send(&nam, "POST", peer.url("/upload"), {}, multipart));
    EXPECT_EQ(r.status, 200);
    const RecordedRequest& req = peer.lastRequest();
    ASSERT_EQ(req.parts.size(), 2);
    ASSERT_NE(req.part("rotation"), nullptr);
    EXPECT_EQ(req.part("rotation")->body, "90");
    EXPECT_TRUE(req.part("rotation")->fileName.isEmpty());
    const MultipartPart* f = req.part("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fileName, "photo 1.bin");
    EXPECT_EQ(f->contentType, "application/octet-stream");
    EXPECT_EQ(f->body.size(), payload.size());
    // A plain comparison keeps a failure from printing both large buffers.
    EXPECT_TRUE(f->body == payload);
}

TEST(TestHttpPeer, DelayedAnswerKeepsTheLoopTurning)
{
    TestHttpPeer peer;
    peer.answer("GET", "/slow", HttpAnswer::text("late").withDelay(150));
    QNetworkAccessManager nam;
    // The elapsed time alone would also pass if the delay blocked the thread; the tick count shows
    // that the event loop kept running.
    LoopHeartbeat heartbeat;
    QElapsedTimer clock;
    clock.start();
    Reply r = runTask(send(&nam, "GET", peer.url("/slow")));
    EXPECT_EQ(r.body, "late");
    EXPECT_GE(clock.elapsed(), 120); // coarse timers may fire a little early
    EXPECT_GT(heartbeat.ticks(), 3);
}

TEST(TestHttpPeer, DroppedConnectionIsAnErrorForTheClient)
{
    TestHttpPeer peer;
    HttpAnswer drop;
    drop.dropConnection = true;
    peer.answer("GET", "/gone", drop);
    QNetworkAccessManager nam;
    Reply r = runTask(send(&nam, "GET", peer.url("/gone")));
    // Only the presence of an error is checked, not which code the client reports.
    EXPECT_NE(r.error, QNetworkReply::NoError);
}

TEST(RunTask, ReturnsValuesRunsVoidTasksAndRethrows)
{
    // Suspends on a timer first, so the result arrives through the event loop and not straight
    // from the call.
    auto value = []() -> QCoro::Task<int> {
        QTimer t;
        t.start(5);
        co_await t;
        co_return 42;
    };
    EXPECT_EQ(runTask(value()), 42);

    bool ran = false;
    auto voidTask = [](bool* flag) -> QCoro::Task<> {
        *flag = true;
        // Makes the lambda a coroutine even though it never suspends.
        co_return;
    };
    runTask(voidTask(&ran));
    EXPECT_TRUE(ran);

    // Throws after a suspension, so the exception has to travel through the task to reach the
    // caller of runTask.
    auto throwing = []() -> QCoro::Task<int> {
        QTimer t;
        t.start(1);
        co_await t;
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(runTask(throwing()), std::runtime_error);
}

TEST(RunTask, WatchdogStopsATaskThatNeverEnds)
{
    // The timer and the flag live outside the coroutine, so the test can still end the wait after
    // runTask has given up on it.
    QTimer longWait;
    bool ended = false;
    auto endless = [&longWait, &ended]() -> QCoro::Task<int> {
        longWait.start(60000);
        co_await longWait;
        ended = true;
        co_return 1;
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(endless(), 100), TaskTimeout);
    // Far below the 60 s timer, so the watchdog's 100 ms limit must have ended the run.
    EXPECT_LT(clock.elapsed(), 5000);
    // The abandoned run ends too, so nothing of it outlives the test.
    longWait.start(0);
    // The restarted timer fires only while events are processed. The coroutine uses locals of this
    // test by reference, so it has to finish before they go out of scope; the deadline bounds the
    // loop if it does not.
    const QDeadlineTimer deadline(5000);
    while (!ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(ended);
}

} // namespace
} // namespace tavelo

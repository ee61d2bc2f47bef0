// How the photo server reads requests off a connection: what it takes, what
// it refuses and with which status, whatever way the bytes arrive.

#include "tavelo_desktop/server/http_request_reader.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Limits low enough for short test input to cross them. A body of 64 bytes still passes and 65 is
// the first refused; a head has to stay within 256 bytes.
HttpLimits smallLimits()
{
    HttpLimits limits;
    limits.maxHeadBytes = 256;
    limits.maxBodyBytes = 64;
    return limits;
}

// What one run over the input produced: the requests in the order they were read, the status of
// the refusal that ended it, if there was one, and whether the client was ever to be told to go
// on.
struct Outcome {
    QList<ServerRequest> requests;
    std::optional<int> refusal;
    bool sentContinue = false;
};

// Feeds `wire` in pieces of `piece` bytes and collects what the reader makes of it.
Outcome readAll(const QByteArray& wire, qsizetype piece = 1 << 20)
{
    // One reader and one buffer serve the whole input, because a request may be spread over many
    // pieces and reading has to resume where the last piece ended.
    HttpRequestReader reader(smallLimits());
    QByteArray buffer;
    Outcome out;
    for (qsizetype at = 0; at < wire.size() && !out.refusal; at += piece) {
        buffer += wire.mid(at, piece);
        // One piece can complete several requests, so next() is called until it has neither a
        // request nor a refusal to give. Three pipelined requests in a single piece take four
        // calls.
        for (;;) {
            HttpRequestReader::Step step = reader.next(buffer);
            // Only a single step may ask for this, so it is kept once seen.
            out.sentContinue = out.sentContinue || step.sendContinue;
            if (step.refusal) {
                out.refusal = step.refusal->status;
                break;
            }
            if (!step.request)
                break;
            out.requests.append(*step.request);
        }
    }
    return out;
}

TEST(HttpRequestReader, RefusesWhatCouldExhaustOrConfuseIt)
{
    const QByteArray longHeader = "X-Pad: " + QByteArray(300, 'a') + "\r\n";
    // The array keeps the zero byte in the middle. The case below passes its size less the
    // terminator, since a QByteArray built from the bare pointer would end at that zero.
    static constexpr char nulInValue[] = "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray wire;
        std::optional<int> refusal; // none: read as one request
    };
    // Lengths past the limit are refused from the announcement, before any body byte is there:
    // Content-Length 65, or a chunk size of 41, which is hexadecimal for 65. A repeated length is
    // refused even when both values agree.
    const QList<Case> cases = {
        {"plain get", "GET /api/time HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"bare line feeds", "GET /api/time HTTP/1.1\nHost: x\n\n", std::nullopt},
        {"header past the limit", "GET / HTTP/1.1\r\n" + longHeader + "\r\n", 431},
        {"head that never ends", "GET / HTTP/1.1\r\n" + QByteArray(400, 'a'), 431},
        {"request line past the limit", "GET /" + QByteArray(300, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"body past the limit", "POST /api/time HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", 413},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"other transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 400},
        {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 3\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
        {"control character in a value", QByteArray(nulInValue, sizeof nulInValue - 1), 400},
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
        {"chunked body past the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", 413},
        {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        // Which server a request is for is said once, and HTTP/1.1 must say it.
        {"no host", "GET /api/time HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /api/time HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"two hosts in HTTP/1.0", "GET /api/time HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"HTTP/1.0 without a host", "GET /api/time HTTP/1.0\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Single bytes and sevens split line ends, header names and chunk sizes at many places,
        // while the last size delivers everything at once. The verdict must not depend on it.
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(1 << 20)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            const Outcome out = readAll(c.wire, piece);
            EXPECT_EQ(out.refusal, c.refusal);
            // A refused input must not hand out a request as well.
            EXPECT_EQ(out.requests.size(), c.refusal ? 0 : 1);
        }
    }
}

TEST(HttpRequestReader, ReadsBodiesPathsAndPipelinedRequests)
{
    // Three requests back to back: one after a stray blank line with an escaped slash in its path,
    // one in chunks with an extension and a trailer, and one with a full URL as its target. Any
    // byte left over from one would spoil the next.
    const QByteArray wire =
        "\r\nPOST /api/v1/device/set_next_checkin/f%2F1?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
        "X-Trailer: t\r\n\r\n"
        "HEAD http://host/api/time HTTP/1.0\r\n\r\n";
    for (const qsizetype piece : {qsizetype(1), qsizetype(5), qsizetype(1 << 20)}) {
        SCOPED_TRACE(piece);
        const Outcome out = readAll(wire, piece);
        ASSERT_FALSE(out.refusal);
        // Stops the test here, as the lines below index into the list.
        ASSERT_EQ(out.requests.size(), 3);
        EXPECT_EQ(out.requests[0].method, QStringLiteral("POST"));
        EXPECT_EQ(out.requests[0].path, QStringLiteral("/api/v1/device/set_next_checkin/f/1"));
        EXPECT_EQ(out.requests[0].query.queryItemValue(QStringLiteral("x")), QStringLiteral("1"));
        EXPECT_EQ(out.requests[0].body, "hello");
        // The chunks of 3 and 2 bytes are joined; sizes, extension and trailer stay out of the
        // body.
        EXPECT_EQ(out.requests[1].body, "abcde");
        EXPECT_EQ(out.requests[2].method, QStringLiteral("HEAD"));
        EXPECT_EQ(out.requests[2].path, QStringLiteral("/api/time"));
    }
}

TEST(HttpRequestReader, ClosingAndContinueFollowTheClient)
{
    struct Case {
        QByteArray wire;
        bool closeAfter;
        bool sendContinue;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 the other way round. "Close" counts in
    // any case and anywhere in the list. The last two differ only in the body: once it has
    // arrived, there is nothing to ask the client for.
    const QList<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false, true},
        {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire.toStdString());
        HttpRequestReader reader(smallLimits());
        // A copy, because next() takes what it has read out of the buffer.
        QByteArray buffer = c.wire;
        const HttpRequestReader::Step step = reader.next(buffer);
        EXPECT_EQ(step.sendContinue, c.sendContinue);
        if (step.request)
            EXPECT_EQ(step.closeAfter, c.closeAfter);
        else
            EXPECT_TRUE(c.sendContinue); // only a body still on its way keeps the request open
    }
}

} // namespace
} // namespace tavelo

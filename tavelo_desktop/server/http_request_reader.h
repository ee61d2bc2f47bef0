#pragma once
// Reads HTTP/1.1 requests off one connection of the in-app photo server, with
// the limits every device on the home network is held to: a bounded request
// head and body, and framing that means one thing only. One per connection,
// owned by the HTTP layer; plain bytes in, whole requests or a refusal out.

#include "tavelo_desktop/server/server_request.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavelo {

struct HttpLimits {
    qsizetype maxHeadBytes = 64 * 1024;   // request line and headers
    qsizetype maxBodyBytes = 1024 * 1024; // after chunked decoding
    int requestTimeoutMs = 30'000;        // from a request's first byte to its last
    int idleTimeoutMs = 30'000;           // a kept-alive connection with nothing to do
    int maxConnectionsPerClient = 32;
    int maxConnections = 256;
    // Answers the client has not read yet: past this much no further request
    // of its connection is read, and a connection none of whose answers could
    // be sent for the time below is closed.
    qsizetype maxUnsentBytes = 1024 * 1024;
    int unsentTimeoutMs = 30'000;
    // Connections past the caps above are not turned away at once: each may
    // bring one request, which is served when it is a registered frame's
    // poll and refused otherwise, so that nobody can lock the frames out.
    // While they wait for that request they share this room, room enough that
    // the shares of many addresses churning connections leave a place for the
    // frame; when it is full, the one that has waited longest makes way for
    // the newcomer, among those that had their moment to speak: a frame that
    // just connected is not sent away before its request could arrive. When
    // every place is within its moment the newcomer is the one refused (read
    // once at the door), whatever the number of addresses, unless a place is
    // held by an address that already let a connection sit silent past its
    // moment while the newcomer's did not: such an address had its moment,
    // and the frame, speaking late over a weak link, is not crowded out by it.
    int maxOverflowConnections = 256;
    int maxOverflowPerClient = 2;
    int overflowRequestTimeoutMs = 5'000; // for that one request to arrive
    int overflowMomentMs = 500;           // before it can be made to make way
    // Polls of one registered frame answered past the caps at once: room of
    // that frame's own, which nobody's polls of another id can take. Its id
    // is no secret, so one address holds only its share of that room: a
    // client naming the frame's id leaves the rest to the frame, wherever
    // the frame polls from.
    int maxPastCapPerFrame = 2;
    int maxPastCapPerFrameClient = 1;
    // After connections through which much went close, the memory they took
    // goes back to the system this long after; closes meanwhile share it.
    int giveBackDelayMs = 1000;
};

class HttpRequestReader
{
public:
    explicit HttpRequestReader(HttpLimits limits) : _limits(limits) {}

    struct Refusal {
        int status = 400; // 400, 413 or 431
        QString reason;
    };
    struct Step {
        std::optional<ServerRequest> request; // a whole request was read
        bool closeAfter = false;              // the client asked to close after its answer
        bool sendContinue = false;            // the client waits for "100 Continue" before its body
        std::optional<Refusal> refusal;       // the connection is to be answered and closed
    };

    // Takes what it can from the front of `buffer`: a whole request, a
    // refusal, or nothing yet (both empty). After a refusal it reads nothing more.
    Step next(QByteArray& buffer);
    // Some bytes of a request arrived and its end has not.
    bool midRequest(const QByteArray& buffer) const;

private:
    enum class Stage { head, body, chunkSize, chunkData, trailers, refused };

    Step _refuse(int status, const QString& reason);
    Step _readHead(QByteArray& buffer);
    Step _readBody(QByteArray& buffer);
    Step _finish();

    HttpLimits _limits;
    Stage _stage = Stage::head;
    qsizetype _scanFrom = 0; // where the search for the head's end goes on
    ServerRequest _request;
    bool _closeAfter = false;
    qsizetype _remaining = 0; // body bytes still due, or of the current chunk
    qsizetype _trailerBytes = 0;
    bool _continueSent = false;
};

// The reason phrase of a status code, as the answers' status line writes it.
QByteArray httpReasonPhrase(int status);

} // namespace tavelo

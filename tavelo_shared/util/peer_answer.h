#pragma once
// The one way an answer from a peer (a frame's access point, the remote photo
// server, the cloud backend, an AI service, a photo library) is read. The body
// is counted as it comes and the reply aborted once it passes the cap its
// caller names, or once the whole exchange outlasts its deadline: Qt's own
// transfer time-out restarts with every byte, so a peer that trickles, or one
// whose answer never ends, would otherwise hold the request and grow its
// memory for as long as it likes. Qt is also told to hold no more than a small
// buffer unread, so the network thread cannot run ahead of the count.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

namespace tavelo {

// A JSON or text answer: a status, a list, a token.
inline constexpr qint64 kJsonAnswerLimit = 8LL * 1024 * 1024;
// A picture that is no original photo, as such or in base64 inside JSON: a
// thumbnail, a generated or AI-enhanced picture.
inline constexpr qint64 kPictureAnswerLimit = 64LL * 1024 * 1024;
// A firmware image or a tool's archive, far above any real one.
inline constexpr qint64 kFirmwareAnswerLimit = 64LL * 1024 * 1024;

struct AnswerBounds {
    qint64 maxBytes = kJsonAnswerLimit;
    // The whole exchange, from the request to the answer's last byte; 0 or
    // less takes the request's transfer time-out (its idle bound) for it.
    int wholeMs = 0;
};

struct PeerAnswer {
    enum class End {
        whole,      // the answer came whole: `status` and `body` are the peer's
        broken,     // no answer or one cut off: refused, reset, the idle time-out
        tooLarge,   // aborted past the cap
        late,       // aborted at the whole-exchange deadline
        redirected, // sent on to another origin, which a request keeping to its origin does not follow
    };

    End end = End::broken;
    int status = 0;  // the HTTP status, 0 when no head came
    QByteArray body; // whole answers only
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int withinMs = 0;  // late: the bound that ran out
    QString errorText; // why the answer is not whole ("No answer within 8000 ms"); empty when whole

    bool whole() const { return end == End::whole; }
    // Any end but a whole answer is the connection's failure, not the peer's
    // chosen status: to the caller it is as a refused connection.
    bool ok() const { return whole() && status == 200; }
};

// Marks a request whose headers carry a secret meant for its own server: a
// redirect to another scheme, host or port is not followed (the answer ends
// `redirected`, saying where it pointed); one within the origin is.
void keepToOrigin(QNetworkRequest& request);

// Waits for `reply` to end and reads its answer within `bounds`. The reply
// stays the caller's; its body is read here, so the caller reads `body`, not
// the reply. Never raises.
QCoro::Task<PeerAnswer> readPeerAnswer(QNetworkReply* reply, AnswerBounds bounds = {});

// "4 MB", "512 KB": a cap in words.
QString byteSizeText(qint64 bytes);

} // namespace tavelo

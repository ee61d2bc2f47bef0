#pragma once
// The one way an answer from a peer (a frame's access point, the remote photo
// server, the cloud backend, an AI service, a photo library) is read. The body
// is counted as it comes and the reply aborted once it passes the cap its
// caller names, or once the whole exchange outlasts its deadline: Qt's own
// transfer time-out restarts with every byte, so a peer that trickles, or one
// whose answer never ends, would otherwise hold the request and grow its
// memory for as long as it likes. Qt is also told to hold no more than a small
// buffer unread, so the network thread cannot run ahead of the count. Anything
// but a whole answer is a failure: an error Qt reports under a status of the
// peer's success (a body it could not decompress) or a body shorter than the
// length the head announced is never taken for a whole, short answer.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

#include <optional>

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

// The one way a header carrying a secret meant for the request's own server (a
// key, a token) is set. The request keeps to its origin: a redirect within the
// scheme, host and port is followed, secret and all; one elsewhere is not
// followed with the secret (the answer ends `redirected`, saying where it
// pointed, unless `sendOnWithoutSecrets` was asked). Its answer is read through
// `readPeerAnswer` or `downloadPeerFile`, which hold that rule.
void setSecretHeader(QNetworkRequest& request, const QByteArray& name, const QByteArray& value);

// For a download whose server may send it on to storage elsewhere (a signed
// address on another host): a redirect of a GET off the origin is followed
// there as a new request without the secret headers.
void sendOnWithoutSecrets(QNetworkRequest& request);

// Waits for `reply` to end and reads its answer within `bounds`. The reply
// stays the caller's; its body is read here, so the caller reads `body`, not
// the reply. Never raises.
QCoro::Task<PeerAnswer> readPeerAnswer(QNetworkReply* reply, AnswerBounds bounds = {});

// What the peer said a file should be; unset where it said nothing.
struct FileChecks {
    std::optional<qint64> size;
    std::optional<QString> sha256Hex; // lower case
};

// A file downloaded to disk as it came, never held whole in memory.
struct FileDownload {
    enum class Check {
        saved,       // whole, 200, matching what the peer said: the file is at its path
        notWhole,    // `answer` says why; nothing written
        notOk,       // the peer's status was not 200; nothing written
        wrongSize,   // nothing written
        wrongDigest, // nothing written
        notWritten,  // the file could not be written: `writeError`
    };

    PeerAnswer answer; // its body stays empty
    Check check = Check::notWhole;
    qint64 size = 0;   // the bytes that came
    QString sha256Hex; // of those bytes
    QString writeError;

    bool saved() const { return check == Check::saved; }
};

// Reads `reply`'s body within `bounds` straight into a new file at `path`,
// through a small buffer, counting and hashing it as it comes. The file
// replaces what was at `path` only once the answer came whole with status 200
// and passed `checks`; otherwise `path` is left as it was. Never raises.
QCoro::Task<FileDownload> downloadPeerFile(QNetworkReply* reply, QString path, AnswerBounds bounds,
                                           FileChecks checks = {});

// "4 MB", "512 KB": a cap in words.
QString byteSizeText(qint64 bytes);

} // namespace tavelo

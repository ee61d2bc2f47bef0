#include "tavelo_shared/util/peer_answer.h"

#include "tavelo_shared/util/reply_ptr.h"

#include <QCoroNetworkReply>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace tavelo {

namespace {

// What Qt may hold unread: it stops reading the socket past this, so an
// answer that pours in waits in the peer's buffers, not in ours.
constexpr qint64 kUnreadHeld = 256 * 1024;

// Marks a request made by keepToOrigin.
const auto kKeepToOrigin = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 71);

struct Reading {
    QByteArray body;
    PeerAnswer::End cut = PeerAnswer::End::whole; // set when this reader aborted
    QString why;
    int withinMs = 0;
};

int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    const QString scheme = a.scheme().toLower();
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(defaultPort(scheme)) == b.port(defaultPort(scheme));
}

QString originText(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}

QString msText(int ms) { return QString::number(ms) + QStringLiteral(" ms"); }

} // namespace

void keepToOrigin(QNetworkRequest& request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(kKeepToOrigin, true);
}

QString byteSizeText(qint64 bytes)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * kKiB;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return QString::number(bytes / kMiB) + QStringLiteral(" MB");
    if (bytes >= kKiB && bytes % kKiB == 0)
        return QString::number(bytes / kKiB) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}

QCoro::Task<PeerAnswer> readPeerAnswer(QNetworkReply* reply, AnswerBounds bounds)
{
    using End = PeerAnswer::End;
    const qint64 cap = std::max<qint64>(bounds.maxBytes, 0);
    const QNetworkRequest request = reply->request();
    const int wholeMs = bounds.wholeMs > 0 ? bounds.wholeMs : request.transferTimeout();
    reply->setReadBufferSize(kUnreadHeld);

    auto reading = std::make_shared<Reading>();
    // Ends the reply for a reason of this reader's own; the first reason stays.
    const auto cut = [reply, reading](End end, QString why) {
        if (reading->cut != End::whole)
            return;
        reading->cut = end;
        reading->why = std::move(why);
        reading->body = QByteArray();
        reply->abort();
    };
    const QString tooLarge = QStringLiteral("The answer is larger than ") + byteSizeText(cap);
    // A stated length past the cap ends the answer before its body comes.
    const auto checkHead = [reply, cap, cut, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > cap)
            cut(End::tooLarge, tooLarge);
    };
    const auto take = [reply, reading, cap, cut, tooLarge] {
        while (reading->cut == End::whole && reply->bytesAvailable() > 0) {
            const qint64 room = cap - reading->body.size() + 1;
            const QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), room));
            if (chunk.isEmpty())
                break;
            reading->body += chunk;
            if (reading->body.size() > cap)
                cut(End::tooLarge, tooLarge);
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkHead);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [checkHead, take] {
        checkHead();
        take();
    });
    if (request.attribute(kKeepToOrigin).toBool()) {
        const QUrl asked = request.url();
        QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, asked, cut](const QUrl& target) {
            if (sameOrigin(asked, target))
                emit reply->redirectAllowed();
            else
                cut(End::redirected, QStringLiteral("Redirected to ") + originText(target)
                                         + QStringLiteral(", which is not followed: the request keeps to ")
                                         + originText(asked));
        });
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    if (wholeMs > 0) {
        // Queued: the abort resumes this coroutine, whose end deletes the timer.
        QObject::connect(
            &deadline, &QTimer::timeout, reply,
            [cut, reading, wholeMs] {
                if (reading->cut == End::whole)
                    reading->withinMs = wholeMs;
                cut(End::late, QStringLiteral("No answer within ") + msText(wholeMs));
            },
            Qt::QueuedConnection);
        deadline.start(wholeMs);
    }

    checkHead();
    take();
    // Resumed from the reply's own finished signal: an abort from outside (its
    // owner going) ends this wait at once.
    co_await reply;
    deadline.stop();
    take();

    PeerAnswer answer;
    answer.error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.status = status.isValid() ? status.toInt() : 0;
    if (reading->cut != End::whole) {
        answer.end = reading->cut;
        answer.errorText = reading->why;
        answer.withinMs = reading->withinMs;
    } else if (!status.isValid() || connectionFailed(answer.error) || answer.error == QNetworkReply::ProtocolFailure) {
        // Qt's own idle time-out cancels the reply too. A body cut off after
        // its head (a protocol failure) is no answer either.
        const bool idle = answer.error == QNetworkReply::TimeoutError
                          || (answer.error == QNetworkReply::OperationCanceledError && request.transferTimeout() > 0);
        answer.end = idle ? End::late : End::broken;
        answer.withinMs = idle ? request.transferTimeout() : 0;
        answer.errorText =
            idle ? QStringLiteral("No answer within ") + msText(request.transferTimeout()) : reply->errorString();
    } else {
        answer.end = End::whole;
        answer.body = std::move(reading->body);
    }
    co_return answer;
}

} // namespace tavelo

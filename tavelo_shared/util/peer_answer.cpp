#include "tavelo_shared/util/peer_answer.h"

#include "tavelo_shared/util/reply_ptr.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <utility>

namespace tavelo {

namespace {

// What Qt may hold unread: it stops reading the socket past this, so an
// answer that pours in waits in the peer's buffers, not in ours.
constexpr qint64 kUnreadHeld = 256 * 1024;
// What a download to a file takes off the reply at a time.
constexpr qint64 kFileChunk = 64 * 1024;

// The names of a request's secret headers, set by setSecretHeader.
const auto kSecretHeaders = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 71);
// Set by sendOnWithoutSecrets.
const auto kSendOnWithoutSecrets = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 72);

using End = PeerAnswer::End;

struct Reading {
    QByteArray body;           // held in memory when there is no file
    QSaveFile* file = nullptr; // else written here as it comes
    std::unique_ptr<QCryptographicHash> digest;
    qint64 taken = 0;
    QString writeError;
    End cut = End::whole; // set when this reader aborted
    QString why;
    int withinMs = 0;
    QUrl sendOnTo; // another origin a download is followed to without its secrets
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

QByteArrayList secretHeaders(const QNetworkRequest& request)
{
    return request.attribute(kSecretHeaders).value<QByteArrayList>();
}

// The request a download sent on to another origin makes there: the same,
// without its secret headers, and free to follow the storage's own redirects.
QNetworkRequest withoutSecrets(const QNetworkRequest& request, const QUrl& target)
{
    QNetworkRequest next(request);
    next.setUrl(target);
    for (const QByteArray& name : secretHeaders(request))
        next.setRawHeader(name, QByteArray()); // a null value removes it
    next.setAttribute(kSecretHeaders, QVariant());
    next.setAttribute(kSendOnWithoutSecrets, QVariant());
    next.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return next;
}

// Whether a status comes with a body whose announced length must arrive.
bool carriesBody(const QNetworkReply* reply, int status)
{
    return reply->operation() != QNetworkAccessManager::HeadOperation && status >= 200 && status != 204
           && status != 304;
}

// Reads one reply into `reading`; follows a download sent on elsewhere with a
// request of its own. `wholeMs` is what is left of the whole deadline.
QCoro::Task<PeerAnswer> readReply(QNetworkReply* reply, qint64 cap, int wholeMs, std::shared_ptr<Reading> reading)
{
    const QNetworkRequest request = reply->request();
    reply->setReadBufferSize(kUnreadHeld);
    QElapsedTimer started;
    started.start();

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
            qint64 room = cap - reading->taken + 1;
            if (reading->file)
                room = std::min(room, kFileChunk);
            const QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), room));
            if (chunk.isEmpty())
                break;
            reading->taken += chunk.size();
            if (reading->taken > cap) {
                cut(End::tooLarge, tooLarge);
            } else if (reading->file) {
                reading->digest->addData(chunk);
                if (reading->file->write(chunk) != chunk.size()) {
                    reading->writeError = reading->file->errorString();
                    cut(End::broken, QStringLiteral("Cannot write ") + reading->file->fileName() + QStringLiteral(": ")
                                         + reading->writeError);
                }
            } else {
                reading->body += chunk;
            }
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkHead);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [checkHead, take] {
        checkHead();
        take();
    });
    if (request.attribute(kSecretHeaders).isValid()) {
        const QUrl asked = request.url();
        const bool sendOn = request.attribute(kSendOnWithoutSecrets).toBool()
                            && reply->operation() == QNetworkAccessManager::GetOperation;
        QObject::connect(reply, &QNetworkReply::redirected, reply,
                         [reply, asked, sendOn, reading, cut](const QUrl& target) {
                             if (sameOrigin(asked, target)) {
                                 emit reply->redirectAllowed();
                                 return;
                             }
                             if (sendOn)
                                 reading->sendOnTo = target;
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

    if (reading->cut == End::redirected && reading->sendOnTo.isValid()) {
        // Nothing of the redirect's own body belongs to the download.
        const QUrl target = std::exchange(reading->sendOnTo, QUrl());
        reading->cut = End::whole;
        reading->why.clear();
        reading->taken = 0;
        reading->body.clear();
        if (reading->file) {
            reading->file->seek(0);
            reading->file->resize(0);
            reading->digest->reset();
        }
        const int left = wholeMs > 0 ? std::max(1, wholeMs - static_cast<int>(started.elapsed())) : 0;
        ReplyPtr next(reply->manager()->get(withoutSecrets(request, target)));
        co_return co_await readReply(next.get(), cap, left, reading);
    }

    PeerAnswer answer;
    answer.error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.status = status.isValid() ? status.toInt() : 0;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (reading->cut != End::whole) {
        answer.end = reading->cut;
        answer.errorText = reading->why;
        answer.withinMs = reading->withinMs;
    } else if (!status.isValid() || connectionFailed(answer.error) || answer.error == QNetworkReply::ProtocolFailure
               || (answer.error != QNetworkReply::NoError && answer.status < 400)) {
        // Qt's own idle time-out cancels the reply too. A body cut off after
        // its head (a protocol failure), or one Qt could not decode under a
        // status of success (its decompression limit), is no answer either; an
        // error under a status of 400 or more is that status's own.
        const bool idle = answer.error == QNetworkReply::TimeoutError
                          || (answer.error == QNetworkReply::OperationCanceledError && request.transferTimeout() > 0);
        answer.end = idle ? End::late : End::broken;
        answer.withinMs = idle ? request.transferTimeout() : 0;
        answer.errorText =
            idle ? QStringLiteral("No answer within ") + msText(request.transferTimeout()) : reply->errorString();
    } else if ((encoding.isEmpty() || encoding == "identity") && announced.isValid()
               && carriesBody(reply, answer.status) && reading->taken < announced.toLongLong()) {
        // The peer hung up before the length it announced: cut off, not short.
        answer.end = End::broken;
        answer.errorText = QStringLiteral("The answer was cut off after %1 of the %2 bytes announced")
                               .arg(reading->taken)
                               .arg(announced.toLongLong());
    } else {
        answer.end = End::whole;
        answer.body = std::move(reading->body);
    }
    co_return answer;
}

int wholeDeadline(const QNetworkReply* reply, const AnswerBounds& bounds)
{
    return bounds.wholeMs > 0 ? bounds.wholeMs : reply->request().transferTimeout();
}

} // namespace

void setSecretHeader(QNetworkRequest& request, const QByteArray& name, const QByteArray& value)
{
    QByteArrayList names = secretHeaders(request);
    if (!names.contains(name))
        names.append(name);
    request.setRawHeader(name, value);
    request.setAttribute(kSecretHeaders, QVariant::fromValue(names));
    // Each redirect is put to readReply, which lets only those within the origin through.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
}

void sendOnWithoutSecrets(QNetworkRequest& request) { request.setAttribute(kSendOnWithoutSecrets, true); }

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
    const qint64 cap = std::max<qint64>(bounds.maxBytes, 0);
    co_return co_await readReply(reply, cap, wholeDeadline(reply, bounds), std::make_shared<Reading>());
}

QCoro::Task<FileDownload> downloadPeerFile(QNetworkReply* reply, QString path, AnswerBounds bounds, FileChecks checks)
{
    using Check = FileDownload::Check;
    const qint64 cap = std::max<qint64>(bounds.maxBytes, 0);
    const int wholeMs = wholeDeadline(reply, bounds);
    FileDownload download;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        reply->abort();
        download.check = Check::notWritten;
        download.writeError = file.errorString();
        download.answer.errorText = QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString();
        co_return download;
    }
    auto reading = std::make_shared<Reading>();
    reading->file = &file;
    reading->digest = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    download.answer = co_await readReply(reply, cap, wholeMs, reading);
    download.size = reading->taken;
    download.sha256Hex = QString::fromLatin1(reading->digest->result().toHex());
    download.writeError = reading->writeError;

    if (!reading->writeError.isEmpty())
        download.check = Check::notWritten;
    else if (!download.answer.whole())
        download.check = Check::notWhole;
    else if (download.answer.status != 200)
        download.check = Check::notOk;
    else if (checks.size && *checks.size != download.size)
        download.check = Check::wrongSize;
    else if (checks.sha256Hex && checks.sha256Hex->compare(download.sha256Hex, Qt::CaseInsensitive) != 0)
        download.check = Check::wrongDigest;
    else if (file.commit())
        download.check = Check::saved;
    else
        download.check = Check::notWritten;
    if (download.check == Check::notWritten && download.writeError.isEmpty())
        download.writeError = file.errorString();
    if (download.check != Check::saved)
        file.cancelWriting();
    co_return download;
}

} // namespace tavelo

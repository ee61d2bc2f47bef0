#pragma once
// Owns a network reply and releases it with deleteLater(): a coroutine often
// resumes inside the reply's own finished signal, where deleting it at once
// would pull the object out from under Qt's pending events.

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace tavelo {

struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// A failure of the connection (cut off, refused, timed out, aborted by a
// deadline, a proxy's), as opposed to an HTTP status the peer chose: after a
// head, such a body broke off and is no answer.
inline bool connectionFailed(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// Bounds a request as a whole by its transfer time-out: a peer that trickles
// its answer never lets that time-out fire, as Qt restarts it with every byte.
// Aborts the reply when the time is up.
class AnswerDeadline
{
public:
    explicit AnswerDeadline(QNetworkReply* reply)
    {
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, reply, &QNetworkReply::abort);
        const int ms = reply->request().transferTimeout();
        if (ms > 0) // none: no deadline
            _timer.start(ms);
    }

private:
    QTimer _timer;
};

} // namespace tavelo

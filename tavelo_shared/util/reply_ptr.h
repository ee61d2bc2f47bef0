#pragma once
// Owns a network reply and releases it with deleteLater(): a coroutine often
// resumes inside the reply's own finished signal, where deleting it at once
// would pull the object out from under Qt's pending events.

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace tavelo {

struct DeleteLater
{
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Bounds a request as a whole: a peer that trickles its answer never lets the
// transfer time-out fire. Aborts the reply when the time is up.
class AnswerDeadline
{
public:
    AnswerDeadline(QNetworkReply* reply, int ms)
    {
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, reply, &QNetworkReply::abort);
        if (ms > 0)  // none: no deadline
            _timer.start(ms);
    }

private:
    QTimer _timer;
};

} // namespace tavelo

#pragma once
// Owns a network reply and releases it with deleteLater(): a coroutine often
// resumes inside the reply's own finished signal, where deleting it at once
// would pull the object out from under Qt's pending events.

#include <QNetworkReply>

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

} // namespace tavelo

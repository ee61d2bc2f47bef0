#pragma once
// Owns a network reply and releases it with deleteLater(): a coroutine often
// resumes inside the reply's own finished signal, where deleting it at once
// would pull the object out from under Qt's pending events.

#include <QNetworkReply>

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

} // namespace tavelo

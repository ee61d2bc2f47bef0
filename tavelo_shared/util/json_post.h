#pragma once
// Posting a JSON body (or asking with GET) and waiting for the whole answer:
// the one shape every AI client shares. The caller sets the address (serviceEndpoint), its own
// headers and the transfer time-out on the request.

#include "tavelo_shared/util/peer_answer.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace tavelo {

// `path` ("/v1/…") under a service's address, whose own path may end in "/".
QUrl serviceEndpoint(QUrl host, const QString& path);

struct PostAnswer {
    int status = 0;
    QByteArray body;
};

// Sends `payload` as "application/json". A request that gets no whole HTTP
// answer raises: "No answer within N ms" when the transfer time-out ran out
// (it bounds the whole exchange), "The answer is larger than …" past
// `maxBytes`, otherwise the network error text.
QCoro::Task<PostAnswer> postJson(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                 QByteArray payload, qint64 maxBytes = kJsonAnswerLimit);
// The same for a GET, with the request's own headers.
QCoro::Task<PostAnswer> getAnswer(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                  qint64 maxBytes = kJsonAnswerLimit);

} // namespace tavelo

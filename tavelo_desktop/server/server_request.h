#pragma once
// One request to the in-app photo server and its answer, as the route
// handlers see them: the HTTP layer fills a ServerRequest and writes the
// ServerReply back.

#include "tavelo_shared/util/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrlQuery>

#include <optional>
#include <utility>

namespace tavelo {

struct ServerRequest {
    QString method; // "GET", "POST", …
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString remoteAddress; // "null" when unknown
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The one request of a connection past the connection caps: it holds a
    // frame's room until answered, so it waits for no picture.
    bool pastCaps = false;

    // The first header of that name (any case); none when it has none.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// One answer; bodyless answers (405) leave `body` empty.
struct ServerReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static ServerReply json(const Json& value, int status = 200);
    static ServerReply text(const QString& text, int status);
};

} // namespace tavelo

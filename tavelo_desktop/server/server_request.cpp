/*
 * Finds a request header by name and builds JSON and plain-text answers with their status, content
 * type and body bytes set.
 */
#include "tavelo_desktop/server/server_request.h"

#include "tavelo_shared/util/json.h"

namespace tavelo {

std::optional<QByteArray> ServerRequest::header(const QByteArray& name) const
{
    // If a name occurs twice, the first in list order wins; an empty value still counts as found.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

ServerReply ServerReply::json(const Json& value, int status)
{
    ServerReply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = dumpJsonBytes(value);
    return reply;
}

ServerReply ServerReply::text(const QString& text, int status)
{
    ServerReply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = text.toUtf8();
    return reply;
}

} // namespace tavelo

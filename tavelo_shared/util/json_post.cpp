#include "tavelo_shared/util/json_post.h"

#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include <QNetworkAccessManager>

#include <optional>
#include <stdexcept>

namespace tavelo {

QUrl serviceEndpoint(QUrl host, const QString& path)
{
    QString base = host.path();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    host.setPath(base + path);
    return host;
}

namespace {

// Sends the request and reads its answer within its cap. The manager is held
// here, before the reply, so the reply always goes before its manager.
QCoro::Task<PostAnswer> exchange(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                 std::optional<QByteArray> payload, qint64 maxBytes)
{
    ReplyPtr reply(payload ? nam->post(request, *payload) : nam->get(request));
    const PeerAnswer read = co_await readPeerAnswer(reply.get(), AnswerBounds{maxBytes});
    // A body that broke off, ran out of time or passed its cap is no answer, whatever its head said.
    if (!read.whole())
        throw std::runtime_error(read.errorText.toStdString());
    co_return PostAnswer{read.status, read.body};
}

} // namespace

QCoro::Task<PostAnswer> postJson(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                 QByteArray payload, qint64 maxBytes)
{
    request.setRawHeader("Content-Type", "application/json");
    return exchange(std::move(nam), std::move(request), std::move(payload), maxBytes);
}

QCoro::Task<PostAnswer> getAnswer(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request, qint64 maxBytes)
{
    return exchange(std::move(nam), std::move(request), std::nullopt, maxBytes);
}

} // namespace tavelo

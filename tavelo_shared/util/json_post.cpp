#include "tavelo_shared/util/json_post.h"

#include "tavelo_shared/util/reply_ptr.h"

#include <QCoroNetworkReply>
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

// Sends the request and waits for the whole answer. The manager is held here,
// before the reply, so the reply always goes before its manager.
QCoro::Task<PostAnswer> exchange(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                 std::optional<QByteArray> payload)
{
    ReplyPtr reply(payload ? nam->post(request, *payload) : nam->get(request));
    QNetworkReply* pending = reply.get();
    const AnswerDeadline deadline(pending);
    co_await pending;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    // A body that broke off or ran out of time is no answer, whatever its head said.
    if (!status.isValid() || connectionFailed(error)) {
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            throw std::runtime_error(
                ("No answer within " + QString::number(request.transferTimeout()) + " ms").toStdString());
        throw std::runtime_error(reply->errorString().toStdString());
    }
    PostAnswer answer;
    answer.status = status.toInt();
    answer.body = reply->readAll();
    co_return answer;
}

} // namespace

QCoro::Task<PostAnswer> postJson(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request,
                                 QByteArray payload)
{
    request.setRawHeader("Content-Type", "application/json");
    return exchange(std::move(nam), std::move(request), std::move(payload));
}

QCoro::Task<PostAnswer> getAnswer(std::shared_ptr<QNetworkAccessManager> nam, QNetworkRequest request)
{
    return exchange(std::move(nam), std::move(request), std::nullopt);
}

} // namespace tavelo

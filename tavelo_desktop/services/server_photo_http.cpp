/*
 * Listens on a TCP port and passes HTTP requests to a coroutine handler, writing each reply once
 * that handler finishes. handleRequest copies what the handler needs and starts answer(), which
 * may outlive the call. The socket is watched through a QPointer, so a reply for a closed
 * connection is dropped.
 */
#include "tavelo_desktop/services/server_photo_http.h"

#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <stdexcept>

namespace tavelo {

namespace {

const char* methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// Owns the responder until the router's answer is written; a client that
// went away meanwhile is simply not answered.
QCoro::Task<> answer(PhotoServerHttp::Handler handler, ServerRequest request,
                     std::shared_ptr<QHttpServerResponder> responder, QPointer<QTcpSocket> socket)
{
    // The parameters are taken by value so that they live in the coroutine's frame: handleRequest
    // has returned by the time a waiting handler resumes.
    ServerReply reply = co_await handler(std::move(request));
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        co_return;
    responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    if (!reply.contentType.isEmpty())
        responder->writeHeader("Content-Type", reply.contentType);
    for (const auto& [key, value] : reply.headers)
        responder->writeHeader(key, value);
    // Counted from the body itself, so an empty reply still says 0 and the client knows where the
    // answer ends.
    responder->writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder->writeBody(reply.body);
}

} // namespace

PhotoServerHttp::PhotoServerHttp(Handler handler, QObject* parent)
    : QAbstractHttpServer(parent)
    , _handler(std::move(handler))
{
}

void PhotoServerHttp::listenOn(const QHostAddress& address, quint16 port)
{
    auto* server = new QTcpServer(this);
    if (!server->listen(address, port)) {
        // The text is copied before the delete, because the socket that failed is the one that
        // holds it.
        const QString error = server->errorString();
        delete server;
        throw std::runtime_error(
            QStringLiteral("Cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error).toStdString());
    }
    bind(server);
}

bool PhotoServerHttp::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    ServerRequest copy;
    copy.method = QString::fromLatin1(methodName(request.method()));
    copy.path = request.url().path();
    copy.query = request.query();
    copy.body = request.body();
    const QHostAddress remote = request.remoteAddress();
    copy.remoteAddress = remote.isNull() ? QStringLiteral("null") : remote.toString();
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    // The task is dropped on purpose: a QCoro task starts at once and runs on without its owner.
    // The request is only borrowed for this call, hence the copy.
    answer(_handler, std::move(copy), std::move(responder), QPointer<QTcpSocket>(socket));
    return true;
}

void PhotoServerHttp::missingHandler(const QHttpServerRequest&, QTcpSocket*)
{
    // Every request is handled by the router.
}

} // namespace tavelo

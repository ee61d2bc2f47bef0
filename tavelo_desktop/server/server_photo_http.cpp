#include "tavelo_desktop/server/server_photo_http.h"

#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace tavelo {

namespace {

constexpr int kAcceptRetryMs = 1000;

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
// went away meanwhile is simply not answered. Answers leave in the order the
// requests came on their connection, however long each route waits.
QCoro::Task<> answer(PhotoServerHttp::Handler handler, ServerRequest request,
                     std::shared_ptr<QHttpServerResponder> responder, QPointer<QTcpSocket> socket,
                     std::shared_ptr<PhotoServerHttp::Pipeline> pipeline, quint64 ticket, bool lastOnConnection)
{
    const bool head = request.method == QLatin1String("HEAD");
    QCoro::Task<ServerReply> routing = handler(std::move(request));
    ServerReply reply = co_await std::move(routing);
    pipeline->ready[ticket] = [reply = std::move(reply), responder, socket, head, lastOnConnection] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
        if (!reply.contentType.isEmpty())
            responder->writeHeader("Content-Type", reply.contentType);
        for (const auto& [key, value] : reply.headers)
            responder->writeHeader(key, value);
        responder->writeHeader("Content-Length", QByteArray::number(reply.body.size()));
        if (lastOnConnection)
            responder->writeHeader("Connection", "close");
        // A HEAD answer carries the headers of the GET answer but no body.
        responder->writeBody(head ? QByteArray() : reply.body);
        if (lastOnConnection)
            socket->disconnectFromHost(); // after the answer has been sent
    };
    for (auto next = pipeline->ready.find(pipeline->written); next != pipeline->ready.end();
         next = pipeline->ready.find(pipeline->written)) {
        const auto write = std::move(next->second);
        pipeline->ready.erase(next);
        ++pipeline->written;
        write();
    }
}

} // namespace

PhotoServerHttp::PhotoServerHttp(Handler handler, QObject* parent)
    : QAbstractHttpServer(parent), _handler(std::move(handler))
{
}

void PhotoServerHttp::listenOn(const QHostAddress& address, quint16 port)
{
    auto* server = new QTcpServer(this);
    if (!server->listen(address, port)) {
        const QString error = server->errorString();
        delete server;
        throw std::runtime_error(
            QStringLiteral("Cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error).toStdString());
    }
    // When the process runs out of descriptors Qt stops accepting for good;
    // a burst of connections must not leave the frames without a server.
    connect(server, &QTcpServer::acceptError, server, [this, server](QAbstractSocket::SocketError) {
        if (onError)
            onError(server->errorString());
        QTimer::singleShot(kAcceptRetryMs, server, [server] { server->resumeAccepting(); });
    });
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
    std::shared_ptr<Pipeline>& pipeline = _pipelines[socket];
    if (!pipeline) {
        pipeline = std::make_shared<Pipeline>();
        connect(socket, &QObject::destroyed, this, [this, socket] { _pipelines.remove(socket); });
    }
    const quint64 ticket = pipeline->taken++;
    // A client that asks to close reads until the connection ends.
    bool close = false;
    for (const auto& [key, value] : request.headers()) {
        if (key.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& option : value.split(','))
            close = close || option.trimmed().compare("close", Qt::CaseInsensitive) == 0;
    }
    answer(_handler, std::move(copy), std::move(responder), QPointer<QTcpSocket>(socket), pipeline, ticket, close);
    return true;
}

void PhotoServerHttp::missingHandler(const QHttpServerRequest&, QTcpSocket*)
{
    // Every request is handled by the router.
}

} // namespace tavelo

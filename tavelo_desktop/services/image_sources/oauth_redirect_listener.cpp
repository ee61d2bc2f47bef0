/*
 * Receives an OAuth answer on the loopback address and hands it to its owner. handleRequest checks
 * each request in turn: a wrong path, or any request after the accepted one, gets 404, a wrong
 * state gets 400, and the first that passes is stored and announced by redirected(). The owner
 * calls listenOnLoopback first, since the bound port may be known only then, and reads redirect()
 * once the signal has come.
 */
#include "tavelo_desktop/services/image_sources/oauth_redirect_listener.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <stdexcept>

namespace tavelo {
namespace {

// Written by hand and flushed before the connection closes: the listener is
// torn down right after the redirect, and a socket deleted with unsent data
// would leave the browser without its page.
void answer(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& contentType,
            const QByteArray& body)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    // Content-Length counts bytes, and body is already encoded, so its size is the right number
    // even for non-ASCII text.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    socket->write(out);
    socket->flush();
    socket->disconnectFromHost();
}

// Keeps an absent key apart from an empty one: "?error=" gives an empty string, no "error" at all
// gives nullopt.
std::optional<QString> queryValue(const QUrlQuery& query, const QString& key)
{
    if (!query.hasQueryItem(key))
        return std::nullopt;
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

OAuthRedirectListener::OAuthRedirectListener(QString path, QString expectedState, QObject* parent)
    : QAbstractHttpServer(parent), _path(std::move(path)), _expectedState(std::move(expectedState))
{
}

quint16 OAuthRedirectListener::listenOnLoopback(quint16 port)
{
    auto* server = new QTcpServer(this);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        // Read before the delete, as the text belongs to the server object.
        const QString error = server->errorString();
        delete server;
        throw std::runtime_error(
            QStringLiteral("Cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error).toStdString());
    }
    // With port 0 the system picks the port, so the number must be asked of the server.
    const quint16 bound = server->serverPort();
    bind(server);
    return bound;
}

void OAuthRedirectListener::close()
{
    for (QTcpServer* server : servers())
        server->close();
}

QByteArray OAuthRedirectListener::successPage()
{
    return QByteArrayLiteral(
        "<html><body><h1>Success!</h1><p>You can close this window and return to the app.</p></body></html>");
}

QByteArray OAuthRedirectListener::failurePage(const QString& error)
{
    return "<html><body><h1>Authentication Failed</h1><p>" + error.toHtmlEscaped().toUtf8()
           + "</p><p>You can close this window.</p></body></html>";
}

bool OAuthRedirectListener::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QByteArray html = "text/html; charset=utf-8";
    if (_redirect || request.url().path() != _path) {
        // Returning true, here and below, tells the base class the request is dealt with.
        answer(socket, 404, "Not Found", "text/plain; charset=utf-8", "Not found");
        return true;
    }
    const QUrlQuery query = request.query();
    // A request without "state" gives nullopt, which equals no QString, not even an empty one, so
    // it is refused too.
    if (queryValue(query, QStringLiteral("state")) != _expectedState) {
        answer(socket, 400, "Bad Request", html,
               failurePage(QStringLiteral("This sign-in answer does not belong to the sign-in in progress.")));
        return true;
    }
    // If both values are present, the error decides which page is shown.
    Redirect redirect{queryValue(query, QStringLiteral("code")), queryValue(query, QStringLiteral("error"))};
    answer(socket, 200, "OK", html, redirect.error ? failurePage(*redirect.error) : successPage());
    // Stored before the signal, so a slot can read redirect() at once, and after the answer, which
    // still uses the error text.
    _redirect = std::move(redirect);
    emit redirected();
    return true;
}

void OAuthRedirectListener::missingHandler(const QHttpServerRequest&, QTcpSocket*)
{
    // Every request is answered in handleRequest.
}

} // namespace tavelo

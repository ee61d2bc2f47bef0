#pragma once
// The one-shot loopback listener that receives the browser's redirect at the
// end of an OAuth sign-in. It answers only the redirect path and only a
// request that carries the sign-in's own "state"; anything else gets an error
// page and the wait goes on, so a stray page cannot end or hijack the sign-in.

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QString>

#include <optional>

namespace tavelo {

class OAuthRedirectListener : public QAbstractHttpServer
{
    Q_OBJECT
public:
    struct Redirect {
        std::optional<QString> code;
        std::optional<QString> error;
    };

    OAuthRedirectListener(QString path, QString expectedState, QObject* parent = nullptr);

    // Binds 127.0.0.1:port (0: any free port) and gives the bound port.
    // Throws std::runtime_error with the socket's error.
    quint16 listenOnLoopback(quint16 port);
    // Stops accepting connections; answered requests are already on their way.
    void close();

    // The accepted redirect, once one arrived.
    const std::optional<Redirect>& redirect() const { return _redirect; }

    static QByteArray successPage();
    // The provider's error text is HTML-escaped.
    static QByteArray failurePage(const QString& error);

signals:
    void redirected();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QString _path;
    QString _expectedState;
    std::optional<Redirect> _redirect;
};

} // namespace tavelo

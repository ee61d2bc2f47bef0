#pragma once
// The HTTP listener of the in-app photo server: turns every request into a
// ServerRequest, hands it to the service's router and writes the answer when
// the router's task ends, so waiting routes never block the event loop.

#include "tavelo_desktop/server/server_request.h"

#include <QCoro/QCoroTask>

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>

#include <functional>
#include <map>
#include <memory>

namespace tavelo {

class PhotoServerHttp : public QAbstractHttpServer
{
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<ServerReply>(ServerRequest)>;

    // The answers of one connection, written strictly in request order.
    struct Pipeline {
        quint64 taken = 0;   // tickets handed to requests so far
        quint64 written = 0; // the ticket whose answer goes out next
        std::map<quint64, std::function<void()>> ready;
    };

    explicit PhotoServerHttp(Handler handler, QObject* parent = nullptr);

    // Binds address:port; throws std::runtime_error with the socket's error.
    void listenOn(const QHostAddress& address, quint16 port);

    // Told of every failure to take a connection in.
    std::function<void(const QString&)> onError;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler _handler;
    QHash<QTcpSocket*, std::shared_ptr<Pipeline>> _pipelines;
};

} // namespace tavelo

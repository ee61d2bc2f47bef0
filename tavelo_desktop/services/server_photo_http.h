#pragma once
// The HTTP listener of the in-app photo server: turns every request into a
// ServerRequest, hands it to the service's router and writes the answer when
// the router's task ends, so waiting routes never block the event loop.

#include "tavelo_desktop/services/server_transfer_service.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>

#include <functional>

namespace tavelo {

class PhotoServerHttp : public QAbstractHttpServer
{
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<ServerReply>(ServerRequest)>;

    explicit PhotoServerHttp(Handler handler, QObject* parent = nullptr);

    // Binds address:port; throws std::runtime_error with the socket's error.
    void listenOn(const QHostAddress& address, quint16 port);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler _handler;
};

} // namespace tavelo

#pragma once
// The HTTP listener of the in-app photo server: reads every request under the
// limits of HttpLimits, hands it to the service's router as a ServerRequest
// and writes the answer when the router's task ends, so waiting routes never
// block the event loop. Any device on the home network can reach it, so no
// client may hold more than its share of connections, memory or time.

#include "tavelo_desktop/server/http_request_reader.h"
#include "tavelo_desktop/server/server_request.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <stdexcept>

class QTcpServer;
class QTcpSocket;

namespace tavelo {

class HttpConnection;

// A listener that could not bind; `portInUse` when another program holds the port.
class ListenError : public std::runtime_error
{
public:
    ListenError(const std::string& what, bool portInUse) : std::runtime_error(what), portInUse(portInUse) {}
    bool portInUse;
};

class PhotoServerHttp : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<ServerReply>(ServerRequest)>;

    explicit PhotoServerHttp(Handler handler, HttpLimits limits = {}, QObject* parent = nullptr);
    ~PhotoServerHttp() override;

    // Binds address:port; throws ListenError with the socket's error.
    void listenOn(const QHostAddress& address, quint16 port);

    // Told of every failure to take a connection in, and of a client that
    // reached its connection cap (once until it drops below it).
    std::function<void(const QString&)> onError;

    int openConnections() const { return static_cast<int>(_connections.size()); }

private:
    friend class HttpConnection;
    void _takeConnections(QTcpServer* server);
    void _refuse(QTcpSocket* socket);
    void _closed(HttpConnection* connection);

    Handler _handler;
    HttpLimits _limits;
    QHash<HttpConnection*, QString> _connections; // open connection → its client's address
    QHash<QString, int> _perClient;
    QHash<QString, bool> _capReported;
};

} // namespace tavelo

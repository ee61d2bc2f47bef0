#include "tavelo_desktop/server/server_photo_http.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>
#include <stdexcept>

namespace tavelo {

namespace {

constexpr int kAcceptRetryMs = 1000;
// Requests of one connection answered at a time; the rest wait in the socket.
constexpr int kMaxPipelined = 16;
// What a socket reads ahead of the parser.
constexpr qint64 kSocketReadAhead = 64 * 1024;
// A refused connection that does not go away by itself is cut after this.
constexpr int kRefusedLingerMs = 1000;

QByteArray render(const ServerReply& reply, bool head, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + httpReasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty())
        out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [key, value] : reply.headers)
        out += key + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD answer carries the headers of the GET answer but no body.
    if (!head)
        out += reply.body;
    return out;
}

// One address a client is counted under (an IPv4 peer seen through IPv6 counts as itself).
QString clientKey(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

} // namespace

// One client connection: reads its requests in order, runs each through the
// router and writes the answers in the order the requests came, however long
// each route waits. Owned by PhotoServerHttp; owns its socket.
class HttpConnection : public QObject
{
public:
    HttpConnection(PhotoServerHttp* server, QTcpSocket* socket, QString client)
        : QObject(server), _server(server), _socket(socket), _client(std::move(client)), _reader(server->_limits)
    {
        _socket->setParent(this);
        _socket->setReadBufferSize(kSocketReadAhead);
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _timedOut(); });
        connect(_socket, &QTcpSocket::readyRead, this, [this] { _read(); });
        connect(_socket, &QTcpSocket::disconnected, this, [this] { _gone(); });
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            QTimer::singleShot(0, this, [this] { _gone(); });
            return;
        }
        _read();
    }

    // The router's answer to request `ticket`.
    void deliver(quint64 ticket, const ServerReply& reply, bool head, bool close)
    {
        _ready[ticket] = {render(reply, head, close), close};
        _flush();
        _read(); // a paused connection goes on with its waiting requests
    }

private:
    struct Answer {
        QByteArray bytes;
        bool close = false;
    };
    enum class Waiting { nothing, idle, request };

    static QCoro::Task<> answer(PhotoServerHttp::Handler handler, ServerRequest request,
                                QPointer<HttpConnection> connection, quint64 ticket, bool close)
    {
        const bool head = request.method == QLatin1String("HEAD");
        QCoro::Task<ServerReply> routing = handler(std::move(request));
        ServerReply reply = co_await std::move(routing);
        // A client that went away meanwhile is simply not answered.
        if (connection)
            connection->deliver(ticket, reply, head, close);
    }

    qsizetype _outstanding() const { return static_cast<qsizetype>(_taken - _written); }

    void _read()
    {
        if (_reading || _dropped)
            return;
        _reading = true;
        const HttpLimits& limits = _server->_limits;
        const qsizetype room = limits.maxHeadBytes + limits.maxBodyBytes + kSocketReadAhead;
        while (!_stopped && _outstanding() < kMaxPipelined) {
            if (_socket->bytesAvailable() > 0 && _in.size() < room)
                _in += _socket->read(room - _in.size());
            HttpRequestReader::Step step = _reader.next(_in);
            if (step.sendContinue && _outstanding() == 0)
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            if (step.refusal) {
                _refuse(step.refusal->status, step.refusal->reason);
                break;
            }
            if (!step.request) {
                if (_socket->bytesAvailable() == 0 || _in.size() >= room)
                    break;
                continue;
            }
            _waiting = Waiting::nothing; // the request arrived in time
            _stopped = step.closeAfter;
            ServerRequest request = std::move(*step.request);
            const QHostAddress peer = _socket->peerAddress();
            request.remoteAddress = peer.isNull() ? QStringLiteral("null") : peer.toString();
            answer(_server->_handler, std::move(request), QPointer<HttpConnection>(this), _taken++, step.closeAfter);
        }
        // After the last request of a closing connection, nothing more is read.
        if (_stopped)
            _socket->readAll();
        _reading = false;
        _updateTimer();
    }

    // Answered after the requests before it, then the connection closes.
    void _refuse(int status, const QString& reason)
    {
        _stopped = true;
        _in.clear();
        deliver(_taken++, ServerReply::text(reason, status), false, true);
    }

    void _flush()
    {
        for (auto next = _ready.find(_written); next != _ready.end(); next = _ready.find(_written)) {
            const Answer out = std::move(next->second);
            _ready.erase(next);
            ++_written;
            if (_closing)
                continue;
            _socket->write(out.bytes);
            if (out.close) {
                _closing = true;
                _socket->disconnectFromHost(); // after the answer has been sent
            }
        }
        _updateTimer();
    }

    void _updateTimer()
    {
        if (_closing || _dropped) {
            _timer.stop();
            return;
        }
        const HttpLimits& limits = _server->_limits;
        if (!_stopped && (_reader.midRequest(_in) || (_in.isEmpty() && _socket->bytesAvailable() > 0))) {
            // The deadline runs from the request's first byte, however slowly the rest comes.
            if (_waiting != Waiting::request) {
                _waiting = Waiting::request;
                _timer.start(limits.requestTimeoutMs);
            }
        } else if (_outstanding() > 0) {
            _waiting = Waiting::nothing;
            _timer.stop();
        } else if (_waiting != Waiting::idle) {
            _waiting = Waiting::idle;
            _timer.start(limits.idleTimeoutMs);
        }
    }

    void _timedOut()
    {
        if (_waiting == Waiting::request)
            _refuse(408, QStringLiteral("Request timed out"));
        else if (_waiting == Waiting::idle) {
            _socket->abort();
            _gone();
        }
    }

    void _gone()
    {
        if (_dropped)
            return;
        _dropped = true;
        _timer.stop();
        _server->_closed(this);
        deleteLater();
    }

    PhotoServerHttp* _server;
    QTcpSocket* _socket;
    QString _client;
    HttpRequestReader _reader;
    QByteArray _in;
    QTimer _timer;
    Waiting _waiting = Waiting::nothing;
    quint64 _taken = 0;   // tickets handed to requests so far
    quint64 _written = 0; // the ticket whose answer goes out next
    std::map<quint64, Answer> _ready;
    bool _reading = false;
    bool _stopped = false; // no further request is read
    bool _closing = false; // the last answer went out
    bool _dropped = false;
};

PhotoServerHttp::PhotoServerHttp(Handler handler, HttpLimits limits, QObject* parent)
    : QObject(parent), _handler(std::move(handler)), _limits(limits)
{
}

PhotoServerHttp::~PhotoServerHttp()
{
    // Cut every open connection without calling back into a half-destroyed server.
    const auto connections = _connections.keys();
    _connections.clear();
    for (HttpConnection* connection : connections) {
        connection->disconnect();
        delete connection;
    }
}

void PhotoServerHttp::listenOn(const QHostAddress& address, quint16 port)
{
    auto* server = new QTcpServer(this);
    if (!server->listen(address, port)) {
        const QString error = server->errorString();
        const bool inUse = server->serverError() == QAbstractSocket::AddressInUseError;
        delete server;
        throw ListenError(
            QStringLiteral("Cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error).toStdString(),
            inUse);
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] { _takeConnections(server); });
    // When the process runs out of descriptors Qt stops accepting for good;
    // a burst of connections must not leave the frames without a server.
    connect(server, &QTcpServer::acceptError, server, [this, server](QAbstractSocket::SocketError) {
        if (onError)
            onError(server->errorString());
        QTimer::singleShot(kAcceptRetryMs, server, [server] { server->resumeAccepting(); });
    });
}

void PhotoServerHttp::_takeConnections(QTcpServer* server)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        const QString client = clientKey(socket->peerAddress());
        const bool full = _connections.size() >= _limits.maxConnections;
        if (full || _perClient.value(client) >= _limits.maxConnectionsPerClient) {
            if (!_capReported.value(client)) {
                _capReported[client] = true;
                if (onError)
                    onError(full ? QStringLiteral("Too many connections (%1 open), refusing %2")
                                       .arg(_connections.size())
                                       .arg(client)
                                 : QStringLiteral("Too many connections from %1, refusing more").arg(client));
            }
            _refuse(socket);
            continue;
        }
        ++_perClient[client];
        auto* connection = new HttpConnection(this, socket, client);
        _connections.insert(connection, client);
    }
}

void PhotoServerHttp::_refuse(QTcpSocket* socket)
{
    socket->setParent(this);
    const ServerReply reply = ServerReply::text(QStringLiteral("Too many connections"), 503);
    socket->write(render(reply, false, true));
    socket->flush();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRefusedLingerMs, socket, [socket] { socket->abort(); });
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void PhotoServerHttp::_closed(HttpConnection* connection)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end())
        return;
    const QString client = it.value();
    _connections.erase(it);
    if (--_perClient[client] <= 0) {
        _perClient.remove(client);
        _capReported.remove(client);
    } else if (_perClient[client] < _limits.maxConnectionsPerClient) {
        _capReported.remove(client);
    }
}

} // namespace tavelo

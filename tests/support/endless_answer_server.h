#pragma once
// A loopback peer whose answer never ends: a 200 head (stating a length past
// any cap, or none), then body bytes as fast as the client takes them (up to
// a fast network's pace), for as long as it takes them. Counts what the
// client took, so a test can tell whether the client stopped reading. For
// readers that must bound what a peer sends.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tavelo::testing {

class EndlessAnswerServer
{
public:
    enum class Head { noLength, hugeLength };

    explicit EndlessAnswerServer(Head head = Head::noLength, QByteArray contentType = "application/json")
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this, head, contentType] {
            QTcpSocket* socket = _server.nextPendingConnection();
            ++_connections;
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, contentType] {
                socket->readAll();
                if (socket->property("answering").toBool())
                    return;
                socket->setProperty("answering", true);
                QByteArray start = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
                start +=
                    head == Head::hugeLength ? "Content-Length: 100000000000\r\n\r\n" : "Connection: close\r\n\r\n";
                // JSON that never closes: "[0,0,0,…".
                socket->write(start + "[");
                _pour(socket);
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                                 [this](qint64 written) { _taken += written; });
                // Topped up each millisecond (up to 250 MB/s), as a fast network brings it: a
                // peer that keeps the client's socket never empty would keep Qt's network
                // thread reading, with the abort the client sent it still waiting behind.
                auto* pace = new QTimer(socket);
                QObject::connect(pace, &QTimer::timeout, socket, [this, socket] { _pour(socket); });
                pace->start(1);
            });
        });
    }
    EndlessAnswerServer(const EndlessAnswerServer&) = delete;
    EndlessAnswerServer& operator=(const EndlessAnswerServer&) = delete;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    quint16 port() const { return _server.serverPort(); }
    // Bytes the client's side took off the wire so far (head included).
    qint64 taken() const { return _taken; }
    // What can be on the way at both ends of one connection though the
    // client never read it: loopback's socket buffers (the kernel grows a
    // receive buffer up to 32 MB here, a send buffer up to 4 MB) and what Qt's
    // network thread had read off the socket before the reply was aborted,
    // which a loaded machine lets grow.
    static constexpr qint64 kInFlight = 64LL * 1024 * 1024;
    // Whether the client stopped near `read` bytes in all: what its caps let
    // it read, and what each connection's buffers held besides.
    bool tookNoMoreThan(qint64 read) const { return _taken <= read + _connections * kInFlight; }
    int connections() const { return _connections; }

private:
    void _pour(QTcpSocket* socket)
    {
        // Keeps a little queued, so the pace is the client's.
        static const QByteArray chunk = QByteArray(64 * 1024, '0').replace(QByteArray("00"), QByteArray("0,"));
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024)
            socket->write(chunk);
    }

    QTcpServer _server;
    qint64 _taken = 0;
    int _connections = 0;
};

} // namespace tavelo::testing

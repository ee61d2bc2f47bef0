#pragma once
// A loopback peer that answers every request with a head promising more
// bytes than it will send soon, then one byte every `everyMs` ms: the
// transfer never stalls, yet the answer is never whole within any time-out
// under test. For calls that must end within their time-out however the
// bytes arrive.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tavelo::testing {

class TricklingServer
{
public:
    // `start`: the first body bytes sent with the head.
    explicit TricklingServer(QByteArray start = {}, int everyMs = 50)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this, start, everyMs] {
            QTcpSocket* socket = _server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, start, everyMs] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
                              + start);
                auto* drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
                drip->start(everyMs);
            });
        });
    }
    TricklingServer(const TricklingServer&) = delete;
    TricklingServer& operator=(const TricklingServer&) = delete;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

private:
    QTcpServer _server;
};

} // namespace tavelo::testing

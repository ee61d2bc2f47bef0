#pragma once
// A loopback peer that answers every request with the same raw bytes, then
// hangs up or, with `stall`, keeps the connection open and silent. For
// answers a well-behaved server never gives: cut off mid-body, without a
// length, broken after the status line.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace tavelo::testing {

class RawAnswerServer
{
public:
    explicit RawAnswerServer(QByteArray bytes = {}, bool silentAfter = false)
        : answer(std::move(bytes)), stall(silentAfter)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            QTcpSocket* socket = _server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                socket->readAll();
                socket->write(answer);
                if (!stall)
                    socket->disconnectFromHost();
            });
        });
    }
    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    // Read when a request arrives, so a test may change them in between.
    QByteArray answer;
    bool stall = false;

private:
    QTcpServer _server;
};

} // namespace tavelo::testing

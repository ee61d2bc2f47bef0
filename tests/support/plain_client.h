#pragma once
// A plain client socket for tests of the photo server's HTTP layer under
// misbehaving clients, on this machine's loopback addresses: it reads only
// when told to, can half-close, keep its receive buffer small and connect
// from any 127.x address. The server runs in the test's own event loop, so
// the client lets it run while it waits.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavelo {

// Runs the event loop for `ms`.
inline void spinEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A plain non-blocking socket from a loopback address: it reads only when
// told to, can half-close, and can keep its receive buffer small.
class PlainClient
{
public:
    explicit PlainClient(quint16 port, const char* from = "127.0.0.1", int receiveBuffer = 0) : from(from)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        ::connect(_fd, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~PlainClient() { close(); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // What the socket takes now, without waiting.
    qsizetype sendSome(const QByteArray& bytes)
    {
        const ssize_t n = ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        return n < 0 ? 0 : n;
    }
    // Sends it all, letting the server run meanwhile.
    void send(const QByteArray& bytes)
    {
        QElapsedTimer clock;
        clock.start();
        for (qsizetype at = 0; at < bytes.size() && clock.elapsed() < 10000;) {
            at += sendSome(bytes.mid(at));
            if (at < bytes.size())
                spinEventLoop(5);
        }
    }
    void endSending() { ::shutdown(_fd, SHUT_WR); }
    // Closes at once; with answers unread, the server sees a reset.
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    // Reads what has come; `ended` once the server closed (or reset) the connection.
    QByteArray readNow(int atMost = 1 << 20)
    {
        QByteArray out;
        char chunk[16384];
        while (out.size() < atMost) {
            const ssize_t n = ::recv(_fd, chunk, std::min<qsizetype>(sizeof(chunk), atMost - out.size()), 0);
            if (n > 0) {
                out.append(chunk, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            break;
        }
        received += out;
        return out;
    }
    // Reads, letting the server run, until it closes or `ms` pass.
    QByteArray readUntilEnded(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < ms) {
            spinEventLoop(10);
            readNow();
        }
        return received;
    }

    QByteArray received;
    bool ended = false;
    QByteArray from;

private:
    int _fd = -1;
};

// The bodies of the answers on `wire`, in order (each a "Content-Length" long).
inline QList<QByteArray> answerBodies(const QByteArray& wire)
{
    QList<QByteArray> bodies;
    qsizetype at = 0;
    for (;;) {
        const qsizetype end = wire.indexOf("\r\n\r\n", at);
        if (end < 0)
            break;
        const QByteArray head = wire.mid(at, end - at).toLower();
        const qsizetype field = head.indexOf("content-length: ");
        const qsizetype length = field < 0 ? 0 : head.mid(field + 16).split('\r').first().toLongLong();
        if (wire.size() < end + 4 + length)
            break;
        bodies.append(wire.mid(end + 4, length));
        at = end + 4 + length;
    }
    return bodies;
}

} // namespace tavelo

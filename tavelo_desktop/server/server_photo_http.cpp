#include "tavelo_desktop/server/server_photo_http.h"

#include "tavelo_desktop/logic/server_route_queries.h"

#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace tavelo {

namespace {

constexpr int kAcceptRetryMs = 1000;
// Requests of one connection answered at a time; the rest wait in the socket.
constexpr int kMaxPipelined = 16;
// What one read takes from the socket.
constexpr qint64 kReadChunk = 64 * 1024;
// After its last answer a connection still reads (and drops) what the client
// sends for this long, so the answer is not lost to a reset.
constexpr int kLingerMs = 1000;
// Connections that linger after their last answer; past this many they close at once.
constexpr int kMaxLingering = 64;
// Addresses seen letting a connection past the caps sit silent through its
// moment, remembered this long and this many at most.
constexpr qint64 kSilentMemoryMs = 60'000;
constexpr int kMaxSilentAddresses = 4096;
// A connection through which this much went (requests read, answers made)
// leaves the heap holding free pages once it closes (giveBack).
constexpr qint64 kGiveBackAfterBytes = 256 * 1024;
// Queued parts (heads and bodies) handed to the socket in one call.
constexpr int kMaxGather = 64;

// The socket calls, on a descriptor the listener accepted. Qt's own socket
// closes on the client's end of sending, which loses the answers a client
// that half-closes is still owed; these keep reading and writing apart.
namespace net {

enum : qint64 { wouldBlock = -1, failed = -2 };

#if defined(_WIN32)
void nonBlocking(qintptr fd)
{
    u_long on = 1;
    ioctlsocket(SOCKET(fd), FIONBIO, &on);
}
qint64 receive(qintptr fd, char* data, qint64 size)
{
    const int n = ::recv(SOCKET(fd), data, int(size), 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : failed;
}
void noDelay(qintptr fd)
{
    const BOOL on = TRUE;
    ::setsockopt(SOCKET(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}
qint64 transmit(qintptr fd, const QByteArrayView* parts, int count)
{
    WSABUF buffers[kMaxGather];
    DWORD n = 0;
    for (int i = 0; i < count; ++i) {
        buffers[i].buf = const_cast<char*>(parts[i].data());
        buffers[i].len = ULONG(std::min<qsizetype>(parts[i].size(), 1 << 30));
    }
    if (::WSASend(SOCKET(fd), buffers, DWORD(count), &n, 0, nullptr, nullptr) == 0)
        return qint64(n);
    return WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : failed;
}
void endSending(qintptr fd) { ::shutdown(SOCKET(fd), SD_SEND); }
void close(qintptr fd) { ::closesocket(SOCKET(fd)); }
#else
void nonBlocking(qintptr fd)
{
    const int flags = ::fcntl(int(fd), F_GETFL);
    ::fcntl(int(fd), F_SETFL, flags | O_NONBLOCK);
}
qint64 receive(qintptr fd, char* data, qint64 size)
{
    for (;;) {
        const ssize_t n = ::recv(int(fd), data, size_t(size), 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}
// An answer goes out as soon as it is written: otherwise a small one waits
// for the client's delayed acknowledgement of what went before it.
void noDelay(qintptr fd)
{
    const int on = 1;
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}
qint64 transmit(qintptr fd, const QByteArrayView* parts, int count)
{
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL; // a vanished client is an error, not a signal
#else
    constexpr int flags = 0;
#endif
    iovec vectors[kMaxGather];
    for (int i = 0; i < count; ++i)
        vectors[i] = {const_cast<char*>(parts[i].data()), size_t(parts[i].size())};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = decltype(message.msg_iovlen)(count);
    for (;;) {
        const ssize_t n = ::sendmsg(int(fd), &message, flags);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}
void endSending(qintptr fd) { ::shutdown(int(fd), SHUT_WR); }
void close(qintptr fd) { ::close(int(fd)); }
#endif

// Reads and drops what the client sent and the server never read, so that
// closing the connection does not reset it and lose the last answer.
void discardUnread(qintptr fd)
{
    char sink[4096];
    for (int i = 0; i < 64; ++i) {
        if (receive(fd, sink, sizeof(sink)) <= 0)
            return;
    }
}

// The whole exchange of a connection refused at once: its answer, then closed.
void answerAndClose(qintptr fd, const QByteArray& answer)
{
    nonBlocking(fd);
    const QByteArrayView whole(answer);
    transmit(fd, &whole, 1); // a fresh socket takes a short answer whole
    endSending(fd);
    discardUnread(fd);
    close(fd);
}

QHostAddress peerOf(qintptr fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
#if defined(_WIN32)
    if (::getpeername(SOCKET(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0)
#else
    if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0)
#endif
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

} // namespace net

const QString kTooMany = QStringLiteral("Too many connections");

QByteArray renderHead(const ServerReply& reply, bool close)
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
    return out;
}

// Hands QTcpServer's accepted descriptors over instead of making sockets of them.
class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> take;

protected:
    void incomingConnection(qintptr descriptor) override { take(descriptor); }
};

} // namespace

QString clientAddressKey(const QHostAddress& address) { return plainAddress(address).toString(); }

// One client connection: reads its requests in order, runs each through the
// router and writes the answers in the order the requests came, however long
// each route waits. Answers the client does not read hold back its next
// requests. Owned by PhotoServerHttp; owns its descriptor.
class HttpConnection : public QObject
{
public:
    using Kind = PhotoServerHttp::Kind;

    HttpConnection(PhotoServerHttp* server, qintptr fd, const QHostAddress& peer, Kind kind)
        : QObject(server), _server(server), _fd(fd), _peer(peer.isNull() ? QStringLiteral("null") : peer.toString()),
          _kind(kind), _reader(_readerLimits(server->_limits, kind)), _readable(fd, QSocketNotifier::Read),
          _writable(fd, QSocketNotifier::Write)
    {
        net::nonBlocking(_fd);
        net::noDelay(_fd);
        _writable.setEnabled(false);
        connect(&_readable, &QSocketNotifier::activated, this, [this] { _lingering ? _drain() : _read(); });
        connect(&_writable, &QSocketNotifier::activated, this, [this] { _send(); });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _timedOut(); });
        _stall.setSingleShot(true);
        connect(&_stall, &QTimer::timeout, this, [this] { _gone(); });
    }

    // Once the server counts it: it may end at once.
    void start()
    {
        if (_kind == Kind::refused) {
            _refuse(503, kTooMany);
            return;
        }
        if (_kind == Kind::overflow) {
            _waiting = Waiting::overflow;
            _timer.start(_limits().overflowRequestTimeoutMs);
        }
        _read();
        // No place to wait in: what came with the connection is all it brings.
        if (_kind == Kind::door && _taken == 0 && !_dropped)
            _refuse(503, kTooMany);
    }

    ~HttpConnection() override { _closeDescriptor(); }

    // A connection past the caps that has brought no request yet makes way
    // for a newcomer: refused as when its time for the request ran out. A
    // request already in its socket is read first (its turn may not have
    // come yet in a burst of newcomers), and then it stays: false.
    bool makeWay()
    {
        if (_waiting != Waiting::overflow || _dropped)
            return false;
        _read();
        if (_waiting != Waiting::overflow || _dropped)
            return false;
        _waiting = Waiting::nothing;
        _timer.stop();
        _refuse(503, kTooMany);
        return true;
    }

    // The router's answer to request `ticket`.
    void deliver(quint64 ticket, const ServerReply& reply, bool head, bool close)
    {
        _ready[ticket] = {renderHead(reply, close), head ? QByteArray() : reply.body, close};
        _moved += _ready[ticket].head.size() + _ready[ticket].body.size();
        _flush();
        _read(); // a paused connection goes on with its waiting requests
    }

private:
    struct Answer {
        QByteArray head;
        QByteArray body; // shared with the reply: a panel image is not copied
        bool close = false;
    };
    enum class Waiting { nothing, idle, request, overflow };

    static HttpLimits _readerLimits(HttpLimits limits, Kind kind)
    {
        // Polls carry no body worth the room a connection past the caps would take.
        if (kind != Kind::regular)
            limits.maxBodyBytes = std::min(limits.maxBodyBytes, limits.maxHeadBytes);
        return limits;
    }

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

    const HttpLimits& _limits() const { return _server->_limits; }
    qsizetype _outstanding() const { return static_cast<qsizetype>(_taken - _written); }
    // No further request is read while answers wait in the router or for the client.
    bool _paused() const { return _outstanding() >= kMaxPipelined || _unsent > _limits().maxUnsentBytes; }

    void _read()
    {
        if (_reading || _dropped || _lingering)
            return;
        _reading = true;
        const qsizetype room = _limits().maxHeadBytes + _limits().maxBodyBytes + kReadChunk;
        bool received = false;
        while (!_stopped && !_dropped && !_paused()) {
            HttpRequestReader::Step step = _reader.next(_in);
            if (step.sendContinue && _outstanding() == 0) {
                _queue("HTTP/1.1 100 Continue\r\n\r\n", {});
                _send();
            }
            if (step.refusal) {
                _refuse(step.refusal->status, step.refusal->reason);
                break;
            }
            if (step.request) {
                _waiting = Waiting::nothing; // the request arrived in time
                _dispatch(std::move(*step.request), step.closeAfter);
                continue;
            }
            // One read a turn: a client whose next request is there as soon
            // as its answer left would otherwise keep every other connection
            // waiting. The socket stays readable, so its turn comes again.
            if (_peerEnded || _in.size() >= room || received)
                break;
            received = true;
            const qsizetype before = _in.size();
            _in.resize(before + kReadChunk);
            const qint64 n = net::receive(_fd, _in.data() + before, kReadChunk);
            _in.resize(before + std::max<qint64>(0, n));
            _moved += std::max<qint64>(0, n);
            if (n == net::failed) {
                _gone();
                break;
            }
            if (n == net::wouldBlock)
                break;
            if (n == 0)
                _peerEnded = true; // a half-close: the answers owed still go out
        }
        // A request cut off by the client's end can never be answered.
        if (_peerEnded && !_stopped && _reader.midRequest(_in))
            _stopped = true;
        _reading = false;
        if (_dropped)
            return;
        _readable.setEnabled(!_stopped && !_peerEnded && !_paused() && _in.size() < room);
        _finishIfDone();
        _updateTimer();
    }

    void _dispatch(ServerRequest request, bool close)
    {
        request.remoteAddress = _peer;
        request.pastCaps = _kind != Kind::regular;
        if (_kind != Kind::regular) {
            _stopped = true; // one request only
            const std::optional<QString> frame =
                _server->pastCapFrame ? _server->pastCapFrame(request) : std::optional<QString>();
            if (!frame || !_server->_takeFrameRoom(this, *frame)) {
                _refuse(503, kTooMany);
                return;
            }
            close = true;
        }
        _stopped = _stopped || close;
        answer(_server->_handler, std::move(request), QPointer<HttpConnection>(this), _taken++, close);
    }

    // Answered after the requests before it, then the connection closes.
    void _refuse(int status, const QString& reason)
    {
        _stopped = true;
        _in.clear();
        deliver(_taken++, ServerReply::text(reason, status), false, true);
    }

    // Answers ready in request order go to the client.
    void _flush()
    {
        for (auto next = _ready.find(_written); next != _ready.end(); next = _ready.find(_written)) {
            Answer out = std::move(next->second);
            _ready.erase(next);
            ++_written;
            if (_closing)
                continue;
            _queue(out.head, out.body);
            _closing = out.close;
        }
        _send();
    }

    void _queue(const QByteArray& head, const QByteArray& body)
    {
        for (const QByteArray* part : {&head, &body}) {
            if (part->isEmpty())
                continue;
            _out.push_back(*part);
            _unsent += part->size();
        }
    }

    void _send()
    {
        if (_dropped || _lingering)
            return;
        while (!_out.empty()) {
            // Every queued head and body in one call: an answer leaves whole,
            // and pipelined answers share a segment.
            QByteArrayView parts[kMaxGather];
            int count = 0;
            for (auto part = _out.begin(); part != _out.end() && count < kMaxGather; ++part, ++count)
                parts[count] = QByteArrayView(*part).sliced(count == 0 ? _sentOfFront : 0);
            const qint64 n = net::transmit(_fd, parts, count);
            if (n == net::failed) {
                _gone();
                return;
            }
            if (n == net::wouldBlock)
                break;
            _unsent -= n;
            if (n > 0)
                _stall.stop(); // the client reads: its time starts again
            qint64 left = n;
            int sent = 0;
            for (; sent < count && left >= parts[sent].size(); ++sent) {
                left -= parts[sent].size();
                _out.pop_front();
                _sentOfFront = 0;
            }
            _sentOfFront += left;
            if (sent < count)
                break; // the socket took less than offered: it is full
        }
        const bool waiting = !_out.empty();
        _writable.setEnabled(waiting);
        if (waiting && !_stall.isActive())
            _stall.start(_limits().unsentTimeoutMs);
        if (!waiting) {
            _stall.stop();
            if (!_reading)
                _read(); // below the limit again
            _finishIfDone();
        }
        _updateTimer();
    }

    // The last answer went out, or the client ended and has nothing owed.
    void _finishIfDone()
    {
        if (_dropped || _lingering || !_out.empty())
            return;
        const bool owed = _outstanding() > 0;
        if (_closing || (_peerEnded && !owed) || (_stopped && !owed && _kind != Kind::regular))
            _linger();
    }

    // Ends sending and drops what the client still sends until it ends too.
    void _linger()
    {
        _lingering = true;
        net::endSending(_fd);
        _in.clear();
        _timer.stop();
        _stall.stop();
        _writable.setEnabled(false);
        if (_peerEnded || !_server->_closing(this)) {
            if (!_peerEnded)
                net::discardUnread(_fd); // the answer is not lost to a reset
            _gone();
            return;
        }
        _readable.setEnabled(true);
        _timer.start(kLingerMs);
        _drain();
    }

    void _drain()
    {
        char sink[4096];
        for (;;) {
            const qint64 n = net::receive(_fd, sink, sizeof(sink));
            if (n == net::wouldBlock)
                return;
            if (n <= 0) {
                _gone();
                return;
            }
        }
    }

    void _updateTimer()
    {
        if (_lingering || _dropped || _closing || _waiting == Waiting::overflow)
            return;
        if (!_stopped && !_peerEnded && !_paused() && _reader.midRequest(_in)) {
            // The deadline runs from the request's first byte, however slowly the rest comes.
            if (_waiting != Waiting::request) {
                _waiting = Waiting::request;
                _timer.start(_limits().requestTimeoutMs);
            }
        } else if (_outstanding() > 0 || !_out.empty() || _stopped || _peerEnded) {
            // Owed answers have their own limits: the route's wait and the client's reading.
            _waiting = Waiting::nothing;
            _timer.stop();
        } else if (_waiting != Waiting::idle) {
            _waiting = Waiting::idle;
            _timer.start(_limits().idleTimeoutMs);
        }
    }

    void _timedOut()
    {
        if (_lingering) {
            _gone();
        } else if (_waiting == Waiting::overflow) {
            _waiting = Waiting::nothing;
            if (const auto it = _server->_connections.constFind(this); it != _server->_connections.cend())
                _server->_noteSilent(it->client);
            _refuse(503, kTooMany);
        } else if (_waiting == Waiting::request) {
            _refuse(408, QStringLiteral("Request timed out"));
        } else if (_waiting == Waiting::idle) {
            _gone();
        }
    }

    void _closeDescriptor()
    {
        if (_fd < 0)
            return;
        _readable.setEnabled(false);
        _writable.setEnabled(false);
        net::close(_fd);
        _fd = -1;
    }

    void _gone()
    {
        if (_dropped)
            return;
        _dropped = true;
        _timer.stop();
        _stall.stop();
        _closeDescriptor();
        _freeBuffers();
        _server->_closed(this, _moved);
        deleteLater();
    }

    // What it holds goes now rather than with the object: the give-back that
    // follows a close may come in this same turn of the event loop, before
    // the object is deleted, and nothing would hand this back after it.
    void _freeBuffers()
    {
        _in = QByteArray();
        std::deque<QByteArray>().swap(_out);
        _ready.clear();
        _unsent = 0;
        _sentOfFront = 0;
        _reader = HttpRequestReader(_readerLimits(_limits(), _kind));
    }

    PhotoServerHttp* _server;
    qintptr _fd;
    QString _peer;
    Kind _kind;
    HttpRequestReader _reader;
    QSocketNotifier _readable;
    QSocketNotifier _writable;
    QByteArray _in;
    std::deque<QByteArray> _out; // answers not yet sent, in order
    qsizetype _sentOfFront = 0;
    qint64 _unsent = 0;
    QTimer _timer; // the request, idle, overflow or linger deadline
    QTimer _stall; // answers waiting with no byte sent
    Waiting _waiting = Waiting::nothing;
    quint64 _taken = 0;   // tickets handed to requests so far
    quint64 _written = 0; // the ticket whose answer goes out next
    std::map<quint64, Answer> _ready;
    bool _reading = false;
    bool _stopped = false;   // no further request is read
    bool _peerEnded = false; // the client sends no more
    bool _closing = false;   // the last answer is queued
    bool _lingering = false;
    bool _dropped = false;
    qint64 _moved = 0; // bytes of requests read and answers made
};

PhotoServerHttp::PhotoServerHttp(Handler handler, HttpLimits limits, QObject* parent)
    : QObject(parent), _handler(std::move(handler)), _limits(limits)
{
    _steady.start();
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
    auto* server = new Listener;
    server->setParent(this);
    server->take = [this](qintptr descriptor) { _take(descriptor); };
    if (!server->listen(address, port)) {
        const QString error = server->errorString();
        const bool inUse = server->serverError() == QAbstractSocket::AddressInUseError;
        delete server;
        throw ListenError(
            QStringLiteral("Cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error).toStdString(),
            inUse);
    }
    _port = server->serverPort();
    // When the process runs out of descriptors Qt stops accepting for good;
    // a burst of connections must not leave the frames without a server.
    connect(server, &QTcpServer::acceptError, server, [this, server](QAbstractSocket::SocketError) {
        if (onError)
            onError(server->errorString());
        QTimer::singleShot(kAcceptRetryMs, server, [server] { server->resumeAccepting(); });
    });
}

void PhotoServerHttp::_take(qintptr descriptor)
{
    const QHostAddress peer = net::peerOf(descriptor);
    const QString client = clientAddressKey(peer);
    const bool full = _regular >= _limits.maxConnections;
    const bool clientFull = _perClient.value(client) >= _limits.maxConnectionsPerClient;
    Kind kind = Kind::regular;
    if (full || clientFull) {
        _reportCap(client, full);
        const bool room = _limits.maxOverflowConnections > 0 && _limits.maxOverflowPerClient > 0;
        kind = !room ? Kind::refused : _roomPastCaps(client) ? Kind::overflow : Kind::door;
    }
    if (kind != Kind::regular && kind != Kind::overflow && _lingering >= kMaxLingering) {
        net::answerAndClose(descriptor, renderHead(ServerReply::text(kTooMany, 503), true) + kTooMany.toUtf8());
        return;
    }
    Slot slot = Slot::closing;
    switch (kind) {
    case Kind::regular:
        slot = Slot::regular;
        ++_regular;
        ++_perClient[client];
        break;
    case Kind::overflow:
        slot = Slot::overflow;
        ++_overflow;
        ++_overflowPerClient[client];
        break;
    case Kind::door:
        slot = Slot::door;
        ++_lingering;
        break;
    case Kind::refused: ++_lingering; break;
    }
    auto* connection = new HttpConnection(this, descriptor, peer, kind);
    _connections.insert(connection, Open{client, slot, ++_accepted, _nowMs(), {}});
    connection->start();
}

qint64 PhotoServerHttp::_nowMs() const
{
    if (elapsedMs)
        return elapsedMs();
    return _steady.isValid() ? _steady.elapsed() : 0;
}

bool PhotoServerHttp::_roomPastCaps(const QString& client)
{
    if (_limits.maxOverflowConnections <= 0 || _limits.maxOverflowPerClient <= 0)
        return false;
    const qint64 now = _nowMs();
    // Each connection is asked once: it makes way, or it had a request waiting
    // and is served or refused for it instead.
    QSet<HttpConnection*> asked;
    for (;;) {
        const bool ownShare = _overflowPerClient.value(client) >= _limits.maxOverflowPerClient;
        if (!ownShare && _overflow < _limits.maxOverflowConnections)
            return true;
        // Silent connections must not keep a frame out: the one that has waited
        // longest for its request makes way, the newcomer's own when it holds its
        // share, else one of the address holding most of the room. One that came
        // too short a while ago to have said anything yet keeps its moment: with
        // every place held by such, the newcomer is refused, unless it comes from
        // an address not seen silent and a place is held by one that was.
        const bool newcomerSilentBefore = _wasSilent(client);
        HttpConnection* oldest = nullptr;
        std::tuple<bool, int, quint64> rank{false, 0, 0};
        for (auto it = _connections.cbegin(); it != _connections.cend(); ++it) {
            const Open& open = it.value();
            if (open.slot != Slot::overflow || (ownShare && open.client != client) || asked.contains(it.key()))
                continue;
            const bool fresh = now - open.since < _limits.overflowMomentMs;
            if (fresh && (newcomerSilentBefore || !_wasSilent(open.client)))
                continue;
            const std::tuple<bool, int, quint64> candidate{fresh, -_overflowPerClient.value(open.client), open.order};
            if (!oldest || candidate < rank) {
                oldest = it.key();
                rank = candidate;
            }
        }
        if (!oldest)
            return false;
        asked.insert(oldest);
        const QString oldestClient = _connections.value(oldest).client;
        const bool hadItsMoment = !std::get<0>(rank);
        if (!oldest->makeWay())
            continue; // its request had come: it is answered instead
        if (hadItsMoment)
            _noteSilent(oldestClient);
        // Its room is free from here on, whenever its refusal goes out.
        const auto it = _connections.find(oldest);
        if (it != _connections.end() && it->slot == Slot::overflow) {
            _release(it.value());
            it->slot = Slot::evicted;
        }
    }
}

void PhotoServerHttp::_noteSilent(const QString& client)
{
    const qint64 now = _nowMs();
    if (_silentSince.size() >= kMaxSilentAddresses && !_silentSince.contains(client)) {
        // Only a preference: past the bound, what was seen longest ago is forgotten.
        for (auto it = _silentSince.begin(); it != _silentSince.end();)
            it = now - it.value() >= kSilentMemoryMs ? _silentSince.erase(it) : std::next(it);
        if (_silentSince.size() >= kMaxSilentAddresses)
            _silentSince.clear();
    }
    _silentSince[client] = now;
}

bool PhotoServerHttp::_wasSilent(const QString& client) const
{
    const auto it = _silentSince.constFind(client);
    return it != _silentSince.cend() && _nowMs() - it.value() < kSilentMemoryMs;
}

bool PhotoServerHttp::_takeFrameRoom(HttpConnection* connection, const QString& frame)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end() || (it->slot != Slot::overflow && it->slot != Slot::door))
        return false;
    const std::pair<QString, QString> share{frame, it->client};
    if (_pastCapFrames.value(frame) >= _limits.maxPastCapPerFrame
        || _pastCapFrameClients.value(share) >= _limits.maxPastCapPerFrameClient)
        return false;
    _release(it.value());
    it->slot = Slot::frame;
    it->frame = frame;
    ++_pastCapFrames[frame];
    ++_pastCapFrameClients[share];
    return true;
}

bool PhotoServerHttp::_closing(HttpConnection* connection)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end())
        return false;
    if (it->slot == Slot::closing)
        return true;
    if (it->slot == Slot::door) {
        it->slot = Slot::closing; // already counted as lingering
        return true;
    }
    _release(it.value());
    if (_lingering >= kMaxLingering) {
        it->slot = Slot::evicted; // counted nowhere until it is gone
        return false;
    }
    it->slot = Slot::closing;
    ++_lingering;
    return true;
}

void PhotoServerHttp::_reportCap(const QString& client, bool full)
{
    if (_capReported.value(client))
        return;
    _capReported[client] = true;
    if (onError)
        onError(full ? QStringLiteral("Too many connections (%1 open), refusing %2").arg(_regular).arg(client)
                     : QStringLiteral("Too many connections from %1, refusing more").arg(client));
}

void PhotoServerHttp::_closed(HttpConnection* connection, qint64 movedBytes)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end())
        return;
    const Open open = it.value();
    _connections.erase(it);
    _release(open);
    if (movedBytes >= kGiveBackAfterBytes && giveBack) {
        if (!_giveBackTimer) {
            _giveBackTimer = new QTimer(this);
            _giveBackTimer->setSingleShot(true);
            _giveBackTimer->setInterval(std::max(0, _limits.giveBackDelayMs));
            // Put off (pictures are being made): asked again a delay later.
            connect(_giveBackTimer, &QTimer::timeout, this, [this] {
                if (giveBack && !giveBack())
                    _giveBackTimer->start();
            });
        }
        if (!_giveBackTimer->isActive())
            _giveBackTimer->start();
    }
}

void PhotoServerHttp::_release(const Open& open)
{
    switch (open.slot) {
    case Slot::regular:
        --_regular;
        if (--_perClient[open.client] <= 0)
            _perClient.remove(open.client);
        break;
    case Slot::overflow:
        --_overflow;
        if (--_overflowPerClient[open.client] <= 0)
            _overflowPerClient.remove(open.client);
        break;
    case Slot::frame:
        if (--_pastCapFrames[open.frame] <= 0)
            _pastCapFrames.remove(open.frame);
        if (const std::pair<QString, QString> share{open.frame, open.client}; --_pastCapFrameClients[share] <= 0)
            _pastCapFrameClients.remove(share);
        break;
    case Slot::evicted: break;
    case Slot::door:
    case Slot::closing: --_lingering; break;
    }
    if (_perClient.value(open.client) < _limits.maxConnectionsPerClient && _regular < _limits.maxConnections)
        _capReported.remove(open.client);
}

} // namespace tavelo

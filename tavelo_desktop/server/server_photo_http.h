#pragma once
// The HTTP listener of the in-app photo server: reads every request under the
// limits of HttpLimits, hands it to the service's router as a ServerRequest
// and writes the answer when the router's task ends, so waiting routes never
// block the event loop. Any device on the home network can reach it, so no
// client may hold more than its share of connections, memory or time, and
// the frames keep room beside whoever takes the rest.

#include "tavelo_desktop/server/http_request_reader.h"
#include "tavelo_desktop/server/server_request.h"

#include <QCoro/QCoroTask>

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <optional>
#include <stdexcept>

class QTcpServer;
class QTimer;

namespace tavelo {

class HttpConnection;

// A listener that could not bind; `portInUse` when another program holds the port.
class ListenError : public std::runtime_error
{
public:
    ListenError(const std::string& what, bool portInUse) : std::runtime_error(what), portInUse(portInUse) {}
    bool portInUse;
};

// The address a client is counted under: an IPv4 peer seen through IPv6 counts as itself.
QString clientAddressKey(const QHostAddress& address);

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
    // The registered frame whose poll the one request of a connection past
    // the caps is: served in that frame's own room (maxPastCapPerFrame).
    // None, or no such function: the request is refused.
    std::function<std::optional<QString>(const ServerRequest&)> pastCapFrame;
    // Called a while (HttpLimits::giveBackDelayMs) after connections through
    // which much went closed (a slow reader's answers, long requests): the
    // memory they took, freed now, can go back to the system. False when it
    // was put off: it is asked again after the same while.
    std::function<bool()> giveBack;
    // Milliseconds on a steady clock, for how long a connection past the caps
    // has waited (HttpLimits::overflowMomentMs); tests move it. A clock of
    // the server's own when empty.
    std::function<qint64()> elapsedMs;

    int openConnections() const { return static_cast<int>(_connections.size()); }
    // The port bound (the one the system chose when asked for port 0).
    quint16 serverPort() const { return _port; }

private:
    friend class HttpConnection;
    // Past the caps a connection waits for its one request in the overflow
    // room, or, with no place there, is read once at the door; refused: answered at once.
    enum class Kind { regular, overflow, door, refused };
    // What an open connection is counted as: one past the caps waits for its
    // request in the overflow room, then serves a frame's poll in that
    // frame's room; one at the door is read once and counted as lingering;
    // one sent away to make room counts nowhere; a closing one only lingers
    // to see its last answer arrive, and leaves its room to others.
    enum class Slot { regular, overflow, door, frame, evicted, closing };
    struct Open {
        QString client;
        Slot slot;
        quint64 order = 0; // when it came, for the longest wait
        qint64 since = 0;  // elapsedMs() when it came
        QString frame;     // Slot::frame: whose room
    };
    void _take(qintptr descriptor);
    // The overflow room for a newcomer from `client`: makes way when it is
    // full, never with a connection whose request came and was not read yet,
    // nor with one still within its moment to speak, unless its address let
    // one sit silent past it before and the newcomer's did not. False when
    // there is none.
    bool _roomPastCaps(const QString& client);
    // An address whose connection past the caps said nothing through its moment.
    void _noteSilent(const QString& client);
    bool _wasSilent(const QString& client) const;
    qint64 _nowMs() const;
    // Moves a connection whose request is `frame`'s poll into that frame's
    // room; false when the room, or its client's share of it, is full.
    bool _takeFrameRoom(HttpConnection* connection, const QString& frame);
    // False when too many already linger: the connection closes at once.
    bool _closing(HttpConnection* connection);
    void _closed(HttpConnection* connection, qint64 movedBytes);
    void _release(const Open& open);
    void _reportCap(const QString& client, bool full);

    Handler _handler;
    HttpLimits _limits;
    QHash<HttpConnection*, Open> _connections; // every open connection, refused ones included
    QHash<QString, int> _perClient;            // regular connections of each client
    QHash<QString, int> _overflowPerClient;
    QHash<QString, int> _pastCapFrames;                           // connections in each frame's room
    QHash<std::pair<QString, QString>, int> _pastCapFrameClients; // of them, by (frame, client)
    int _regular = 0;
    int _overflow = 0;
    int _lingering = 0;
    quint64 _accepted = 0;
    quint16 _port = 0;
    QHash<QString, bool> _capReported;
    QHash<QString, qint64> _silentSince; // _noteSilent, by address: when last seen silent
    QTimer* _giveBackTimer = nullptr;
    QElapsedTimer _steady;
};

} // namespace tavelo

/*
 * Sends numbered JSON commands over a WebSocket and suspends each caller until its reply, a
 * time-out or the closing of the socket. Both send methods meet in one coroutine, which registers
 * a slot under a fresh id; the message handler finds the slot by that id, fills it and wakes the
 * coroutine. Messages without an integer id are counted as events, and waiters compare those
 * counts with a number they noted earlier. Waking happens inside signal emissions, so shared state
 * is updated before each one.
 */
#include "tavelo_desktop/services/image_sources/cdp_connection.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_desktop/services/image_sources/image_source.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWebSocket>

#include <chrono>
#include <optional>

namespace tavelo {

// The reply slot of one command; settled() wakes the command's coroutine.
class CdpPendingCommand : public QObject
{
    Q_OBJECT
public:
    // Still empty after settling means the command failed, and failure then holds the reason.
    std::optional<Json> reply;
    QString failure;
    bool done = false;

    void settle()
    {
        // Set before the signal, because the waiting coroutine may resume inside the emit and test
        // it.
        done = true;
        emit settled();
    }

signals:
    void settled();
};

CdpCommandError::CdpCommandError(QString method, const Json& error)
    : ImageSourceError(QStringLiteral("CDP error: ") + QString::fromStdString(dumpJson(error))),
      _method(std::move(method)), _browserMessage(jsonQString(error, "message"))
{
}

CdpConnection::CdpConnection(QWebSocket* socket, int browserTimeoutMs, int sessionTimeoutMs, QObject* parent)
    : QObject(parent), _socket(socket), _browserTimeoutMs(browserTimeoutMs), _sessionTimeoutMs(sessionTimeoutMs)
{
    // The socket must not be null; from here on it is destroyed together with the connection.
    _socket->setParent(this);
    connect(_socket, &QWebSocket::textMessageReceived, this, &CdpConnection::_onMessage);
    connect(_socket, &QWebSocket::disconnected, this, &CdpConnection::_onClosed);
}

CdpConnection::~CdpConnection() = default;

QCoro::Task<Json> CdpConnection::send(QString method, Json params)
{
    return _command(std::nullopt, std::move(method), std::move(params), _browserTimeoutMs);
}

QCoro::Task<Json> CdpConnection::sendSession(QString sessionId, QString method, Json params)
{
    return _command(std::move(sessionId), std::move(method), std::move(params), _sessionTimeoutMs);
}

QCoro::Task<Json> CdpConnection::_command(std::optional<QString> sessionId, QString method, Json params, int timeoutMs)
{
    const int id = ++_lastId;
    auto pending = std::make_shared<CdpPendingCommand>();
    // Registered before sending, so the reply finds its slot. The coroutine keeps a second
    // reference, so the slot survives its removal from the map.
    _pending[id] = pending;

    Json message = Json::object();
    message["id"] = id;
    message["method"] = method.toStdString();
    if (sessionId)
        message["sessionId"] = sessionId->toStdString();
    if (!params.is_null())
        message["params"] = std::move(params);
    _socket->sendTextMessage(QString::fromStdString(dumpJson(message)));

    // A slot settled during the send has already emitted its signal; waiting for it now would only
    // run into the time-out.
    if (!pending->done) {
        // The id stays registered after a time-out; a late reply is then dropped.
        const std::chrono::milliseconds timeout(timeoutMs);
        const bool woken = co_await waitForSignal(pending.get(), &CdpPendingCommand::settled, timeout);
        if (!woken && !pending->done)
            throw ImageSourceError(QStringLiteral("CDP command %1 timed out after %2 ms").arg(method).arg(timeoutMs));
    }
    if (!pending->reply)
        throw ImageSourceError(pending->failure);

    const Json& reply = *pending->reply;
    if (const auto result = reply.find("result"); result != reply.end()) {
        Json value = *result;
        co_return value;
    }
    if (const auto error = reply.find("error"); error != reply.end())
        throw CdpCommandError(method, *error);
    // A reply with neither field, such as {"id":3}, counts as success with an empty object.
    co_return Json::object();
}

void CdpConnection::_onMessage(const QString& text)
{
    const std::optional<Json> parsed = parseJson(text.toUtf8());
    if (!parsed || !parsed->is_object())
        return;
    const auto idValue = parsed->find("id");
    if (idValue == parsed->end() || !idValue->is_number_integer()) {
        // An event: counted for whoever waits for it.
        const QString method = jsonQString(*parsed, "method");
        if (!method.isEmpty()) {
            // A new key starts at 0, so the first event makes it 1. Counting comes before the
            // signal because woken waiters read the count again.
            ++_events[{jsonQString(*parsed, "sessionId"), method}];
            emit eventReceived();
        }
        return;
    }
    const auto found = _pending.find(idValue->get<int>());
    if (found == _pending.end())
        return;
    // Taken out first: settling may resume a coroutine that sends the next command.
    std::shared_ptr<CdpPendingCommand> pending = found->second;
    _pending.erase(found);
    pending->reply = *parsed;
    pending->settle();
}

void CdpConnection::_onClosed()
{
    // Set before the signal, or woken waiters would see an open connection and wait again.
    _closed = true;
    emit eventReceived(); // whoever waits for an event stops waiting
    // Settling may resume a coroutine that sends another command and so changes _pending; looping
    // over a separate map keeps the iteration valid.
    auto waiting = std::move(_pending);
    _pending.clear();
    for (auto& [id, pending] : waiting) {
        pending->failure = QStringLiteral("WebSocket closed");
        pending->settle();
    }
}

int CdpConnection::eventCount(const QString& sessionId, const QString& method) const
{
    const auto found = _events.find({sessionId, method});
    return found == _events.end() ? 0 : found->second;
}

QCoro::Task<bool> CdpConnection::waitForEvent(QString sessionId, QString method, int seen, int timeoutMs)
{
    // Becomes null if the connection is deleted during a wait, and the loop then stops before
    // touching any member.
    QPointer<CdpConnection> self(this);
    QElapsedTimer waited;
    waited.start();
    // Read eventCount() before triggering the action and pass it as seen: with seen 2 and a count
    // already at 3, this returns true without waiting.
    while (self && !_closed && eventCount(sessionId, method) <= seen) {
        // Any event wakes the wait, so only the remainder is granted each time: of 5000 ms, a
        // wake-up after 1200 leaves 3800.
        const qint64 left = timeoutMs - waited.elapsed();
        if (left <= 0)
            co_return false;
        auto next = waitForSignal(this, &CdpConnection::eventReceived, std::chrono::milliseconds(left));
        co_await std::move(next);
    }
    // The count decides even after a close, so an event that arrived just before it still yields
    // true.
    co_return self&& eventCount(sessionId, method) > seen;
}

void CdpConnection::dispose()
{
    // Disconnected before closing, so the close cannot reach _onClosed().
    disconnect(_socket, nullptr, this, nullptr);
    _socket->close();
}

} // namespace tavelo

#include "cdp_connection.moc"

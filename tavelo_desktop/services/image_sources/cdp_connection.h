#pragma once
// One browser debugging-protocol connection over an open WebSocket: numbered
// commands, replies matched by id, and the events that came, counted by page
// session and name so a capture can wait for one. A web screenshot capture
// makes one per browser it starts and disposes it before the browser is killed.

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class QWebSocket;

namespace tavelo {

class CdpPendingCommand;

// A command the browser answered with an error. what() is "CDP error: " and
// the error object as text; browserMessage() the browser's own words in it.
class CdpCommandError : public ImageSourceError
{
public:
    CdpCommandError(QString method, const Json& error);
    const QString& method() const { return _method; }
    const QString& browserMessage() const { return _browserMessage; }

private:
    QString _method;
    QString _browserMessage;
};

class CdpConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBrowserCommandTimeoutMs = 30000;
    static constexpr int kSessionCommandTimeoutMs = 60000;

    // Takes over an open socket. The connection must be released with
    // deleteLater(): a reply resumes its command inside the socket's signal.
    explicit CdpConnection(QWebSocket* socket, int browserTimeoutMs = kBrowserCommandTimeoutMs,
                           int sessionTimeoutMs = kSessionCommandTimeoutMs, QObject* parent = nullptr);
    ~CdpConnection() override;

    // The reply's "result" object. Throws ImageSourceError with "CDP error: <error>",
    // "WebSocket closed", or a time-out. A null params sends none.
    QCoro::Task<Json> send(QString method, Json params = nullptr);
    QCoro::Task<Json> sendSession(QString sessionId, QString method, Json params = nullptr);

    // How many events of that name the page session has sent so far.
    int eventCount(const QString& sessionId, const QString& method) const;
    // Waits until the session has sent more than `seen` events of that name;
    // false when the time runs out or the socket closes first.
    QCoro::Task<bool> waitForEvent(QString sessionId, QString method, int seen, int timeoutMs);

    // Stops listening and closes the socket; waiting commands are not woken.
    void dispose();

signals:
    void eventReceived();

private:
    QCoro::Task<Json> _command(std::optional<QString> sessionId, QString method, Json params, int timeoutMs);
    void _onMessage(const QString& text);
    void _onClosed();

    QWebSocket* _socket;
    int _browserTimeoutMs;
    int _sessionTimeoutMs;
    int _lastId = 0;
    std::map<int, std::shared_ptr<CdpPendingCommand>> _pending;
    std::map<std::pair<QString, QString>, int> _events; // (session, name) → how many came
    bool _closed = false;
};

} // namespace tavelo

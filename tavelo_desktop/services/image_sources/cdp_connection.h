#pragma once
// One browser debugging-protocol connection over an open WebSocket: numbered
// commands, replies matched by id, events ignored. A web screenshot capture
// makes one per browser it starts and disposes it before the browser is killed.

#include "tavelo_shared/util/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class QWebSocket;

namespace tavelo {

class CdpPendingCommand;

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

    // Stops listening and closes the socket; waiting commands are not woken.
    void dispose();

private:
    QCoro::Task<Json> _command(std::optional<QString> sessionId, QString method, Json params, int timeoutMs);
    void _onMessage(const QString& text);
    void _onClosed();

    QWebSocket* _socket;
    int _browserTimeoutMs;
    int _sessionTimeoutMs;
    int _lastId = 0;
    std::map<int, std::shared_ptr<CdpPendingCommand>> _pending;
};

} // namespace tavelo

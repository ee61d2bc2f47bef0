#pragma once
// A scripted HTTP server on 127.0.0.1 for tests: stands in for a frame's
// access point, the remote photo server or an AI service, answers what the
// test scripted and records every request it received. Create one per test.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace tavelo {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One part of a multipart/form-data (or any multipart/*) body.
struct MultipartPart {
    QByteArray name;        // from Content-Disposition
    QByteArray fileName;    // from Content-Disposition, empty when absent
    QByteArray contentType; // empty when the part carries none
    HttpHeaders headers;    // all part headers, names as sent
    QByteArray body;

    QByteArray header(const QByteArray& name) const; // case-insensitive, empty when absent
};

// What the peer received, in arrival order.
struct RecordedRequest {
    QByteArray method; // "GET", "POST", …
    QString path;      // decoded path without the query: "/upload"
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;
    QList<MultipartPart> parts; // filled when the body is multipart

    QByteArray header(const QByteArray& name) const;         // case-insensitive, empty when absent
    const MultipartPart* part(const QByteArray& name) const; // first part of that name, or null
};

// Holds the answers given with it until the test opens it, so a test can look
// at what a client shows while it waits, however slow the machine is.
class AnswerGate : public QObject
{
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    // Sends every answer held so far; later ones go at once.
    void open()
    {
        m_open = true;
        emit opened();
    }

signals:
    void opened();

private:
    bool m_open = false;
};

// A scripted answer. Content-Length is added by the peer.
struct HttpAnswer {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    int delayMs = 0;             // answer this much later (the event loop keeps running)
    bool dropConnection = false; // close the connection without answering
    std::shared_ptr<AnswerGate> gate; // answer once this is open

    static HttpAnswer json(QByteArray body, int status = 200);
    static HttpAnswer text(QByteArray body, int status = 200);
    static HttpAnswer bytes(QByteArray body, QByteArray contentType, int status = 200);
    HttpAnswer& withHeader(QByteArray name, QByteArray value);
    HttpAnswer& withDelay(int ms);
    HttpAnswer& heldBy(std::shared_ptr<AnswerGate> gate);
};

class TestHttpPeer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpAnswer(const RecordedRequest&)>;

    explicit TestHttpPeer(QObject* parent = nullptr);
    ~TestHttpPeer() override;

    // Listens on 127.0.0.1 with an ephemeral port (or `port`, to come back
    // where it was before stop()); false when that fails. The constructor
    // already starts it, so calling this is only needed after stop().
    bool start(quint16 port = 0);
    void stop();
    bool isListening() const;
    quint16 port() const;
    QUrl baseUrl() const;                        // "http://127.0.0.1:<port>"
    QUrl url(const QString& pathAndQuery) const; // baseUrl() + "/x?y=1"

    // Scripting. method "*" matches every method. Lookup order: one-shot
    // answers (first in, first out), then handlers, then fixed answers;
    // unscripted requests get 404 "not scripted".
    void answer(const QByteArray& method, const QString& path, HttpAnswer answer);
    void answerOnce(const QByteArray& method, const QString& path, HttpAnswer answer);
    void handle(const QByteArray& method, const QString& path, Handler handler);
    void setFallback(HttpAnswer answer);
    void clearScript();

    // Recording.
    const QList<RecordedRequest>& requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString& path) const;
    int requestCount() const { return m_requests.size(); }
    const RecordedRequest& lastRequest() const { return m_requests.back(); }
    void clearRequests() { m_requests.clear(); }
    // Runs the event loop until at least `count` requests arrived; false on time-out.
    bool waitForRequests(int count, int timeoutMs = 5000);

    // Splits a multipart body; exposed for tests of the parser.
    static QList<MultipartPart> parseMultipart(const QByteArray& contentType, const QByteArray& body);

signals:
    void requestReceived(const tavelo::RecordedRequest& request);

private:
    class Server;
    friend class Server;
    HttpAnswer answerFor(const RecordedRequest& request);
    void respond(QTcpSocket* socket, const HttpAnswer& answer);

    std::unique_ptr<Server> m_server;
    quint16 m_port = 0;
    using Key = std::pair<QByteArray, QString>;
    std::map<Key, std::vector<HttpAnswer>> m_once;
    std::map<Key, Handler> m_handlers;
    std::map<Key, HttpAnswer> m_answers;
    HttpAnswer m_fallback;
    QList<RecordedRequest> m_requests;
};

} // namespace tavelo

/*
 * Runs a scripted HTTP server on the loopback address for client tests. Each request is recorded,
 * matched against the script and answered at once, after a delay or when a gate opens. The script
 * has one-time answers, handlers and standing answers, with a fallback behind them. Raw responses
 * are written straight to the socket, and multipart bodies are split into parts so that tests can
 * inspect uploads. Script and log belong to the peer and not to its listening server, so they
 * survive a stop and restart.
 */
#include "tests/support/test_http_peer.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace tavelo {

namespace {

// The first match wins when a header is repeated. An empty result can mean a missing header or one
// with an empty value.
QByteArray headerIn(const HttpHeaders& headers, const QByteArray& name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// Value of a parameter inside a header such as
// `form-data; name="file"; filename="a b.png"` or `multipart/form-data; boundary=xyz`.
QByteArray headerParameter(const QByteArray& header, const QByteArray& parameter)
{
    // Each round starts by finding the next semicolon, which skips the leading value. In
    // `multipart/form-data; boundary=xyz` the semicolon is at 19, the key starts at 21, the equals
    // sign is at 29 and the value runs from 30 to the end at 33.
    int pos = 0;
    while (pos < header.size()) {
        int semicolon = header.indexOf(';', pos);
        if (semicolon < 0)
            return {};
        pos = semicolon + 1;
        while (pos < header.size() && header[pos] == ' ')
            ++pos;
        int equals = header.indexOf('=', pos);
        if (equals < 0)
            return {};
        QByteArray key = header.mid(pos, equals - pos).trimmed();
        int valueStart = equals + 1;
        QByteArray value;
        // Quoted values are read byte by byte so that a semicolon inside them does not end the
        // value; `filename="a;b.png"` gives a;b.png.
        if (valueStart < header.size() && header[valueStart] == '"') {
            int end = valueStart + 1;
            while (end < header.size() && header[end] != '"') {
                // A backslash is dropped and the byte after it taken as it is, so an escaped quote
                // does not close the value.
                if (header[end] == '\\' && end + 1 < header.size())
                    ++end;
                value.append(header[end]);
                ++end;
            }
            pos = end + 1;
        } else {
            int end = header.indexOf(';', valueStart);
            if (end < 0)
                end = header.size();
            value = header.mid(valueStart, end - valueStart).trimmed();
            // Leaves pos on the semicolon itself, which the next round searches for.
            pos = end;
        }
        if (key.compare(parameter, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

QByteArray MultipartPart::header(const QByteArray& name) const { return headerIn(headers, name); }

QByteArray RecordedRequest::header(const QByteArray& name) const { return headerIn(headers, name); }

// Compares names exactly, case included, and returns the first match or null. The pointer leads
// into this record's `parts`, so it must not outlive the record.
const MultipartPart* RecordedRequest::part(const QByteArray& name) const
{
    for (const auto& p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

HttpAnswer HttpAnswer::json(QByteArray body, int status) { return bytes(std::move(body), "application/json", status); }

HttpAnswer HttpAnswer::text(QByteArray body, int status)
{
    return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

HttpAnswer HttpAnswer::bytes(QByteArray body, QByteArray contentType, int status)
{
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.append({"Content-Type", std::move(contentType)});
    return a;
}

// Appends without replacing: a second Content-Type is sent as a second line. A Content-Length
// added here is left out when the answer is written.
HttpAnswer& HttpAnswer::withHeader(QByteArray name, QByteArray value)
{
    headers.append({std::move(name), std::move(value)});
    return *this;
}

HttpAnswer& HttpAnswer::withDelay(int ms)
{
    delayMs = ms;
    return *this;
}

// A closed gate takes precedence over a delay, and the delay is not added once the gate opens. If
// the gate is already open when the request arrives, the delay applies as usual.
HttpAnswer& HttpAnswer::heldBy(std::shared_ptr<AnswerGate> held)
{
    gate = std::move(held);
    return *this;
}

// Writes the answers itself rather than through QHttpServerResponder, so a
// delayed answer to a client that went away is simply dropped.
class TestHttpPeer::Server : public QAbstractHttpServer
{
public:
    explicit Server(TestHttpPeer* peer) : m_peer(peer) {}

protected:
    // Records first, then picks the answer, then signals. A handler therefore finds its own
    // request already in the log, while script changes made by a listener of requestReceived
    // affect only later requests.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        RecordedRequest r;
        r.method = methodName(request.method());
        r.path = request.url().path();
        r.query = request.query();
        r.headers = request.headers();
        r.body = request.body();
        QByteArray contentType = r.header("Content-Type");
        if (contentType.trimmed().toLower().startsWith("multipart/"))
            r.parts = parseMultipart(contentType, r.body);
        m_peer->m_requests.append(r);
        HttpAnswer answer = m_peer->answerFor(r);
        emit m_peer->requestReceived(r);
        if (answer.gate && !answer.gate->isOpen()) {
            // The client may hang up and the peer may be destroyed before the answer is due; both
            // guarded pointers then read as null and the answer is dropped.
            QPointer<QTcpSocket> guard(socket);
            QPointer<TestHttpPeer> peer(m_peer);
            HttpAnswer opened = answer;
            // The copy kept in the connection must not own the gate, or the gate would hold itself
            // alive through its own connection. Some other owner has to keep the gate until it
            // opens.
            opened.gate.reset();
            // Shared so that the lambda can reach its own connection, which is assigned only after
            // the lambda has been made.
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(answer.gate.get(), &AnswerGate::opened, m_peer,
                                           [guard, peer, opened, connection] {
                                               // Cut before answering, so a gate that signals again
                                               // does not send a second response to the same
                                               // request.
                                               QObject::disconnect(*connection);
                                               if (guard && peer)
                                                   peer->respond(guard, opened);
                                           });
        } else if (answer.delayMs > 0) {
            QPointer<QTcpSocket> guard(socket);
            QPointer<TestHttpPeer> peer(m_peer);
            QTimer::singleShot(answer.delayMs, m_peer, [guard, peer, answer] {
                if (guard && peer)
                    peer->respond(guard, answer);
            });
        } else {
            m_peer->respond(socket, answer);
        }
        return true;
    }

    // Empty because handleRequest returns true for each request, leaving nothing unhandled.
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    TestHttpPeer* m_peer;
};

TestHttpPeer::TestHttpPeer(QObject* parent) : QObject(parent)
{
    m_fallback = HttpAnswer::text("not scripted", 404);
    start();
}

TestHttpPeer::~TestHttpPeer() = default;

// Returns true without looking at `port` if the peer is already listening; call stop() first to
// change ports.
bool TestHttpPeer::start(quint16 port)
{
    if (m_server)
        return true;
    m_server = std::make_unique<Server>(this);
    m_port = m_server->listen(QHostAddress::LocalHost, port);
    // A port of 0 means that listening failed. Dropping the server keeps the rule isListening()
    // relies on: m_server is set only while the peer listens.
    if (m_port == 0) {
        m_server.reset();
        return false;
    }
    return true;
}

// Also forgets the port, so a test that wants to come back at the same address must read port()
// before stopping.
void TestHttpPeer::stop()
{
    m_server.reset();
    m_port = 0;
}

bool TestHttpPeer::isListening() const { return m_server != nullptr; }

quint16 TestHttpPeer::port() const { return m_port; }

QUrl TestHttpPeer::baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

QUrl TestHttpPeer::url(const QString& pathAndQuery) const
{
    // Adds a missing slash: "a?b=1" becomes "/a?b=1", so the text cannot run into the port number.
    QString p = pathAndQuery.startsWith('/') ? pathAndQuery : QLatin1Char('/') + pathAndQuery;
    return QUrl(baseUrl().toString() + p);
}

// Replaces an earlier standing answer for the same method and path. The path must equal the
// request's path without its query, and the method "*" stands for any method.
void TestHttpPeer::answer(const QByteArray& method, const QString& path, HttpAnswer answer)
{
    m_answers[{method.toUpper(), path}] = std::move(answer);
}

// Answers queue up and are used in the order they were added; once they run out, the handler,
// standing answer or fallback takes over.
void TestHttpPeer::answerOnce(const QByteArray& method, const QString& path, HttpAnswer answer)
{
    m_once[{method.toUpper(), path}].push_back(std::move(answer));
}

void TestHttpPeer::handle(const QByteArray& method, const QString& path, Handler handler)
{
    m_handlers[{method.toUpper(), path}] = std::move(handler);
}

void TestHttpPeer::setFallback(HttpAnswer answer) { m_fallback = std::move(answer); }

// Keeps the fallback and the request log.
void TestHttpPeer::clearScript()
{
    m_once.clear();
    m_handlers.clear();
    m_answers.clear();
}

QList<RecordedRequest> TestHttpPeer::requestsTo(const QString& path) const
{
    QList<RecordedRequest> out;
    for (const auto& r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

// Counts the whole log, not just new arrivals: with 2 requests already recorded, waiting for one
// more means passing 3, unless the log was cleared.
bool TestHttpPeer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_requests.size() < count) {
        if (deadline.hasExpired())
            return false;
        // Lets this thread's event loop turn, without which a peer living on this thread could not
        // receive anything while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// The kind of script entry decides before the method does: one-time answers, then handlers, then
// standing answers, and within each kind the exact method before "*". So a one-time answer for "*"
// beats a standing answer for GET on the same path.
HttpAnswer TestHttpPeer::answerFor(const RecordedRequest& request)
{
    const Key keys[] = {{request.method, request.path}, {"*", request.path}};
    for (const auto& key : keys) {
        auto it = m_once.find(key);
        // A used-up queue stays in the map, so finding the key is not enough.
        if (it != m_once.end() && !it->second.empty()) {
            HttpAnswer a = std::move(it->second.front());
            it->second.erase(it->second.begin());
            return a;
        }
    }
    for (const auto& key : keys) {
        auto it = m_handlers.find(key);
        if (it != m_handlers.end())
            return it->second(request);
    }
    for (const auto& key : keys) {
        auto it = m_answers.find(key);
        if (it != m_answers.end())
            return it->second;
    }
    return m_fallback;
}

void TestHttpPeer::respond(QTcpSocket* socket, const HttpAnswer& answer)
{
    // Closes at once without a status line, so the client sees a broken connection and not an HTTP
    // error.
    if (answer.dropConnection) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    for (const auto& [key, value] : answer.headers) {
        // The length is worked out from the body below; a scripted one would be sent twice and
        // might disagree.
        if (key.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        out += key + ": " + value + "\r\n";
    }
    // The second line break ends the headers; a body of `{}` is announced with length 2. The
    // socket stays open afterwards.
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
    out += answer.body;
    socket->write(out);
}

// Splits a body at its boundary lines. With boundary xyz, the body `--xyz`, CRLF, `A: b`, two
// CRLFs, `hi`, CRLF, `--xyz--` starts its part at 7 and ends it at 17. The blank line is found at
// 4 within the part, so the content starts at 8 and is `hi`. The next delimiter is followed by two
// dashes and ends the loop.
QList<MultipartPart> TestHttpPeer::parseMultipart(const QByteArray& contentType, const QByteArray& body)
{
    QList<MultipartPart> parts;
    const QByteArray boundary = headerParameter(contentType, "boundary");
    if (boundary.isEmpty())
        return parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break; // closing delimiter
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        // The line break before a delimiter belongs to the delimiter, so it is searched for along
        // with it and stays out of the part's content.
        qsizetype next = body.indexOf("\r\n" + delimiter, pos);
        // A part without a closing delimiter is left out; the parts before it are still returned.
        if (next < 0)
            break;
        QByteArray raw = body.mid(pos, next - pos);
        MultipartPart part;
        qsizetype headerEnd = raw.indexOf("\r\n\r\n");
        QByteArray headerBlock = headerEnd >= 0 ? raw.left(headerEnd) : QByteArray();
        // Without a blank line the whole part counts as content and gets no headers.
        part.body = headerEnd >= 0 ? raw.mid(headerEnd + 4) : raw;
        for (const QByteArray& line : headerBlock.split('\n')) {
            QByteArray l = line.trimmed();
            qsizetype colon = l.indexOf(':');
            // Skips empty lines and lines with no name before the colon.
            if (colon <= 0)
                continue;
            part.headers.append({l.left(colon).trimmed(), l.mid(colon + 1).trimmed()});
        }
        const QByteArray disposition = part.header("Content-Disposition");
        part.name = headerParameter(disposition, "name");
        part.fileName = headerParameter(disposition, "filename");
        part.contentType = part.header("Content-Type");
        parts.append(part);
        // Steps over the line break only, so pos is on the delimiter again, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

} // namespace tavelo

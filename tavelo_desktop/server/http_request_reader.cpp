/*
 * Takes HTTP/1.0 and HTTP/1.1 requests out of a growing buffer, at most one per next() call, and
 * removes the bytes it has used. The stage records where reading stopped, so a call with too
 * little data returns an empty Step and is repeated once more bytes have been added to the same
 * buffer. The head is parsed in one go when its blank line is there; the body follows by announced
 * length or chunk by chunk, and _finish() hands the request over and goes back to the head stage.
 * Bad or oversized input leads to the refused stage, where next() does nothing more.
 */
#include "tavelo_desktop/server/http_request_reader.h"

#include <QList>
#include <QUrl>

namespace tavelo {

namespace {

// A chunk-size line is a few hex digits and perhaps an extension.
constexpr qsizetype kMaxChunkLine = 1024;

// Accepts visible ASCII other than the listed separators, so blanks, control bytes and bytes from
// 0x7F up fail.
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
        return false;
    return QByteArrayView("()<>@,;:\\\"/[]?={}").indexOf(c) < 0;
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Field values may hold tabs, but no other control character.
bool isFieldValue(const QByteArray& text)
{
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up pass; where char is signed they are negative and
        // would fall under 0x20.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

QString methodName(const QByteArray& method)
{
    // The comparison is case-sensitive: "get" becomes UNKNOWN. Such a request is still read in
    // full and handed on, not refused.
    static const QList<QByteArray> known = {"GET",     "PUT",   "DELETE",  "POST", "HEAD",
                                            "OPTIONS", "PATCH", "CONNECT", "TRACE"};
    return known.contains(method) ? QString::fromLatin1(method) : QStringLiteral("UNKNOWN");
}

bool hasOption(const QByteArray& value, const char* option)
{
    // Whole options are compared: "keep-alive, Upgrade" holds keep-alive, but "closed" does not
    // count as close.
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(option, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The end of the line starting at `from` (the index of its "\n"), or -1.
qsizetype lineEnd(const QByteArray& buffer, qsizetype from) { return buffer.indexOf('\n', from); }

QByteArray lineAt(const QByteArray& buffer, qsizetype from, qsizetype end)
{
    // Lines may end in "\r\n" or a bare "\n"; a single "\r" before the end is dropped.
    QByteArray line = buffer.mid(from, end - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

QByteArray httpReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

HttpRequestReader::Step HttpRequestReader::_refuse(int status, const QString& reason)
{
    // The rest of the buffer is left unread: once the framing is in doubt, nobody can tell where
    // the next request would start.
    _stage = Stage::refused;
    Step step;
    step.refusal = Refusal{status, reason};
    return step;
}

bool HttpRequestReader::midRequest(const QByteArray& buffer) const
{
    if (_stage == Stage::refused)
        return false;
    // Past the head stage a head has already been taken from the buffer, so a request is under way
    // even when the buffer is empty.
    if (_stage != Stage::head)
        return true;
    // Blank lines between requests are not a request yet.
    for (const char c : buffer) {
        if (c != '\r' && c != '\n')
            return true;
    }
    return false;
}

HttpRequestReader::Step HttpRequestReader::next(QByteArray& buffer)
{
    switch (_stage) {
    case Stage::refused: return {};
    case Stage::head: return _readHead(buffer);
    default: return _readBody(buffer);
    }
}

HttpRequestReader::Step HttpRequestReader::_readHead(QByteArray& buffer)
{
    // Blank lines before a request line are allowed (and some clients send them).
    qsizetype start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n'))
        ++start;
    if (start > 0) {
        buffer.remove(0, start);
        // The remaining bytes have moved to the front, so the old scan position no longer fits
        // them.
        _scanFrom = 0;
    }
    // The head ends at the first empty line.
    qsizetype end = -1;
    qsizetype at = std::max<qsizetype>(0, _scanFrom);
    // Looks after each "\n" for a second one with at most a "\r" between. In "GET /
    // HTTP/1.0\r\n\r\n" the first "\n" is at 15 and the second at 17, so the head is 18 bytes
    // long.
    while ((at = buffer.indexOf('\n', at)) >= 0) {
        qsizetype after = at + 1;
        if (after < buffer.size() && buffer[after] == '\r')
            ++after;
        if (after < buffer.size() && buffer[after] == '\n') {
            end = after + 1;
            break;
        }
        // The bytes that would decide whether this is the blank line have not arrived yet.
        if (after >= buffer.size())
            break;
        at = at + 1;
    }
    if (end < 0) {
        if (buffer.size() > _limits.maxHeadBytes)
            return _refuse(431, QStringLiteral("Request header fields too large"));
        // The next call need not search the whole buffer again, only from where a blank line may
        // have begun. If 100 bytes end in "\r\n\r", it starts at 97 and finds the "\n" at 98.
        _scanFrom = std::max<qsizetype>(0, buffer.size() - 3);
        return {};
    }
    // Checked here too, since a complete head can arrive at once and never pass the check above.
    if (end > _limits.maxHeadBytes)
        return _refuse(431, QStringLiteral("Request header fields too large"));

    const QByteArray head = buffer.left(end);
    buffer.remove(0, end);
    _scanFrom = 0;
    QList<QByteArray> lines;
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return _refuse(400, QStringLiteral("Bad request line"));

    const QList<QByteArray> parts = lines.first().split(' ');
    // Exactly one space must separate the parts: with two after the method, the split gives four
    // parts and the line is refused.
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !isFieldValue(parts[1])
        || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
        return _refuse(400, QStringLiteral("Bad request line"));
    const bool http10 = parts[2] == "HTTP/1.0";

    QList<QByteArray> lengths;
    QList<QByteArray> encodings;
    QByteArray connection;
    int hosts = 0;
    bool expectContinue = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // A folded line or a blank before the colon can be read two ways.
        if (line.startsWith(' ') || line.startsWith('\t'))
            return _refuse(400, QStringLiteral("Folded header line"));
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with one in first place, gets an empty name, which isToken()
        // rejects.
        const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
        const QByteArray value = colon > 0 ? line.mid(colon + 1).trimmed() : QByteArray();
        if (!isToken(name) || !isFieldValue(value))
            return _refuse(400, QStringLiteral("Bad header line"));
        // Repeated headers are handled by kind: Connection values are joined with commas, the last
        // Expect counts, and lengths, encodings and hosts are gathered so the checks below can
        // count them.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            lengths.append(value);
        else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            encodings.append(value);
        else if (name.compare("Connection", Qt::CaseInsensitive) == 0)
            connection += connection.isEmpty() ? value : "," + value;
        else if (name.compare("Expect", Qt::CaseInsensitive) == 0)
            expectContinue = value.compare("100-continue", Qt::CaseInsensitive) == 0;
        else if (name.compare("Host", Qt::CaseInsensitive) == 0)
            ++hosts;
        // The headers used above are kept as well, so the request holds them in the order they
        // came, duplicates included.
        _request.headers.append({name, value});
    }

    // Framing that two readers could take differently is refused.
    if (!encodings.isEmpty() && !lengths.isEmpty())
        return _refuse(400, QStringLiteral("Both Content-Length and Transfer-Encoding"));
    if (lengths.size() > 1)
        return _refuse(400, QStringLiteral("More than one Content-Length"));
    bool chunked = false;
    if (!encodings.isEmpty()) {
        // Only a lone "chunked" is understood; a list such as "gzip, chunked" is refused, as is
        // the header in HTTP/1.0, which has no chunked coding.
        if (http10 || encodings.size() > 1 || encodings.first().compare("chunked", Qt::CaseInsensitive) != 0)
            return _refuse(400, QStringLiteral("Unsupported Transfer-Encoding"));
        chunked = true;
    }
    qsizetype length = 0;
    if (!lengths.isEmpty()) {
        const QByteArray& text = lengths.first();
        // 18 digits at most stay below the 64-bit limit of about 9.2e18, so the conversion cannot
        // overflow. Testing each character keeps out signs and blanks that toLongLong() would
        // take.
        bool digits = !text.isEmpty() && text.size() <= 18;
        for (const char c : text)
            digits = digits && c >= '0' && c <= '9';
        if (!digits)
            return _refuse(400, QStringLiteral("Bad Content-Length"));
        length = text.toLongLong();
        // Refused from the header alone, before room is reserved or a body byte is read. A length
        // equal to the limit is accepted.
        if (length > _limits.maxBodyBytes)
            return _refuse(413, QStringLiteral("Request body too large"));
    }

    // Which server a request is for must be said once: the admin views go by it.
    if (hosts > 1)
        return _refuse(400, QStringLiteral("More than one Host header"));
    if (hosts == 0 && !http10)
        return _refuse(400, QStringLiteral("Missing Host header"));

    const QUrl url(QString::fromLatin1(parts[1]));
    _request.method = methodName(parts[0]);
    _request.path = url.path();
    _request.query = QUrlQuery(url);
    // HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 stays open unless close is.
    _closeAfter = http10 ? !hasOption(connection, "keep-alive") : hasOption(connection, "close");
    _continueSent = false;
    if (chunked) {
        _stage = Stage::chunkSize;
    } else {
        _stage = Stage::body;
        _remaining = length;
        // Room for the announced body at once (it is within the limit by
        // now): grown as it arrives, every smaller copy was left behind in
        // the heap, nearly doubling what a connection holding a body costs.
        _request.body.reserve(length);
    }
    // Body bytes may already be in the buffer, and a request without a body is finished in this
    // same call.
    Step step = _readBody(buffer);
    // Going on is invited only while the body is still awaited. Later calls for this request go
    // straight to _readBody(), so it is asked for once.
    if (!step.request && !step.refusal && expectContinue && !_continueSent) {
        _continueSent = true;
        step.sendContinue = true;
    }
    return step;
}

HttpRequestReader::Step HttpRequestReader::_readBody(QByteArray& buffer)
{
    // A break leaves the switch and goes round again with the stage just set; the loop ends by a
    // return when data runs out, the request is complete or it is refused.
    for (;;) {
        switch (_stage) {
        case Stage::body: {
            // With 1000 bytes remaining and 300 in the buffer, it takes 300 and waits for 700.
            // Bytes beyond the body stay for the next request.
            const qsizetype take = std::min(_remaining, buffer.size());
            _request.body += buffer.left(take);
            buffer.remove(0, take);
            _remaining -= take;
            if (_remaining > 0)
                return {};
            return _finish();
        }
        case Stage::chunkSize: {
            const qsizetype end = lineEnd(buffer, 0);
            if (end < 0) {
                // Without this, a size line that never ends would let the buffer grow without
                // limit.
                if (buffer.size() > kMaxChunkLine)
                    return _refuse(400, QStringLiteral("Bad chunk size"));
                return {};
            }
            if (end > kMaxChunkLine)
                return _refuse(400, QStringLiteral("Bad chunk size"));
            QByteArray size = lineAt(buffer, 0, end);
            buffer.remove(0, end + 1);
            // An extension is dropped: "1A;x=1" leaves "1A", a chunk of 26 bytes.
            if (const qsizetype ext = size.indexOf(';'); ext >= 0)
                size.truncate(ext);
            size = size.trimmed();
            // Eight hex digits cap the count at 4294967295. A minus sign gets through the
            // conversion, hence the test for a negative count.
            bool ok = !size.isEmpty() && size.size() <= 8;
            const qsizetype count = ok ? size.toLongLong(&ok, 16) : 0;
            if (!ok || count < 0)
                return _refuse(400, QStringLiteral("Bad chunk size"));
            // Goes by the running total before the chunk's data is awaited: with 900 bytes held
            // and a limit of 1000, a chunk of 101 is refused.
            if (_request.body.size() + count > _limits.maxBodyBytes)
                return _refuse(413, QStringLiteral("Request body too large"));
            if (count == 0) {
                _stage = Stage::trailers;
                _trailerBytes = 0;
            } else {
                _stage = Stage::chunkData;
                _remaining = count;
            }
            break;
        }
        // Nothing is taken until the whole chunk and its line break are there, so returning early
        // loses nothing.
        case Stage::chunkData: {
            // The chunk and the line break after it.
            if (buffer.size() < _remaining + 1)
                return {};
            // The index just past the data: for a chunk of 5 bytes, buffer[5] must be "\n", or
            // "\r" with "\n" at 6.
            qsizetype after = _remaining;
            if (buffer[after] == '\r') {
                if (buffer.size() < _remaining + 2)
                    return {};
                ++after;
            }
            if (buffer[after] != '\n')
                return _refuse(400, QStringLiteral("Bad chunk"));
            _request.body += buffer.left(_remaining);
            buffer.remove(0, after + 1);
            _stage = Stage::chunkSize;
            break;
        }
        case Stage::trailers: {
            const qsizetype end = lineEnd(buffer, 0);
            if (end < 0) {
                // The unfinished line counts too, so an endless trailer is stopped before its line
                // break comes.
                if (_trailerBytes + buffer.size() > _limits.maxHeadBytes)
                    return _refuse(431, QStringLiteral("Request header fields too large"));
                return {};
            }
            // Trailer lines are counted against the head's limit and dropped, not added to the
            // headers. After the "0" chunk an empty line ends the request, at once when there are
            // no trailers.
            const QByteArray line = lineAt(buffer, 0, end);
            _trailerBytes += end + 1;
            buffer.remove(0, end + 1);
            if (_trailerBytes > _limits.maxHeadBytes)
                return _refuse(431, QStringLiteral("Request header fields too large"));
            if (line.isEmpty())
                return _finish();
            break;
        }
        default: return {};
        }
    }
}

HttpRequestReader::Step HttpRequestReader::_finish()
{
    Step step;
    step.request = std::move(_request);
    step.closeAfter = _closeAfter;
    // The moved-from request has no defined content, so a fresh one is needed before the next head
    // appends its headers.
    _request = ServerRequest();
    _stage = Stage::head;
    _remaining = 0;
    return step;
}

} // namespace tavelo

/*
 * Turns each HTTP request into a FakeFrameRequest, works out a reply in answer() and writes it to
 * the socket or parks it until releaseAnswers(). A direct call of answer() takes the same route
 * table without a socket, so it skips the reachability check, the log and the holding. Replies
 * start from JSON fixtures and are overlaid with live state: the picture list, the thumbnails, the
 * current picture and the schedule. Those picture fields change together, through addPicture() and
 * the delete and clear commands. A refused request leaves the stored state as it was.
 */
#include "tests/support/fake_frame/fake_frame.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

// The fixtures live in a static library: name them so the linker keeps them.
static void initFakeFrameResources() { Q_INIT_RESOURCE(fake_frame); }

namespace tavelo {

namespace {

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

FakeFrameAnswer ok(const QJsonObject& object = {}) { return {200, "application/json", json(object)}; }

FakeFrameAnswer failure(int status, const QString& error)
{
    return {status, "application/json", json(QJsonObject{{QStringLiteral("error"), error}})};
}

std::optional<QJsonObject> jsonObject(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// JSON numbers arrive as doubles, so the round trip through qint64 finds a fraction: 30 passes,
// while 30.5 comes back as 30 and fails. A missing key gives an undefined value, which is no
// double, so this also refuses absent fields.
bool isInteger(const QJsonValue& value) { return value.isDouble() && value.toDouble() == qint64(value.toDouble()); }

// The part of a multipart body with the given form name; none when absent.
std::optional<QByteArray> multipartPart(const FakeFrameRequest& request, const QByteArray& name)
{
    const QByteArray type = request.header("Content-Type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return std::nullopt;
    QByteArray boundary = type.mid(at + 9);
    // For "abc" in quotes the closing quote is at index 4, so 4 - 1 = 3 characters are kept.
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    const QByteArray delimiter = "--" + boundary;
    const QByteArray& body = request.body;
    qsizetype from = body.indexOf(delimiter);
    while (from >= 0) {
        const qsizetype headStart = from + delimiter.size() + 2; // past "\r\n"
        const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
        // The line break before a delimiter belongs to the delimiter, not to the data, so it is
        // part of the search and stays out of the returned bytes.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headStart);
        // After the closing delimiter no further part head follows, so a search for an absent name
        // ends here.
        if (headEnd < 0 || next < 0)
            return std::nullopt;
        const QByteArray head = body.mid(headStart, headEnd - headStart);
        // The 4 is the blank line's "\r\n\r\n": with headEnd 50 and next 60 the data starts at 54
        // and is 60 - 50 - 4 = 6 bytes long.
        if (head.contains("name=\"" + name + "\""))
            return body.mid(headEnd + 4, next - headEnd - 4);
        // Skips the line break so that from points at the delimiter itself, as it did on the first
        // round.
        from = next + 2;
    }
    return std::nullopt;
}

// A thumbnail for the pictures the fixtures list: a band of the six inks.
QByteArray inkThumbnail(int index)
{
    static const QColor inks[] = {QColor(0x1a, 0x1a, 0x1a), QColor(0xf2, 0xf2, 0xf2), QColor(0xf2, 0xd0, 0x1c),
                                  QColor(0xb8, 0x2a, 0x22), QColor(0x22, 0x4f, 0x9c), QColor(0x2e, 0x7d, 0x46)};
    QImage image(150, 200, QImage::Format_RGB32);
    // The base and the band are three inks apart in a list of six, so they always differ: index 4
    // gives a base of inks[4] and a band of inks[(4 + 3) % 6] = inks[1].
    image.fill(inks[index % 6]);
    QPainter painter(&image);
    painter.fillRect(0, 140, 150, 60, inks[(index + 3) % 6]);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 70);
    return bytes;
}

} // namespace

QByteArray FakeFrameRequest::header(const QByteArray& name) const
{
    // The first match wins when a header is repeated.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

FakeFrame::FakeFrame(const QString& fixtureFolder, QObject* parent)
    : QAbstractHttpServer(parent), _fixtureFolder(fixtureFolder)
{
    // Must come before the first fixture() call, which may read from the ":/fake_frame/"
    // resources.
    initFakeFrameResources();
    // The schedule is read once and then lives in memory, since setSchedule() changes it; the
    // other fixtures are read again for each request that needs them.
    _schedule = fixture(QStringLiteral("schedule"));
    int index = 0;
    // addPicture() makes each picture the current one, so the last id listed is current at the
    // start.
    for (const QJsonValue& id : fixture(QStringLiteral("images")).value(QStringLiteral("images")).toArray())
        addPicture(id.toString(), inkThumbnail(index++));
}

FakeFrame::~FakeFrame() = default;

bool FakeFrame::start(quint16 port)
{
    auto* server = new QTcpServer(this);
    // bind() needs a server that already listens, so a failed listen ends here and the unused
    // socket server is deleted at once instead of staying a child of this object.
    if (!server->listen(QHostAddress::LocalHost, port)) {
        delete server;
        return false;
    }
    bind(server);
    // With port 0 the system picks the port, so the real number has to be read back. Until then
    // url() names port 0.
    _port = server->serverPort();
    return true;
}

QUrl FakeFrame::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port)); }

// Reads the file on every call, so an edit in the fixture folder shows in the next answer that
// uses it. Only a file that cannot be opened falls back to the built-in one; a file that opens but
// holds no JSON object gives an empty object.
QJsonObject FakeFrame::fixture(const QString& name) const
{
    const QString file = name + QStringLiteral(".json");
    QFile own(_fixtureFolder + QLatin1Char('/') + file);
    // Without the test for an empty folder the path would be "/schedule.json", at the root of the
    // file system.
    if (!_fixtureFolder.isEmpty() && own.open(QIODevice::ReadOnly))
        return jsonObject(own.readAll()).value_or(QJsonObject());
    QFile builtIn(QStringLiteral(":/fake_frame/") + file);
    builtIn.open(QIODevice::ReadOnly);
    return jsonObject(builtIn.readAll()).value_or(QJsonObject());
}

// Keeps ids unique and the list oldest first: adding a to a, b, c gives b, c, a. An empty
// thumbnail also drops the one kept from an earlier upload of the same id.
void FakeFrame::addPicture(const QString& id, const QByteArray& thumbnail)
{
    _pictures.removeAll(id);
    _pictures << id;
    if (thumbnail.isEmpty())
        _thumbnails.remove(id);
    else
        _thumbnails.insert(id, thumbnail);
    _current = id;
}

// With no current picture, a current_image_id in the fixture is left as it stands.
FakeFrameAnswer FakeFrame::transferInfo() const
{
    QJsonObject info = fixture(QStringLiteral("transfer_info"));
    info.insert(QStringLiteral("cache_count"), int(_pictures.size()));
    if (!_current.isEmpty())
        info.insert(QStringLiteral("current_image_id"), _current);
    return ok(info);
}

FakeFrameAnswer FakeFrame::upload(const FakeFrameRequest& request)
{
    const QString id = QString::fromLatin1(request.header("X-Image-ID"));
    if (id.isEmpty())
        return failure(400, QStringLiteral("missing X-Image-ID"));
    const auto file = multipartPart(request, "file");
    if (!file)
        return failure(400, QStringLiteral("missing file part"));
    // A fixture without binary_size reads as 0, which turns the size check off.
    const int expected = fixture(QStringLiteral("transfer_info")).value(QStringLiteral("binary_size")).toInt();
    if (expected > 0 && file->size() != expected)
        return failure(400, QStringLiteral("expected %1 bytes, got %2").arg(expected).arg(file->size()));
    // Only the length of the file part matters; its bytes are not kept. Without an X-Thumbnail
    // header the decoded thumbnail is empty, and the picture is listed as having none.
    addPicture(id, QByteArray::fromBase64(request.header("X-Thumbnail")));
    return ok(QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
}

FakeFrameAnswer FakeFrame::uploadFirmware(const FakeFrameRequest& request)
{
    const auto file = multipartPart(request, "firmware");
    if (!file)
        return failure(400, QStringLiteral("missing firmware part"));
    // A missing or unreadable size header reads as 0, so it fails for any image that is not empty.
    if (request.header("X-Firmware-Size").toLongLong() != file->size())
        return failure(400, QStringLiteral("size mismatch"));
    // toHex() writes lowercase and the comparison is exact, so a checksum in uppercase is refused.
    const QByteArray digest = QCryptographicHash::hash(*file, QCryptographicHash::Sha256).toHex();
    if (request.header("X-Firmware-Checksum") != digest)
        return failure(400, QStringLiteral("checksum mismatch"));
    _firmware = *file;
    return ok(QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
}

FakeFrameAnswer FakeFrame::setSchedule(const QByteArray& body)
{
    const auto sent = jsonObject(body);
    if (!sent)
        return failure(400, QStringLiteral("invalid JSON"));
    // Changes go into a copy, so a body refused halfway through leaves _schedule untouched. Keys
    // that are not sent keep their present value, and unknown keys are ignored.
    QJsonObject next = _schedule;
    for (const char* key : {"wake_hour_start", "wake_hour_end", "update_interval_minutes"}) {
        const QString name = QLatin1String(key);
        if (sent->contains(name)) {
            if (!isInteger(sent->value(name)))
                return failure(400, name + QStringLiteral(" must be an integer"));
            next.insert(name, sent->value(name).toInt());
        }
    }
    // Tests the merged value, so a body with only wake hours is judged by the stored interval. 15
    // is accepted, 14 is not.
    if (next.value(QStringLiteral("update_interval_minutes")).toInt() < 15)
        return failure(400, QStringLiteral("interval below 15 minutes"));
    _schedule = next;
    return ok(_schedule);
}

// Matches method and path together, so a known path with the wrong method falls through to the
// final 404.
FakeFrameAnswer FakeFrame::answer(const FakeFrameRequest& request)
{
    const QString& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    const QString imageId = QString::fromLatin1(request.header("X-Image-ID"));

    if (get && path == QLatin1String("/transfer_info"))
        return transferInfo();
    if (post && path == QLatin1String("/upload"))
        return upload(request);
    if (get && path == QLatin1String("/abort_transfer"))
        return ok();
    if (post && path == QLatin1String("/set_time")) {
        const auto body = jsonObject(request.body);
        // Both fields must be present and whole; they are checked but not stored.
        if (!body || !isInteger(body->value(QStringLiteral("timestamp")))
            || !isInteger(body->value(QStringLiteral("timezone_offset"))))
            return failure(400, QStringLiteral("timestamp and timezone_offset must be integers"));
        return ok();
    }
    if (get && path == QLatin1String("/firmware_status")) {
        QJsonObject status = fixture(QStringLiteral("firmware_status"));
        if (firmwareVersion)
            status.insert(QStringLiteral("firmware_version"), *firmwareVersion);
        return ok(status);
    }
    if (post && path == QLatin1String("/api/provision")) {
        const auto body = jsonObject(request.body);
        // Takes lowercase hex digits only; static, so the pattern is built once.
        static const QRegularExpression key(QStringLiteral("^[0-9a-f]{64}$"));
        if (!body || body->value(QStringLiteral("frame_id")).toString().isEmpty()
            || !key.match(body->value(QStringLiteral("umk")).toString()).hasMatch())
            return failure(400, QStringLiteral("frame_id and a 64-digit umk are needed"));
        _provisionedKey = body->value(QStringLiteral("umk")).toString();
        return ok();
    }
    if (post && path == QLatin1String("/api/configure")) {
        const auto body = jsonObject(request.body);
        if (!body || body->value(QStringLiteral("ssid")).toString().isEmpty())
            return failure(400, QStringLiteral("ssid is needed"));
        _configured = true;
        return ok();
    }
    // Reports idle until a configure request has been accepted, then whatever the fixture says.
    if (get && path == QLatin1String("/api/configure/status"))
        return ok(_configured ? fixture(QStringLiteral("configure_status"))
                              : QJsonObject{{QStringLiteral("state"), QStringLiteral("idle")}});
    if (post && path == QLatin1String("/api/configure/confirm"))
        return _configured ? ok() : failure(400, QStringLiteral("not configured"));
    if (post && path == QLatin1String("/upload_firmware"))
        return uploadFirmware(request);
    if (get && path == QLatin1String("/schedule"))
        return ok(_schedule);
    if (post && path == QLatin1String("/schedule"))
        return setSchedule(request.body);
    if (get && path == QLatin1String("/command/status")) {
        QJsonObject status = fixture(QStringLiteral("command_status"));
        status.insert(QStringLiteral("cache_count"), int(_pictures.size()));
        return ok(status);
    }
    if (post && (path == QLatin1String("/command/delete") || path == QLatin1String("/command/pin"))) {
        if (!_pictures.contains(imageId))
            return failure(404, QStringLiteral("no such image"));
        // Both commands share the lookup above, and the end of the path tells them apart.
        if (path.endsWith(QLatin1String("pin"))) {
            _current = imageId;
        } else {
            _pictures.removeAll(imageId);
            _thumbnails.remove(imageId);
            // Deleting the picture on show moves on to the newest one left: from a, b, c with c
            // current, b takes over. With none left the current id becomes empty.
            if (_current == imageId)
                _current = _pictures.isEmpty() ? QString() : _pictures.last();
        }
        return ok();
    }
    if (post && path == QLatin1String("/command/next")) {
        if (!_pictures.isEmpty())
            _current = _pictures[(_pictures.indexOf(_current) + 1) % _pictures.size()];
        return ok();
    }
    if (post && path == QLatin1String("/command/clear_cache")) {
        _pictures.clear();
        _thumbnails.clear();
        _current.clear();
        return ok();
    }
    if (post && path == QLatin1String("/command/generate_art")) {
        bool number = false;
        const int style = request.query.queryItemValue(QStringLiteral("style_id")).toInt(&number);
        // A missing or malformed style_id converts to 0, which lies in the range, so the number
        // flag must be tested too.
        return number && style >= -1 && style <= 14 ? ok() : failure(400, QStringLiteral("unknown style"));
    }
    if (post && path == QLatin1String("/command/test_display")) {
        const QString color = request.query.queryItemValue(QStringLiteral("color"));
        const bool known =
            color == QLatin1String("white") || color == QLatin1String("black") || color == QLatin1String("color_bar");
        return known ? ok() : failure(400, QStringLiteral("unknown color"));
    }
    if (post && (path == QLatin1String("/diag/restart") || path == QLatin1String("/diag/shutdown")))
        return ok();
    if (get && path == QLatin1String("/images")) {
        QJsonArray images;
        for (const QString& id : _pictures)
            images.append(QJsonObject{{QStringLiteral("image_id"), id},
                                      {QStringLiteral("has_thumbnail"), _thumbnails.contains(id)}});
        return ok(QJsonObject{{QStringLiteral("images"), images}});
    }
    if (get && path == QLatin1String("/thumb")) {
        // Fully decoded, so that an id with percent-encoded characters matches the key it was
        // stored under.
        const auto it = _thumbnails.constFind(request.query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded));
        if (it == _thumbnails.constEnd())
            return failure(404, QStringLiteral("no thumbnail"));
        return {200, "image/jpeg", *it};
    }
    if (post && path == QLatin1String("/transfer_complete"))
        return ok(fixture(QStringLiteral("transfer_complete")));
    return failure(404, QStringLiteral("not found"));
}

// Returns true on every path, which tells the base class that the request is taken and needs no
// missingHandler().
bool FakeFrame::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Comes before the log and the signal, so an unreachable frame leaves no trace of the request.
    if (reachable && !reachable()) {
        // Dropped once the server is done with the request, as a frame that is not there.
        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
        return true;
    }
    FakeFrameRequest exchange;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: exchange.method = "GET"; break;
    case QHttpServerRequest::Method::Post: exchange.method = "POST"; break;
    // Other methods share one name that no route matches; they are logged as "OTHER" and answered
    // with 404.
    default: exchange.method = "OTHER"; break;
    }
    exchange.path = request.url().path();
    exchange.query = request.query();
    exchange.headers = request.headers();
    exchange.body = request.body();

    const QString line = QString::fromLatin1(exchange.method) + QLatin1Char(' ') + exchange.path;
    _log << line;
    // Emitted before answer() runs, so a directly connected slot still sees the state from before
    // this request.
    emit requestReceived(line);

    // Worked out even while answers are held: the request's effect on the state is immediate, and
    // only the reply waits.
    const FakeFrameAnswer reply = answer(exchange);
    if (_holding) {
        // The QPointer turns null if the socket is destroyed during the wait, which
        // releaseAnswers() checks before writing.
        _held.append({QPointer<QTcpSocket>(socket), reply});
        return true;
    }
    makeResponder(request, socket)
        .write(reply.body, reply.contentType, static_cast<QHttpServerResponder::StatusCode>(reply.status));
    return true;
}

void FakeFrame::releaseAnswers()
{
    _holding = false;
    // Empties _held before anything is written, so each answer goes out once.
    const auto held = std::exchange(_held, {});
    for (const auto& [socket, reply] : held) {
        if (!socket) // the client gave up waiting
            continue;
        // Written by hand: the request's own responder ended with the call that took it.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + (reply.status == 200 ? " OK" : " Error");
        // The connection stays open after the write, so the client needs Content-Length to know
        // where the body ends.
        head += "\r\nContent-Type: " + reply.contentType
                + "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
        socket->write(head + reply.body);
    }
}

// Unknown routes get their 404 from answer(), not from here, because handleRequest() declines
// nothing.
void FakeFrame::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace tavelo

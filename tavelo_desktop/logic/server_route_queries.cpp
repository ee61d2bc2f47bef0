/*
 * Turns raw request parts into typed values: queries and JSON bodies become small records, and
 * Host, Origin and peer texts become yes-or-no answers. The query readers do not refuse anything;
 * an absent or unreadable value becomes a default or none. The check-in reader throws internally
 * on a bad value and hands its caller either a report or an error text, never both. The header
 * checks first split the text into name and port, then compare the name with what this computer is
 * known by.
 */
#include "tavelo_desktop/logic/server_route_queries.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <QHostAddress>
#include <QUrl>

#include <cmath>
#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

// The value as the frame sent it, percent-decoded; none when the key is absent.
std::optional<QString> decodedItem(const QUrlQuery& query, const QString& key)
{
    if (!query.hasQueryItem(key))
        return std::nullopt;
    // Full decoding turns "%26" into "&", but a "+" stays a plus, as QUrlQuery does not read it as
    // a space.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

// A whole number in the query; none when absent or not one.
std::optional<int> wholeNumberItem(const QUrlQuery& query, const QString& key)
{
    if (!query.hasQueryItem(key))
        return std::nullopt;
    bool ok = false;
    // Empty text, "12.5" and numbers too large for int all fail the conversion and count as none.
    const int value = query.queryItemValue(key).toInt(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

QString frameIdOr(const QUrlQuery& query, const QString& fallback)
{
    // The fallback covers only an absent key; "frame_id=" gives an empty id.
    return decodedItem(query, QStringLiteral("frame_id")).value_or(fallback);
}

// The body's reading; throws with the text the frame gets back.
CheckinReport checkinReportOf(const QByteArray& text, const QDateTime& nowUtc)
{
    const auto body = parseJson(text);
    if (!body || !body->is_object())
        throw std::invalid_argument("body is not a JSON object");
    // An absent key and a JSON null both mean "not announced"; a value of another type refuses the
    // whole body.
    const auto number = [&body](const char* key) -> std::optional<double> {
        const auto it = body->find(key);
        if (it == body->end() || it->is_null())
            return std::nullopt;
        if (!it->is_number())
            throw std::invalid_argument(std::string(key) + " is not a number");
        return it->get<double>();
    };
    // Year 1 to year 9999: what a date-time holds.
    const auto epoch = [](double seconds) {
        // The negated test also refuses NaN, so the cast below only sees values that fit.
        if (!(seconds > -62135596800.0 && seconds < 253402300800.0))
            throw std::out_of_range("time out of range");
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
    };
    CheckinReport report;
    // When the timestamp is present, "sleep_duration" is not looked at, so a wrong type there goes
    // unnoticed.
    if (const auto at = number("next_check_in_timestamp"))
        report.expectedCheckIn = epoch(*at);
    else if (const auto sleep = number("sleep_duration"))
        report.expectedCheckIn = epoch(double(nowUtc.toSecsSinceEpoch()) + std::trunc(*sleep)); // range checked there
    if (const auto at = number("next_scheduled_update_timestamp"))
        report.scheduledUpdate = epoch(*at);
    if (const auto it = body->find("firmware_version"); it != body->end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("firmware_version is not a text");
        report.firmwareVersion = fromStd(it->get<std::string>());
    }
    if (const auto it = body->find("battery"); it != body->end() && !it->is_null()) {
        if (!it->is_object())
            throw std::invalid_argument("battery is not an object");
        // Set before the fields are read, so an empty battery object still counts as battery data,
        // with no percentage.
        report.hasBattery = true;
        const Json& battery = *it;
        if (const auto p = battery.find("percentage"); p != battery.end() && !p->is_null()) {
            if (!p->is_number())
                throw std::invalid_argument("percentage is not a number");
            report.batteryPercentage = wholePartAsInt(p->get<double>());
            // This tests whether a value exists, not whether it is zero, so 0 percent is accepted.
            if (!report.batteryPercentage)
                throw std::out_of_range("percentage out of range");
        }
        if (const auto u = battery.find("usb_connected"); u != battery.end() && !u->is_null()) {
            if (!u->is_boolean())
                throw std::invalid_argument("usb_connected is not a truth value");
            report.usbConnected = u->get<bool>();
        }
    }
    return report;
}

} // namespace

StatusQuery readStatusQuery(const QUrlQuery& query)
{
    StatusQuery read;
    read.frameId = frameIdOr(query, QString());
    // Trimming is only for this test; an id with other characters keeps its spaces.
    if (read.frameId.trimmed().isEmpty())
        read.frameId = QStringLiteral("default");
    read.battery = wholeNumberItem(query, QStringLiteral("battery"));
    read.usb = query.queryItemValue(QStringLiteral("usb")) == QLatin1String("1");
    read.firmwareVersion = decodedItem(query, QStringLiteral("firmware_version"));
    read.displayModel = decodedItem(query, QStringLiteral("display_model"));
    return read;
}

PictureQuery readPictureQuery(const QUrlQuery& query) { return {frameIdOr(query, QStringLiteral("default"))}; }

FirmwareQuery readFirmwareQuery(const QUrlQuery& query)
{
    return {frameIdOr(query, QStringLiteral("unknown")), decodedItem(query, QStringLiteral("display_model"))};
}

// Without any "/", lastIndexOf gives -1 and the whole text is returned; a path ending in "/" gives
// an empty id.
QString checkinFrameId(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

CheckinReading readCheckinReport(const QByteArray& body, const QDateTime& nowUtc)
{
    // Covers the exceptions thrown above and any from the JSON library, so a bad body ends as an
    // error text and not as an exception in the route handler.
    try {
        return {checkinReportOf(body, nowUtc), QString()};
    } catch (const std::exception& e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

// Cuts by length without checking the prefix, so the path must already have been matched to this
// route.
QString adminFrameId(const QString& path) { return path.mid(QStringLiteral("/admin/api/frames/").size()); }

LogsQuery readLogsQuery(const QUrlQuery& query)
{
    return {wholeNumberItem(query, QStringLiteral("limit")).value_or(100)};
}

std::optional<QString> frameIdRefusal(const QString& id)
{
    // The length counts UTF-16 units, so a character outside the basic plane counts as two.
    if (id.size() > kMaxFrameIdLength)
        return QStringLiteral("frame_id is longer than %1 characters").arg(kMaxFrameIdLength);
    // Whole code points are tested, because half of a surrogate pair says nothing about the
    // character. An empty id passes.
    for (const char32_t c : id.toUcs4()) {
        if (isControlCharacter(c))
            return QStringLiteral("frame_id holds a control character");
        if (isInvisibleCharacter(c))
            return QStringLiteral("frame_id holds an invisible formatting character");
    }
    return std::nullopt;
}

QHostAddress plainAddress(const QHostAddress& address)
{
    bool v4 = false;
    // The flag is set for IPv4 addresses and for IPv4 mapped into IPv6, so later comparisons see
    // one form for both.
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : address;
}

namespace {

// The name or address of "host", "host:port" or "[v6]:port", and its port (0 when none).
std::optional<std::pair<QString, int>> splitHost(const QString& text)
{
    QString name = text;
    QString port;
    // Brackets are handled first because an IPv6 address holds colons itself. "[::1]:8080" gives
    // "::1" and "8080", while "[::1]x" is refused.
    if (name.startsWith(QLatin1Char('['))) {
        const qsizetype close = name.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        port = name.mid(close + 1);
        name = name.mid(1, close - 1);
        if (!port.isEmpty() && !port.startsWith(QLatin1Char(':')))
            return std::nullopt;
        port = port.mid(1);
    } else if (const qsizetype colon = name.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        port = name.mid(colon + 1);
        name = name.left(colon);
    }
    int number = 0;
    if (!port.isEmpty()) {
        bool ok = false;
        number = port.toInt(&ok);
        // Refusing a written port 0 leaves 0 free to mean that no port was given.
        if (!ok || number <= 0 || number > 65535)
            return std::nullopt;
    }
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1); // "localhost." is "localhost"
    // Tested after the dot is removed, so ":8080" and "." are both refused.
    if (name.isEmpty())
        return std::nullopt;
    return std::pair<QString, int>(name, number);
}

bool namesThisComputer(const QString& name, const OwnHost& own)
{
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    for (const QString& mine : own.names) {
        if (!mine.isEmpty() && name.compare(mine, Qt::CaseInsensitive) == 0)
            return true;
    }
    // The constructor only parses address literals and looks no name up, so another host name ends
    // as a null address.
    const QHostAddress address(name);
    if (address.isNull())
        return false;
    const QHostAddress plain = plainAddress(address);
    // Any 127.x.x.x address counts, not only 127.0.0.1.
    if (plain.isLoopback())
        return true;
    for (const QHostAddress& mine : own.addresses) {
        if (plainAddress(mine).isEqual(plain))
            return true;
    }
    return false;
}

} // namespace

bool isOwnHost(const QByteArray& host, const OwnHost& own)
{
    // Only the name is judged; the port plays no part, unlike in isOwnOrigin.
    const auto split = splitHost(QString::fromLatin1(host.trimmed()));
    return split && namesThisComputer(split->first, own);
}

bool isOwnOrigin(const QByteArray& origin, const OwnHost& own)
{
    const QString text = QString::fromLatin1(origin.trimmed());
    if (!text.startsWith(QLatin1String("http://")))
        return false;
    const auto split = splitHost(text.mid(7));
    return split && namesThisComputer(split->first, own) && (split->second ? split->second : 80) == own.port;
}

bool isFrameSentHost(const QByteArray& host, const OwnHost& own)
{
    const auto split = splitHost(QString::fromLatin1(host.trimmed()));
    // Any address literal is accepted, even one not in own.addresses; a name must be one of this
    // computer's own.
    return split && (!QHostAddress(split->first).isNull() || namesThisComputer(split->first, own));
}

bool isLoopbackPeer(const QString& remoteAddress)
{
    const QHostAddress address(remoteAddress);
    // Text that is no address, such as an empty peer or "null", parses to a null address and is
    // not taken as local.
    return !address.isNull() && plainAddress(address).isLoopback();
}

} // namespace tavelo

#include "tavelo_desktop/logic/server_route_queries.h"

#include "tavelo_shared/util/json.h"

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
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

// A whole number in the query; none when absent or not one.
std::optional<int> wholeNumberItem(const QUrlQuery& query, const QString& key)
{
    if (!query.hasQueryItem(key))
        return std::nullopt;
    bool ok = false;
    const int value = query.queryItemValue(key).toInt(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

QString frameIdOr(const QUrlQuery& query, const QString& fallback)
{
    return decodedItem(query, QStringLiteral("frame_id")).value_or(fallback);
}

// The body's reading; throws with the text the frame gets back.
CheckinReport checkinReportOf(const QByteArray& text, const QDateTime& nowUtc)
{
    const auto body = parseJson(text);
    if (!body || !body->is_object())
        throw std::invalid_argument("body is not a JSON object");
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
        if (!(seconds > -62135596800.0 && seconds < 253402300800.0))
            throw std::out_of_range("time out of range");
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
    };
    CheckinReport report;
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
        report.hasBattery = true;
        const Json& battery = *it;
        if (const auto p = battery.find("percentage"); p != battery.end() && !p->is_null()) {
            if (!p->is_number())
                throw std::invalid_argument("percentage is not a number");
            report.batteryPercentage = wholePartAsInt(p->get<double>());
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

QString checkinFrameId(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

CheckinReading readCheckinReport(const QByteArray& body, const QDateTime& nowUtc)
{
    try {
        return {checkinReportOf(body, nowUtc), QString()};
    } catch (const std::exception& e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

QString adminFrameId(const QString& path) { return path.mid(QStringLiteral("/admin/api/frames/").size()); }

LogsQuery readLogsQuery(const QUrlQuery& query)
{
    return {wholeNumberItem(query, QStringLiteral("limit")).value_or(100)};
}

namespace {

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

} // namespace

std::optional<QString> frameIdRefusal(const QString& id)
{
    if (id.size() > kMaxFrameIdLength)
        return QStringLiteral("frame_id is longer than %1 characters").arg(kMaxFrameIdLength);
    for (const QChar ch : id) {
        if (isControl(ch.unicode()))
            return QStringLiteral("frame_id holds a control character");
    }
    return std::nullopt;
}

QString loggableText(const QString& text, int maxLength)
{
    QString out;
    const QString kept = text.left(maxLength);
    out.reserve(kept.size());
    for (const QChar ch : kept) {
        const char16_t c = ch.unicode();
        if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (isControl(c))
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    if (text.size() > maxLength)
        out += QChar(0x2026);
    return out;
}

bool isLoopbackPeer(const QString& remoteAddress)
{
    const QHostAddress address(remoteAddress);
    if (address.isNull())
        return false;
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).isLoopback() : address.isLoopback();
}

} // namespace tavelo

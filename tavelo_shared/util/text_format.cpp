/*
 * Turns reals, times and failures into text, reads times back, and tells which characters are
 * control or invisible ones. formatReal does all the layout of a number, and formatRealQ only
 * changes the string type. isoTime goes through isoTimeMicros, so both share one date pattern;
 * parseIsoTime reads that form back, cut to milliseconds. Nothing is kept between calls except the
 * compiled pattern of parseIsoTime.
 */
#include "tavelo_shared/util/text_format.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace tavelo {

std::string formatReal(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits that round-trip, then laid out the way a JavaScript-like
    // runtime prints numbers: plain decimals between 1e-6 and 1e21.
    char buf[64];
    // 1234.5 gives "1.2345e+03", from which come the digits "12345", exponent 3 and n = 5.
    // to_chars writes no terminating zero, so the string must end at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, std::abs(value), std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto ePos = sci.find('e');
    std::string digits = sci.substr(0, ePos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // atoi takes the sign and drops the zero padding: "-07" becomes -7.
    const int exponent = std::atoi(sci.c_str() + ePos + 1);
    const int n = static_cast<int>(digits.size());

    std::string out = value < 0 ? "-" : "";
    const double magnitude = std::abs(value);
    if (magnitude >= 1e21 || magnitude < 1e-6) {
        out += digits.substr(0, 1);
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent >= 0 ? "e+" : "e-";
        out += std::to_string(std::abs(exponent));
        return out;
    }
    // 1500 has digits "15" and exponent 3, so two zeros are added: "1500.0". 1234.5 has more
    // digits than its whole part needs and is split after the fourth.
    if (exponent >= 0) {
        if (n <= exponent + 1) {
            out += digits;
            out.append(static_cast<size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<size_t>(exponent + 1));
        }
    } else {
        // 0.00123 has exponent -3, so two zeros go between the point and "123".
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

QString formatRealQ(double value) { return QString::fromStdString(formatReal(value)); }

QString isoTimeMicros(qint64 micros, Qt::TimeSpec spec)
{
    qint64 ms = micros / 1000;
    int restMicros = static_cast<int>(micros % 1000);
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. -1 gives ms
    // 0 and rest -1, which become ms -1 and rest 999: 23:59:59.999999 on the last day of 1969 in
    // UTC.
    if (restMicros < 0) {
        restMicros += 1000;
        ms -= 1;
    }
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, spec == Qt::UTC ? Qt::UTC : Qt::LocalTime);
    QString out = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The padding makes these digits continue the milliseconds: .120 with 7 left over reads
    // ".120007".
    if (restMicros != 0)
        out += QStringLiteral("%1").arg(restMicros, 3, 10, QLatin1Char('0'));
    if (spec == Qt::UTC)
        out += QLatin1Char('Z');
    return out;
}

QString isoTime(const QDateTime& time)
{
    const bool utc = time.timeSpec() == Qt::UTC;
    // Whole milliseconds leave no remainder, so three fraction digits are written. A time with a
    // spec other than UTC comes out as local time without a suffix.
    return isoTimeMicros(time.toMSecsSinceEpoch() * 1000, utc ? Qt::UTC : Qt::LocalTime);
}

std::optional<QDateTime> parseIsoTime(const QString& text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?\s*(Z|z|[+-]\d{2}:?\d{2})?\s*$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    int msec = 0;
    // "5" is padded to 500, and "1234567" is cut to 123, not rounded.
    if (const QString frac = m.captured(7); !frac.isEmpty())
        msec = (frac + QStringLiteral("00")).left(3).toInt();
    // Groups that matched nothing read as 0, so a date alone means midnight.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), msec);
    if (!time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        const QDateTime local(date, time, Qt::LocalTime);
        if (local.isValid())
            return local;
        // A wall time in the hour skipped at a daylight-saving change: take the
        // moment it stands for (02:30 reads as 03:30), not an invalid time.
        const QDateTime moved = QDateTime::fromMSecsSinceEpoch(local.toMSecsSinceEpoch(), Qt::LocalTime);
        return moved.isValid() ? std::optional<QDateTime>(moved) : std::nullopt;
    }
    if (zone.compare(QStringLiteral("Z"), Qt::CaseInsensitive) == 0)
        return QDateTime(date, time, Qt::UTC);
    QString digits = zone.mid(1);
    digits.remove(QLatin1Char(':'));
    const int minutes = digits.mid(2, 2).toInt();
    // Without this check "+05:75" would pass as +06:15.
    if (minutes > 59)
        return std::nullopt;
    // The sign applies to the whole sum: "-03:30" gives -12600 seconds, not -3 hours plus 30
    // minutes.
    const int offset = (digits.left(2).toInt() * 3600 + minutes * 60) * (zone[0] == QLatin1Char('-') ? -1 : 1);
    const QTimeZone fixed(offset);
    // An offset no zone can have (beyond ±14:00) is not a time.
    if (!fixed.isValid())
        return std::nullopt;
    const QDateTime out(date, time, fixed);
    return out.isValid() ? std::optional<QDateTime>(out) : std::nullopt;
}

QString exceptionText(const QString& message) { return QStringLiteral("Exception: ") + message; }

// The type of a held exception can only be told by throwing it again. The pointer must not be
// null, as rethrow_exception requires.
QString failureMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Tab and line breaks count as control characters too; the no-break space U+00A0 is the first one
// past the upper range.
bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

bool isInvisibleCharacter(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: break;
    }
    // Fillers and the other characters Unicode says to draw as nothing. Not the
    // variation selectors: they only choose how the character before them is
    // drawn ("⚠️" is one).
    struct Range {
        char32_t first, last;
    };
    // Both ends belong to a range. The gap between 0xE00FF and 0xE01F0 leaves out the
    // supplementary variation selectors, for the reason above.
    static constexpr Range kBlank[] = {
        {0x034F, 0x034F},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
        {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
    };
    return std::any_of(std::begin(kBlank), std::end(kBlank),
                       [c](const Range& range) { return c >= range.first && c <= range.last; });
}

} // namespace tavelo

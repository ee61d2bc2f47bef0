#pragma once
// The text forms the stored and wire formats use: reals in shortest
// round-trip form (whole values with ".0"), local ISO 8601 times with
// milliseconds (microseconds only when non-zero), errors as "Exception: …".

#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace tavelo {

// 1.0 -> "1.0", 0.1 -> "0.1", 1e21 -> "1e+21", 1e-7 -> "1e-7", NaN -> "NaN".
std::string formatReal(double value);
QString formatRealQ(double value);

// "2024-03-05T14:07:09.120" for a local time, with "Z" appended for UTC.
QString isoTime(const QDateTime& time);
// Same, from microseconds since the epoch, so sub-millisecond parts survive.
QString isoTimeMicros(qint64 microsecondsSinceEpoch, Qt::TimeSpec spec = Qt::LocalTime);

// Lenient reader: date only, "T" or blank separator, 0–6 fraction digits,
// "Z" or a ±hh:mm offset. nullopt when the text is not a time.
std::optional<QDateTime> parseIsoTime(const QString& text);

// "Exception: <message>": how the photo server's error replies name a failure
// (what users read carries the message alone).
QString exceptionText(const QString& message);

// The message of a caught failure: what() of a standard exception, else "unknown error".
QString failureMessage(std::exception_ptr error);

// A C0 or C1 control character (U+0000–U+001F, U+007F–U+009F).
bool isControlCharacter(char32_t c);

// A character that shows nothing where it stands yet changes how text reads:
// formatting characters (direction overrides, zero-width ones), the line and
// paragraph separators, and the fillers and other characters drawn as
// nothing or a blank (U+3164, U+115F, U+2800 …).
bool isInvisibleCharacter(char32_t c);

} // namespace tavelo

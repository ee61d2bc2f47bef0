/*
 * Writes bracketed log lines to stderr and passes each on to one optional sink, which a mutex
 * guards. Text from outside goes through loggableText before it reaches logLine, which escapes
 * nothing itself.
 */
#include "tavelo_shared/util/log.h"

#include "tavelo_shared/util/text_format.h"

#include <QMutex>

#include <algorithm>
#include <cstdio>

namespace tavelo {
namespace {
QMutex sinkMutex;
LogSink& sinkRef()
{
    static LogSink sink;
    return sink;
}
} // namespace

void logLine(const QString& component, const QString& message)
{
    const QString line = QLatin1Char('[') + component + QStringLiteral("] ") + message;
    const QByteArray bytes = line.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    // The sink is copied under the lock and called after it is released, so a sink may itself log
    // or call setLogSink without deadlock. One just replaced may therefore still get a last line.
    LogSink sink;
    {
        QMutexLocker lock(&sinkMutex);
        sink = sinkRef();
    }
    if (sink)
        sink(line);
}

LogSink setLogSink(LogSink sink)
{
    QMutexLocker lock(&sinkMutex);
    LogSink previous = std::move(sinkRef());
    sinkRef() = std::move(sink);
    return previous;
}

QString loggableText(const QString& text, int maxLength)
{
    // Most lines (every request logs some) have nothing to escape: checked
    // in place, without the copy below.
    const bool asItIs = text.size() <= maxLength && std::none_of(text.cbegin(), text.cend(), [](QChar c) {
                            const char16_t u = c.unicode();
                            // A surrogate forces the slow path, since only the joined pair can be
                            // judged invisible or not.
                            return isControlCharacter(u) || (u >= 0x80 && (c.isSurrogate() || isInvisibleCharacter(u)));
                        });
    if (asItIs)
        return text;
    QString kept = text.left(std::max(0, maxLength));
    if (!kept.isEmpty() && kept.back().isHighSurrogate())
        kept.chop(1); // half a character is no character
    QString out;
    out.reserve(kept.size());
    // Escapes are added after the cut, so the result may exceed maxLength: "a\nbc" cut to 3 gives
    // a, \\n, b and the ellipsis.
    for (const char32_t c : kept.toUcs4()) {
        if (c == U'\n')
            out += QLatin1String("\\n");
        else if (c == U'\r')
            out += QLatin1String("\\r");
        else if (c == U'\t')
            out += QLatin1String("\\t");
        else if (isControlCharacter(c))
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        else if (isInvisibleCharacter(c))
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else if (QChar::requiresSurrogates(c))
            out += QChar(QChar::highSurrogate(c)), out += QChar(QChar::lowSurrogate(c));
        else
            out += QChar(char16_t(c));
    }
    if (text.size() > maxLength)
        out += QChar(0x2026);
    return out;
}

} // namespace tavelo

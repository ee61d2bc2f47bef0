#include "tavelo_shared/util/log.h"

#include <QMutex>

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

} // namespace tavelo

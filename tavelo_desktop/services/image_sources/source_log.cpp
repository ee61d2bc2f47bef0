/*
 * Flattens a message to one line, then passes it to logLine and, from sourceLog alone, to an open
 * crash log.
 */
#include "tavelo_desktop/services/image_sources/source_log.h"

#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/util/log.h"

#include <limits>

namespace tavelo {

namespace {

QString oneLine(const QString& message) { return loggableText(message, std::numeric_limits<int>::max()); }

} // namespace

void sourceLog(const QString& component, const QString& message, const QString& stackTrace)
{
    QString line = oneLine(message);
    // Added after oneLine has run, so the trace keeps its line breaks.
    if (!stackTrace.isEmpty())
        line += QLatin1Char('\n') + stackTrace;
    logLine(component, line);
    // The entry is a single text, so the component goes in front here.
    if (const auto path = crashLogHandle())
        appendCrashLogEntry(*path, QLatin1Char('[') + component + QStringLiteral("] ") + line);
}

void sourceTrace(const QString& component, const QString& message) { logLine(component, oneLine(message)); }

} // namespace tavelo

#include "tavelo_desktop/services/image_sources/source_log.h"

#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/util/log.h"

namespace tavelo {

void sourceLog(const QString& component, const QString& message)
{
    logLine(component, message);
    if (const auto path = crashLogHandle())
        appendCrashLogEntry(*path, QLatin1Char('[') + component + QStringLiteral("] ") + message);
}

void sourceTrace(const QString& component, const QString& message) { logLine(component, message); }

} // namespace tavelo

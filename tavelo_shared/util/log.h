#pragma once
// One-line bracket logging to the debug console: "[FrameManager] Saved to storage".

#include <QString>

#include <functional>

namespace tavelo {

void logLine(const QString& component, const QString& message);

// Extra receiver of every line (the crash log, a test); returns the previous one.
using LogSink = std::function<void(const QString& line)>;
LogSink setLogSink(LogSink sink);

} // namespace tavelo

#pragma once
// One-line bracket logging to the debug console: "[FrameManager] Saved to storage".

#include <QString>

#include <functional>

namespace tavelo {

void logLine(const QString& component, const QString& message);

// Extra receiver of every line (the crash log, a test); returns the previous one.
using LogSink = std::function<void(const QString& line)>;
LogSink setLogSink(LogSink sink);

// A text from outside (a peer's request, a file's name, a system's error) made
// safe for one log line: control characters written as escapes ("\n",
// "\x1b"), invisible ones (isInvisibleCharacter) as "\u202e", cut to
// `maxLength` characters with "…" after. A line break in a photo's name can
// then never start a log entry of its own.
QString loggableText(const QString& text, int maxLength = 128);

} // namespace tavelo

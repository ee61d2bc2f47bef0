#pragma once
// The crash log ".tavelo_crash.log" in the user's home folder: one entry a
// line, "[<local ISO time>] <message>", after the first line
// "=== Tavelo started <time> ===". main() sets the process-wide handle; other
// components append through crashLog() or, with their own path, appendCrashLogEntry().

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavelo {

// USERPROFILE, else HOME, else ".", joined with "/.tavelo_crash.log".
QString crashLogPathFor(const std::optional<QString>& userProfile, const std::optional<QString>& home);
QString crashLogPath(); // from the environment

// Local ISO time: milliseconds, plus three digits of microseconds when not zero.
QString crashLogTime(qint64 microsecondsSinceEpoch);
QString crashLogEntry(qint64 microsecondsSinceEpoch, const QString& message); // "[time] message"
QString crashLogStartLine(qint64 microsecondsSinceEpoch);                     // "=== Tavelo started time ==="
qint64 crashLogClockMicros();                                                 // now, in microseconds since the epoch

// Sets the process-wide handle to `path`, keeps the previous run's log as
// "<path>.1" (its earlier part, "<path>.2", goes) and starts the file with the first line. On failure prints
// "Failed to init crash log: <error>" and returns false; the handle stays set.
bool initCrashLog(const QString& path);
std::optional<QString> crashLogHandle();
void clearCrashLogHandle();

// A log that reaches its cap is moved to "<path>.2" (replacing this run's
// earlier part) and starts again with "=== Tavelo log continued <time> ===";
// "<path>.1", the previous run's log, is never touched by it. On disk the
// three stay near three times the cap.
inline constexpr qint64 kDefaultCrashLogCapBytes = 8 * 1024 * 1024;
void setCrashLogCapBytes(qint64 bytes);
qint64 crashLogCapBytes();
QString crashLogContinuedLine(qint64 microsecondsSinceEpoch);

// Prints the entry and, with a handle, appends it (open, write, flush, close).
// Never fails.
void crashLog(const QString& message);
// The same line appended to a given file; for writers that derive the path themselves.
void appendCrashLogEntry(const QString& path, const QString& message);

// The calling thread's stack, one frame a line (empty where unsupported).
QString currentStackTrace();

// "UNCAUGHT: <error>\n<stack>", the error on one line (loggableText).
void reportUncaught(const QString& error, const QString& stackTrace);

// Qt's critical and fatal messages: the previous handler prints them first,
// then "EngineError: <message>\n<stack>" goes to the crash log.
void installEngineErrorHook();
void removeEngineErrorHook();

// An exception that escapes everything ends the process; log it first.
// installCrashHandlers() (crash_signals.h) installs this and the signal handlers.
void installTerminateHandler();

// Starts a task without waiting for it; an exception it lets escape becomes
// one "UNCAUGHT: " entry and nothing else happens.
void startGuarded(QCoro::Task<> task);

} // namespace tavelo

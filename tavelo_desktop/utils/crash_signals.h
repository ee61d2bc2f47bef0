#pragma once
// Fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) leave one record in
// the crash log before the process dies: "[<time>] FATAL SIGNAL: <name>
// (<description>)" and the stack, one frame a line. The handler only makes
// async-signal-safe calls, so the log file is opened beforehand by
// initCrashLog(), and the default action runs afterwards (same exit status
// and core dump as without the handler).

#include <cstddef>
#include <cstdint>

class QString;

namespace tavelo {

// Installs the signal handlers (on their own stack, so a stack overflow is
// recorded too) and the terminate handler. Idempotent.
void installCrashHandlers();

// The file the signal handler appends to; crash_log.cpp keeps it in step with
// the crash log handle. An empty path closes it.
void setCrashRecordFile(const QString& path);
// The local time's offset from UTC, read outside the handler (localtime is
// not async-signal-safe); refreshed whenever the crash log is written.
void refreshCrashRecordTimeZone();
// Before std::abort() from a handler that already wrote its record: the
// abort then ends the process without a second record.
void suppressNextCrashRecord();

// The crash log's time form ("YYYY-MM-DDTHH:MM:SS.mmm", three more digits
// when the microseconds are not zero) for a UTC time and a fixed offset,
// without allocating. Writes at most 27 characters and a terminating zero;
// returns the length.
std::size_t formatCrashRecordTime(char* out, std::int64_t microsecondsSinceEpoch, long utcOffsetSeconds);

} // namespace tavelo

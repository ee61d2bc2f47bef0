/*
 * Records a fatal signal on stderr and in the crash log, then ends the process by that signal's
 * default action. Ordinary code prepares what the handler may only read: an open descriptor and
 * the UTC offset, both kept in atomics. The handler formats the time with integer arithmetic and
 * writes through raw descriptors. Without __unix__ only the terminate handler is installed.
 */
#include "tavelo_desktop/utils/crash_signals.h"

#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/signal_default.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace tavelo {

namespace {

// Seconds to add to UTC; until the first refresh it is zero and records would carry UTC.
std::atomic<long> g_utcOffset{0};
std::atomic<bool> g_suppressed{false};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, int& year, int& month, int& day)
{
    // Counts from 0000-03-01 instead, which puts the leap day at the end of a year. Day 0 becomes
    // 719468: era 4, day 135080 of it, year 369, day 306, shifted month 10, so January 1; January
    // and February belong to the next civil year, hence 1600 + 369 + 1 = 1970.
    days += 719468;
    // Rounds down for negative days too: -1 gives era -1 and day 146096, so the unsigned
    // arithmetic below never sees a negative.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153; // March-based
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0));
}

// Fills from the right with leading zeros and moves `out` past the field: 7 in width 3 gives
// "007". The value must not be negative, or the remainders would yield characters below '0'.
void putDigits(char*& out, std::int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out += width;
}

// Plain division rounds towards zero. For one microsecond before 1970 this gives second -1,
// leaving 999999 microseconds rather than a negative rest.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

} // namespace

std::size_t formatCrashRecordTime(char* out, std::int64_t microsecondsSinceEpoch, long utcOffsetSeconds)
{
    const std::int64_t local = microsecondsSinceEpoch + std::int64_t(utcOffsetSeconds) * 1000000;
    const std::int64_t seconds = floorDiv(local, 1000000);
    const std::int64_t micros = local - seconds * 1000000;
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secondOfDay = seconds - days * 86400;
    int year = 0, month = 0, day = 0;
    civilFromDays(days, year, month, day);

    char* p = out;
    putDigits(p, year < 0 ? 0 : year % 10000, 4);
    *p++ = '-';
    putDigits(p, month, 2);
    *p++ = '-';
    putDigits(p, day, 2);
    *p++ = 'T';
    putDigits(p, secondOfDay / 3600, 2);
    *p++ = ':';
    putDigits(p, secondOfDay / 60 % 60, 2);
    *p++ = ':';
    putDigits(p, secondOfDay % 60, 2);
    *p++ = '.';
    putDigits(p, micros / 1000, 3);
    // 250000 microseconds end as ".250", 250007 as ".250007".
    if (micros % 1000 != 0)
        putDigits(p, micros % 1000, 3);
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

void refreshCrashRecordTimeZone()
{
#if defined(__unix__)
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        g_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
#endif
}

void suppressNextCrashRecord() { g_suppressed.store(true); }

#if defined(__unix__)

namespace {

std::atomic<int> g_fd{-1};
// Kernel id of the first thread to crash, 0 while there is none; it is never reset.
std::atomic<long> g_crashingThread{0};

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (Segmentation fault)";
    case SIGABRT: return "SIGABRT (Aborted)";
    case SIGBUS: return "SIGBUS (Bus error)";
    case SIGFPE: return "SIGFPE (Floating-point exception)";
    case SIGILL: return "SIGILL (Illegal instruction)";
    }
    return "unknown signal";
}

// A fixed buffer the handler fills without allocating.
struct Record {
    char text[256];
    std::size_t size = 0;
    // Text that no longer fits is cut off. No terminating zero is stored, so readers must go by
    // `size`.
    void add(const char* s)
    {
        const std::size_t n = std::strlen(s);
        const std::size_t room = sizeof(text) - size;
        const std::size_t take = n < room ? n : room;
        std::memcpy(text + size, s, take);
        size += take;
    }
};

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void onFatalSignal(int sig)
{
    const int savedErrno = errno;
    const long self = syscall(SYS_gettid);
    long expected = 0;
    // On failure `expected` receives the id of the thread already recording. Another thread must
    // wait here: returning would run its faulting instruction again, and ending the process would
    // cut the record short.
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing its record and ends the process after it.
        if (expected != self) {
            for (;;)
                pause();
        }
        endBySignalsDefault(sig); // a fault inside this handler: no second record
    }

    if (!g_suppressed.load()) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char time[32];
        formatCrashRecordTime(time, std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                              g_utcOffset.load(std::memory_order_relaxed));
        Record head;
        head.add("[");
        head.add(time);
        head.add("] FATAL SIGNAL: ");
        head.add(signalName(sig));
        head.add("\n");

#if defined(__GLIBC__)
        void* frames[64];
        // Taken once, so both outputs show the same frames.
        const int count = backtrace(frames, 64);
#endif
        // The console gets the record as every entry does, then the file.
        for (const int fd : {STDERR_FILENO, g_fd.load()}) {
            if (fd < 0)
                continue;
            writeAll(fd, head.text, head.size);
#if defined(__GLIBC__)
            if (count > 1)
                backtrace_symbols_fd(frames + 1, count - 1, fd); // frame 0 is this handler
#endif
            if (fd != STDERR_FILENO)
                fsync(fd);
        }
    }
    errno = savedErrno;
    endBySignalsDefault(sig);
}

} // namespace

void setCrashRecordFile(const QString& path)
{
    int fd = -1;
    if (!path.isEmpty())
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Swapped before the old one is closed, so a crash in between finds an open descriptor. A
    // failed open stores -1, and records then go to stderr only.
    const int previous = g_fd.exchange(fd);
    if (previous >= 0)
        ::close(previous);
    refreshCrashRecordTimeZone();
}

void installCrashHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // The first backtrace() loads the unwinder, which must not happen
        // inside a signal handler.
        void* frames[2];
        backtrace(frames, 2);
#endif
        // A stack of its own for the handler, so an overflow of the main
        // thread's stack is recorded too.
        static char altStack[64 * 1024];
        // An alternate stack belongs to the calling thread alone, so this has to run on the main
        // thread.
        stack_t stack{};
        stack.ss_sp = altStack;
        stack.ss_size = sizeof(altStack);
        sigaltstack(&stack, nullptr);

        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        action.sa_flags = SA_ONSTACK;
        // Other signals stay unblocked, so a different fault inside the handler enters it again
        // and meets the thread check.
        sigemptyset(&action.sa_mask);
        for (const int sig : kSignals)
            sigaction(sig, &action, nullptr);
        refreshCrashRecordTimeZone();
    });
    installTerminateHandler();
}

#else

void setCrashRecordFile(const QString&) {}

void installCrashHandlers() { installTerminateHandler(); }

#endif

} // namespace tavelo

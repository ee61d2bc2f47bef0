#include "tavelo_desktop/utils/crash_log.h"

#include "tavelo_desktop/utils/crash_signals.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/text_format.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#endif

namespace tavelo {

namespace {

constexpr char kFileName[] = "/.tavelo_crash.log";

// Entries may come from worker threads too; one writer at a time.
std::mutex& writeLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<QString>& handle()
{
    static std::optional<QString> path;
    return path;
}

std::optional<QString> environment(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

// Prints a line to the debug console without going through Qt's message
// handler, so the engine error hook never sees its own output.
void printLine(const QString& line)
{
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

std::atomic<qint64> g_capBytes{kDefaultCrashLogCapBytes};

// This run's earlier lines once the log reached its cap; "<path>.1" keeps the
// previous run's, with the record of how it ended, whatever this run writes.
QString earlierPart(const QString& path) { return path + QStringLiteral(".2"); }

// Appends one line to the log at `path`, moving a full log aside first.
// The caller holds the write lock.
void appendLine(const QString& path, const QByteArray& line)
{
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        if (file.size() + line.size() <= g_capBytes.load() || file.size() == 0) {
            file.write(line);
            file.flush();
            return;
        }
    }
    const QString earlier = earlierPart(path);
    QFile::remove(earlier);
    if (!QFile::rename(path, earlier))
        QFile::remove(path);
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, ownerOnly))
        return;
    file.write(crashLogContinuedLine(crashLogClockMicros()).toUtf8() + '\n');
    file.write(line);
    file.flush();
    // The fatal-signal handler's descriptor still points at the moved file.
    if (handle() && *handle() == path)
        setCrashRecordFile(path);
}

QtMessageHandler g_previousHandler = nullptr;
bool g_hookInstalled = false;
thread_local bool g_inHook = false;

void engineErrorHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        printLine(message);
    if ((type != QtCriticalMsg && type != QtFatalMsg) || g_inHook)
        return;
    g_inHook = true;
    // The message may quote file names: one line, then the stack.
    crashLog(QStringLiteral("EngineError: ") + loggableText(message, std::numeric_limits<int>::max())
             + QLatin1Char('\n') + currentStackTrace());
    g_inHook = false;
    // A fatal message aborts next: this entry is its record.
    if (type == QtFatalMsg)
        suppressNextCrashRecord();
}

QCoro::Task<> runGuarded(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception& e) {
        reportUncaught(QString::fromUtf8(e.what()), currentStackTrace());
    } catch (...) {
        reportUncaught(QStringLiteral("unknown exception"), currentStackTrace());
    }
}

} // namespace

QString crashLogPathFor(const std::optional<QString>& userProfile, const std::optional<QString>& home)
{
    // An empty variable counts as unset: it would put the log at the file-system root.
    QString folder = QStringLiteral(".");
    if (userProfile && !userProfile->isEmpty())
        folder = *userProfile;
    else if (home && !home->isEmpty())
        folder = *home;
    return folder + QLatin1String(kFileName);
}

QString crashLogPath() { return crashLogPathFor(environment("USERPROFILE"), environment("HOME")); }

QString crashLogTime(qint64 microsecondsSinceEpoch) { return isoTimeMicros(microsecondsSinceEpoch, Qt::LocalTime); }

QString crashLogEntry(qint64 microsecondsSinceEpoch, const QString& message)
{
    return QLatin1Char('[') + crashLogTime(microsecondsSinceEpoch) + QStringLiteral("] ") + message;
}

QString crashLogStartLine(qint64 microsecondsSinceEpoch)
{
    return QStringLiteral("=== Tavelo started ") + crashLogTime(microsecondsSinceEpoch) + QStringLiteral(" ===");
}

qint64 crashLogClockMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool initCrashLog(const QString& path)
{
    handle() = path;
    // Keep the previous run's lines: they are what a crash report needs.
    // Its earlier part, moved aside when it reached the cap, is not.
    QFile::remove(earlierPart(path));
    if (QFile::exists(path)) {
        const QString previous = path + QStringLiteral(".1");
        QFile::remove(previous);
        if (!QFile::rename(path, previous))
            QFile::copy(path, previous);
    }
    // Logs name networks, frames and paths: for the user's eyes only.
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    bool written = false;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly)) {
            printLine(QStringLiteral("Failed to init crash log: ") + file.errorString());
        } else {
            file.setPermissions(ownerOnly); // a file that was there already keeps its own otherwise
            const QByteArray line = crashLogStartLine(crashLogClockMicros()).toUtf8() + '\n';
            written = file.write(line) == line.size() && file.flush();
            if (!written)
                printLine(QStringLiteral("Failed to init crash log: ") + file.errorString());
        }
    }
    if (QFile::exists(path + QStringLiteral(".1")))
        QFile::setPermissions(path + QStringLiteral(".1"), ownerOnly);
    // The fatal-signal handler cannot open files: it gets its own descriptor now.
    setCrashRecordFile(path);
    return written;
}

std::optional<QString> crashLogHandle() { return handle(); }

void clearCrashLogHandle()
{
    handle().reset();
    setCrashRecordFile({});
}

void setCrashLogCapBytes(qint64 bytes) { g_capBytes = std::max<qint64>(1, bytes); }

qint64 crashLogCapBytes() { return g_capBytes.load(); }

QString crashLogContinuedLine(qint64 microsecondsSinceEpoch)
{
    return QStringLiteral("=== Tavelo log continued ") + crashLogTime(microsecondsSinceEpoch) + QStringLiteral(" ===");
}

void appendCrashLogEntry(const QString& path, const QString& message)
{
    std::lock_guard guard(writeLock());
    appendLine(path, crashLogEntry(crashLogClockMicros(), message).toUtf8() + '\n');
}

void crashLog(const QString& message)
{
    const QString line = crashLogEntry(crashLogClockMicros(), message);
    printLine(line);
    refreshCrashRecordTimeZone();
    std::lock_guard guard(writeLock());
    if (const auto path = handle())
        appendLine(*path, line.toUtf8() + '\n');
}

QString currentStackTrace()
{
#if defined(__GLIBC__)
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QStringList lines;
    for (int i = 1; i < count; ++i) { // frame 0 is this function
        QString text = QString::fromLocal8Bit(symbols[i]);
        // "lib(_ZN6tavelo3fooEv+0x12) [0x...]": demangle the name between '(' and '+'.
        const char* open = std::strchr(symbols[i], '(');
        const char* plus = open ? std::strchr(open, '+') : nullptr;
        if (open && plus && plus > open + 1) {
            const std::string mangled(open + 1, plus);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled)
                text = QStringLiteral("#%1 %2 (%3)").arg(i - 1).arg(QString::fromUtf8(demangled), text);
            std::free(demangled);
        }
        lines << text;
    }
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
#else
    return {};
#endif
}

void reportUncaught(const QString& error, const QString& stackTrace)
{
    // An error's text may quote a file name or a peer's answer: one line, then the stack.
    crashLog(QStringLiteral("UNCAUGHT: ") + loggableText(error, std::numeric_limits<int>::max()) + QLatin1Char('\n')
             + stackTrace);
}

void installEngineErrorHook()
{
    if (g_hookInstalled)
        return;
    g_previousHandler = qInstallMessageHandler(engineErrorHandler);
    g_hookInstalled = true;
}

void removeEngineErrorHook()
{
    if (!g_hookInstalled)
        return;
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    g_hookInstalled = false;
}

void installTerminateHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate([] {
            QString error = QStringLiteral("terminate called");
            if (std::exception_ptr current = std::current_exception()) {
                try {
                    std::rethrow_exception(current);
                } catch (const std::exception& e) {
                    error = QString::fromUtf8(e.what());
                } catch (...) {
                    error = QStringLiteral("unknown exception");
                }
            }
            reportUncaught(error, currentStackTrace());
            suppressNextCrashRecord(); // this was the record; the abort adds none
            std::abort();
        });
    });
}

void startGuarded(QCoro::Task<> task) { runGuarded(std::move(task)); }

} // namespace tavelo

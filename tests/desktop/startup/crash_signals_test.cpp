// Crashes leave a trace: a child process starts the crash log as the
// application does and crashes on purpose; its log then holds one record
// naming the signal (or the escaped exception) and the crashing function,
// and the child still dies of the original signal.
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/crash_signals.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavelo {
namespace {

struct ChildEnd {
    bool signalled = false;
    int signal = 0;
};

ChildEnd runCrashChild(const char* mode, const QString& log)
{
    const QByteArray program = TAVELO_CRASH_CHILD;
    const QByteArray logPath = log.toLocal8Bit();
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(mode),
                    const_cast<char*>(logPath.constData()), nullptr};
    // Its stderr (the console copy of the record) would only clutter the test output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return {};
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(CrashSignals, EachFatalWayLeavesOneRecordWithItsNameAndStack)
{
    struct Case {
        const char* mode;
        int signal;
        const char* record;   // the entry's message
        const char* function; // the crashing function, named in the stack
    } cases[] = {
        {"segv", SIGSEGV, "FATAL SIGNAL: SIGSEGV (Segmentation fault)", "crashBySegmentationFault"},
        {"abort", SIGABRT, "FATAL SIGNAL: SIGABRT (Aborted)", "crashByAbort"},
        {"bus", SIGBUS, "FATAL SIGNAL: SIGBUS (Bus error)", "crashByBusError"},
        {"fpe", SIGFPE, "FATAL SIGNAL: SIGFPE (Floating-point exception)", "crashByDivisionByZero"},
        {"ill", SIGILL, "FATAL SIGNAL: SIGILL (Illegal instruction)", "crashByIllegalInstruction"},
        // An exception nothing catches: the terminate handler's record, then
        // the abort, which adds no second one.
        {"terminate", SIGABRT, "UNCAUGHT: thrown on purpose", "crashByUncaughtException"},
        // A fatal framework message: its EngineError entry is the record.
        {"fatal", SIGABRT, "EngineError: fatal on purpose", "crashByFatalMessage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir home;
        const QString log = home.filePath(".tavelo_crash.log");

        const ChildEnd end = runCrashChild(c.mode, log);
        EXPECT_TRUE(end.signalled) << "the default action still ends the process";
        EXPECT_EQ(end.signal, c.signal);

        const QString text = readAll(log);
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        ASSERT_GE(lines.size(), 2) << text.toStdString();
        EXPECT_TRUE(lines[0].startsWith("=== Tavelo started ")) << "the start line stays first";
        int records = 0;
        qsizetype recordLine = -1;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Only an entry's first line carries a time stamp.
            if (lines[i].startsWith('[') && lines[i].contains("] ")) {
                ++records;
                if (lines[i].endsWith(QLatin1String(c.record)))
                    recordLine = i;
            }
        }
        EXPECT_EQ(records, 1) << text.toStdString();
        ASSERT_GE(recordLine, 0) << text.toStdString();
        EXPECT_TRUE(lines[recordLine].contains(
            QRegularExpression(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?\] )")))
            << lines[recordLine].toStdString();
        const QString stack = lines.mid(recordLine + 1).join('\n');
        EXPECT_TRUE(stack.contains(QLatin1String(c.function))) << text.toStdString();
    }
}

TEST(CrashSignals, RecordTimeReadsAsTheLogsOtherEntries)
{
    // The handler formats the time without the C library's local time; with
    // the zone's offset at that moment it must read as crashLogTime does.
    const QDateTime times[] = {
        QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999)), // leap day, last millisecond
        QDateTime(QDate(2023, 12, 31), QTime(0, 0)),           QDateTime(QDate(2000, 3, 1), QTime(12, 30, 5, 7)),
        QDateTime(QDate(1969, 12, 31), QTime(23, 0, 0, 500)), // before the epoch
        QDateTime(QDate(2099, 7, 4), QTime(8, 5, 9, 40)),
    };
    for (const QDateTime& time : times) {
        for (const int micros : {0, 1, 999}) {
            const qint64 at = time.toMSecsSinceEpoch() * 1000 + micros;
            char text[32];
            const std::size_t size = formatCrashRecordTime(text, at, time.offsetFromUtc());
            EXPECT_EQ(QString::fromLatin1(text, qsizetype(size)), crashLogTime(at));
        }
    }
}

} // namespace
} // namespace tavelo

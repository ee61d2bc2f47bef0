// The crash log: where it lives, how its lines read, what a start does to
// the previous run's log, and the entries the error hooks write.
#include "tavelo_desktop/utils/crash_log.h"

#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

namespace tavelo {
namespace {

// Checks the crash log by writing through its functions and reading the files back as lines.
// initCrashLog moves the previous log to ".1", writes a start line and sets the process-wide
// handle that crashLog, reportUncaught and the engine hook then write to. Because handle, hook and
// size cap are shared by the whole process, the tests undo what they set. Later tests cover
// rotation at the cap, an exception in a task nobody awaits, and Qt messages passing through the
// hook.
QStringList readLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    // The last newline ends a line and does not begin another: without this, "a\nb\n" would split
    // into three parts and the line counts below would be one too high.
    if (text.endsWith('\n'))
        text.chop(1);
    return text.split('\n');
}

// Builds the time from local fields, so the expected texts hold in whatever time zone the tests
// run. Milliseconds and microseconds are separate: 120 and 45 end up as the fraction .120045.
qint64 localMicros(int y, int mo, int d, int h, int mi, int s, int ms, int us)
{
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    return t.toMSecsSinceEpoch() * 1000 + us;
}

// Sets or unsets an environment variable for one test.
class EnvGuard
{
public:
    explicit EnvGuard(const char* name) : _name(name)
    {
        // Asks whether the variable is set before reading it, since qgetenv returns an empty array
        // for an unset variable as well as for an empty one. Restoring must not turn unset into
        // empty.
        if (qEnvironmentVariableIsSet(name))
            _old = qgetenv(name);
    }
    ~EnvGuard()
    {
        if (_old)
            qputenv(_name, *_old);
        else
            qunsetenv(_name);
    }
    void set(const QString& v) { qputenv(_name, v.toUtf8()); }
    void unset() { qunsetenv(_name); }

private:
    // Holds the pointer and not a copy, so the name has to outlive the guard. String literals do.
    const char* _name;
    std::optional<QByteArray> _old;
};

class CrashLogFile : public ::testing::Test
{
protected:
    // GoogleTest runs this even when an ASSERT has ended the test early, so neither hook nor
    // handle leaks into the next test. It also runs before dir is destroyed, so the handle does
    // not outlive the folder it points into.
    void TearDown() override
    {
        removeEngineErrorHook();
        clearCrashLogHandle();
    }
    QString path() const { return dir.filePath(".tavelo_crash.log"); }
    QTemporaryDir dir;
};

TEST(CrashLogPath, UserProfileThenHomeThenCurrentFolder)
{
    struct Case {
        std::optional<QString> userProfile, home;
        QString expected;
    } cases[] = {
        {"C:\\Users\\ann", "/home/ann", "C:\\Users\\ann/.tavelo_crash.log"}, // forward slash on Windows too
        {std::nullopt, "/home/ann", "/home/ann/.tavelo_crash.log"},
        {std::nullopt, std::nullopt, "./.tavelo_crash.log"},
        {"", "/home/ann", "/home/ann/.tavelo_crash.log"}, // empty counts as unset, not the root
        {std::nullopt, "", "./.tavelo_crash.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crashLogPathFor(c.userProfile, c.home), c.expected);
}

TEST(CrashLogPath, ReadsTheEnvironment)
{
    // Both guards are created before the first change, so they save the real values and put them
    // back at the end of the test.
    EnvGuard profile("USERPROFILE");
    EnvGuard home("HOME");
    profile.unset();
    home.set("/home/bob");
    EXPECT_EQ(crashLogPath(), "/home/bob/.tavelo_crash.log");
    // HOME is still set here, so this shows USERPROFILE winning over it.
    profile.set("/profiles/bob");
    EXPECT_EQ(crashLogPath(), "/profiles/bob/.tavelo_crash.log");
    profile.unset();
    home.unset();
    EXPECT_EQ(crashLogPath(), "./.tavelo_crash.log");
}

TEST(CrashLogLines, MillisecondsAndMicrosecondsOnlyWhenNotZero)
{
    EXPECT_EQ(crashLogTime(localMicros(2024, 3, 5, 14, 7, 9, 120, 0)), "2024-03-05T14:07:09.120");
    EXPECT_EQ(crashLogTime(localMicros(2024, 3, 5, 14, 7, 9, 120, 45)), "2024-03-05T14:07:09.120045");
    // Zero milliseconds are still written as three digits, and only the microsecond digits
    // disappear when they are zero.
    EXPECT_EQ(crashLogTime(localMicros(2024, 12, 31, 23, 59, 59, 0, 0)), "2024-12-31T23:59:59.000");
    EXPECT_EQ(crashLogEntry(localMicros(2024, 3, 5, 1, 2, 3, 4, 0), "Crash log initialized at ./.tavelo_crash.log"),
              "[2024-03-05T01:02:03.004] Crash log initialized at ./.tavelo_crash.log");
    EXPECT_EQ(crashLogStartLine(localMicros(2024, 3, 5, 1, 2, 3, 4, 5)),
              "=== Tavelo started 2024-03-05T01:02:03.004005 ===");
}

TEST_F(CrashLogFile, EachStartReplacesTheLogAndKeepsThePreviousRunAside)
{
    ASSERT_TRUE(initCrashLog(path()));
    crashLog("first run");
    ASSERT_TRUE(initCrashLog(path()));
    crashLog("second run");

    const QStringList lines = readLines(path());
    // Two lines are the start line and the one entry of this run. The first run's entry would make
    // it three if the file were appended to instead of replaced.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("=== Tavelo started ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(" ==="));
    EXPECT_TRUE(lines[1].endsWith("] second run"));

    const QStringList previous = readLines(path() + ".1");
    ASSERT_EQ(previous.size(), 2);
    EXPECT_TRUE(previous[1].endsWith("] first run"));
}

TEST_F(CrashLogFile, OnlyItsOwnerCanReadIt)
{
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    {
        // A log left readable by everyone by an earlier version.
        QFile old(path());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.setPermissions(ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    ASSERT_TRUE(initCrashLog(path()));
    crashLog("a line");
    // Qt can report further flags, such as ReadUser for the current user, which would break a
    // plain comparison. The mask keeps the owner, group and other bits.
    const auto owner = [](const QString& file) {
        return QFile::permissions(file)
               & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                  | QFileDevice::ReadOther | QFileDevice::WriteOther);
    };
    EXPECT_EQ(owner(path()), ownerOnly);
    // The start moved the widely readable file here, so its permissions must be narrowed as well
    // and not just those of the new log.
    EXPECT_EQ(owner(path() + ".1"), ownerOnly);
}

TEST_F(CrashLogFile, EntriesMaySpanLinesAndOnlyTheFirstIsStamped)
{
    ASSERT_TRUE(initCrashLog(path()));
    crashLog("UNCAUGHT: boom\n#0 frame one\n#1 frame two");
    const QStringList lines = readLines(path());
    // One start line plus the three lines of the entry.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[1].startsWith('['));
    EXPECT_TRUE(lines[1].endsWith("] UNCAUGHT: boom"));
    EXPECT_EQ(lines[2], "#0 frame one");
}

TEST_F(CrashLogFile, WithoutAHandleEntriesOnlyPrint)
{
    clearCrashLogHandle();
    crashLog("nowhere");
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(CrashLogFile, UnwritableLogFailsQuietlyAndKeepsTheHandle)
{
    // The parent folder does not exist, so opening the file fails. The handle is set all the same,
    // and later entries have to cope with that failure on their own.
    const QString bad = dir.filePath("missing-folder/.tavelo_crash.log");
    EXPECT_FALSE(initCrashLog(bad));
    EXPECT_EQ(crashLogHandle(), bad);
    crashLog("still runs"); // must not throw or create anything
    EXPECT_FALSE(QFile::exists(bad));
}

TEST_F(CrashLogFile, OtherWritersAppendTheSameLineForm)
{
    ASSERT_TRUE(initCrashLog(path()));
    // This writer is given the path and does not go through the handle, yet its line must carry
    // the same stamp.
    appendCrashLogEntry(path(), "[ImageSourceManager] scan failed");
    const QStringList lines = readLines(path());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith("] [ImageSourceManager] scan failed"));
}

TEST_F(CrashLogFile, AFullLogMovesAsideAndStartsAgain)
{
    const qint64 cap = 2000;
    setCrashLogCapBytes(cap);
    ASSERT_TRUE(initCrashLog(path()));
    crashLog("an earlier run");
    ASSERT_TRUE(initCrashLog(path()));
    // The previous run, which rotated its log once and then crashed.
    for (int i = 0; i < 40; ++i)
        crashLog(QStringLiteral("previous run %1 ").arg(i) + QString(40, QLatin1Char('p')));
    reportUncaught(QStringLiteral("std::bad_alloc"), QStringLiteral("#0 frame"));
    ASSERT_TRUE(initCrashLog(path()));
    EXPECT_FALSE(QFile::exists(path() + ".2")) << "the part before belongs to the run before";
    // Both writers, entries of about 60 bytes: several times the cap in all.
    for (int i = 0; i < 200; ++i) {
        // The number is padded to three digits, so entries have equal length and the first three
        // characters can be read back as the number. At about 60 bytes each, 200 entries make
        // roughly 12,000 bytes, six times the cap.
        const QString entry =
            QStringLiteral("entry %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(20, QLatin1Char('x'));
        // The writers take turns, so a cap honoured by just one of them would let the file grow
        // too large.
        if (i % 2)
            crashLog(entry);
        else
            appendCrashLogEntry(path(), entry);
    }
    // The cap is process-wide. It is put back before the checks below, because an ASSERT that
    // fails there would leave the small cap to later tests.
    setCrashLogCapBytes(kDefaultCrashLogCapBytes);

    // The previous run's log, with its crash report, is kept whatever this run wrote.
    const QStringList kept = readLines(path() + ".1");
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_TRUE(kept.first().startsWith("=== Tavelo log continued ")) << kept.first().toStdString();
    EXPECT_TRUE(kept.join('\n').contains("] UNCAUGHT: std::bad_alloc\n#0 frame"));

    const QStringList current = readLines(path());
    // Overflow from the current run goes to ".2", which leaves ".1" to the previous run. Only the
    // newest stretch survives, so the oldest entries may be gone.
    const QStringList earlier = readLines(path() + ".2");
    EXPECT_LE(QFileInfo(path()).size(), cap);
    EXPECT_LE(QFileInfo(path() + ".2").size(), cap);
    EXPECT_TRUE(current.first().startsWith("=== Tavelo log continued ")) << current.first().toStdString();
    EXPECT_TRUE(current.last().contains("] entry 199 "));
    // The two files hold this run's newest entries without a gap.
    const QStringList entries = earlier.mid(1) + current.mid(1);
    for (int i = 1; i < entries.size(); ++i) {
        const int before = entries[i - 1].section(QStringLiteral("] entry "), 1).left(3).toInt();
        EXPECT_EQ(entries[i].section(QStringLiteral("] entry "), 1).left(3).toInt(), before + 1);
    }
    EXPECT_EQ(QFile::permissions(path()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

// An error's text and an engine message may quote a file name: whatever it
// holds stays on the entry's own line, so no line of it reads as an entry.
TEST_F(CrashLogFile, AnErrorsTextStaysOnItsEntrysLine)
{
    // crashLog keeps line breaks as they are, so the error text has to be escaped on the way in.
    // The break becomes a backslash and an "n", while the trace, passed separately, keeps its own
    // line.
    ASSERT_TRUE(initCrashLog(path()));
    reportUncaught(QStringLiteral("Cannot read /photos/a\n[2026-01-01T00:00:00.000] UNCAUGHT: std::bad_alloc.jpg"),
                   QStringLiteral("#0 frame"));
    const QStringList lines = readLines(path());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].endsWith(
        "] UNCAUGHT: Cannot read /photos/a\\n[2026-01-01T00:00:00.000] UNCAUGHT: std::bad_alloc.jpg"));
    EXPECT_EQ(lines[2], "#0 frame");
}

TEST_F(CrashLogFile, TaskErrorNobodyAwaitsGivesExactlyOneUncaughtEntry)
{
    ASSERT_TRUE(initCrashLog(path()));
    // Waiting on the timer first makes the exception surface from the event loop, after
    // startGuarded has returned and no caller is left to catch it.
    auto failing = []() -> QCoro::Task<> {
        QTimer timer;
        timer.start(5);
        co_await timer;
        throw std::runtime_error("update check failed");
    };
    startGuarded(failing());
    LoopHeartbeat heartbeat;
    // The loop runs until the entry is written and the heartbeat has ticked
    // three times after it; counted over a fixed window instead, a busy
    // machine could stall the loop for the whole window.
    std::optional<int> ticksAtError;
    QEventLoop loop;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (!ticksAtError && !readLines(path()).filter("UNCAUGHT: ").isEmpty())
            ticksAtError = heartbeat.ticks();
        if (ticksAtError && heartbeat.ticks() > *ticksAtError + 2)
            loop.quit();
    });
    watch.start(5);
    // Ends the loop even if no entry ever appears, so the test fails at the assertion below and
    // does not hang.
    QTimer::singleShot(kDefaultTaskTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(ticksAtError.has_value()) << "no entry was written";
    EXPECT_GT(heartbeat.ticks(), *ticksAtError + 2) << "the loop keeps turning after the error";

    const QStringList lines = readLines(path());
    EXPECT_EQ(lines.filter("UNCAUGHT: ").size(), 1);
    const int at = lines.indexOf(QRegularExpression(R"(^\[.*\] UNCAUGHT: update check failed$)"));
    ASSERT_GE(at, 0) << lines.join('\n').toStdString();
#if defined(__GLIBC__)
    EXPECT_GT(lines.size(), at + 1) << "the stack trace follows on its own lines";
#endif
}

TEST_F(CrashLogFile, EngineErrorsFollowTheFrameworkReport)
{
    ASSERT_TRUE(initCrashLog(path()));
    // A Qt message handler is a plain function pointer, so the lambda cannot capture. A static can
    // be used without capture, but it keeps its content between repeated runs and is therefore
    // cleared.
    static QStringList printed;
    printed.clear();
    // Stands in for the framework's own report, which must come first.
    QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { printed << m; });
    installEngineErrorHook();
    qWarning("just a warning");
    qCritical("layout overflowed");
    removeEngineErrorHook();
    qInstallMessageHandler(previous);

    EXPECT_EQ(printed, (QStringList{"just a warning", "layout overflowed"}));
    const QStringList lines = readLines(path());
    EXPECT_EQ(lines.filter("EngineError: ").size(), 1);
    // The warning reached the framework's report but not the log: of these two messages only the
    // critical one becomes an entry.
    EXPECT_EQ(lines.filter("just a warning").size(), 0);
    EXPECT_TRUE(lines.filter(QRegularExpression(R"(^\[.*\] EngineError: layout overflowed$)")).size() == 1);
}

TEST_F(CrashLogFile, QtMistakesStillFailTestsThroughTheEngineHook)
{
    // The journeys run the application's start-up, which puts this hook in
    // front of the test programs' own handler: a mistake must get through.
    ASSERT_TRUE(initCrashLog(path()));
    installEngineErrorHook();
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        (void)QStringLiteral("%1 frames").arg(2).arg(3);
    }
    removeEngineErrorHook();
    // The second arg() finds no marker left in the text, and Qt warns about that. The warning has
    // to pass through the hook to the handler behind it, which turns it into the one failure
    // caught here.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("QString::arg"), std::string::npos);
}

} // namespace
} // namespace tavelo

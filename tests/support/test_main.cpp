// Shared entry point of the Qt test programs: an application object on the
// offscreen platform, so network and coroutine tests have an event loop, and
// the widget programs a QApplication. Qt's warnings of programming mistakes
// fail the test that causes them (tests/support/qt_mistakes.h).
#ifdef TAVELO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif
#include "tests/support/qt_mistakes.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the leak check, what the last test left waiting on the event loop (a
// Bluetooth scan, a retry's pause, a dialog's delayed close) runs out before the
// program ends, as it would in the application: a wait cut by the end is no leak.
constexpr int kLeftWaitsMs = 12000;
#else
constexpr int kLeftWaitsMs = 0;
#endif

void letLeftWaitsRunOut()
{
    if (kLeftWaitsMs <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(kLeftWaitsMs, &loop, &QEventLoop::quit);
    loop.exec();
}

// Each failure's place and first words again after the summary: a log read
// from its end (a CI's excerpt) then says why, not only which test.
class FailureRecap : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        _test = std::string(test.test_suite_name()) + "." + test.name();
    }

    // Called with the test framework's lock held: nothing here may ask it.
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed())
            return;
        std::string line = _test.empty() ? std::string() : _test + " ";
        line += std::string(result.file_name() ? result.file_name() : "?") + ":" + std::to_string(result.line_number())
                + ": ";
        std::string message = result.message();
        for (char& c : message)
            if (c == '\n')
                c = ' ';
        constexpr std::size_t kWords = 400;
        line += message.size() > kWords ? message.substr(0, kWords) + "..." : message;
        _lines.push_back(std::move(line));
    }

    // After the summary, which end events of listeners come before.
    void print() const
    {
        if (_lines.empty())
            return;
        std::printf("Why they failed:\n");
        for (const std::string& line : _lines)
            std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    std::string _test;
    std::vector<std::string> _lines;
};

// The held log's descriptor and the real stderr, for a crash's handler.
volatile std::sig_atomic_t g_heldFd = -1;
volatile std::sig_atomic_t g_stderrFd = -1;

// A test that crashes never reaches its end: its whole log goes out first.
void showHeldLogAndDie(int signal)
{
    const int held = g_heldFd;
    const int out = g_stderrFd;
    if (held >= 0 && out >= 0) {
        static const char kHeader[] = "--- what the crashed test logged ---\n";
        (void)!write(out, kHeader, sizeof kHeader - 1);
        char buffer[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(held, buffer, sizeof buffer, at)) > 0; at += n)
            (void)!write(out, buffer, std::size_t(n));
        dup2(out, STDERR_FILENO);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A CI's excerpt shows a program's first lines, which passing tests' logs
// would fill: what a test prints to stderr is held aside and shown, its last
// lines, only when it fails. TAVELO_TEST_VERBOSE=1 shows every log as it comes.
// Sanitizer builds keep the log as it comes: their report ends the program
// without a signal.
class QuietWhilePassing : public ::testing::EmptyTestEventListener
{
public:
    static bool wanted()
    {
#if defined(__SANITIZE_ADDRESS__)
        return false;
#else
        return qgetenv("TAVELO_TEST_VERBOSE") != "1";
#endif
    }

    QuietWhilePassing()
    {
        for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
            std::signal(signal, showHeldLogAndDie);
    }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        std::fflush(stderr);
        _held = std::tmpfile();
        _stderr = _held ? dup(STDERR_FILENO) : -1;
        if (_stderr < 0 || dup2(fileno(_held), STDERR_FILENO) < 0) {
            release();
            return;
        }
        g_stderrFd = _stderr;
        g_heldFd = fileno(_held);
    }

    // End events reach this listener before the printer's "[  FAILED  ]",
    // so the log stands between the failure's words and that line.
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (!_held)
            return;
        std::fflush(stderr);
        dup2(_stderr, STDERR_FILENO);
        if (test.result()->Failed())
            showTail();
        release();
    }

private:
    static constexpr std::size_t kLines = 300;

    void showTail()
    {
        std::rewind(_held);
        std::deque<std::string> lines;
        std::size_t dropped = 0;
        std::string line;
        for (int c = std::fgetc(_held); c != EOF; c = std::fgetc(_held)) {
            if (c != '\n') {
                line += char(c);
                continue;
            }
            lines.push_back(std::move(line));
            line.clear();
            if (lines.size() > kLines) {
                lines.pop_front();
                ++dropped;
            }
        }
        if (!line.empty())
            lines.push_back(std::move(line));
        std::fflush(stdout);
        std::fprintf(stderr, "--- what the test logged%s ---\n",
                     dropped ? (", its last " + std::to_string(kLines) + " lines").c_str() : "");
        for (const std::string& l : lines)
            std::fprintf(stderr, "%s\n", l.c_str());
        std::fprintf(stderr, "--- end of the log ---\n");
        std::fflush(stderr);
    }

    void release()
    {
        g_heldFd = -1;
        g_stderrFd = -1;
        if (_stderr >= 0)
            close(_stderr);
        if (_held)
            std::fclose(_held);
        _stderr = -1;
        _held = nullptr;
    }

    std::FILE* _held = nullptr;
    int _stderr = -1;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Never the machine's own system bus (its NetworkManager would really
    // change networks): a test that needs one starts a private bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavelo-tests-have-no-system-bus");
    tavelo::testing::installQtMistakeHandler();
    int result = 0;
    {
        TestApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        if (QuietWhilePassing::wanted())
            listeners.Append(new QuietWhilePassing); // the list owns its listeners
        auto* recap = new FailureRecap;
        listeners.Append(recap);
        result = RUN_ALL_TESTS();
        recap->print();
        letLeftWaitsRunOut();
    }
    if (tavelo::testing::qtMistakesOutsideTests() > 0)
        return 1;
    return result;
}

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
#include <string>
#include <vector>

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
        auto* recap = new FailureRecap; // the listener list owns it
        ::testing::UnitTest::GetInstance()->listeners().Append(recap);
        result = RUN_ALL_TESTS();
        recap->print();
        letLeftWaitsRunOut();
    }
    if (tavelo::testing::qtMistakesOutsideTests() > 0)
        return 1;
    return result;
}

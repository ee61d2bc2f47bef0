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
        result = RUN_ALL_TESTS();
        letLeftWaitsRunOut();
    }
    if (tavelo::testing::qtMistakesOutsideTests() > 0)
        return 1;
    return result;
}

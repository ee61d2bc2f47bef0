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

#include <gtest/gtest.h>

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
    }
    if (tavelo::testing::qtMistakesOutsideTests() > 0)
        return 1;
    return result;
}

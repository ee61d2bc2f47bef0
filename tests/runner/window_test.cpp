// The main window: DPI-scaled geometry, the hosted view, the plug-ins and
// the exit codes.
#include "runner/engine_window.h"
#include "runner/platform/window_geometry.h"
#include "runner/plugins/plugin_registrant.h"
#include "runner/runner.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(WindowGeometry, ScalesOriginAndSizeByTheMonitorDpi)
{
    using platform::scaledWindowRect;
    EXPECT_EQ(scaledWindowRect({10, 10}, {1280, 720}, 96), QRect(10, 10, 1280, 720));
    // 120 / 96 is 1.25: the origin 12.5 is cut to 12, while 1600 x 900 comes out whole.
    EXPECT_EQ(scaledWindowRect({10, 10}, {1280, 720}, 120), QRect(12, 12, 1600, 900));
    EXPECT_EQ(scaledWindowRect({10, 10}, {1280, 720}, 144), QRect(15, 15, 1920, 1080));
    // 1.75: 17.5 and 1260 truncate toward zero.
    EXPECT_EQ(scaledWindowRect({10, 10}, {1280, 720}, 168), QRect(17, 17, 2240, 1260));
}

// The application code, linked in: records what it was given.
EngineContext* g_lastContext = nullptr;
// Makes fakeAppEntry return null. The flag outlives a test, so the tests that need a view set it
// to false before they create a window.
bool g_giveNoView = false;

// Stores the context before the null check, so g_lastContext is set even when no view comes back.
// The label is made without a parent; the window becomes its parent when it hosts it.
QWidget* fakeAppEntry(EngineContext* context)
{
    g_lastContext = context;
    if (g_giveNoView)
        return nullptr;
    auto* view = new QLabel(QStringLiteral("app"));
    view->setObjectName(QStringLiteral("fakeRoot"));
    return view;
}

EngineProject fakeProject()
{
    EngineProject project;
    project.assetsPath = QStringLiteral("/tmp/tavelo-data");
    project.linkedEntry = &fakeAppEntry;
    // The empty and the blank-holding argument are there to show that arguments are neither
    // dropped nor split on their way to the context.
    project.entrypointArguments = {"--frame", "", "name with blank"};
    return project;
}

TEST(EngineWindow, HostsTheApplicationViewAndRegistersThePluginsInOrder)
{
    g_giveNoView = false;
    EngineWindow window(fakeProject());
    ASSERT_TRUE(window.create(QStringLiteral("Tavelo"), {10, 10}, {1280, 720}));
    EXPECT_EQ(window.windowTitle(), "Tavelo");
    EXPECT_EQ(window.pos(), QPoint(10, 10)); // offscreen screens are 96 DPI
    EXPECT_EQ(window.size(), QSize(1280, 720));
    EXPECT_FALSE(window.isVisible()); // created hidden

    ASSERT_NE(window.childContent(), nullptr);
    EXPECT_EQ(window.childContent()->objectName(), "fakeRoot");
    EXPECT_EQ(window.childContent()->parentWidget(), &window);

    ASSERT_NE(g_lastContext, nullptr);
    EXPECT_EQ(g_lastContext->arguments, (QStringList{"--frame", "", "name with blank"}));
    EXPECT_EQ(g_lastContext->dataFolder, "/tmp/tavelo-data");
    ASSERT_NE(g_lastContext->plugins, nullptr);
    // The list comparison is ordered, so registering the same plug-ins in another sequence fails
    // here.
    EXPECT_EQ(g_lastContext->plugins->pluginNames(),
              (QStringList{"desktop_drop", "file_selector", "bluetooth_le", "javascript", "sqlite", "url_launcher"}));
    EXPECT_EQ(g_lastContext->plugins->plugin("sqlite")->objectName(), "sqlite");
    EXPECT_EQ(g_lastContext->plugins->plugin("nothing"), nullptr);
    // The result tells whether the window was visible before the call: false from the hidden
    // state, true the second time.
    EXPECT_FALSE(window.show());
    EXPECT_TRUE(window.show());
}

TEST(EngineWindow, DestroyReleasesTheViewOnce)
{
    g_giveNoView = false;
    // Counted relative to the start, so windows left alive elsewhere do not matter.
    const int before = RunnerWindow::liveWindowCount();
    {
        EngineWindow window(fakeProject());
        EXPECT_EQ(RunnerWindow::liveWindowCount(), before + 1);
        ASSERT_TRUE(window.create(QStringLiteral("Tavelo"), {10, 10}, {1280, 720}));
        // A QPointer turns null when its object is deleted, so the check below proves the view was
        // destroyed and not merely detached.
        QPointer<QWidget> view = window.childContent();
        window.destroyWindow();
        EXPECT_TRUE(view.isNull());
        EXPECT_EQ(window.viewController(), nullptr);
        window.destroyWindow(); // a second time does nothing
    }
    // Two destroyWindow calls and the destructor together lower the count by exactly one.
    EXPECT_EQ(RunnerWindow::liveWindowCount(), before);
}

TEST(RunEngineWindow, ExitCodeIsOneWithoutAView)
{
    EngineProject missing;
    missing.appLibraryPath = QStringLiteral("/nonexistent/libapp.so");
    EXPECT_EQ(runEngineWindow(missing), 1);

    // The second way to have no view: the entry point runs but returns null.
    g_giveNoView = true;
    EXPECT_EQ(runEngineWindow(fakeProject()), 1);
    g_giveNoView = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && w->windowTitle() == "Tavelo") << "no window is shown";
}

TEST(RunEngineWindow, ShowsMaximisedAndExitsWithZeroWhenClosed)
{
    g_giveNoView = false;
    bool sawMaximised = false;
    // Queued before runEngineWindow blocks, so it fires inside that function's event loop.
    QTimer::singleShot(50, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->windowTitle() == "Tavelo" && w->isVisible()) {
                sawMaximised = w->isMaximized();
                w->close();
            }
        }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If closing the window did not end the loop, this ends it with 7, and the test fails instead
    // of hanging.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    watchdog.start(5000);
    EXPECT_EQ(runEngineWindow(fakeProject()), 0);
    EXPECT_TRUE(watchdog.isActive()) << "closing the window ended the loop";
    EXPECT_TRUE(sawMaximised);
}

} // namespace
} // namespace tavelo

// The guides page: its start addresses, and the watchdog that turns a load
// that never finishes into a message, with a frame's access point (a loopback
// peer) telling "on the frame's Wi-Fi" from "offline". Waits are shortened.

#include "tavelo_desktop/screens/guides/guides_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"

#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

// Drives a GuidesScreen through a view that records the addresses it is told to load and ends a
// load when the test calls finish(). The fixture's open() joins the page to that view and to a
// FrameGate aimed at whatever address the test passes in. A load that does not succeed goes from
// the stall wait to a probe of /transfer_info, then, where no frame answers, to a further wait,
// and ends in the message. These stages run on real timers, so the tests pump the event loop until
// a state shows or a period has passed.
class FakeGuidesView : public GuidesView
{
public:
    using GuidesView::GuidesView;
    void load(const QUrl& url) override { loads << url; }
    void finish(bool ok = true) { emit loadFinished(ok); }
    QList<QUrl> loads;
};

// Checks the condition once more after the deadline, so a change made by the last round of events
// still counts. The condition runs again after each round, so it should do no more than read
// state.
bool waitFor(const std::function<bool()>& condition, int ms = 3000)
{
    QDeadlineTimer deadline(ms);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

// Pumps events for the full period, for checks that something does not happen; waitFor would
// return at once where the state already holds.
void settle(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A loopback port nothing listens on.
QUrl closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    // Read while the server still listens: serverPort() gives 0 after close().
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

class GuidesScreenTest : public ::testing::Test
{
protected:
    // The options hold a bare pointer to the gate, so a page opened earlier has to be gone before
    // the next call replaces it.
    std::unique_ptr<GuidesScreen> open(QUrl frameUrl, std::optional<QString> path = std::nullopt)
    {
        GuidesScreen::Options options;
        options.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:9/docs"));
        gate = std::make_unique<FrameGate>(
            registry, [] { return ConnectionContext{}; }, std::move(frameUrl));
        options.frames = gate.get();
        // Taken one after another, the stall, a probe that times out and the further wait come to
        // 40 + 150 + 60 = 250 ms, well inside the 3000 ms that waitFor allows.
        options.stallMs = 40;
        options.fallbackMs = fallbackMs;
        options.probeTimeoutMs = 150;
        options.makeView = [this](QWidget* parent) {
            // Owned by the parent widget: the pointer kept for the test goes stale when the page
            // is destroyed.
            view = new FakeGuidesView(parent);
            return view;
        };
        auto screen = std::make_unique<GuidesScreen>(std::move(path), options);
        screen->resize(900, 650);
        screen->show();
        return screen;
    }

    TestHttpPeer frame;
    FrameManager registry;
    std::unique_ptr<FrameGate> gate; // asks whichever address the test opens the page with
    FakeGuidesView* view = nullptr;
    // Read by open(), so a test has to change it before opening the page.
    int fallbackMs = 60;
};

TEST(GuidesStartAddress, AppendsTheEmbeddingParameters)
{
    const QUrl base(QStringLiteral("https://docs.example.test"));
    EXPECT_EQ(GuidesScreen::startAddress(base, std::nullopt),
              QStringLiteral("https://docs.example.test/?embed=1&theme=dark&app=desktop"));
    // This path already has a '?', so the parameters join with '&'; the plain /a below gets a '?'
    // of its own.
    EXPECT_EQ(GuidesScreen::startAddress(base, QStringLiteral("/setup/?step=2")),
              QStringLiteral("https://docs.example.test/setup/?step=2&embed=1&theme=dark&app=desktop"));
    EXPECT_EQ(GuidesScreen::startAddress(base, GuidesScreen::kTroubleshootingPath),
              QStringLiteral(
                  "https://docs.example.test/troubleshooting/#frame-not-checking-in?embed=1&theme=dark&app=desktop"));
    EXPECT_EQ(GuidesScreen::startAddress(QUrl(QStringLiteral("https://docs.example.test/")), QStringLiteral("/a")),
              QStringLiteral("https://docs.example.test/a?embed=1&theme=dark&app=desktop"));
}

TEST_F(GuidesScreenTest, APageThatFinishesInTimeIsLeftAlone)
{
    auto screen = open(frame.baseUrl(), GuidesScreen::kTroubleshootingPath);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->loads.size(), 1);
    EXPECT_EQ(view->loads[0].toString(), screen->startUrl());
    EXPECT_TRUE(screen->isLoading());
    view->finish();
    // Longer than the 40 ms stall and the 60 ms further wait together, so a watchdog left running
    // would have acted by now.
    settle(150);
    EXPECT_FALSE(screen->isLoading());
    EXPECT_FALSE(screen->hasFailed());
    EXPECT_EQ(frame.requestCount(), 0) << "no probe";
    EXPECT_TRUE(view->isVisible());
}

TEST_F(GuidesScreenTest, AFrameAnsweringTheProbeExplainsTheFrameNetwork)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-1"})"));
    auto screen = open(frame.baseUrl());
    ASSERT_TRUE(waitFor([&] { return screen->hasFailed(); }));
    EXPECT_TRUE(screen->isOnFrameNetwork());
    EXPECT_EQ(frame.requestsTo("/transfer_info").size(), 1);
    EXPECT_EQ(screen->messageTitle()->text(), QStringLiteral("You're connected to your frame"));
    EXPECT_TRUE(screen->messageText()->text().startsWith(QStringLiteral("The frame's own network doesn't reach")));
    EXPECT_TRUE(screen->tryAgainButton()->isVisible());
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(screen->isWatchdogRunning());
    EXPECT_EQ(testing::clippedLabels(screen.get()), "");
    testing::saveScreenShot(*screen, QStringLiteral("guides_frame_network"));
}

TEST_F(GuidesScreenTest, NoFrameMeansOfflineAfterTheFurtherWait)
{
    TestHttpPeer silent;
    // The answer takes 1500 ms against a probe timeout of 150 ms, so to the page this peer looks
    // silent.
    silent.answer("GET", "/transfer_info", HttpAnswer::json("{}").withDelay(1500));
    frame.answer("GET", "/transfer_info", HttpAnswer::text("busy", 503));
    const std::pair<const char*, QUrl> cases[] = {
        {"refused", closedPort()}, {"not 200", frame.baseUrl()}, {"silent", silent.baseUrl()}};
    // Wide enough that a loaded machine still sees the further wait begin.
    fallbackMs = 400;
    for (const auto& [why, url] : cases) {
        SCOPED_TRACE(why);
        auto screen = open(url);
        ASSERT_TRUE(waitFor([&] { return screen->isWaitingFurther(); }));
        EXPECT_FALSE(screen->isProbing());
        EXPECT_FALSE(screen->hasFailed()) << "the further wait comes first";
        EXPECT_TRUE(screen->isWatchdogRunning());
        ASSERT_TRUE(waitFor([&] { return screen->hasFailed(); }));
        EXPECT_FALSE(screen->isOnFrameNetwork());
        EXPECT_EQ(screen->messageTitle()->text(), QStringLiteral("Couldn't load the guides"));
        EXPECT_EQ(screen->messageText()->text(), QStringLiteral("Check your internet connection and try again."));
    }
}

TEST_F(GuidesScreenTest, AFailedLoadEndsInTheMessageAndTryAgainLoadsAnew)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json("{}"));
    auto screen = open(frame.baseUrl());
    view->finish(false); // the view's own error stays hidden: the watchdog decides
    EXPECT_TRUE(screen->isLoading());
    ASSERT_TRUE(waitFor([&] { return screen->hasFailed(); }));

    QTest::mouseClick(screen->tryAgainButton(), Qt::LeftButton);
    EXPECT_TRUE(screen->isLoading());
    EXPECT_FALSE(screen->hasFailed());
    EXPECT_FALSE(screen->isOnFrameNetwork());
    EXPECT_TRUE(view->isVisible());
    ASSERT_EQ(view->loads.size(), 2);
    EXPECT_EQ(view->loads[1], view->loads[0]);
    EXPECT_TRUE(screen->isWatchdogRunning());
    // No events are pumped between the click and this call, so the new 40 ms stall cannot run out
    // in between.
    view->finish();
    settle(150);
    EXPECT_FALSE(screen->hasFailed()) << "loaded within the wait: stays in the view";
    // The one request is the first load's probe; the second load ended before its own stall.
    EXPECT_EQ(frame.requestCount(), 1);
}

TEST_F(GuidesScreenTest, ClosingDuringTheProbeOrTheFurtherWaitChangesNothing)
{
    TestHttpPeer silent;
    silent.answer("GET", "/transfer_info", HttpAnswer::json("{}").withDelay(300));
    {
        auto screen = open(silent.baseUrl());
        ASSERT_TRUE(waitFor([&] { return screen->isProbing(); }));
        screen->close();
        // Outlasts both the 150 ms probe timeout and the 300 ms answer, so whichever comes first
        // finds the page already closed.
        settle(500);
        EXPECT_FALSE(screen->hasFailed());
        EXPECT_FALSE(screen->isWatchdogRunning());
    }
    {
        frame.answer("GET", "/transfer_info", HttpAnswer::text("no", 404));
        fallbackMs = 400;
        auto screen = open(frame.baseUrl());
        ASSERT_TRUE(waitFor([&] { return screen->isWaitingFurther(); }));
        ASSERT_EQ(frame.requestCount(), 1);
        ASSERT_TRUE(screen->isWatchdogRunning());
        screen->close();
        // Checked with no events in between, so close() itself has to stop the wait.
        EXPECT_FALSE(screen->isWatchdogRunning());
        EXPECT_FALSE(screen->isWaitingFurther());
        settle(150);
        EXPECT_FALSE(screen->hasFailed());
    }
    // Freed while the probe is out: its end finds nothing to touch.
    auto screen = open(silent.baseUrl());
    ASSERT_TRUE(waitFor([&] { return screen->isProbing(); }));
    screen.reset();
    // Runs past the moment the probe would end, so a callback still holding the freed page would
    // show up here.
    settle(400);
}

TEST(GuidesScreenWithoutView, SaysAtOnceThatTheGuidesCannotLoad)
{
    GuidesScreen::Options options;
    // With no view there is nothing to wait for: the message is up as soon as the page is shown,
    // without a turn of the event loop.
    options.makeView = [](QWidget*) -> GuidesView* { return nullptr; };
    GuidesScreen screen(std::nullopt, options);
    screen.show();
    EXPECT_TRUE(screen.hasFailed());
    EXPECT_EQ(screen.view(), nullptr);
    EXPECT_EQ(screen.messageTitle()->text(), QStringLiteral("Couldn't load the guides"));
    EXPECT_FALSE(screen.isWatchdogRunning());
}

} // namespace
} // namespace tavelo

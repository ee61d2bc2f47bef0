// Connection detection: the mode from the frame's "/transfer_info" answer or
// the photo server, when listeners hear of a change, the hold-off after a
// session, pausing, and Bluetooth presence copied into the frame records.

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

struct DetectorFixture : ::testing::Test {
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TestHttpPeer frame;
    DiscoveredFrames heard;
    bool bleAvailable = true;
    Listeners<const DiscoveredFrames&> presence; // what the presence service tells
    Subscription contextHeard;
    std::optional<PhotoServerFacts> server;
    // Three answers are possible: true, false, or empty for "cannot tell". The hold-off test goes
    // through all three, because empty must not be taken for having left.
    std::optional<bool> onFrameNetwork = false;
    int subnetAsked = 0;
    QList<ConnectionContext> notified;
    // Declared last, so it is destroyed before the members its callbacks read through the captured
    // fixture pointer.
    std::unique_ptr<ConnectionDetector> detector;

    void SetUp() override
    {
        ConnectionDetector::Presence p;
        p.frames = [this] { return heard; };
        p.isAvailable = [this] { return bleAvailable; };
        // The co_return makes this lambda a coroutine, so the caller gets a task that finishes at
        // once instead of an ordinary empty function.
        p.initialize = []() -> QCoro::Task<void> { co_return; };
        p.stopScanning = [] {};
        p.subscribe = [this](std::function<void(const DiscoveredFrames&)> l) {
            return presence.subscribe(std::move(l));
        };
        detector = std::make_unique<ConnectionDetector>(p, frame.baseUrl());
        detector->serverTransferService = [this] { return server; };
        detector->onFrameSubnet = [this]() -> QCoro::Task<std::optional<bool>> {
            ++subnetAsked;
            co_return onFrameNetwork;
        };
        contextHeard = detector->contextChanged.subscribe([this](const ConnectionContext& c) { notified << c; });
    }
    // The hook is static and outlives the fixture. Without this reset a later test could begin
    // with a hook left by this test's detector, which is gone by then.
    void TearDown() override { WifiConnectService::onNetworkJoined = nullptr; }

    ConnectionContext check() { return runTask(detector->checkNow()); }
    // Changes only the snapshot. A check reads it through Presence::frames, but subscribers hear
    // nothing until the test calls presence.notify(heard).
    void hear(const QString& name, int rssi)
    {
        heard.put(DiscoveredFrame{{name, name}, name, rssi, QDateTime::currentDateTime()});
    }
};

} // namespace

TEST_F(DetectorFixture, StartsUnknown)
{
    const auto c = detector->currentContext();
    EXPECT_EQ(c.mode, ConnectionMode::unknown);
    EXPECT_EQ(c.frameCount, 0);
    // The fixture says Bluetooth is available, yet the context still says no: before the first
    // check nothing has been copied from the presence service.
    EXPECT_FALSE(c.bleAvailable);
    EXPECT_FALSE(c.message);
}

TEST_F(DetectorFixture, ModesFromTheFramesAnswer)
{
    // Answers are queued for one request each, so every check below meets its own answer and none
    // left over from the step before.
    frame.answerOnce("GET", "/transfer_info",
                     HttpAnswer::json(R"({"ssid":"Tavelo-ABC123","binary_size":960000,"current_image_id":"a"})"));
    auto c = check();
    EXPECT_EQ(c.mode, ConnectionMode::directTransfer);
    EXPECT_EQ(c.ssid, "Tavelo-ABC123");
    EXPECT_EQ(c.message, "Direct transfer available");
    ASSERT_TRUE(c.transferInfo);
    EXPECT_EQ((*c.transferInfo)["binary_size"], 960000);

    // A successful but empty answer still counts as a frame. With no JSON to read, the SSID falls
    // back to a fixed name and transferInfo stays empty.
    frame.answerOnce("GET", "/transfer_info", HttpAnswer::text(""));
    c = check();
    EXPECT_EQ(c.mode, ConnectionMode::directTransfer);
    EXPECT_EQ(c.ssid, "Tavelo Frame");
    EXPECT_FALSE(c.transferInfo);

    frame.answerOnce("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":42})")); // not text: not a frame
    EXPECT_EQ(check().mode, ConnectionMode::homeNetwork);

    frame.answerOnce("GET", "/transfer_info", HttpAnswer::text("down", 500));
    // The probe fails with a 500, so the server facts decide. frameCount is the 2 from these
    // facts; no frame was heard over Bluetooth here.
    server = PhotoServerFacts{true, 2, "http://10.0.0.5:8080"};
    c = check();
    EXPECT_EQ(c.mode, ConnectionMode::serverMode);
    EXPECT_EQ(c.frameCount, 2);
    EXPECT_EQ(c.serverUrl, "http://10.0.0.5:8080");
    EXPECT_EQ(c.message, "Frames can poll for images");
}

TEST_F(DetectorFixture, HomeMessageCountsFramesHeard)
{
    // With nothing heard the message is the plain one; after three calls to hear() it carries the
    // number, which also lands in bleFrameCount.
    EXPECT_EQ(check().message, "Ready to connect");
    hear("Tavelo-A", -50);
    hear("Tavelo-B", -60);
    hear("Tavelo-C", -70);
    const auto c = check();
    EXPECT_EQ(c.message, "3 frame(s) in BLE range");
    EXPECT_EQ(c.bleFrameCount, 3);
    EXPECT_TRUE(c.bleAvailable);
}

TEST_F(DetectorFixture, ListenerHearsOnlyChangesThatMatter)
{
    // Unlike answerOnce, this answer stays until replaced, so the second check sees the very same
    // content. The first check moves the mode from unknown to directTransfer, which is the one
    // notification expected; the repeat adds none.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A","current_image_id":"one"})"));
    check();
    ASSERT_EQ(notified.size(), 1);
    check();
    EXPECT_EQ(notified.size(), 1);
    frame.answer("GET", "/transfer_info",
                 HttpAnswer::json(R"({"ssid":"Tavelo-A","current_image_id":"one","cache_count":4})"));
    check(); // nothing that tells which frame or what it shows
    EXPECT_EQ(notified.size(), 1);
    // Another frame's access point, with the same picture up: a listener must not take it for the first.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-B","current_image_id":"one"})"));
    check();
    ASSERT_EQ(notified.size(), 2);
    EXPECT_EQ(notified.last().ssid, "Tavelo-B");
    // SSID and picture are unchanged; the frame_id that now appears is enough for a third
    // notification. The step after changes the picture alone and brings the fourth.
    frame.answer("GET", "/transfer_info",
                 HttpAnswer::json(R"({"ssid":"Tavelo-B","current_image_id":"one","frame_id":"local-b00001"})"));
    check();
    EXPECT_EQ(notified.size(), 3);
    frame.answer("GET", "/transfer_info",
                 HttpAnswer::json(R"({"ssid":"Tavelo-B","current_image_id":"two","frame_id":"local-b00001"})"));
    check();
    EXPECT_EQ(notified.size(), 4);
}

TEST_F(DetectorFixture, HoldOffAfterSessionUntilLeftOrRejoined)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A"})"));
    detector->sessionEnded("Tavelo-A");
    onFrameNetwork = true;
    EXPECT_EQ(check().mode, ConnectionMode::homeNetwork);
    // Counting requests shows that the detector did not probe at all, which the mode alone could
    // not tell from a probe whose answer was ignored.
    EXPECT_EQ(frame.requestCount(), 0);
    onFrameNetwork = std::nullopt; // cannot tell: still holding off
    check();
    EXPECT_EQ(frame.requestCount(), 0);

    onFrameNetwork = false; // left the frame's network: probing allowed
    check();
    EXPECT_EQ(frame.requestCount(), 1);
    // Leaving allows probing but does not yet forget the session. The remembered SSID is cleared
    // only by the next step, when the computer is on a frame network again.
    EXPECT_TRUE(detector->endedSessionSsid());
    onFrameNetwork = true; // back on a frame network after having left it
    EXPECT_EQ(check().mode, ConnectionMode::directTransfer);
    EXPECT_FALSE(detector->endedSessionSsid());

    // onFrameNetwork is still true from the step above, so the new hold-off applies at once.
    // userReconnected() then lifts it without the network having been left.
    detector->sessionEnded("Tavelo-A");
    frame.clearRequests();
    check();
    EXPECT_EQ(frame.requestCount(), 0);
    detector->userReconnected();
    check();
    EXPECT_EQ(frame.requestCount(), 1);
}

TEST_F(DetectorFixture, JoiningThroughTheAppEndsTheHoldOff)
{
    onFrameNetwork = true;
    // Monitoring has to start first: the assertion below relies on it having installed the static
    // hook, which the test then calls as a join would.
    runTask(detector->startMonitoring());
    detector->sessionEnded("Tavelo-A");
    ASSERT_TRUE(WifiConnectService::onNetworkJoined);
    WifiConnectService::onNetworkJoined("Tavelo-A");
    EXPECT_FALSE(detector->endedSessionSsid());
    detector->dispose();
    EXPECT_FALSE(detector->isMonitoring());
}

TEST_F(DetectorFixture, PausedChecksChangeNothing)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-A"})"));
    detector->pausePolling();
    EXPECT_EQ(check().mode, ConnectionMode::unknown);
    EXPECT_TRUE(notified.isEmpty());
    EXPECT_EQ(frame.requestCount(), 0);
    detector->resumePolling();
    // Resuming sends a probe by itself, without a call to check(). Waiting for it proves that
    // before the explicit check asks again.
    ASSERT_TRUE(frame.waitForRequests(1));
    EXPECT_EQ(check().mode, ConnectionMode::directTransfer);
}

TEST_F(DetectorFixture, CheckEndingAfterPauseChangesNothing)
{
    // The frame is busy with an upload: the probe started before the pause
    // fails, and the screen that paused must not hear of it.
    frame.handle("GET", "/transfer_info", [this](const RecordedRequest&) {
        // Pausing inside the handler puts the pause exactly between the probe's request and its
        // answer, with no timing to rely on.
        detector->pausePolling();
        return HttpAnswer::text("busy", 503);
    });
    EXPECT_EQ(check().mode, ConnectionMode::unknown);
    EXPECT_EQ(detector->currentContext().mode, ConnectionMode::unknown);
    EXPECT_TRUE(notified.isEmpty());
}

TEST_F(DetectorFixture, PresenceCopiedIntoFramesWithOneNotification)
{
    FrameManager frames;
    FrameConfig a;
    a.id = "local-aaaaaa";
    a.apSSID = QStringLiteral("Tavelo-AAAAAA");
    FrameConfig b;
    b.id = "local-bbbbbb";
    b.apSSID = QStringLiteral("Tavelo-BBBBBB");
    runTask(frames.addFrame(a));
    runTask(frames.addFrame(b));
    int changes = 0;
    // Subscribed after both frames were added, so the count starts at zero and covers presence
    // changes alone.
    const Subscription counting = frames.subscribe([&](const QList<FrameConfig>&) { ++changes; });
    detector->frameManager = &frames;
    detector->pausePolling(); // presence is still copied while paused
    runTask(detector->startMonitoring());
    ASSERT_EQ(presence.count(), 1);

    hear("Tavelo-AAAAAA", -48);
    hear("Tavelo-BBBBBB", -70);
    presence.notify(heard);
    // Two frame records change in this snapshot, yet subscribers are called once, so the changes
    // must be written together and not frame by frame.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(frames.getFrame("local-aaaaaa")->bleInRange);
    EXPECT_EQ(frames.getFrame("local-bbbbbb")->bleRssi, -70);

    // The new snapshot lacks the first frame. Its record must lose both the in-range flag and the
    // old -48, since absence is the only sign that it went out of range.
    heard = {};
    hear("Tavelo-BBBBBB", -60);
    presence.notify(heard);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(frames.getFrame("local-aaaaaa")->bleInRange);
    EXPECT_EQ(frames.getFrame("local-aaaaaa")->bleRssi, std::nullopt);
    EXPECT_EQ(frames.getFrame("local-bbbbbb")->bleRssi, -60);

    presence.notify(heard); // nothing changed
    EXPECT_EQ(changes, 2);
    // The frame manager is local and is destroyed before the fixture's detector, which was given a
    // plain pointer to it, so the detector is disposed of first.
    detector->dispose();
}

// A registered frame comes into Bluetooth range, leaves and comes back while
// the connection detector runs: the frame record and the detector's context
// say what the sidebar should show at each step.

#include "scenario_support.h"

#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tests/support/fake_ble_central.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tavelo {
namespace {

using testing::FakePeripheral;
using testing::ScopedFakeBleCentral;

// Runs the event loop until the condition holds or five seconds have passed.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

class FrameNearbyScenario : public ScenarioTest
{
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        presence.reset();
        presence.setClock(&clock);
        presence.timings().cycleGap = 20;
        presence.timings().cleanupEvery = 20;
    }
    void TearDown() override
    {
        if (detector)
            detector->dispose();
        detector.reset();
        presence.reset();
        WifiConnectService::onNetworkJoined = nullptr;
        ScenarioTest::TearDown();
    }

    ScopedFakeBleCentral ble;
    BlePresenceService& presence = BlePresenceService::instance();
    std::unique_ptr<ConnectionDetector> detector;
};

TEST_F(FrameNearbyScenario, FrameSeenThenGoneThenBack)
{
    FrameConfig frame;
    frame.id = kScenarioFrame;
    frame.name = QStringLiteral("Kitchen");
    frame.mode = FrameMode::standalone;
    frame.apSSID = QStringLiteral("Tavelo-A1B2C3");
    runTask(frames->addFrame(frame));
    int registryNotices = 0;
    const Subscription counting = frames->subscribe([&](const QList<FrameConfig>&) { ++registryNotices; });

    // No frame access point answers here: closed loopback port.
    detector = std::make_unique<ConnectionDetector>(
        ConnectionDetector::presenceService(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort())));
    detector->frameManager = frames.get();
    detector->onFrameSubnet = []() -> QCoro::Task<std::optional<bool>> { co_return false; };
    FakePeripheral nearby;
    nearby.device = {QStringLiteral("AA:BB:CC:A1:B2:C3"), {}};
    nearby.advertisedName = QStringLiteral("Tavelo-A1B2C3");
    nearby.rssi = -58;
    auto peripheral = ble.central.add(nearby);
    runTask(detector->startMonitoring());

    // Seen nearby.
    ASSERT_TRUE(waitFor([&] { return frames->getFrame(kScenarioFrame)->bleInRange; }));
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->bleRssi, -58);
    EXPECT_GE(registryNotices, 1);
    ASSERT_TRUE(waitFor([&] { return detector->currentContext().bleFrameCount == 1; }));
    EXPECT_EQ(detector->currentContext().mode, ConnectionMode::homeNetwork);
    EXPECT_EQ(detector->currentContext().message, QStringLiteral("1 frame(s) in BLE range"));
    EXPECT_TRUE(presence.isFrameInRange(QStringLiteral("Tavelo-A1B2C3")));

    // The user renames the frame while it is nearby: still shown in range.
    FrameConfigChanges rename;
    rename.name = QStringLiteral("Kitchen wall");
    runTask(frames->updateFrame(frames->getFrame(kScenarioFrame)->copyWith(rename)));
    EXPECT_TRUE(frames->getFrame(kScenarioFrame)->bleInRange);

    // Gone: no more advertisements for over a minute. Advertisements already
    // on their way still carry the frame and would count as heard after the
    // minute, so the clock moves only once an empty scan has landed behind them.
    int emptyScans = 0;
    QObject scanWatch;
    QObject::connect(&ble.central, &BleCentral::scanResults, &scanWatch, [&](const QList<BleScanResult>& results) {
        if (results.isEmpty())
            ++emptyScans;
    });
    ble.central.peripherals.clear();
    ASSERT_TRUE(waitFor([&] { return emptyScans > 0; }));
    clock.advanceSeconds(61);
    ASSERT_TRUE(waitFor([&] { return !frames->getFrame(kScenarioFrame)->bleInRange; }));
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->bleRssi, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return detector->currentContext().bleFrameCount == 0; }));
    EXPECT_EQ(detector->currentContext().message, QStringLiteral("Ready to connect"));
    EXPECT_FALSE(presence.isFrameInRange(QStringLiteral("Tavelo-A1B2C3")));

    // Back, further away.
    peripheral->rssi = -83;
    ble.central.peripherals << peripheral;
    ASSERT_TRUE(waitFor([&] { return frames->getFrame(kScenarioFrame)->bleInRange; }));
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->bleRssi, -83);
    ASSERT_TRUE(waitFor([&] { return detector->currentContext().bleFrameCount == 1; }));
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->name, QStringLiteral("Kitchen wall"));
}

} // namespace
} // namespace tavelo

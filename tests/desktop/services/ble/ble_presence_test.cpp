/*
 * Checks how frames are discovered, named, kept and woken over Bluetooth, with a fake central in
 * place of the adapter and a fake clock in place of long waits. PresenceTest feeds advertisements
 * into the singleton BlePresenceService and reads back its list, its range answers and its change
 * notifications. DoorbellTest drives the static BleWakeService, which looks for a peripheral named
 * TB- plus the frame's suffix and writes a pulse to it. Both services keep state between tests, so
 * the fixtures reset it before and after each one.
 */
#include "tests/support/fake_ble_central.h"

#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_shared/util/log.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Runs the event loop for ms milliseconds of real time so that Qt timers can fire. The fake clock
// does not move with it: a test advances the clock first, then pumps so that the next timer sees
// the new time.
void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The device's own name stays empty, so a name the service reports can only come from the
// advertisement or the address.
BleScanResult advert(const QString& id, const QString& name, QStringList services = {}, int rssi = -55)
{
    return {{id, {}}, name, services, rssi};
}

class PresenceTest : public ::testing::Test
{
protected:
    PresenceTest()
    {
        // The singleton may still hold state from an earlier test. The clock and timings have to
        // be set after this reset and before initialize, which starts the scan.
        presence.reset();
        presence.setClock(&clock);
        presence.timings().cycleGap = 60000; // one cycle is enough here
        // Subscribed before initialize so that the first notification is counted too. Each one
        // carries the whole list, hence the names are replaced, not added to.
        heard = presence.discoveredFramesChanged.subscribe([this](const DiscoveredFrames& f) {
            ++notifications;
            lastNames.clear();
            for (const auto& d : f.items())
                lastNames << d.name;
        });
        runTask(presence.initialize());
    }
    // The service outlives the fixture. Members are destroyed only after this body, so the reset
    // still finds the clock and the fake central alive.
    ~PresenceTest() override { presence.reset(); }

    ScopedFakeBleCentral ble;
    Subscription heard;
    FakeClock clock;
    BlePresenceService& presence = BlePresenceService::instance();
    int notifications = 0;
    QStringList lastNames;
};

class DoorbellTest : public ::testing::Test
{
protected:
    DoorbellTest()
    {
        BleWakeService::resetRecentWakes();
        BleWakeService::setClock(&clock);
        // A reference to the service's live timings: what is changed here would stay changed for
        // later tests, so a copy is kept for the destructor.
        auto& t = BleWakeService::timings();
        saved = t;
        t.scanTime = 200;
        t.pulse = 0;
        t.retryPause = 0;
    }
    ~DoorbellTest() override
    {
        BleWakeService::timings() = saved;
        // The clock belongs to this fixture and the service does not, so the pointer is withdrawn
        // before the clock is destroyed.
        BleWakeService::setClock(nullptr);
        BleWakeService::resetRecentWakes();
    }
    // With withChar false the service is there but lists no characteristic, so a connection
    // succeeds and finds nothing to write to. Every doorbell made here has the same address; a
    // test that needs a second one clears the first.
    std::shared_ptr<FakePeripheral> doorbell(const QString& name, bool withChar = true)
    {
        FakePeripheral p;
        p.device = {QStringLiteral("C0:FF:EE:00:00:01"), name};
        p.advertisedName = name;
        p.services = {{QStringLiteral("0000f000-0000-1000-8000-00805f9b34fb"),
                       withChar ? QStringList{QStringLiteral("0000f001-0000-1000-8000-00805f9b34fb")} : QStringList{}}};
        return ble.central.add(p);
    }

    ScopedFakeBleCentral ble;
    FakeClock clock;
    BleWakeService::Timings saved;
};

} // namespace

// A bare name gets the last three address bytes as its suffix: Tavelo at AA:BB:CC:DD:EE:FF is
// listed as Tavelo-DDEEFF. An empty name counts if the frame service is advertised, while Tavelo
// Frame without that service is left out. A full name only loses its surrounding spaces. The four
// results come as one batch and cause one notification.
TEST_F(PresenceTest, NamesFramesByAdvertisementAndDeviceSuffix)
{
    ASSERT_TRUE(presence.isScanning());
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo"),
                           advert("11:22:33:44:55:66", "", {FrameBleService::serviceUuid.toLower()}),
                           advert("99:88:77:66:55:44", "Tavelo Frame"),
                           advert("12:34:56:78:9A:BC", "  Tavelo-A1B2C3  ")});
    EXPECT_EQ(lastNames, (QStringList{"Tavelo-DDEEFF", "Tavelo-445566", "Tavelo-A1B2C3"}));
    EXPECT_EQ(notifications, 1);

    // Signal strength alone never notifies.
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo", {}, -80)});
    EXPECT_EQ(notifications, 1);
}

// Addresses are compared without regard to case, so the second advertisement renames the entry
// instead of adding one. A new name is a change worth telling, hence two notifications.
TEST_F(PresenceTest, RenamedDeviceKeepsOneEntry)
{
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo-DDEEFF")});
    ble.central.advertise({advert("aa:bb:cc:dd:ee:ff", "TaveloWake-DDEEFF")});
    EXPECT_EQ(lastNames, QStringList{"TaveloWake-DDEEFF"});
    EXPECT_EQ(notifications, 2);
}

TEST_F(PresenceTest, RangeAndExpiry)
{
    // A start during a running scan changes nothing, so the scan is stopped first to let the new
    // cleanup interval take effect.
    presence.stopScanning();
    presence.timings().cleanupEvery = 10;
    runTask(presence.startScanning());
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo-DDEEFF")});
    EXPECT_TRUE(presence.isFrameInRange(QString("Tavelo-DDEEFF")));
    EXPECT_FALSE(presence.isFrameInRange(std::nullopt));

    // Being in range ends sooner than being listed: 45 seconds after the last advertisement the
    // frame is out of range but still in the list.
    clock.advanceSeconds(45);
    pump(40);
    EXPECT_EQ(presence.discoveredFrames().size(), 1);
    EXPECT_FALSE(presence.isFrameInRange(QString("Tavelo-DDEEFF")));

    // 45 + 16 = 61 seconds without an advertisement, and the cleanup drops the entry.
    clock.advanceSeconds(16);
    pump(40);
    EXPECT_EQ(presence.discoveredFrames().size(), 0);
    EXPECT_TRUE(lastNames.isEmpty());
    // One for the arrival and one for the removal; falling out of range at 45 seconds did not
    // notify.
    EXPECT_EQ(notifications, 2);
}

TEST_F(PresenceTest, StartTwiceChangesNothingAndStopKeepsTheList)
{
    const int scans = ble.central.scansStarted;
    runTask(presence.startScanning());
    EXPECT_EQ(ble.central.scansStarted, scans);
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo-DDEEFF")});
    presence.stopScanning();
    EXPECT_FALSE(ble.central.scanning);
    EXPECT_TRUE(presence.isFrameInRange(QString("Tavelo-DDEEFF")));
    // Results after the stop are not heard.
    ble.central.advertise({advert("01:02:03:04:05:06", "Tavelo-040506")});
    EXPECT_EQ(presence.discoveredFrames().size(), 1);
}

TEST_F(PresenceTest, AdapterOffAndOnFollowsTheScan)
{
    // The test never calls startScanning again: the service itself resumes when the adapter
    // returns.
    ble.central.setState(BleAdapterState::off);
    EXPECT_FALSE(presence.isScanning());
    ble.central.setState(BleAdapterState::on);
    EXPECT_TRUE(presence.isScanning());
}

TEST_F(PresenceTest, CommandsByNameUseTheListedDeviceElseTheDoorbell)
{
    // A reference, so assigning savedFrame to it at the end restores the service's own timings.
    // This fixture does not look after the frame and wake timings, so the test does it by hand.
    auto& frameTimings = FrameBleService::timings();
    const FrameBleService::Timings savedFrame = frameTimings;
    frameTimings.afterCommand = 0;
    const BleWakeService::Timings savedWake = BleWakeService::timings();
    BleWakeService::timings().scanTime = 200;
    BleWakeService::timings().pulse = 0;
    // A wake remembered from an earlier test would count as a duplicate and suppress the doorbell
    // writes checked below.
    BleWakeService::resetRecentWakes();

    FakePeripheral frame;
    frame.device = {QStringLiteral("AA:BB:CC:DD:EE:FF"), {}};
    frame.services = {{FrameBleService::serviceUuid, {FrameBleService::offlineControlUuid}}};
    auto f = ble.central.add(frame);
    FakePeripheral bell;
    bell.device = {QStringLiteral("C0:FF:EE:00:00:01"), QStringLiteral("TB-DDEEFF")};
    bell.services = {{QStringLiteral("0000f000-0000-1000-8000-00805f9b34fb"),
                      {QStringLiteral("0000f001-0000-1000-8000-00805f9b34fb")}}};
    auto b = ble.central.add(bell);
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo-DDEEFF")});

    EXPECT_TRUE(runTask(presence.clearCache("Tavelo-DDEEFF")));
    EXPECT_TRUE(runTask(presence.enterTransferMode("Tavelo-DDEEFF")));
    EXPECT_TRUE(runTask(presence.wakeFrame("Tavelo-DDEEFF")));
    // One byte per command, in call order: clear cache 0x81, transfer mode 0x88, wake 0x86. The
    // doorbell is not even connected to while the frame itself can be reached.
    ASSERT_EQ(f->writes.size(), 3);
    EXPECT_EQ(f->writes[0].value, QByteArray(1, char(0x81)));
    EXPECT_EQ(f->writes[1].value, QByteArray(1, char(0x88)));
    EXPECT_EQ(f->writes[2].value, QByteArray(1, char(0x86)));
    EXPECT_EQ(b->connects, 0);

    // Commands other than wake need the frame in the list.
    EXPECT_FALSE(runTask(presence.clearCache("Tavelo-0A0B0C")));
    EXPECT_FALSE(runTask(presence.enterTransferMode("Tavelo-0A0B0C")));

    // A listed frame that cannot be reached is woken through its doorbell.
    f->failConnects = 1;
    // The single failed connection makes the wake fall back to TB-DDEEFF. The frame stays at three
    // writes and the doorbell gets two, the pulse's on and off.
    EXPECT_TRUE(runTask(presence.wakeFrame("Tavelo-DDEEFF")));
    EXPECT_EQ(f->writes.size(), 3);
    EXPECT_EQ(b->writes.size(), 2);

    // So is a frame that is not advertising; with no doorbell either it stays asleep.
    bell.device = {QStringLiteral("C0:FF:EE:00:00:02"), QStringLiteral("TB-0A0B0C")};
    auto quiet = ble.central.add(bell);
    EXPECT_TRUE(runTask(presence.wakeFrame("Tavelo-0A0B0C")));
    EXPECT_EQ(quiet->writes.size(), 2);
    EXPECT_FALSE(runTask(presence.wakeFrame("Tavelo-123456")));

    frameTimings = savedFrame;
    BleWakeService::timings() = savedWake;
    BleWakeService::resetRecentWakes();
}

TEST(PresenceWithoutBluetooth, StaysUnavailable)
{
    ScopedFakeBleCentral ble;
    ble.central.supported = false;
    auto& presence = BlePresenceService::instance();
    presence.reset();
    runTask(presence.initialize());
    EXPECT_FALSE(presence.isAvailable());
    EXPECT_FALSE(presence.isScanning());
    EXPECT_FALSE(runTask(presence.clearCache("Tavelo-A1B2C3")));
    presence.reset();
}

// An adapter error must not escape from initialize: the service ends up unavailable and the cause
// goes to the log.
TEST(PresenceWithoutBluetooth, AdapterErrorIsLoggedNotThrown)
{
    ScopedFakeBleCentral ble;
    ble.central.stateError = QStringLiteral("adapter gone");
    QStringList logs;
    const LogSink previous = setLogSink([&logs](const QString& line) { logs << line; });
    auto& presence = BlePresenceService::instance();
    presence.reset();
    EXPECT_NO_THROW(runTask(presence.initialize()));
    // The sink refers to the local list, so the previous one is put back before that list goes out
    // of scope.
    setLogSink(previous);
    EXPECT_FALSE(presence.isAvailable());
    EXPECT_FALSE(presence.isScanning());
    EXPECT_TRUE(logs.contains("[BlePresence] BLE initialization error: adapter gone"));
    presence.reset();
}

// A complete name wins over the identifier. A bare prefix or an unrelated name is replaced by
// Tavelo- plus the identifier, its letter case kept, provided that it is six hex digits; frame-7
// gives no name.
TEST(Doorbell, BleNameForFrame)
{
    EXPECT_EQ(BleWakeService::bleNameForFrame(QString("Tavelo-A1B2C3"), "anything"), QString("Tavelo-A1B2C3"));
    EXPECT_EQ(BleWakeService::bleNameForFrame(QString("Tavelo-"), "a1b2c3"), QString("Tavelo-a1b2c3"));
    EXPECT_EQ(BleWakeService::bleNameForFrame(std::nullopt, "frame-7"), std::nullopt);
    EXPECT_EQ(BleWakeService::bleNameForFrame(QString("HomeWiFi"), "A1B2C3"), QString("Tavelo-A1B2C3"));
    // Exactly six digits: a trailing line break is not part of a valid identifier.
    EXPECT_EQ(BleWakeService::bleNameForFrame(std::nullopt, "A1B2C3\n"), std::nullopt);
}

TEST_F(DoorbellTest, WakesOnceWithinTheBootWindow)
{
    auto bell = doorbell("TB-A1B2C3");
    // A name without the Tavelo- prefix is refused before any scan begins.
    EXPECT_FALSE(runTask(BleWakeService::tryWake("TaveloWake-A1B2C3")));
    EXPECT_EQ(ble.central.scansStarted, 0);

    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-A1B2C3")));
    ASSERT_EQ(bell->writes.size(), 2);
    EXPECT_EQ(bell->writes[0].value, QByteArray(1, 1));
    EXPECT_EQ(bell->writes[1].value, QByteArray(1, 0));

    // Three seconds after the wake the frame is still booting: the call reports success but writes
    // nothing.
    clock.advanceSeconds(3);
    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-A1B2C3")));
    EXPECT_EQ(bell->writes.size(), 2);

    // Now 3 + 9 = 12 seconds after the first wake, so the window has passed and a second pulse
    // brings the writes to four.
    clock.advanceSeconds(9);
    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-A1B2C3")));
    EXPECT_EQ(bell->writes.size(), 4);
}

// A failed connection may pass, so it is tried once more within the same call. A missing
// characteristic will not appear on a retry, so that call ends after one connection.
TEST_F(DoorbellTest, RetriesAFailedConnectOnceButNotAMissingCharacteristic)
{
    auto flaky = doorbell("TB-A1B2C3");
    flaky->failConnects = 1;
    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-A1B2C3")));
    EXPECT_EQ(flaky->connects, 2);

    ble.central.peripherals.clear();
    auto broken = doorbell("TB-0F0F0F", false);
    EXPECT_FALSE(runTask(BleWakeService::tryWake("Tavelo-0F0F0F")));
    EXPECT_EQ(broken->connects, 1);
    // Not recorded: the next call tries again.
    EXPECT_FALSE(runTask(BleWakeService::tryWake("Tavelo-0F0F0F")));
    EXPECT_EQ(broken->connects, 2);
}

TEST_F(DoorbellTest, AbsentDoorbellOrAdapterOffIsANormalFalse)
{
    EXPECT_FALSE(runTask(BleWakeService::tryWake("Tavelo-FFFFFF")));
    ble.central.state = BleAdapterState::off;
    doorbell("TB-A1B2C3");
    EXPECT_FALSE(runTask(BleWakeService::tryWake("Tavelo-A1B2C3")));
}

// Nobody waits for a wake: the central it scans with may go meanwhile (at quit, or
// replaced), and the wake then ends without asking anything of it.
TEST_F(DoorbellTest, AWakeWhoseCentralWentWhileItScannedEndsWithoutTouchingIt)
{
    auto passing = std::make_unique<FakeBleCentral>();
    BleCentral::setInstance(passing.get());
    // The task runs at once up to its first wait, so the scan has already started here without
    // runTask.
    QCoro::Task<bool> waking = BleWakeService::tryWake(QStringLiteral("Tavelo-A1B2C3"));
    EXPECT_EQ(passing->scansStarted, 1);
    passing.reset();
    BleCentral::setInstance(&ble.central);
    EXPECT_FALSE(runTask(std::move(waking)));
}

// A name containing %1 must not be taken for a placeholder. With chained QString::arg calls, a
// name inserted first would have its own %1 replaced by the next argument, such as the attempt
// number.
TEST_F(DoorbellTest, NamesWithPercentSignsLogAsTheyStand)
{
    QStringList logs;
    const LogSink previous = setLogSink([&logs](const QString& line) { logs << line; });
    doorbell("TB-%1");
    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-%1")));
    clock.advanceSeconds(3);
    EXPECT_TRUE(runTask(BleWakeService::tryWake("Tavelo-%1")));

    auto& presence = BlePresenceService::instance();
    presence.reset();
    runTask(presence.initialize());
    ble.central.advertise({advert("AA:BB:CC:DD:EE:FF", "Tavelo-%1", {}, -72)});
    presence.reset();
    setLogSink(previous);

    EXPECT_TRUE(logs.contains("[BleWake] Wake + reset sent to TB-%1 (attempt 1)"));
    EXPECT_TRUE(
        logs.contains("[BleWake] ⏭️ Tavelo-%1 woken 3s ago — skipping duplicate wake+reset (frame is booting)"));
    EXPECT_TRUE(logs.contains("[BlePresence] 📱 Discovered: Tavelo-%1 (Fair, -72 dBm)"));
}

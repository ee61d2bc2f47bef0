/*
 * Checks the commands sent to a frame over Bluetooth byte by byte, and the way its answers are
 * judged. The fixture's fake peripheral records each write and answers 0x99 and 0x88 with whatever
 * the test scripted, where an empty answer means silence. Tests then compare the result, the
 * recorded writes and the captured log lines. The handoff is the one exchange with two steps: 0x99
 * with the pairing code has to succeed before 0x88 starts transfer mode.
 */
#include "tests/support/fake_ble_central.h"

#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_shared/util/log.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Takes ints because 0x99 in a braced list of char would be a narrowing error where char is
// signed. The text follows without a terminator: {0x99, 0x00} with code_mismatch gives 2 + 13 = 15
// bytes.
QByteArray bytes(std::initializer_list<int> values, const char* text = "")
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out + QByteArray(text);
}

// The service UUID is passed in lower case, so finding the service must not depend on how the
// constant is spelled.
BleService frameService(QStringList characteristics)
{
    return {FrameBleService::serviceUuid.toLower(), characteristics};
}

class FrameBleTest : public ::testing::Test
{
protected:
    FrameBleTest()
    {
        auto& t = FrameBleService::timings();
        saved = t;
        t.afterCommand = 0;
        t.betweenWrites = 0;
        // The answer timeouts are kept short because several cases below wait for an answer that
        // never comes.
        t.verifyAnswer = 60;
        t.handoffAnswer = 60;
        previousSink = setLogSink([this](const QString& line) { logs << line; });
    }
    ~FrameBleTest() override
    {
        FrameBleService::timings() = saved;
        // The sink captures this fixture, so it has to be replaced before the fixture is gone.
        setLogSink(previousSink);
    }

    // A frame with every characteristic that answers 0x99 and 0x88 as scripted.
    std::shared_ptr<FakePeripheral> frame(QByteArray verifyAnswer, QByteArray handoffAnswer)
    {
        FakePeripheral p;
        p.device = {QStringLiteral("AA:BB:CC:DD:EE:FF"), QStringLiteral("Tavelo-DDEEFF")};
        p.services = {frameService({FrameBleService::wakeUuid, FrameBleService::offlineControlUuid,
                                    FrameBleService::wifiNameUuid, FrameBleService::wifiPasswordUuid})};
        // The answers are captured by value, since the handler is called long after this function
        // has returned.
        p.onWrite = [verifyAnswer, handoffAnswer](const FakeWrite& w, FakeConnection& c) {
            // Network names, passwords and writes to the wake characteristic get no answer.
            if (w.characteristic != FrameBleService::offlineControlUuid)
                return;
            // Where char is signed the byte 0x99 reads as -103 and would never equal 0x99, which
            // is 153; the cast makes the comparison work.
            const quint8 cmd = static_cast<quint8>(w.value[0]);
            if (cmd == 0x99 && !verifyAnswer.isEmpty())
                c.notify(FrameBleService::offlineControlUuid, verifyAnswer);
            if (cmd == 0x88 && !handoffAnswer.isEmpty())
                c.notify(FrameBleService::offlineControlUuid, handoffAnswer);
        };
        return ble.central.add(p);
    }

    ScopedFakeBleCentral ble;
    FrameBleService::Timings saved;
    LogSink previousSink;
    QStringList logs;
};

} // namespace

// The first byte repeats the command, the second is the status and the rest is text. Status 1
// gives ok:, while 0 or a missing status byte gives fail:. A wrong or locked code has its own
// result; any other failure, and no answer at all, counts as writeFailed.
TEST(FrameBleAnswers, DecodesStatusAndText)
{
    EXPECT_EQ(FrameBleService::decodeCommandResponse(bytes({0x99, 0x01})), "ok:");
    EXPECT_EQ(FrameBleService::decodeCommandResponse(bytes({0x99})), "fail:");
    EXPECT_EQ(FrameBleService::decodeCommandResponse(bytes({0x99, 0x00}, "code_mismatch")), "fail:code_mismatch");
    EXPECT_EQ(FrameBleService::decodeCommandResponse(bytes({0x88, 0x01}, "AP up")), "ok:AP up");
    // Invalid UTF-8 is replaced, not rejected.
    EXPECT_TRUE(FrameBleService::decodeCommandResponse(bytes({0x88, 0x01, 0xff})).startsWith("ok:"));

    // Only an explicit success passes.
    EXPECT_EQ(FrameBleService::evaluateVerifyResponse(std::nullopt), TransferHandoffResult::writeFailed);
    EXPECT_EQ(FrameBleService::evaluateVerifyResponse(QString("ok:")), TransferHandoffResult::ok);
    EXPECT_EQ(FrameBleService::evaluateVerifyResponse(QString("fail:code_mismatch")), TransferHandoffResult::wrongCode);
    EXPECT_EQ(FrameBleService::evaluateVerifyResponse(QString("fail:code_locked")), TransferHandoffResult::codeLocked);
    EXPECT_EQ(FrameBleService::evaluateVerifyResponse(QString("fail:busy")), TransferHandoffResult::writeFailed);
    EXPECT_EQ(transferHandoffResultName(TransferHandoffResult::writeFailed), "TransferHandoffResult.writeFailed");
}

TEST_F(FrameBleTest, HandoffVerifiesCodeThenStartsTransferMode)
{
    auto p = frame(bytes({0x99, 0x01}), bytes({0x88, 0x01}));
    EXPECT_EQ(runTask(FrameBleService::verifyCodeAndEnterTransferMode(p->device, "ab12cd")), TransferHandoffResult::ok);
    ASSERT_EQ(p->writes.size(), 2);
    // The code goes out in upper case right behind the command byte: ab12cd becomes 0x99 followed
    // by AB12CD, seven bytes in one write.
    EXPECT_EQ(p->writes[0].value, bytes({0x99}, "AB12CD"));
    EXPECT_EQ(p->writes[1].value, bytes({0x88}));
    EXPECT_TRUE(p->subscribed);
    EXPECT_GE(p->disconnects, 1);
}

TEST_F(FrameBleTest, HandoffOutcomes)
{
    // The number of writes shows how far the handoff got: 1 means it stopped after 0x99, 2 means
    // 0x88 was sent as well. Cases that stop early may still script a good 0x88 answer, to show
    // that it is never asked for.
    struct Case {
        const char* name;
        QByteArray verify, handoff;
        TransferHandoffResult expected;
        int writes;
    } cases[] = {
        {"wrong code stops before 0x88", bytes({0x99, 0x00}, "code_mismatch"), bytes({0x88, 0x01}),
         TransferHandoffResult::wrongCode, 1},
        {"locked code", bytes({0x99, 0x00}, "code_locked"), {}, TransferHandoffResult::codeLocked, 1},
        {"silent 0x99 is a failure", {}, bytes({0x88, 0x01}), TransferHandoffResult::writeFailed, 1},
        {"other 0x99 failure", bytes({0x99, 0x00}, "busy"), bytes({0x88, 0x01}), TransferHandoffResult::writeFailed, 1},
        {"busy frame refuses 0x88", bytes({0x99, 0x01}), bytes({0x88, 0x00}, "busy"),
         TransferHandoffResult::writeFailed, 2},
        {"silent 0x88 is a failure", bytes({0x99, 0x01}), {}, TransferHandoffResult::writeFailed, 2},
        {"silent frame throughout", {}, {}, TransferHandoffResult::writeFailed, 1},
    };
    for (const Case& c : cases) {
        // Each case uses the same address, so the previous frame has to go before the next is
        // added.
        ble.central.peripherals.clear();
        auto p = frame(c.verify, c.handoff);
        EXPECT_EQ(runTask(FrameBleService::verifyCodeAndEnterTransferMode(p->device, "CODE")), c.expected) << c.name;
        EXPECT_EQ(p->writes.size(), c.writes) << c.name;
        EXPECT_GE(p->disconnects, 1) << c.name;
    }
    // The log gathers lines from all the cases, so both silent outcomes can be looked up after the
    // loop.
    EXPECT_TRUE(logs.contains("[FrameBLE] ❌ No 0x99 response — pairing code not verified"));
    EXPECT_TRUE(logs.contains("[FrameBLE] ❌ No 0x88 response — transfer mode not confirmed"));
}

// With only the wake characteristic there is no 0x99 step: the code is not sent, a single 0x88
// byte is written, and the result is ok although this frame answers nothing.
TEST_F(FrameBleTest, HandoffOnOldFirmwareWritesRawTransferByteOnWakeCharacteristic)
{
    FakePeripheral old;
    old.device = {QStringLiteral("11:22:33:44:55:66"), {}};
    old.services = {frameService({FrameBleService::wakeUuid})};
    auto p = ble.central.add(old);
    EXPECT_EQ(runTask(FrameBleService::verifyCodeAndEnterTransferMode(p->device, "CODE")), TransferHandoffResult::ok);
    ASSERT_EQ(p->writes.size(), 1);
    EXPECT_EQ(p->writes[0].characteristic, FrameBleService::wakeUuid);
    EXPECT_EQ(p->writes[0].value, bytes({0x88}));
}

// Both characteristics are present, so the choice is a matter of preference: plain commands go to
// offline control, but the server address goes to wake.
TEST_F(FrameBleTest, CommandsPreferOfflineControlAndServerAddressPrefersWake)
{
    auto p = frame({}, {});
    EXPECT_TRUE(runTask(FrameBleService::clearCache(p->device)));
    ASSERT_EQ(p->writes.size(), 1);
    EXPECT_EQ(p->writes[0].characteristic, FrameBleService::offlineControlUuid);
    EXPECT_EQ(p->writes[0].value, bytes({0x81}));
    EXPECT_TRUE(logs.contains("[FrameBLE] 📤 Sending command 0x81..."));

    // Emptied so that the indexes below count from the first write of the next call.
    p->writes.clear();
    EXPECT_TRUE(runTask(
        FrameBleService::configureForLocalServer(p->device, "s3cret-pass", "http://10.0.0.2:8080", "HomeWiFi")));
    // The network name and password come first, and the server address goes last as 0x91 followed
    // by the URL.
    ASSERT_EQ(p->writes.size(), 3);
    EXPECT_EQ(p->writes[0].value, QByteArray("HomeWiFi"));
    EXPECT_EQ(p->writes[1].characteristic, FrameBleService::wifiPasswordUuid);
    EXPECT_EQ(p->writes[2].characteristic, FrameBleService::wakeUuid);
    EXPECT_EQ(p->writes[2].value, bytes({0x91}, "http://10.0.0.2:8080"));
    for (const QString& line : logs)
        EXPECT_FALSE(line.contains("s3cret-pass")) << "password logged: " << line.toStdString();
}

TEST_F(FrameBleTest, ServerAddressWithoutSchemeSendsNothing)
{
    auto p = frame({}, {});
    EXPECT_FALSE(runTask(FrameBleService::configureForLocalServer(p->device, "pw", "10.0.0.2:8080", "HomeWiFi")));
    // The address is checked before connecting, so the frame is left alone entirely.
    EXPECT_EQ(p->connects, 0);
}

TEST_F(FrameBleTest, MissingServiceOrCharacteristicFailsAndDisconnects)
{
    FakePeripheral stranger;
    stranger.device = {QStringLiteral("01:02:03:04:05:06"), {}};
    stranger.services = {{QStringLiteral("0000180f-0000-1000-8000-00805f9b34fb"), {}}};
    auto s = ble.central.add(stranger);
    EXPECT_FALSE(runTask(FrameBleService::wakeFrame(s->device)));
    // The connection had already been made when the service turned out to be missing, so it must
    // be closed on this path too.
    EXPECT_EQ(s->disconnects, 1);
    EXPECT_TRUE(logs.contains("[FrameBLE] ❌ Tavelo service not found"));

    FakePeripheral empty;
    empty.device = {QStringLiteral("01:02:03:04:05:07"), {}};
    empty.services = {frameService({FrameBleService::wifiNameUuid})};
    auto e = ble.central.add(empty);
    EXPECT_FALSE(runTask(FrameBleService::showQrCode(e->device)));
    // The address has a scheme here, so the call gets past that check and fails on the missing
    // characteristics. The log line tells which of the three were found.
    EXPECT_FALSE(runTask(FrameBleService::configureForLocalServer(e->device, "pw", "https://x", "n")));
    EXPECT_TRUE(logs.contains("[FrameBLE]    SSID: true, Password: false, Command: false"));
}

TEST_F(FrameBleTest, CommandLogFollowsTheCharacteristicChoice)
{
    // The fixture lists the wake characteristic first: it is named, then the
    // offline-control characteristic takes over and ends the listing.
    auto p = frame({}, {});
    EXPECT_TRUE(runTask(FrameBleService::clearCache(p->device)));
    // The whole list is compared, so a line added, dropped or moved in the command path fails this
    // test. The characteristic lines follow the order in which the frame lists them.
    const QStringList expected = {
        "[FrameBLE] 🗑️ Clearing frame cache",
        "[FrameBLE] 🔌 Connecting to Tavelo-DDEEFF...",
        "[FrameBLE] ✅ Connected",
        "[FrameBLE] 🔍 Discovering services...",
        "[FrameBLE] ✅ Found Tavelo service",
        "[FrameBLE] Looking for: offline=B3C1F0D1-4D9F-4A5B-8F7C-C5C9C331914D or wake=8977BDAF-E52C-46E1-B31A-AA1B55C816BE",
        "[FrameBLE]   Characteristic: 8977BDAF-E52C-46E1-B31A-AA1B55C816BE",
        "[FrameBLE] ✅ Using wake characteristic (transfer mode)",
        "[FrameBLE]   Characteristic: B3C1F0D1-4D9F-4A5B-8F7C-C5C9C331914D",
        "[FrameBLE] ✅ Using offline control characteristic",
        "[FrameBLE] 📤 Sending command 0x81...",
        "[FrameBLE] ✅ Command sent",
        "[FrameBLE] 🔌 Disconnected",
    };
    EXPECT_EQ(logs, expected);
}

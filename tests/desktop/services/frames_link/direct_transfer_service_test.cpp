// The direct-transfer client against a fake frame on loopback, through the
// gate: check, clock, provisioning of the bench frame with its own identity,
// uploads, another frame's access point refused, and the home Wi-Fi hand-over.

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/frame_ap_client_for_tests.h"
#include "tests/support/held_secret_store.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Runs DirectTransferService through a FrameGate against a scripted loopback frame, and then the
// static Wi-Fi hand-over against a peer of its own. A check reads /transfer_info, compares the
// SSID with the target frame, sets the clock and provisions the frame with a key from the secret
// store. An upload needs an earlier check and asks the frame once more before the picture goes.
// The record made here is the target, and its access point name matches the fixture's default
// answer. Services made within one test share the gate, which remembers a key the keyring refused.
FrameConfig bench()
{
    FrameConfig frame;
    frame.id = QStringLiteral("local-abc123");
    frame.name = QStringLiteral("Bench");
    frame.apSSID = QStringLiteral("Tavelo-ABC123");
    return frame;
}

// The order of the members matters: the frame manager takes the clock, and the gate takes the
// manager and the peer's address, so each must be built before the one that uses it. The clock
// stands at a fixed UTC time, which lets a test compare the sent timestamp exactly.
struct DirectFixture : ::testing::Test {
    ScopedMemorySecretStore secrets;
    TestHttpPeer frame;
    FakeClock clock{QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)};
    FrameManager frames{clock};
    FrameGate gate{frames, [] { return ConnectionContext{}; }, frame.baseUrl()};
    std::optional<FrameConfig> target = bench();
    QStringList logged;
    LogSink previous;

    void SetUp() override
    {
        // The sink captures this fixture, so TearDown has to put the previous one back before the
        // fixture is destroyed. The collected lines serve to check messages and to show that the
        // key stays out of the log.
        previous = setLogSink([this](const QString& l) { logged << l; });
        frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123","binary_size":1920000})"));
        frame.answer("POST", "/set_time", HttpAnswer::text("ok"));
        frame.answer("POST", "/api/provision", HttpAnswer::text("ok"));
        frame.answer("POST", "/upload", HttpAnswer::text("ok"));
    }
    void TearDown() override { setLogSink(previous); }

    std::unique_ptr<DirectTransferService> service()
    {
        // The target is read through a callback and not copied in, so a test can reset it. The
        // gate is passed on from the fixture, while the connected and provisioned states start
        // afresh in each service.
        return std::make_unique<DirectTransferService>(
            gate, [this] { return target; }, clock);
    }
};

} // namespace

TEST_F(DirectFixture, UploadBeforeAnyCheckSendsNothing)
{
    auto service = this->service();
    EXPECT_FALSE(runTask(service->transferRawBinary("abc", "x", "portrait")));
    // The false result alone could also come from a failed upload; zero requests show that the
    // service refused before it touched the network.
    EXPECT_EQ(frame.requestCount(), 0);
}

TEST_F(DirectFixture, TheBenchFrameGetsItsClockAndItsOwnIdentityOnce)
{
    auto service = this->service();
    ASSERT_TRUE(runTask(service->checkConnection()));
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(service->binarySize(), 1920000);
    EXPECT_TRUE(service->isProvisioned());

    const auto time = parseJson(frame.requestsTo("/set_time").at(0).body);
    EXPECT_EQ((*time)["timestamp"], 1700000000);
    EXPECT_EQ((*time)["timezone_offset"], 0);

    // The identity the frame's own page gives it, never one of the bench's making.
    const auto body = parseJson(frame.requestsTo("/api/provision").at(0).body);
    EXPECT_EQ((*body)["frame_id"], "local-abc123");
    // The key sent as "umk" must be the one stored under this frame's id. If the two differed, the
    // application would keep a key that the frame does not have.
    const auto key = secrets.store.peek(frameProvisioningSecretKey(QStringLiteral("local-abc123")));
    ASSERT_TRUE(key);
    EXPECT_EQ((*body)["umk"], key->toStdString());
    EXPECT_EQ((*body)["offline_mode"], true);

    // Second check: clock again, no second provisioning.
    ASSERT_TRUE(runTask(service->checkConnection()));
    EXPECT_EQ(frame.requestsTo("/set_time").size(), 2);
    EXPECT_EQ(frame.requestsTo("/api/provision").size(), 1);
    // Looks for the first eight characters of the key, so a log line that shows a shortened key
    // fails too.
    for (const QString& line : logged)
        EXPECT_FALSE(line.contains(key->left(8))) << line.toStdString();
}

// The key the keyring did not keep: the frame is provisioned with it all the
// same, the gate says why it is held for this run only, and "Save again"
// keeps that very key (the frame has it).
TEST_F(DirectFixture, AKeyTheKeyringRefusedIsNamedAndSaveAgainKeepsTheKeyTheFrameHas)
{
    tavelo::testing::RefusingSecretStore refusing;
    // Replaces the shared instance with a local object. The memory store is put back further down,
    // before this one goes out of scope.
    SecretStore::setInstance(&refusing);
    int waits = 0;
    auto service = this->service();
    // The callback counts how often the service has to wait for the keyring, which is how the test
    // tells a fresh request from a key already held by the gate.
    service->setKeyringWait([&waits] { ++waits; });
    ASSERT_TRUE(runTask(service->checkConnection()));
    EXPECT_EQ(waits, 1) << "the keyring was asked for the key";
    const auto body = parseJson(frame.requestsTo("/api/provision").at(0).body);
    const QString given = QString::fromStdString((*body)["umk"].get<std::string>());
    EXPECT_EQ(gate.keyNotKept(QStringLiteral("local-abc123")), kNoKeyringMessage);
    EXPECT_EQ(gate.keyNotKept(QStringLiteral("other")), QString());

    // Another visit this run: the same key, no second ask of the keyring.
    auto again = this->service();
    again->setKeyringWait([&waits] { ++waits; });
    ASSERT_TRUE(runTask(again->checkConnection()));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(parseJson(frame.requestsTo("/api/provision").at(1).body)->at("umk"), given.toStdString());

    // Saving again can succeed only with a store that accepts the key, so the swap comes first.
    // Afterwards the stored value equals the one the frame got, and the gate's message is empty.
    SecretStore::setInstance(&secrets.store);
    EXPECT_TRUE(runTask(gate.keepKeyAgain(QStringLiteral("local-abc123"))));
    EXPECT_EQ(secrets.store.peek(frameProvisioningSecretKey(QStringLiteral("local-abc123"))), given);
    EXPECT_EQ(gate.keyNotKept(QStringLiteral("local-abc123")), QString());
}

// The keyring's prompt kept the user a while: the identity goes only to the
// frame that still says it is this one when the key comes.
TEST_F(DirectFixture, AnAccessPointThatChangedWhileTheKeyringAskedGetsNoIdentity)
{
    tavelo::testing::HeldSecretStore keyring;
    SecretStore::setInstance(&keyring);
    auto service = this->service();
    // The task is kept and not run to its end, because it cannot finish while the store holds back
    // its answer.
    QCoro::Task<bool> checking = service->checkConnection();
    QDeadlineTimer deadline(kDefaultTaskTimeoutMs);
    // Processing events lets the check go on to the keyring request. The deadline ends the loop if
    // that request never comes, so the test fails instead of hanging.
    while (keyring.waiting() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(keyring.waiting(), 1) << "the key is asked of the keyring";
    // The order is the point here: the access point changes after the check accepted the bench
    // frame but before the key is released, so only a second look at the SSID can notice it.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456"})"));
    keyring.answer();
    // The check still reports success, since the frame matched when it was asked. What is withheld
    // is the identity, so isProvisioned() stays false.
    EXPECT_TRUE(runTask(std::move(checking)));
    EXPECT_TRUE(frame.requestsTo("/api/provision").isEmpty());
    EXPECT_FALSE(service->isProvisioned());
    SecretStore::setInstance(&secrets.store);
}

TEST_F(DirectFixture, AnotherFramesAccessPointGetsNothing)
{
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456","binary_size":960000})"));
    auto service = this->service();
    EXPECT_FALSE(runTask(service->checkConnection()));
    EXPECT_EQ(service->refusal(), QStringLiteral("This computer is connected to a different frame (Tavelo-DEF456). "
                                                 "Connect to Bench and try again."));

    // Checked on the bench frame's, the picture still asks again right before it goes.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123"})"));
    ASSERT_TRUE(runTask(service->checkConnection()));
    // The frame is swapped between a successful check and the upload. The upload must fail on its
    // own fresh question, as the result of the earlier check would let the picture through.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456"})"));
    EXPECT_FALSE(runTask(service->transferRawBinary(QByteArray(16, 'a'), "beach", "")));
    EXPECT_TRUE(frame.requestsTo("/upload").isEmpty());
    EXPECT_EQ(frame.requestsTo("/api/provision").size(), 1); // only the bench frame's
}

TEST_F(DirectFixture, WithoutABenchFrameAnyFrameTakesPicturesButNoIdentity)
{
    // Without a target there is no SSID to compare and no frame id to provision with, so the check
    // passes and the picture goes, but no identity is sent.
    target.reset();
    auto service = this->service();
    ASSERT_TRUE(runTask(service->checkConnection()));
    EXPECT_TRUE(runTask(service->transferRawBinary(QByteArray(16, 'a'), "beach", "")));
    EXPECT_EQ(frame.requestsTo("/upload").size(), 1);
    EXPECT_TRUE(frame.requestsTo("/api/provision").isEmpty());
    EXPECT_FALSE(service->isProvisioned());
}

TEST_F(DirectFixture, FailingProvisioningOrClockStillConnectsAndRetriesNextTime)
{
    frame.answer("POST", "/set_time", HttpAnswer::text("no", 500));
    // Fails once and then falls back to the lasting "ok" from SetUp, so the second check can
    // succeed. The clock keeps failing through both checks and blocks neither.
    frame.answerOnce("POST", "/api/provision", HttpAnswer::text("nope", 403));
    auto service = this->service();
    EXPECT_TRUE(runTask(service->checkConnection()));
    EXPECT_FALSE(service->isProvisioned());
    EXPECT_TRUE(logged.contains("[DirectTransfer] ❌ Provisioning failed: 403"));
    EXPECT_TRUE(logged.contains("[DirectTransfer] ⚠️ Provisioning failed, but continuing..."));
    EXPECT_TRUE(runTask(service->checkConnection()));
    EXPECT_TRUE(service->isProvisioned());
    EXPECT_EQ(frame.requestsTo("/api/provision").size(), 2);
}

TEST_F(DirectFixture, UploadAfterCheckAndLostFrame)
{
    auto service = this->service();
    ASSERT_TRUE(runTask(service->checkConnection()));
    EXPECT_TRUE(runTask(service->transferRawBinary(QByteArray(16, 'a'), "beach", "")));
    const auto upload = frame.requestsTo("/upload").at(0);
    // The image id travels in a header and also gives the file name: "beach" becomes "beach.bin".
    EXPECT_EQ(upload.header("X-Image-ID"), "beach");
    EXPECT_EQ(upload.part("file")->fileName, "beach.bin");

    frame.answer("GET", "/transfer_info", HttpAnswer::text("gone", 503));
    // A failed check must also clear the connected state left by the earlier success.
    EXPECT_FALSE(runTask(service->checkConnection()));
    EXPECT_FALSE(service->isConnected());
}

namespace {

// Covers the hand-over of home Wi-Fi credentials, a static function that needs neither gate nor
// target. The timings are shared by the whole process: saved is initialised before SetUp shortens
// the polling, and TearDown writes it back so that later tests run with the usual values.
struct ConfigureFixture : ::testing::Test {
    TestHttpPeer frame;
    QStringList statuses;
    DirectTransferService::Timings saved = DirectTransferService::timings();

    void SetUp() override
    {
        DirectTransferService::timings().pollEvery = 5;
        frame.answer("POST", "/api/configure", HttpAnswer::text("ok"));
        frame.answer("POST", "/api/configure/confirm", HttpAnswer::text("ok"));
    }
    void TearDown() override { DirectTransferService::timings() = saved; }
    std::optional<QString> run()
    {
        return runTask(DirectTransferService::configureAndConfirmViaAP(
            FrameApClientForTests::make(frame.baseUrl()), [this](QString s) { statuses << s; }, "Home", "secret pw",
            "http://10.0.0.5:8080"));
    }
};

} // namespace

TEST_F(ConfigureFixture, ConnectedAfterPollingConfirmsAndGivesAddress)
{
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::text("busy", 503)); // counts as connecting
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::json(R"({"state":"connecting"})"));
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::json(R"({"state":"connected","ip":"10.0.0.9"})"));
    EXPECT_EQ(run(), "10.0.0.9");
    // Three polls were answered, but the testing text appears once: the 503 and the "connecting"
    // answer add no status of their own.
    EXPECT_EQ(statuses, (QStringList{"Sending WiFi credentials to frame...", "Frame is testing WiFi connection...",
                                     "Connected! Frame IP: 10.0.0.9", "Confirming configuration...",
                                     "Frame is rebooting into server mode"}));
    const auto body = parseJson(frame.requestsTo("/api/configure").at(0).body);
    EXPECT_EQ((*body)["ssid"], "Home");
    EXPECT_EQ((*body)["local_server_url"], "http://10.0.0.5:8080");
}

TEST_F(ConfigureFixture, FailuresEndWithOneFinalText)
{
    struct Case {
        const char* answer;
        const char* text;
    };
    // The first three error codes have texts of their own. Another code such as "dhcp" is put into
    // the message as it stands, and a missing one reads "unknown". The last case never reaches a
    // final state, so it ends when the polls run out.
    const Case cases[] = {
        {R"({"state":"failed","error":"auth_failed"})", "Wrong WiFi password. Please try again."},
        {R"({"state":"failed","error":"network_not_found"})", "WiFi network not found. Check the name and try again."},
        {R"({"state":"failed","error":"timeout"})", "WiFi connection timed out. Check credentials and try again."},
        {R"({"state":"failed","error":"dhcp"})", "WiFi connection failed: dhcp"},
        {R"({"state":"failed"})", "WiFi connection failed: unknown"},
        {R"({})", "WiFi connection timed out. Please try again."}, // "idle" twelve times
    };
    for (const auto& c : cases) {
        statuses.clear();
        // Cleared for each case, so the count after the loop belongs to the last case alone: its
        // twelve unanswered polls.
        frame.clearRequests();
        frame.answer("GET", "/api/configure/status", HttpAnswer::json(c.answer));
        EXPECT_EQ(run(), std::nullopt);
        EXPECT_EQ(statuses.last(), c.text);
    }
    EXPECT_EQ(frame.requestsTo("/api/configure/status").size(), 12);

    // When the credentials cannot be sent the run ends with its own text. The statuses are cleared
    // first, so last() cannot be left over from the loop.
    frame.answer("POST", "/api/configure", HttpAnswer::text("no", 500));
    statuses.clear();
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(statuses.last(), "Failed to send credentials to frame");
}

// The direct-transfer client against a fake frame on loopback: check, clock,
// one-time provisioning with a kept key, uploads and the home Wi-Fi hand-over.

#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

struct DirectFixture : ::testing::Test {
    ScopedMemorySecretStore secrets;
    TestHttpPeer frame;
    FakeClock clock{QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)};
    QStringList logged;
    LogSink previous;

    void SetUp() override
    {
        previous = setLogSink([this](const QString& l) { logged << l; });
        frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123","binary_size":1920000})"));
        frame.answer("POST", "/set_time", HttpAnswer::text("ok"));
        frame.answer("POST", "/api/provision", HttpAnswer::text("ok"));
        frame.answer("POST", "/upload", HttpAnswer::text("ok"));
    }
    void TearDown() override { setLogSink(previous); }
};

} // namespace

TEST_F(DirectFixture, UploadBeforeAnyCheckSendsNothing)
{
    DirectTransferService service(frame.baseUrl(), clock);
    EXPECT_FALSE(runTask(service.transferRawBinary("abc", "x", "portrait")));
    EXPECT_EQ(frame.requestCount(), 0);
}

TEST_F(DirectFixture, CheckSyncsClockAndProvisionsOncePerFrame)
{
    DirectTransferService service(frame.baseUrl(), clock);
    ASSERT_TRUE(runTask(service.checkConnection()));
    EXPECT_TRUE(service.isConnected());
    EXPECT_EQ(service.binarySize(), 1920000);
    EXPECT_TRUE(service.isProvisioned());

    const auto time = parseJson(frame.requestsTo("/set_time").at(0).body);
    EXPECT_EQ((*time)["timestamp"], 1700000000);
    EXPECT_EQ((*time)["timezone_offset"], 0);

    const auto body = parseJson(frame.requestsTo("/api/provision").at(0).body);
    const QString id = QString::fromStdString((*body)["frame_id"].get<std::string>());
    const QString umk = QString::fromStdString((*body)["umk"].get<std::string>());
    EXPECT_TRUE(
        QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(id).hasMatch())
        << id.toStdString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(umk).hasMatch());
    EXPECT_EQ((*body)["offline_mode"], true);

    // Second check: clock again, no second provisioning.
    ASSERT_TRUE(runTask(service.checkConnection()));
    EXPECT_EQ(frame.requestsTo("/set_time").size(), 2);
    EXPECT_EQ(frame.requestsTo("/api/provision").size(), 1);

    // The key is kept for this frame and reused by a later session; never logged.
    const auto stored = secrets.store.peek(DirectTransferService::provisioningSecretKey("Tavelo-ABC123"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contains(umk));
    DirectTransferService later(frame.baseUrl(), clock);
    ASSERT_TRUE(runTask(later.checkConnection()));
    const auto again = parseJson(frame.requestsTo("/api/provision").at(1).body);
    EXPECT_EQ((*again)["umk"], umk.toStdString());
    EXPECT_EQ((*again)["frame_id"], id.toStdString());
    for (const QString& line : logged)
        EXPECT_FALSE(line.contains(umk.left(8))) << line.toStdString();
}

TEST_F(DirectFixture, AnotherFrameGetsItsOwnKeyAndProvisioning)
{
    DirectTransferService service(frame.baseUrl(), clock);
    ASSERT_TRUE(runTask(service.checkConnection()));
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456","binary_size":960000})"));
    ASSERT_TRUE(runTask(service.checkConnection()));
    const auto calls = frame.requestsTo("/api/provision");
    ASSERT_EQ(calls.size(), 2);
    EXPECT_NE((*parseJson(calls[0].body))["umk"], (*parseJson(calls[1].body))["umk"]);
}

TEST_F(DirectFixture, FailingProvisioningOrClockStillConnectsAndRetriesNextTime)
{
    frame.answer("POST", "/set_time", HttpAnswer::text("no", 500));
    frame.answerOnce("POST", "/api/provision", HttpAnswer::text("nope", 403));
    DirectTransferService service(frame.baseUrl(), clock);
    EXPECT_TRUE(runTask(service.checkConnection()));
    EXPECT_FALSE(service.isProvisioned());
    EXPECT_TRUE(logged.contains("[DirectTransfer] ❌ Provisioning failed: 403 - nope"));
    EXPECT_TRUE(logged.contains("[DirectTransfer] ⚠️ Provisioning failed, but continuing..."));
    EXPECT_TRUE(runTask(service.checkConnection()));
    EXPECT_TRUE(service.isProvisioned());
    EXPECT_EQ(frame.requestsTo("/api/provision").size(), 2);
}

TEST_F(DirectFixture, UploadAfterCheckAndLostFrame)
{
    DirectTransferService service(frame.baseUrl(), clock);
    ASSERT_TRUE(runTask(service.checkConnection()));
    EXPECT_TRUE(runTask(service.transferRawBinary(QByteArray(16, 'a'), "beach", "")));
    const auto upload = frame.requestsTo("/upload").at(0);
    EXPECT_EQ(upload.header("X-Image-ID"), "beach");
    EXPECT_EQ(upload.part("file")->fileName, "beach.bin");

    frame.answer("GET", "/transfer_info", HttpAnswer::text("gone", 503));
    EXPECT_FALSE(runTask(service.checkConnection()));
    EXPECT_FALSE(service.isConnected());
}

namespace {

struct ConfigureFixture : ::testing::Test {
    TestHttpPeer frame;
    QStringList statuses;
    DirectTransferService::Timings saved = DirectTransferService::timings();

    void SetUp() override
    {
        setFrameAccessPointUrl(frame.baseUrl());
        DirectTransferService::timings().pollEvery = 5;
        frame.answer("POST", "/api/configure", HttpAnswer::text("ok"));
        frame.answer("POST", "/api/configure/confirm", HttpAnswer::text("ok"));
    }
    void TearDown() override
    {
        setFrameAccessPointUrl({});
        DirectTransferService::timings() = saved;
    }
    std::optional<QString> run()
    {
        return runTask(DirectTransferService::configureAndConfirmViaAP([this](QString s) { statuses << s; }, "Home",
                                                                       "secret pw", "http://10.0.0.5:8080"));
    }
};

} // namespace

TEST_F(ConfigureFixture, ConnectedAfterPollingConfirmsAndGivesAddress)
{
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::text("busy", 503)); // counts as connecting
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::json(R"({"state":"connecting"})"));
    frame.answerOnce("GET", "/api/configure/status", HttpAnswer::json(R"({"state":"connected","ip":"10.0.0.9"})"));
    EXPECT_EQ(run(), "10.0.0.9");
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
        frame.clearRequests();
        frame.answer("GET", "/api/configure/status", HttpAnswer::json(c.answer));
        EXPECT_EQ(run(), std::nullopt);
        EXPECT_EQ(statuses.last(), c.text);
    }
    EXPECT_EQ(frame.requestsTo("/api/configure/status").size(), 12);

    frame.answer("POST", "/api/configure", HttpAnswer::text("no", 500));
    statuses.clear();
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(statuses.last(), "Failed to send credentials to frame");
}

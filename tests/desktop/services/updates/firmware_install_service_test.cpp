// Installing firmware over a frame's access point, against a loopback fake
// frame and a loopback fake backend.

#include "tavelo_desktop/services/updates/firmware_install_service.h"
#include "tavelo_shared/services/firmware_cache.h"
#include "tavelo_shared/services/firmware_files.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/frame_ap_client_for_tests.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/trickling_server.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Builds a release without a model, size or checksum, which is enough for rules that compare
// versions and need no network.
FirmwareVersion release(const char* version, bool preview = false)
{
    Json row = {{"version", version},
                {"storage_path", std::string(version) + "/firmware_13_inch.bin"},
                {"is_preview", preview}};
    return FirmwareVersion::fromJson(row);
}

// Two loopback peers play the frame and the backend. frameSays() sets what the frame reports,
// publish() sets what can be installed, and install() runs the whole update and records its
// callbacks. frame has to be declared before installer, whose initializer reads the frame's
// address while the members are built in declaration order.
struct InstallFixture : ::testing::Test {
    QTemporaryDir root;
    TestHttpPeer frame;
    TestHttpPeer backend;
    Json rows = Json::array();
    std::unique_ptr<SharedFirmwareCache> cache;
    FirmwareInstallService installer{FrameApClientForTests::make(frame.baseUrl())};
    QStringList statuses;
    QString namedModel;
    QString offered;

    void SetUp() override
    {
        // The query is ignored and rows is read at request time, so each lookup gets whatever the
        // test has published by then.
        backend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest&) {
            return HttpAnswer::json(QByteArray::fromStdString(rows.dump()));
        });
        cache =
            std::make_unique<SharedFirmwareCache>(root.path(), CloudBackendSettings{backend.baseUrl().toString(), "k"});
        // Uploads succeed by default, so a test that expects zero uploads depends on the installer
        // holding back, not on the frame refusing.
        frame.answer("POST", "/upload_firmware", HttpAnswer::json(R"({"status":"ok"})"));
    }

    void frameSays(const char* model, std::optional<const char*> version)
    {
        frame.answer("GET", "/transfer_info", HttpAnswer::json(QByteArray("{\"display_model\":\"") + model + "\"}"));
        // Without a version no answer is set for /firmware_status, which stands for a frame that
        // does not report one. The spaces around the reported version make the installer trim it
        // before comparing.
        if (version)
            frame.answer("GET", "/firmware_status",
                         HttpAnswer::json(QByteArray("{\"firmware_version\":\" ") + *version + " \"}"));
    }

    // A published release whose image the backend serves.
    QByteArray publish(const char* version, bool preview = false, int size = 2000, bool withChecksum = true)
    {
        const QByteArray image(size, version[0]);
        const std::string path = std::string(version) + "/firmware_13_inch.bin";
        Json row = {{"version", version},
                    {"storage_path", path},
                    {"display_model", "13_inch"},
                    {"is_preview", preview},
                    {"binary_size", size}};
        // Leaving the key out gives a release with a published size but no digest.
        if (withChecksum)
            row["checksum_sha256"] = sha256Hex(image).toStdString();
        rows.push_back(row);
        backend.answer("GET", QString::fromStdString("/storage/v1/object/public/firmware-binaries/" + path),
                       HttpAnswer::bytes(image, "application/octet-stream"));
        return image;
    }

    // The callbacks write into the fixture and nothing is reset between calls, so statuses adds up
    // when a test installs more than once.
    FirmwareUploadResult install(bool preview = false, bool force = false, bool allowDowngrade = false)
    {
        return runTask(installer.updateFrameFirmware(
            cache.get(), preview, force, allowDowngrade, [this](const QString& m) { namedModel = m; },
            [this](const FirmwareVersion& v) { offered = v.version; }, [this](const QString& s) { statuses << s; }));
    }

    // Counts requests that reached the frame, whatever it answered.
    int uploads() const { return frame.requestsTo("/upload_firmware").size(); }
};

} // namespace

TEST(FirmwareInstallRules, FrameModelFromTransferInfo)
{
    struct Case {
        QByteArray body;
        std::optional<QString> model;
    };
    // A known model name wins over the size, as in 10_inch with 960000. An unknown name such as
    // 7_inch falls back to the size, where 960000 means 13_inch and 1920000 means 10_inch. The
    // size is found even when the body is not valid JSON, and an unknown size or an empty body
    // gives no model.
    const Case cases[] = {
        {R"({"binary_size": 1920000})", QStringLiteral("10_inch")},
        {R"({"display_model":"7_inch","binary_size":960000})", QStringLiteral("13_inch")},
        {R"(garbage "binary_size":960000 trailing)", QStringLiteral("13_inch")},
        {R"({"display_model":"10_inch","binary_size":960000})", QStringLiteral("10_inch")},
        {R"({"binary_size": 123})", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameDisplayModelFromTransferInfo(c.body), c.model) << c.body.toStdString();
}

// The cases fit a floor at 2.9.1: a frame on 2.9.1 may not take 2.9.0, a frame on 3.0.0 may go
// down to 2.9.1, and a frame still on 2.9.0 may take 2.8.5.
TEST(FirmwareInstallRules, DowngradeFloor)
{
    EXPECT_EQ(firmwareDowngradeRefusal(QStringLiteral("2.9.1"), "2.9.0"),
              "This frame can't go back to 2.9.0. Its current version is 2.9.1.");
    EXPECT_EQ(firmwareDowngradeRefusal(QStringLiteral("2.9.0"), "2.8.5"), std::nullopt);
    EXPECT_EQ(firmwareDowngradeRefusal(QStringLiteral("3.0.0"), "2.9.1"), std::nullopt);
    // A frame that did not say its version is refused anything below the floor.
    EXPECT_EQ(firmwareDowngradeRefusal(std::nullopt, "2.9.0"),
              "This frame can't go back to 2.9.0. It did not report its version.");
    // A blank version counts as not reported, so it gets the same refusal as no version at all.
    EXPECT_EQ(firmwareDowngradeRefusal(QStringLiteral("  "), "2.8.0"),
              "This frame can't go back to 2.8.0. It did not report its version.");
    EXPECT_EQ(firmwareDowngradeRefusal(std::nullopt, "2.9.4"), std::nullopt);
}

// The bool argument says whether previews are wanted. offer(true) picks the newer of stable and
// preview, and relation() tells how that offer compares with the recorded frame version.
TEST(FirmwareInstallRules, PlanOperations)
{
    FirmwarePlan plan;
    EXPECT_EQ(plan.relation(true), FirmwareRelation::nothing);
    EXPECT_EQ(firmwareRelationText(plan.relation(true)), "FirmwareRelation.nothing");
    EXPECT_EQ(plan.forceReflashLine(false), std::nullopt);

    plan.stable = release("2.9.4");
    plan.preview = release("2.9.5", true);
    plan.stableCached = true;
    plan.previewCached = false;
    EXPECT_TRUE(plan.previewIsNewer());
    EXPECT_EQ(plan.offer(true)->version, "2.9.5");
    // offerCached() follows the release on offer: with previews wanted that is 2.9.5, which is not
    // cached, although the stable 2.9.4 is.
    EXPECT_FALSE(plan.offerCached(true));
    EXPECT_EQ(plan.offer(false)->version, "2.9.4");
    EXPECT_TRUE(plan.offerCached(false));
    EXPECT_EQ(plan.relation(false), FirmwareRelation::unknown);
    EXPECT_EQ(plan.forceReflashLine(false), "This installs 2.9.4. Your frame did not report its version.");

    plan.recordedFrameVersion = "2.9.4";
    EXPECT_EQ(plan.relation(false), FirmwareRelation::same);
    EXPECT_EQ(plan.relation(true), FirmwareRelation::newer);
    EXPECT_EQ(plan.forceReflashLine(false), "This installs 2.9.4. Your frame has 2.9.4.");
    // Version parts compare as numbers, so 2.9.5 is older than 2.9.10. Compared as text, "2.9.10"
    // would sort first and the offer would look newer.
    plan.recordedFrameVersion = "2.9.10";
    EXPECT_EQ(plan.relation(true), FirmwareRelation::older);

    // Once the preview falls behind at 2.9.3, wanting previews still yields the stable 2.9.4.
    plan.preview = release("2.9.3", true);
    EXPECT_EQ(plan.offer(true)->version, "2.9.4");
}

// The frame has no /transfer_info answer set up, so the update must stop at the model and never go
// on to ask for the version.
TEST_F(InstallFixture, FrameThatDoesNotNameItsSize)
{
    const auto result = install();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, firmware_texts::noModel);
    EXPECT_EQ(result.detail, std::nullopt);
    EXPECT_EQ(frame.requestsTo("/firmware_status").size(), 0);
}

TEST_F(InstallFixture, NothingPublished)
{
    frameSays("13_inch", "2.9.4");
    EXPECT_EQ(install().message, firmware_texts::noUpdate);
}

TEST_F(InstallFixture, SameVersionUnlessForced)
{
    frameSays("13_inch", "2.9.4");
    const QByteArray image = publish("2.9.4");
    auto result = install();
    EXPECT_EQ(result.message, "Your frame already has version 2.9.4. Nothing was installed.");
    // The model and the offered release are reported through the callbacks even when nothing gets
    // installed.
    EXPECT_EQ(namedModel, "13_inch");
    EXPECT_EQ(offered, "2.9.4");
    EXPECT_EQ(uploads(), 0);

    result = install(false, true);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Update sent. Your frame is restarting.");
    // An exact match on two lines also shows that the refused first run reported no status,
    // because the list was not cleared in between.
    EXPECT_EQ(statuses, (QStringList{"Downloading version 2.9.4...", "Sending version 2.9.4 to your frame..."}));
    // This has to be an ASSERT, since front() on an empty list below would be undefined behaviour.
    ASSERT_EQ(uploads(), 1);
    const RecordedRequest upload = frame.requestsTo("/upload_firmware").front();
    EXPECT_EQ(upload.header("X-Firmware-Size"), "2000");
    // The frame gets the digest of the raw image, and the size header above counts the image
    // alone, not the multipart body around it.
    EXPECT_EQ(upload.header("X-Firmware-Checksum"), sha256Hex(image).toLatin1());
    EXPECT_EQ(upload.header("X-Firmware-Model"), "13_inch");
    ASSERT_NE(upload.part("firmware"), nullptr);
    EXPECT_EQ(upload.part("firmware")->fileName, "firmware.bin");
    EXPECT_EQ(upload.part("firmware")->body, image);
}

TEST_F(InstallFixture, NothingGoesOutWhenTheTargetIsNoLongerTheFrameMeant)
{
    frameSays("13_inch", "2.9.3");
    publish("2.9.4");
    int asked = 0;
    // confirmTarget can stop an update that would otherwise go ahead, here from 2.9.3 to 2.9.4. A
    // returned text refuses and becomes the result's message; nullopt lets the upload through.
    // This lambda refers to the local asked, and its captures must stay alive while its coroutine
    // runs, so it is replaced after install() has finished.
    installer.confirmTarget = [&]() -> QCoro::Task<std::optional<QString>> {
        ++asked;
        co_return QStringLiteral("This computer is connected to a different frame.");
    };
    const auto refused = install();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "This computer is connected to a different frame.");
    EXPECT_EQ(uploads(), 0);

    installer.confirmTarget = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    EXPECT_TRUE(install().success);
    EXPECT_EQ(uploads(), 1);
}

TEST_F(InstallFixture, UnknownFrameVersion)
{
    frameSays("13_inch", std::nullopt);
    publish("2.9.4");
    EXPECT_EQ(install().message, "Your frame did not report its version, so nothing was installed. "
                                 "Reconnect and try again, or use Force Re-Flash.");
    // Force gets past the missing version here because 2.9.4 is not below the downgrade floor.
    EXPECT_TRUE(install(false, true).success);
    EXPECT_EQ(uploads(), 1);
}

TEST_F(InstallFixture, UnknownFrameVersionIsNotForcedBelowTheFloor)
{
    frameSays("13_inch", std::nullopt);
    publish("2.9.0");
    // Neither force nor allowDowngrade lifts the floor when the frame's version is unknown, since
    // it might already be on 2.9.1 or later.
    const auto result = install(false, true, true);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "This frame can't go back to 2.9.0. It did not report its version.");
    EXPECT_EQ(uploads(), 0);
}

TEST_F(InstallFixture, DowngradesAndTheFloor)
{
    frameSays("13_inch", "2.9.1");
    publish("2.9.0");
    EXPECT_EQ(install().message,
              "Your frame has version 2.9.1, which is newer than the release for it (2.9.0). Nothing was installed.");
    // Both overrides are on and the floor still refuses, because the frame is on 2.9.1 and the
    // release is 2.9.0.
    EXPECT_EQ(install(false, true, true).message, "This frame can't go back to 2.9.0. Its current version is 2.9.1.");
    EXPECT_EQ(uploads(), 0);

    frameSays("13_inch", "2.9.0");
    rows = Json::array();
    // A new cache object over the same folder keeps the release list held by the old one from
    // deciding the second half.
    cache = std::make_unique<SharedFirmwareCache>(root.path(), CloudBackendSettings{backend.baseUrl().toString(), "k"});
    publish("2.8.5");
    // From 2.9.0 to 2.8.5 the floor does not apply, so the outcome rests on allowDowngrade; force
    // alone is not enough.
    EXPECT_EQ(install(false, true, false).message,
              "This would install 2.8.5 over the newer 2.9.0 on your frame. Nothing was installed.");
    EXPECT_TRUE(install(false, true, true).success);
    EXPECT_EQ(uploads(), 1);
}

TEST_F(InstallFixture, SizeMismatchWithoutChecksumDeletesTheCachedImage)
{
    frameSays("13_inch", "2.9.0");
    publish("2.9.4", false, 1'500'000, false);
    QDir().mkpath(cache->modelFolder("13_inch"));
    QFile f(cache->imagePath("2.9.4", "13_inch"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The planted file is one byte short of the published 1,500,000. With no digest in the row,
    // the size is what gives it away.
    f.write(QByteArray(1'499'999, 'x'));
    f.close();
    const auto result = install();
    // A mismatch must also remove the image from the cache, or a later install would find the same
    // bad file again.
    EXPECT_EQ(result.message, firmware_texts::mismatch);
    EXPECT_FALSE(cache->isVersionCached("2.9.4"));
    EXPECT_EQ(uploads(), 0);
}

TEST_F(InstallFixture, UnpublishedDigestOrTamperedImageIsNeverSent)
{
    frameSays("13_inch", "2.9.0");
    publish("2.9.4");
    QDir().mkpath(cache->modelFolder("13_inch"));
    QFile f(cache->imagePath("2.9.4", "13_inch"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The planted image has the published length of 2000 bytes but other content, so a size check
    // would pass it and the digest has to catch it.
    f.write(QByteArray(2000, 'X'));
    f.close();
    EXPECT_EQ(install().message, firmware_texts::mismatch);
    EXPECT_FALSE(cache->isVersionCached("2.9.4"));
    EXPECT_EQ(uploads(), 0);

    // Direct uploads keep the same rules without the cache: a missing digest, an unknown model and
    // an empty image are each refused before anything reaches the frame, the last two even though
    // their digests match.
    const auto unsignedUpload = runTask(installer.uploadFirmwareToFrame("13_inch", std::nullopt, "bytes"));
    EXPECT_EQ(unsignedUpload.message, firmware_texts::mismatch);
    EXPECT_EQ(runTask(installer.uploadFirmwareToFrame("7_inch", sha256Hex("b"), "b")).message, firmware_texts::noModel);
    EXPECT_EQ(runTask(installer.uploadFirmwareToFrame("13_inch", sha256Hex(""), "")).message, firmware_texts::mismatch);
    EXPECT_EQ(uploads(), 0);
}

TEST_F(InstallFixture, UploadOutcomes)
{
    const QByteArray bytes = "image";
    // Upper case and trailing spaces must not make a correct digest fail, so it has to be
    // normalised before the comparison.
    const QString digest = sha256Hex(bytes).toUpper() + "  ";
    // answerOnce() replaces the frame's standing answer for a single request, so each outcome
    // below is set up on its own.
    auto upload = [&](HttpAnswer answer) {
        frame.answerOnce("POST", "/upload_firmware", std::move(answer));
        return runTask(installer.uploadFirmwareToFrame("13_inch", digest, bytes));
    };

    // HTTP 200 is not enough for success: the status field decides. The frame's error text selects
    // the message, here "Model mismatch" giving otherSize, and is kept unchanged as the detail.
    auto r = upload(HttpAnswer::json(R"({"status":"error","error":"Model mismatch"})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, firmware_texts::otherSize);
    EXPECT_EQ(r.detail, "Model mismatch");

    // An empty body leaves no text to show, so the detail falls back to the HTTP status.
    r = upload(HttpAnswer::text("", 500));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, firmware_texts::couldNotInstall);
    EXPECT_EQ(r.detail, "HTTP 500");

    // The reason may also arrive under "message", and wording about the checksum maps to
    // notIntact.
    r = upload(HttpAnswer::json(R"({"message":"Checksum failed"})", 400));
    EXPECT_EQ(r.message, firmware_texts::notIntact);
    EXPECT_EQ(r.detail, "Checksum failed");

    // An unrecognised status counts as failure, with the whole body kept as the detail.
    r = upload(HttpAnswer::json(R"({"status":"busy"})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail, R"({"status":"busy"})");

    // "SUCCESS" is accepted as well as "ok", so the case of the status does not matter.
    r = upload(HttpAnswer::json(R"({"status":"SUCCESS"})"));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, firmware_texts::sent);

    // A frame that restarts drops every attempt (the HTTP stack retries once).
    HttpAnswer drop;
    drop.dropConnection = true;
    // This uses answer() and not answerOnce(), because after a single drop the retry would reach
    // the fixture's ok answer and hide the case under test.
    frame.answer("POST", "/upload_firmware", drop);
    r = runTask(installer.uploadFirmwareToFrame("13_inch", digest, bytes));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, firmware_texts::sentThenSilent);

    // Silence until the time limit is a failure, unlike a dropped connection. The 200 ms limit
    // runs out long before the 3000 ms delay, so the late ok must not count.
    installer.setUploadTimeoutMs(200);
    r = upload(HttpAnswer::json(R"({"status":"ok"})").withDelay(3000));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, firmware_texts::notIntact);
    EXPECT_EQ(r.detail, "timed out");
}

TEST(FirmwareUpload, FrameThatRestartsAfterTheImageCountsAsSent)
{
    // Reads the whole request, drops the connection and stops listening, as a
    // frame does that reboots into the new image; the resent request is refused.
    QTcpServer frame;
    // Port 0 lets the system choose a free port, which serverPort() reports further down.
    ASSERT_TRUE(frame.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&frame, &QTcpServer::newConnection, &frame, [&] {
        QTcpSocket* socket = frame.nextPendingConnection();
        // socket is captured by value because it is a local of the outer handler, which has
        // returned by the time data arrives.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            received += socket->readAll();
            // TCP may deliver the request in pieces, so they are gathered until the closing
            // multipart boundary, which ends in two dashes and a line break. The image is all 'f',
            // so it cannot contain that ending itself.
            if (received.contains("--\r\n") && received.endsWith("--\r\n")) {
                socket->abort();
                // Closing the listener makes the resend fail with a refused connection, a
                // different error from the drop, and the result must still be sentThenSilent.
                frame.close();
            }
        });
    });
    FirmwareInstallService installer(
        FrameApClientForTests::make(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(frame.serverPort()))));
    const QByteArray image(64 * 1024, 'f');
    const auto result = runTask(installer.uploadFirmwareToFrame("10_inch", sha256Hex(image), image));
    EXPECT_TRUE(result.success) << result.detail.value_or("").toStdString();
    EXPECT_EQ(result.message, firmware_texts::sentThenSilent);
    // Shows that the whole image had arrived before the connection went, so this success does not
    // cover a partial upload.
    EXPECT_TRUE(received.contains(image));
}

TEST(FirmwareQuestions, AFrameThatTricklesItsAnswerGivesNoAnswerInTime)
{
    const tavelo::testing::TricklingServer frame;
    FirmwareInstallService installer(FrameApClientForTests::make(QUrl(frame.base())));
    // The 300 ms must bound the whole answer. A limit that restarted with each arriving byte could
    // be outlasted by a trickling reply, and runTask's 2000 ms bound would then come into play.
    installer.setQuestionTimeoutMs(300);
    EXPECT_EQ(runTask(installer.fetchFrameDisplayModel(), 2000), std::nullopt);
    EXPECT_EQ(runTask(installer.fetchFrameFirmwareVersion(), 2000), std::nullopt);
}

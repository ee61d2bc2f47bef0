// A frame on an older firmware polls the in-app server while the firmware
// cache holds releases from the backend: it is offered the right release,
// downloads exactly the cached bytes, and a release without a published
// digest is never offered.

#include "scenario_support.h"

#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/test_http_peer.h"

namespace tavelo {
namespace {

class FirmwareScenario : public ScenarioTest
{
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        backend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest& r) {
            const QString model = r.query.queryItemValue("display_model").mid(3);
            Json list = Json::array();
            for (const Json& row : rows) {
                if (row["display_model"] == model.toStdString())
                    list.push_back(row);
            }
            return HttpAnswer::json(QByteArray::fromStdString(list.dump()));
        });
        const QString root = temp.filePath(QStringLiteral("support"));
        firmware = std::make_unique<FirmwareCacheService>([root] { return std::optional<QString>(root); },
                                                          CloudBackendSettings{backend.baseUrl().toString(), "k"});
    }

    // Publishes a release; its image is a fill of one byte, different per release.
    QByteArray publish(const char* version, const char* model, bool preview, bool withDigest = true)
    {
        const QByteArray image(1'000'100 + static_cast<int>(rows.size()), char('a' + rows.size()));
        const std::string path = std::string(version) + "/firmware_" + model + ".bin";
        Json row = {{"version", version}, {"storage_path", path}, {"display_model", model}, {"is_preview", preview}};
        if (withDigest)
            row["checksum_sha256"] = sha256Hex(image).toStdString();
        rows.insert(rows.begin(), row); // newest first
        backend.answer("GET", QString::fromStdString("/storage/v1/object/public/firmware-binaries/" + path),
                       HttpAnswer::bytes(image, "application/octet-stream"));
        return image;
    }

    void startWithFirmware()
    {
        service = std::make_unique<ServerTransferService>([this] {
            ServerTransferService::Options o = options();
            o.firmware = firmware.get();
            return o;
        }());
        service->frameManager = frames.get();
        service->photoSettings = photoSettings.get();
        runTask(service->start());
    }

    Json status(const QString& query) { return request(QStringLiteral("/api/status?") + query).json(); }

    TestHttpPeer backend;
    Json rows = Json::array();
    std::unique_ptr<FirmwareCacheService> firmware;
};

TEST_F(FirmwareScenario, OlderFrameIsOfferedAndGetsTheCachedRelease)
{
    publish("2.9.3", "13_inch", false);
    const QByteArray stable = publish("2.9.4", "13_inch", false);
    const QByteArray preview = publish("2.9.5", "13_inch", true);
    publish("3.0.0", "10_inch", false);
    runTask(firmware->initialize());

    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"chelsea.png"})));
    addHomeFrame();
    startWithFirmware();

    // The frame names its panel and its version: offered the newest stable.
    Json answer = status(QStringLiteral("frame_id=tavelo-A1B2C3&firmware_version=2.9.3&display_model=13_inch"));
    EXPECT_EQ(answer["firmware_update_available"], true);
    EXPECT_EQ(answer["firmware_latest_version"], "2.9.4");
    ASSERT_TRUE(answer["firmware_download_url"].is_string());
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->displayModelKey, QStringLiteral("13_inch"));

    // The download is exactly the cached image of the offered release.
    const ReceivedReply download = request(QString::fromStdString(answer["firmware_download_url"].get<std::string>()));
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.header("X-Firmware-Version"), "2.9.4");
    EXPECT_EQ(download.header("X-Firmware-Model"), "13_inch");
    EXPECT_TRUE(download.body == stable) << "served bytes differ from the cached release";

    // Later polls without the model still use the recorded panel.
    answer = status(QStringLiteral("frame_id=tavelo-A1B2C3&firmware_version=2.9.3"));
    EXPECT_EQ(answer["firmware_latest_version"], "2.9.4");

    // The user allows preview builds: the preview is offered and served.
    FrameConfigChanges changes;
    changes.enablePreviewBuilds = true;
    runTask(frames->updateFrame(frames->getFrame(kScenarioFrame)->copyWith(changes)));
    answer = status(QStringLiteral("frame_id=tavelo-A1B2C3&firmware_version=2.9.4"));
    EXPECT_EQ(answer["firmware_latest_version"], "2.9.5");
    const ReceivedReply previewDownload =
        request(QString::fromStdString(answer["firmware_download_url"].get<std::string>()));
    ASSERT_EQ(previewDownload.status, 200);
    EXPECT_EQ(previewDownload.header("X-Firmware-Version"), "2.9.5");
    EXPECT_TRUE(previewDownload.body == preview);

    // Once updated, nothing more is offered.
    answer = status(QStringLiteral("frame_id=tavelo-A1B2C3&firmware_version=2.9.5"));
    EXPECT_EQ(answer["firmware_update_available"], false);
    EXPECT_TRUE(answer["firmware_download_url"].is_null());
}

TEST_F(FirmwareScenario, ReleaseWithoutDigestIsNeverOffered)
{
    publish("2.9.4", "13_inch", false);
    publish("2.9.6", "13_inch", false, false);
    runTask(firmware->initialize());
    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"chelsea.png"})));
    addHomeFrame();
    startWithFirmware();

    // The newest release has no digest: neither it nor an older image in its place.
    const Json answer = status(QStringLiteral("frame_id=tavelo-A1B2C3&firmware_version=2.9.3&display_model=13_inch"));
    EXPECT_EQ(answer["firmware_update_available"], false);
    EXPECT_TRUE(answer["firmware_latest_version"].is_null());
    EXPECT_EQ(request(QStringLiteral("/api/firmware?frame_id=tavelo-A1B2C3")).status, 404);
}

} // namespace
} // namespace tavelo

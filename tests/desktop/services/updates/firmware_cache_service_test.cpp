// The application's firmware cache holder: answers before the cache exists,
// pre-caching for an offline first update, and callbacks set late.

#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_shared/services/firmware_files.h"

#include "tavelo_shared/util/json.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// The fixture pairs a loopback backend with a temporary cache folder. publish() adds a release row
// and its image, and the list handler reads rows at request time, so a release published after
// SetUp is seen by the next request. service is declared after root and backend, so it is
// destroyed before them.
struct ServiceFixture : ::testing::Test {
    QTemporaryDir root;
    TestHttpPeer backend;
    Json rows = Json::array();
    std::unique_ptr<FirmwareCacheService> service;
    QStringList statuses;
    Subscription statusHeard;

    void SetUp() override
    {
        // Queries for a model other than 13_inch get an empty list, which is how a test reaches a
        // model with no releases.
        backend.handle("GET", "/rest/v1/firmware_updates", [this](const RecordedRequest& r) {
            if (r.query.queryItemValue("display_model") != "eq.13_inch")
                return HttpAnswer::json("[]");
            return HttpAnswer::json(QByteArray::fromStdString(rows.dump()));
        });
        const QString path = root.path();
        service = std::make_unique<FirmwareCacheService>([path] { return std::optional<QString>(path); },
                                                         CloudBackendSettings{backend.baseUrl().toString(), "k"});
        statusHeard = service->statusChanged.subscribe([this](const QString& s) { statuses << s; });
    }

    FirmwareVersion publish(const char* version, bool preview, bool serve = true)
    {
        // The image is filled with the version's third character, so 2.9.4 and 2.9.5 both fill
        // with '9' and share a checksum; version and path tell them apart.
        const QByteArray image(1'000'100, version[2]);
        const std::string path = std::string(version) + "/firmware_13_inch.bin";
        Json row = {{"version", version},
                    {"storage_path", path},
                    {"display_model", "13_inch"},
                    {"is_preview", preview},
                    {"checksum_sha256", sha256Hex(image).toStdString()}};
        rows.push_back(row);
        // With serve false the row stays listed while its image answers 503, so the list succeeds
        // and the download fails.
        backend.answer("GET", QString::fromStdString("/storage/v1/object/public/firmware-binaries/" + path),
                       serve ? HttpAnswer::bytes(image, "application/octet-stream") : HttpAnswer::text("", 503));
        return FirmwareVersion::fromJson(row);
    }
};

} // namespace

// These getters must give empty answers without creating the cache or touching the network, which
// the null cacheIfCreated() and the zero request count check.
TEST_F(ServiceFixture, AnswersBeforeTheCacheExists)
{
    EXPECT_EQ(service->serveableVersionFor(QStringLiteral("13_inch"), false), std::nullopt);
    EXPECT_EQ(runTask(service->serveableBytesFor(QStringLiteral("13_inch"), false)), std::nullopt);
    EXPECT_EQ(service->updateForFrame(QStringLiteral("13_inch"), QStringLiteral("1.0.0"), false), std::nullopt);
    EXPECT_TRUE(service->versionsFor(QStringLiteral("13_inch")).isEmpty());
    EXPECT_TRUE(service->versionsFor(std::nullopt).isEmpty());
    EXPECT_EQ(service->downloadProgress(), 0.0);
    EXPECT_FALSE(service->hasCachedFirmware());
    EXPECT_EQ(service->cacheIfCreated(), nullptr);
    EXPECT_EQ(backend.requestCount(), 0);
}

TEST_F(ServiceFixture, InitializeThenServe)
{
    publish("2.9.4", false);
    runTask(service->initialize());
    EXPECT_TRUE(service->hasCachedFirmware());
    EXPECT_EQ(service->cachedVersion(), "2.9.4");
    EXPECT_EQ(service->serveableVersionFor(QStringLiteral("13_inch"), false), "2.9.4");
    EXPECT_EQ(service->updateForFrame(QStringLiteral("13_inch"), QStringLiteral("2.9.3"), false), "2.9.4");
    EXPECT_EQ(service->serveableVersionFor(QStringLiteral("12_inch"), false), std::nullopt);
    EXPECT_EQ(runTask(service->serveableBytesFor(QStringLiteral("13_inch"), false))->size(), 1'000'100);
    // shared() must hand back the cache that initialize() made, not a second one.
    EXPECT_EQ(runTask(service->shared()), service->cacheIfCreated());
}

// initialize() has to fetch both the stable and the preview image for this to hold, since a
// missing one would add a "Caching ..." line. Clearing statuses drops what initialize() itself
// reported.
TEST_F(ServiceFixture, PreCacheWithBothImagesOnDiskOnlyReportsReady)
{
    publish("2.9.5", true);
    publish("2.9.4", false);
    runTask(service->initialize());
    statuses.clear();
    runTask(service->preCacheAllVersions());
    EXPECT_EQ(statuses, (QStringList{"Preparing firmware...", "Firmware ready"}));
}

// There is no initialize() here, so preCacheAllVersions() has to open the cache itself. contains()
// leaves the order of the two downloads open, while first() and last() pin the opening and closing
// lines.
TEST_F(ServiceFixture, PreCacheDownloadsWhatIsMissing)
{
    publish("2.9.5", true);
    publish("2.9.4", false);
    runTask(service->preCacheAllVersions());
    EXPECT_EQ(statuses.first(), "Preparing firmware...");
    EXPECT_TRUE(statuses.contains("Caching stable v2.9.4..."));
    EXPECT_TRUE(statuses.contains("Caching preview v2.9.5..."));
    EXPECT_EQ(statuses.last(), "Firmware ready");
}

// The first run gets an empty list, the second a listed release whose image answers 503. The
// second run must ask again instead of reusing the empty list, and the download error must end up
// as the last status line.
TEST_F(ServiceFixture, PreCacheOfflineAndFailing)
{
    runTask(service->preCacheAllVersions());
    EXPECT_EQ(statuses.last(), "No firmware versions available");

    statuses.clear();
    publish("2.9.4", false, false);
    runTask(service->preCacheAllVersions());
    EXPECT_EQ(statuses.last(), "Cache error: Download failed: 503");
}

TEST_F(ServiceFixture, DownloadForTheOtherModelIsRefused)
{
    const FirmwareVersion thirteen = publish("2.9.4", false);
    // The row names 13_inch, so asking for it as 10_inch must fail. The cache is still created on
    // the way, because the checks below dereference cacheIfCreated().
    EXPECT_FALSE(runTask(service->downloadVersion(thirteen, "10_inch")));
    EXPECT_EQ(statuses.last(), "Download refused: v2.9.4 is not the 10_inch firmware");
    EXPECT_FALSE(service->cacheIfCreated()->isVersionCached("2.9.4", "10_inch"));
    EXPECT_TRUE(service->cacheIfCreated()->stableByModel().isEmpty());

    EXPECT_TRUE(runTask(service->downloadVersion(thirteen, "13_inch")));
    // Switching works for the version just downloaded and fails for 9.9.9, which was never
    // published.
    EXPECT_TRUE(service->switchToVersion("2.9.4", "13_inch"));
    EXPECT_FALSE(service->switchToVersion("9.9.9", "13_inch"));
}

TEST_F(ServiceFixture, ListenersAddedLaterStillReceiveLines)
{
    publish("2.9.4", false);
    statusHeard.cancel();
    runTask(service->initialize());
    QStringList late;
    const Subscription lateHeard = service->statusChanged.subscribe([&](const QString& s) { late << s; });
    std::vector<double> progress;
    // Both listeners join after initialize(), so refreshCache() has to look up its listeners when
    // it reports. back() needs at least one progress report, and the last must be 1.0.
    const Subscription progressHeard = service->progressChanged.subscribe([&](double p) { progress.push_back(p); });
    EXPECT_TRUE(runTask(service->refreshCache()));
    EXPECT_EQ(late.first(), "Refreshing firmware cache...");
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(ServiceFixture, WorkWaitingOnTheNetworkEndsWhenTheServiceGoes)
{
    // The test keeps no handle to this gate, so nothing here opens it and the list request stays
    // pending.
    backend.answerOnce("GET", "/rest/v1/firmware_updates",
                       HttpAnswer::json("[]").heldBy(std::make_shared<AnswerGate>()));
    QCoro::Task<SharedFirmwareCache*> opening = service->shared();
    ASSERT_TRUE(backend.waitForRequests(1));
    // The task must still be waiting at this point, or the reset below would prove nothing about
    // ending unfinished work.
    ASSERT_FALSE(opening.isReady());
    const QStringList before = statuses;

    service.reset();
    // No event loop runs between the reset and this check, so destroying the service must itself
    // finish the waiting coroutine.
    ASSERT_TRUE(opening.isReady());
    EXPECT_EQ(runTask(std::move(opening)), nullptr) << "no cache is handed out from a service that went";
    EXPECT_EQ(statuses, before);
}

TEST(FirmwareCacheServiceRoot, NoFolderMeansNoCache)
{
    FirmwareCacheService service([] { return std::optional<QString>(); },
                                 CloudBackendSettings{"http://127.0.0.1:1", ""});
    // Without a folder, initialize() must still complete, leave the cache uncreated and let
    // refreshCache() answer false.
    runTask(service.initialize());
    EXPECT_EQ(service.cacheIfCreated(), nullptr);
    EXPECT_FALSE(runTask(service.refreshCache()));
}

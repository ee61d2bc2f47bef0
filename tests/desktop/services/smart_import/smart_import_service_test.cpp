/*
 * Runs the import service from picture files to albums, with a loopback HTTP peer answering as the
 * vision API and as the remote server. A test writes pictures to a temporary folder, lists them
 * through a scripted source, queues the peer's answers and runs the import. It then judges the
 * albums, progress reports, records, log lines and cache file. Listing and queuing come before the
 * run, since answers are handed out in the order the photos are sent. The cache file outlives a
 * service object, so a second service in the same test starts from what the first one found.
 */
#include "smart_import_test_support.h"

#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/image_sources_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/test_http_peer.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::chatCompletion;
using testing::encodedBytes;
using testing::flatImage;
using testing::LogRecorder;
using testing::noiseImage;
using testing::ScriptedSource;
using testing::visionAnswer;
using testing::writeFile;

// SetUp stores this key, and the first test looks for it in the bearer header of the vision
// request.
const QString kKey = QStringLiteral("sk-smart-import-test");

// GoogleTest builds a new fixture for each test, so the folder, preferences, secrets and recorded
// requests of one test do not reach the next.
class SmartImportServiceTest : public ::testing::Test
{
protected:
    // The cache path and the key are in place before a test body builds its service. The source is
    // registered empty; listLocal fills it later through the shared pointer.
    void SetUp() override
    {
        prefs.store.setValue(SmartImportService::kDataPathKey, cachePath());
        setKey(kKey);
        registry.addSource(source);
    }

    // The fixture does not create the cache subfolder itself, so reading the file back also shows
    // that the service can start without it.
    QString cachePath() const { return dir.path() + "/cache/smart_import_data.json"; }

    // With nullopt the credentials entry is still written, just without an OpenAI key. runTask
    // waits for the write, so the next run sees the new state.
    void setKey(std::optional<QString> key)
    {
        AiCredentials credentials;
        credentials.openaiApiKey = std::move(key);
        runTask(secrets.store.write("ai_credentials", QString::fromStdString(dumpJson(credentials.toJson()))));
    }

    // Waits of 5 and 0 milliseconds keep a run short. The service gets the address of the
    // fixture's clock; it is a local of the test body and so is gone before the clock is.
    SmartImportService::Options options()
    {
        SmartImportService::Options o;
        o.apiHost = peer.baseUrl();
        o.pausePollMs = 5;
        o.yieldMs = 0;
        o.requestSpacingMs = 0;
        o.clock = &clock;
        return o;
    }

    // Local photos listed by the registry, in this order.
    void listLocal(const QStringList& paths)
    {
        // The list is replaced, not added to, so a second call must name the earlier photos again
        // if they are to stay in the library.
        source->images.clear();
        for (const QString& path : paths)
            source->images << testing::image("local", QFileInfo(path).fileName(), path);
        runTask(registry.refreshAllSources());
    }

    // Returns the full path, which is also the key of the photo in records() and in the cache
    // file.
    QString photo(const QString& name, const QImage& image) { return writeFile(dir.path(), name, encodedBytes(image)); }

    // Each content answers one request, in order. A photo that sends no request uses up no answer,
    // so the list must match the photos that really reach the vision API.
    void scriptVision(const QStringList& contents)
    {
        for (const QString& content : contents)
            peer.answerOnce("POST", "/v1/chat/completions", HttpAnswer::json(chatCompletion(content)));
    }

    // Waits for the import to finish, with 30,000 ms as the limit. The default minimum of 100 x
    // 100 lets the small 120 x 120 test pictures through; a test about sizes passes its own
    // minimum.
    SmartImportResult run(SmartImportService& service, int minWidth = 100, int minHeight = 100,
                          double blurThreshold = 100.0, std::shared_ptr<ServerInterface> server = nullptr,
                          QList<TaveloImageInfo> extra = {})
    {
        return runTask(service.runImport(extra, minWidth, minHeight, blurThreshold, server, registry), 30000);
    }

    // Contents that do not parse, such as those of an empty file, give a null value instead of an
    // error, so the expectations on its entries are what fail.
    Json cacheFile() const
    {
        QFile file(cachePath());
        file.open(QIODevice::ReadOnly);
        return parseJson(file.readAll()).value_or(Json());
    }

    QTemporaryDir dir;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    // Standing still at this time makes the dates the service writes exact: updated_at must read
    // 2025-03-01T10:00:00.000.
    FakeClock clock{QDateTime(QDate(2025, 3, 1), QTime(10, 0))};
    TestHttpPeer peer;
    LogRecorder logs;
    // Shared with the registry, so a change to its images is what the next refresh finds.
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>("local", "Folders");
    // The callback gets a list it could change and leaves it alone, so photos keep the order of
    // listLocal, on which the scripted answers depend.
    ImageSourceManager registry{ImageSourceManager::Options{nullptr, [](QList<TaveloImageInfo>&) {}}};
};

// Eight photos, one for each way through the clean-up: two that are byte for byte the same, one
// too small, one without detail, one that does not decode, one that does not exist and two more
// good ones.
TEST_F(SmartImportServiceTest, CleansTagsAndGroupsALibrary)
{
    const QString a = photo("a.png", noiseImage(200, 150, 1));
    // The same size and seed give the same pixels and so the same bytes. The copy is listed after
    // a, which makes it the duplicate and a the original.
    const QString copyOfA = writeFile(dir.path(), "copy-of-a.png", encodedBytes(noiseImage(200, 150, 1)));
    // A width of 90 is under the minimum of 100 while the height of 150 is not: one short side is
    // enough to reject a photo.
    const QString small = photo("small.png", noiseImage(90, 150, 2));
    // One even colour has no edges, so its blur score is 0, under the threshold of 100.
    const QString grey = photo("grey.png", flatImage(200, 150));
    // A file that does not decode has neither size nor score to be rejected on, so it passes the
    // clean-up.
    const QString broken = writeFile(dir.path(), "broken.jpg", "not a picture at all");
    const QString c = photo("c.png", noiseImage(150, 200, 3));
    const QString d = photo("d.png", noiseImage(300, 200, 4));
    const QString missing = dir.path() + "/gone.png";
    listLocal({a, copyOfA, small, grey, broken, missing, c, d});
    // The answers go to a, c and d. The second is wrapped in a Markdown code fence and must still
    // be read; the third leaves out faces, quality and suitability, so d gets the defaults false,
    // 50 and 5.
    scriptVision({visionAnswer("landscape", 85, 8),
                  QStringLiteral("```json\n") + visionAnswer("landscape", 60, 9) + QStringLiteral("\n```"),
                  R"({"description":"hills","scene_type":"landscape"})"});

    SmartImportService service(options());
    QList<SmartImportProgress> reports;
    // The subscription has to be kept in a variable: once it is destroyed the callback is no
    // longer called.
    const Subscription heard = service.progressReported.subscribe([&](const SmartImportProgress& p) { reports << p; });
    const SmartImportResult result = run(service);

    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(service.aiSkippedForKey());
    EXPECT_EQ(service.lastAlbumCount(), result.albums.size());
    // Only a, with 85 and 8, is frame worthy. c has a higher suitability of 9 but a quality of 60,
    // so suitability alone does not suffice. All three are landscapes, and a counts in both
    // albums.
    EXPECT_EQ(result.albums, (QList<SmartAlbumData>{{"⭐", "Frame Worthy", "Best photos for your frames", 1},
                                                    {"🌅", "Landscapes", "Nature & scenery", 3}}));
    EXPECT_FALSE(service.isRunning());

    const SmartImportProgress last = reports.back();
    EXPECT_EQ(last.phase, SmartImportPhase::complete);
    EXPECT_EQ(last.total, 8);
    // The missing file counts as processed but in no other group: 1 duplicate, 1 small, 1 blurry
    // and 4 passed make 7 of the 8.
    EXPECT_EQ(last.processed, 8);
    EXPECT_EQ(last.duplicates, 1);
    EXPECT_EQ(last.tooSmall, 1);
    EXPECT_EQ(last.blurry, 1);
    EXPECT_EQ(last.passed, 4); // a, broken (undecodable), c, d
    EXPECT_EQ(last.errors, 0); // a missing file is no error
    // broken.jpg is counted here although no request is sent for it, so this is one more than the
    // requests and the photos paid for.
    EXPECT_EQ(last.aiAnalyzed, 4);
    // Three answers at 0.00015 make 0.00045. The tolerance allows for rounding when the sum is
    // built up step by step.
    EXPECT_NEAR(last.cost, 3 * 0.00015, 1e-12);
    EXPECT_EQ(last.currentImage, std::nullopt);

    // Runs of the same phase are folded into one entry. A phase that came back later would be
    // listed twice and fail the comparison.
    QList<SmartImportPhase> phases;
    for (const SmartImportProgress& p : reports) {
        if (phases.isEmpty() || phases.back() != p.phase)
            phases << p.phase;
    }
    EXPECT_EQ(phases, (QList<SmartImportPhase>{SmartImportPhase::starting, SmartImportPhase::preCleanup,
                                               SmartImportPhase::aiAnalysis, SmartImportPhase::autoAlbums,
                                               SmartImportPhase::complete}));

    // The vision requests: one per passing photo that decodes, in library order.
    const QList<RecordedRequest> asked = peer.requestsTo("/v1/chat/completions");
    // Fatal on a mismatch, because the lines below index up to asked[2].
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
    Json body = Json::parse(asked[2].body.toStdString());
    std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    // rfind with position 0 matches only at the start of the text. It must hold before the prefix
    // is cut off and the rest decoded.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const QImage sent =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(prefix.size()))), "JPG");
    EXPECT_EQ(sent.width(), 1024); // d, 300 x 200: the longer side made 1,024
    // 200 x 1024 / 300 is 682.67, so the exact height depends on the rounding and one pixel either
    // way is accepted. The picture was scaled up, not only down.
    EXPECT_NEAR(sent.height(), 683, 1);
    // The picture data has been checked above; a fixed mark in its place lets the rest of the
    // request be compared as a whole.
    body["messages"][0]["content"][1]["image_url"]["url"] = "…";
    EXPECT_EQ(
        dumpJson(body),
        dumpJson(Json::parse(
            R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"Analyze this photo and respond with ONLY valid JSON:\n{\n)"
            R"(  \"description\": \"Brief description for similarity matching (max 100 words)\",\n)"
            R"(  \"scene_type\": \"portrait\" | \"group\" | \"landscape\" | \"pet\" | \"food\" | \"object\" | \"text\" | \"art\" | \"other\",\n)"
            R"(  \"has_faces\": true/false,\n)"
            R"(  \"quality_score\": 1-100 (composition, lighting, focus),\n)"
            R"(  \"eink_suitability\": 1-10 (how well will this look on a 6-color e-ink display)\n}"},)"
            R"({"type":"image_url","image_url":{"url":"…","detail":"low"}}]}],"max_tokens":300,"temperature":0.3})")));

    // What the cache file keeps of each photo.
    Json file = cacheFile();
    EXPECT_EQ(file["version"], "1.0");
    EXPECT_EQ(file["embedding_model"], "text-embedding-3-small");
    EXPECT_EQ(file["updated_at"], "2025-03-01T10:00:00.000");
    const Json& photos = file["photos"];
    // Fatal because the lookups below are on a const value, where asking for an absent key is
    // undefined behaviour.
    ASSERT_EQ(photos.size(), 7u); // not the missing file
    // A local photo's hash is 64 characters long, unlike the "remote:" plus id that server photos
    // get.
    EXPECT_EQ(photos[a.toStdString()]["fileHash"].get<std::string>().size(), 64u);
    // The file keeps album keys, not the titles shown to the user.
    EXPECT_EQ(photos[a.toStdString()]["albums"], Json::parse(R"(["frame_worthy","landscape"])"));
    EXPECT_EQ(photos[a.toStdString()]["lastModified"], QFileInfo(a).lastModified().toMSecsSinceEpoch());
    EXPECT_EQ(photos[copyOfA.toStdString()]["isDuplicate"], true);
    EXPECT_EQ(photos[copyOfA.toStdString()]["duplicateOf"], a.toStdString());
    EXPECT_EQ(photos[copyOfA.toStdString()]["width"], 200); // duplicates are measured too
    // A null score means the photo was not measured for blur, which differs from the 0.0 of the
    // grey picture.
    EXPECT_EQ(photos[copyOfA.toStdString()]["blurScore"], nullptr);
    EXPECT_EQ(photos[small.toStdString()]["isTooSmall"], true);
    EXPECT_EQ(photos[small.toStdString()]["blurScore"], nullptr);
    EXPECT_EQ(photos[grey.toStdString()]["blurScore"], 0.0);
    EXPECT_EQ(photos[grey.toStdString()]["isBlurry"], true);
    const Json& undecodable = photos[broken.toStdString()];
    EXPECT_EQ(undecodable["width"], nullptr);
    EXPECT_EQ(undecodable["blurScore"], nullptr);
    EXPECT_EQ(undecodable["preCleanupDone"], true);
    EXPECT_EQ(undecodable["passedPreCleanup"], true);
    // Counted as analysed in the progress, yet not marked done in its record.
    EXPECT_EQ(undecodable["aiAnalysisDone"], false);
    const Json& defaults = photos[d.toStdString()];
    EXPECT_EQ(defaults["qualityScore"], 50);
    EXPECT_EQ(defaults["einkSuitability"], 5);
    EXPECT_EQ(defaults["hasFaces"], false);
    EXPECT_EQ(defaults["embeddingModel"], "text-embedding-3-small");

    EXPECT_EQ(logs.count("[SmartImport] Total images: 8 (8 from manager, 0 additional)"), 1);
    EXPECT_EQ(logs.count("[SmartImport]   local: 8 images"), 1);
    EXPECT_EQ(logs.count("[SmartImport] Pre-cleanup complete: 1 dupes, 1 blurry, 1 small, 4 passed"), 1);
    EXPECT_EQ(logs.count("[SmartImport] 4 photos need AI analysis"), 1);
    // The cost of 0.00045 is logged with two decimals and so reads $0.00.
    EXPECT_EQ(logs.count("[SmartImport] AI analysis complete: 4 photos, $0.00 cost"), 1);
}

// Three runs over one cache file: one with a failed answer, one by a new service with an extra
// photo, and one without a key.
TEST_F(SmartImportServiceTest, LaterRunsSkipKnownPhotosAndKeepAlbumsWithoutAKey)
{
    const QString a = photo("a.png", noiseImage(200, 150, 1));
    const QString b = photo("b.png", noiseImage(200, 150, 2));
    const QString c = photo("c.png", noiseImage(200, 150, 3));
    listLocal({a, b, c});
    scriptVision({visionAnswer("pet", 90, 9), visionAnswer("pet", 90, 9)});
    // Queued after the two good answers, so it is c that fails and stays open for the next run.
    peer.answerOnce("POST", "/v1/chat/completions", HttpAnswer::text("overloaded", 503));
    {
        // The inner scope destroys this service before the next is built, so the second can learn
        // of a and b only from the file.
        SmartImportService service(options());
        EXPECT_EQ(run(service).albums.size(), 1); // two frame-worthy pets: no "Pets" album yet
        EXPECT_EQ(logs.count("[SmartImport] Vision API error: 503 overloaded"), 1);
    }

    // A new process: the cache file brings the findings back. A copy of a
    // known photo is not marked, as the known one takes no part in this run's test.
    const QString copyOfA = writeFile(dir.path(), "copy-of-a.png", encodedBytes(noiseImage(200, 150, 1)));
    listLocal({a, b, c, copyOfA});
    // Two answers suffice: a and b are done, which leaves c and the new copy. Their low marks keep
    // them out of the frame-worthy album.
    scriptVision({visionAnswer("pet", 10, 1), visionAnswer("pet", 10, 1)});
    SmartImportService service(options());
    SmartImportResult result = run(service);
    const SmartImportProgress after = service.progress(SmartImportPhase::complete);
    EXPECT_EQ(after.duplicates, 0);
    // The three known photos count as passed again, together with the copy.
    EXPECT_EQ(after.passed, 4);
    EXPECT_EQ(after.aiAnalyzed, 2); // the failed one and the copy
    // Three requests in the first run, the 503 included, and two in this one.
    EXPECT_EQ(peer.requestsTo("/v1/chat/completions").size(), 5);
    // c and the copy bring the pets from two to four, enough for an album of their own.
    EXPECT_EQ(result.albums, (QList<SmartAlbumData>{{"⭐", "Frame Worthy", "Best photos for your frames", 2},
                                                    {"🐕", "Pets", "Your furry friends", 4}}));

    // Without a key the AI phase is skipped and the albums come from the cache.
    setKey(std::nullopt);
    result = run(service);
    EXPECT_EQ(result.albums.size(), 2);
    EXPECT_EQ(peer.requestsTo("/v1/chat/completions").size(), 5);
    EXPECT_EQ(logs.count("[SmartImport] No OpenAI API key configured - skipping AI analysis"), 1);
    // Album keys are not repeated by later runs.
    EXPECT_EQ(service.records().find(a)->albums, (QStringList{"frame_worthy", "pet"}));
}

// The same picture is judged twice, first by the service's default minimum and then by 800 x 800,
// to show that the size limit alone rejects it.
TEST_F(SmartImportServiceTest, DefaultMinimumRejectsA1200By900Photo)
{
    const QString wide = photo("wide.jpg", noiseImage(1200, 900, 5));
    listLocal({wide});
    setKey(std::nullopt);
    SmartImportService service(options());
    run(service, SmartImportService::kDefaultMinWidth, SmartImportService::kDefaultMinHeight);
    EXPECT_TRUE(service.records().find(wide)->isTooSmall);

    // Without this the second run would skip the photo as known and keep the first verdict.
    runTask(service.clearCache());
    run(service, 800, 800);
    // Looked up again after the second run, since clearCache dropped the earlier record.
    const PhotoAnalysisData* record = service.records().find(wide);
    EXPECT_FALSE(record->isTooSmall);
    EXPECT_TRUE(record->passedPreCleanup);
    EXPECT_GT(*record->blurScore, 100.0);
}

TEST_F(SmartImportServiceTest, ServerPhotosAreJudgedOnTheirThumbnail)
{
    // At 56 characters this is long enough to be shortened in the progress: the first 16,
    // "/srv/photos/2024", give way to three dots and the last 40 stay.
    const QString longKey = QStringLiteral("/srv/photos/2024/summer-holiday/beach-at-sunset-0001.jpg");
    peer.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(encodedBytes(noiseImage(400, 300, 9)), "image/png"));
    // A once-only answer is used before the standing one. The first thumbnail request therefore
    // fails and the second gets the 400 x 300 picture.
    peer.answerOnce("GET", "/admin/api/thumbnail", HttpAnswer::text("no thumbnail", 500));
    peer.answer("GET", "/admin/api/image_bytes",
                HttpAnswer::bytes(encodedBytes(noiseImage(1600, 1200, 8)), "image/png"));
    // One answer is enough, as only the first photo passes the clean-up.
    scriptVision({visionAnswer("art", 70, 7)});
    // The registry lists nothing here; both photos reach the run through its list of extra images.
    listLocal({});
    auto server = ServerClientsForTests::remote(peer.baseUrl().toString(), std::nullopt);

    TaveloImageInfo first = testing::image("remote_server", "srv-1");
    first.remoteUrl = "http://server/srv-1";
    TaveloImageInfo second = testing::image("remote_server", longKey);
    SmartImportService service(options());
    QList<std::optional<QString>> shown;
    const Subscription heard =
        service.progressReported.subscribe([&](const SmartImportProgress& p) { shown << p.currentImage; });
    // Against 1000 x 1000 the full picture of 1600 x 1200 passes and a thumbnail of 400 x 300 does
    // not, so the verdict tells which of the two was measured.
    run(service, 1000, 1000, 100.0, server, {first, second});

    // The first thumbnail failed: the full picture passes the default minimum.
    EXPECT_EQ(logs.count("[SmartImport] Failed to fetch thumbnail, trying full image: "), 1);
    const PhotoAnalysisData* full = service.records().find("srv-1");
    EXPECT_EQ(full->fileHash, "remote:srv-1");
    // For this server photo the time of the run stands in for a file date.
    EXPECT_EQ(full->lastModified, clock.now().toMSecsSinceEpoch());
    EXPECT_TRUE(full->passedPreCleanup);
    // The second is judged on its 400-pixel thumbnail: too small.
    EXPECT_TRUE(service.records().find(longKey)->isTooSmall);
    const QList<RecordedRequest> thumbnails = peer.requestsTo("/admin/api/thumbnail");
    ASSERT_EQ(thumbnails.size(), 2);
    EXPECT_EQ(thumbnails[1].query.queryItemValue("path", QUrl::FullyDecoded), longKey);
    EXPECT_EQ(thumbnails[1].query.queryItemValue("size"), "400");
    EXPECT_TRUE(shown.contains(QStringLiteral("...") + longKey.right(40)));

    // The AI phase fetches the passing server photo in full.
    EXPECT_EQ(peer.requestsTo("/admin/api/image_bytes").size(), 2);
    EXPECT_TRUE(service.records().find("srv-1")->aiAnalysisDone);

    // Without a server, photos without a local path are passed over.
    runTask(service.clearCache());
    run(service, 1000, 1000, 100.0, nullptr, {first});
    EXPECT_EQ(service.progress(SmartImportPhase::complete).processed, 1);
    EXPECT_EQ(service.records().size(), 0);
    EXPECT_EQ(logs.count("[SmartImport] WARNING: 1 remote images but no server connection!"), 1);
}

// Pause and cancel are called from inside a progress report, in the middle of a run, and from a
// timer while the run is held.
TEST_F(SmartImportServiceTest, PauseHoldsTheRunAndCancelEndsIt)
{
    QStringList paths;
    for (int i = 0; i < 6; ++i)
        paths << photo(QStringLiteral("p%1.png").arg(i), noiseImage(120, 120, 20 + i));
    // The seeds 20 to 25 differ, so none of the six is taken for a duplicate, and each is over the
    // minimum of 100.
    listLocal(paths);
    setKey(std::nullopt);
    SmartImportService service(options());

    // Paused after the second photo; the loop keeps turning while nothing moves.
    int processedWhilePaused = -1;
    // The two extra conditions make the pause happen once. Without them a further report with a
    // count of 2 could hold the run again.
    Subscription heard = service.progressReported.subscribe([&](const SmartImportProgress& p) {
        if (p.phase == SmartImportPhase::preCleanup && p.processed == 2 && !service.isPaused()
            && processedWhilePaused < 0) {
            service.pause();
            // Fires from the event loop while the run is held, so the locals it refers to are
            // still alive. The count it reads must still be 2 after 100 ms.
            QTimer::singleShot(100, [&] {
                processedWhilePaused = service.progress(SmartImportPhase::paused).processed;
                service.resume();
            });
        }
    });
    LoopHeartbeat heartbeat;
    SmartImportResult result = run(service);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(processedWhilePaused, 2);
    // Ticks show that the event loop kept turning during the run; a pause that blocked the thread
    // would also have kept the timer from resuming it.
    EXPECT_GT(heartbeat.ticks(), 0);
    EXPECT_EQ(logs.count("[SmartImport] Import paused"), 1);
    EXPECT_EQ(logs.count("[SmartImport] Import resumed"), 1);

    // Cancelled after the third photo: no albums, and what was judged is kept.
    runTask(service.clearCache());
    heard = service.progressReported.subscribe([&](const SmartImportProgress& p) {
        if (p.phase == SmartImportPhase::preCleanup && p.processed == 3)
            service.cancel();
    });
    result = run(service);
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.albums.isEmpty());
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.progress(SmartImportPhase::complete).processed, 3);
    // A cancelled run still writes its cache file, with the three photos judged so far.
    EXPECT_EQ(cacheFile()["photos"].size(), 3u);

    // A paused run can be cancelled too, and a new run starts right after.
    heard = service.progressReported.subscribe([&](const SmartImportProgress& p) {
        if (p.phase == SmartImportPhase::preCleanup && p.processed == 4 && !service.isPaused()) {
            service.pause();
            QTimer::singleShot(20, [&] { service.cancel(); });
        }
    });
    EXPECT_TRUE(run(service).cancelled);
    // The listener has to go first, as it would pause and cancel the next run at its fourth photo
    // too.
    heard.cancel();
    // Neither the pause nor the cancel carries over: this run goes through and completes all six
    // records.
    EXPECT_FALSE(run(service).cancelled);
    EXPECT_EQ(service.records().size(), 6);
}

TEST_F(SmartImportServiceTest, OnlyOneRunAtATime)
{
    listLocal({photo("a.png", noiseImage(120, 120, 1))});
    // The delay of 200 ms keeps the first run waiting for its answer while the second is tried.
    peer.answer("POST", "/v1/chat/completions",
                HttpAnswer::json(chatCompletion(visionAnswer("pet", 50, 5))).withDelay(200));
    SmartImportService service(options());
    // A QCoro task starts at once and runs up to its first suspension, so the service is already
    // marked as running when the call returns.
    QCoro::Task<SmartImportResult> first = service.runImport({}, 100, 100, 100.0, nullptr, registry);
    EXPECT_TRUE(service.isRunning());
    try {
        // The refusal arrives as an exception when the task is waited for.
        runTask(service.runImport({}, 100, 100, 100.0, nullptr, registry));
        ADD_FAILURE() << "a second run started";
    } catch (const SmartImportError& e) {
        EXPECT_STREQ(e.what(), "Import already running");
    }
    // The refused start must leave the first run unharmed. Waiting here also ends that run before
    // the service goes out of scope.
    EXPECT_FALSE(runTask(std::move(first)).cancelled);
    EXPECT_FALSE(service.isRunning());
}

// Three ways for an answer to fail, one per photo: a field of the wrong type, text that is not
// JSON, and a response without a message. The run goes on after each of them.
TEST_F(SmartImportServiceTest, FailedAnswersLeavePhotosForTheNextRun)
{
    const QString a = photo("a.png", noiseImage(120, 120, 1));
    const QString b = photo("b.png", noiseImage(120, 120, 2));
    const QString c = photo("c.png", noiseImage(120, 120, 3));
    listLocal({a, b, c});
    scriptVision({R"({"scene_type":"pet","quality_score":"great"})", "Sorry, I cannot help with that."});
    peer.answerOnce("POST", "/v1/chat/completions", HttpAnswer::json(R"({"choices":[]})"));
    SmartImportService service(options());
    run(service);
    EXPECT_EQ(logs.count("[SmartImport] AI analysis error for " + a + ": \"quality_score\""), 1);
    EXPECT_EQ(logs.count("[SmartImport] Vision API error: the answer is not JSON"), 1);
    EXPECT_EQ(logs.count("[SmartImport] Vision API error: the response holds no message text"), 1);
    for (const QString& path : {a, b, c})
        EXPECT_FALSE(service.records().find(path)->aiAnalysisDone) << path.toStdString();
    // None of the failed answers is charged, so the sum is exactly zero and needs no tolerance.
    EXPECT_EQ(service.progress(SmartImportPhase::complete).cost, 0.0);

    scriptVision({visionAnswer("pet", 50, 5), visionAnswer("pet", 50, 5), visionAnswer("pet", 50, 5)});
    run(service);
    EXPECT_EQ(service.progress(SmartImportPhase::complete).aiAnalyzed, 3);
    // Three failed requests and three repeated ones: a failure does not mark the photo as done.
    EXPECT_EQ(peer.requestsTo("/v1/chat/completions").size(), 6);
}

TEST_F(SmartImportServiceTest, AVisionRequestRedirectedToAnotherHostGetsNoKey)
{
    const QString a = photo("a.png", noiseImage(120, 120, 1));
    listLocal({a});
    TestHttpPeer elsewhere;
    // A request that did arrive here would get a usable answer, and the photo would then be marked
    // as analysed.
    elsewhere.setFallback(HttpAnswer::json(chatCompletion(visionAnswer("pet", 50, 5))));
    // Status 307 asks the client to repeat the same POST, body included, at the new address.
    peer.answer("POST", "/v1/chat/completions",
                HttpAnswer::text("", 307).withHeader("Location", elsewhere.url("/v1/chat/completions").toEncoded()));
    SmartImportService service(options());
    run(service);
    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key went to another host";
    EXPECT_FALSE(service.records().find(a)->aiAnalysisDone);
}

TEST_F(SmartImportServiceTest, AnEndedSubscriptionIsNotCalledBackAndARunWithoutAKeySaysWhy)
{
    listLocal({photo("a.png", noiseImage(120, 120, 1))});
    setKey(std::nullopt);
    SmartImportService service(options());
    int calls = 0;
    int alsoHeard = 0;
    const Subscription other = service.progressReported.subscribe([&](const SmartImportProgress&) { ++alsoHeard; });
    {
        // Lives only to the end of the inner block, which is what ends its callbacks before the
        // second run.
        const Subscription dialog = service.progressReported.subscribe([&](const SmartImportProgress&) { ++calls; });
        run(service);
        EXPECT_GT(calls, 0);
        EXPECT_EQ(alsoHeard, calls) << "both listeners hear every report";
    }
    const int before = calls;
    const SmartImportResult result = run(service);
    EXPECT_EQ(calls, before);
    // Both counts were equal when the block ended, so a count above before can come only from the
    // second run.
    EXPECT_GT(alsoHeard, before);
    // No key, no AI pass: no albums, and the service tells why.
    EXPECT_TRUE(result.albums.isEmpty());
    EXPECT_TRUE(service.aiSkippedForKey());
    EXPECT_EQ(service.lastAlbumCount(), 0);
}

} // namespace
} // namespace tavelo

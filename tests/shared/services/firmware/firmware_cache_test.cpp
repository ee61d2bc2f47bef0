// The firmware cache against a loopback backend: lists, verified downloads,
// the index file in all its layouts, and what a frame may be served.

#include "tavelo_shared/services/firmware_cache.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/services/firmware_version.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/text_format.h"

#include "tests/support/endless_answer_server.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/json_mutations.h"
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

// Both models are listed through this one path and differ only in the display_model query, so a
// one-time answer set on it goes to whichever list request comes first.
const QString kListPath = QStringLiteral("/rest/v1/firmware_updates");

// Images of one repeated byte: two fills of the same size give different digests, which lets a
// test change content without changing length.
QByteArray imageBytes(int size, char fill) { return QByteArray(size, fill); }

// A loopback stand-in for the cloud backend: release rows per model and the
// image files of the firmware bucket.
struct FakeBackend {
    // The list handler set up in the constructor keeps a pointer to this struct, so a FakeBackend
    // has to stay at one address.
    TestHttpPeer peer;
    std::map<QString, Json> rows; // model -> array

    FakeBackend()
    {
        peer.handle("GET", kListPath, [this](const RecordedRequest& r) {
            // The filter arrives as "eq.13_inch"; dropping three characters leaves "13_inch", the
            // key into rows.
            const QString model = r.query.queryItemValue(QStringLiteral("display_model")).mid(3); // "eq."
            // The rows are looked up when a request comes in, so a test may change them between
            // two fetches. A model without rows gets an empty list and not an error.
            auto it = rows.find(model);
            return HttpAnswer::json(QByteArray::fromStdString((it == rows.end() ? Json::array() : it->second).dump()));
        });
    }

    // Adds a release row and serves its image; the digest is the image's own
    // unless one is given.
    void release(const QString& model, const QString& version, const QByteArray& image, bool preview = false,
                 std::optional<std::string> checksum = std::nullopt)
    {
        // For model 13_inch and version 2.9.4 this gives 2.9.4/firmware_13_inch.bin. The model in
        // the file name matters, because the cache checks it before downloading.
        const QString path = version + QStringLiteral("/firmware_") + model + QStringLiteral(".bin");
        Json row = {{"version", version.toStdString()},
                    {"storage_path", path.toStdString()},
                    {"is_preview", preview},
                    {"is_enabled", true},
                    {"binary_size", image.size()},
                    {"created_at", "2025-01-01T00:00:00Z"},
                    {"display_model", model.toStdString()},
                    {"rollout_percentage", 100},
                    {"channel", preview ? "preview" : "public"},
                    {"checksum_sha256", checksum.value_or(sha256Hex(image).toStdString())}};
        if (!rows.count(model))
            rows[model] = Json::array();
        // Rows are served in the order they were added, and they all carry the same date. A test
        // that wants the newest first must add it first.
        rows[model].push_back(row);
        // The path names version and model but not the channel, so a preview and a public release
        // of one version share one address.
        peer.answer("GET", imageUrlPath(path), HttpAnswer::bytes(image, "application/octet-stream"));
    }

    static QString imageUrlPath(const QString& storagePath)
    {
        return QStringLiteral("/storage/v1/object/public/firmware-binaries/") + storagePath;
    }

    CloudBackendSettings settings() const { return {peer.baseUrl().toString(), QStringLiteral("anon-test-key")}; }
};

// Gives each test its own folder and backend. The folder outlives any single cache, so replacing
// the cache object plays the part of restarting the program with the same files on disk.
struct CacheFixture : ::testing::Test {
    QTemporaryDir root;
    FakeBackend backend;
    std::unique_ptr<SharedFirmwareCache> cache;
    QStringList statuses;
    QStringList logs;

    void SetUp() override { cache = makeCache(); }

    // A further cache over the same folder and backend, reporting into the same two lists. It has
    // not read the index yet: a test calls readIndex() or initialize() for that.
    std::unique_ptr<SharedFirmwareCache> makeCache()
    {
        auto c = std::make_unique<SharedFirmwareCache>(root.path(), backend.settings());
        c->onStatus = [this](const QString& s) { statuses << s; };
        c->onLog = [this](const QString& s) { logs << s; };
        return c;
    }

    // Reads the file itself and not the cache's memory, so it shows what a restart would find. A
    // file that cannot be opened or parsed gives a null value.
    Json readIndexJson() const
    {
        QFile f(cache->indexPath());
        if (!f.open(QIODevice::ReadOnly))
            return nullptr;
        return parseJson(f.readAll()).value_or(Json());
    }

    // Puts any text in the index place, past the cache's own writer. The folder is made first
    // because it may not exist before the first download.
    void writeIndex(const std::string& text)
    {
        QDir().mkpath(cache->cacheFolder());
        QFile f(cache->indexPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(text));
    }

    // Creates the file, or empties and rewrites one that exists, so it serves both to plant an
    // image and to damage one. The path is returned for use in the same expression.
    QString touch(const QString& path, const QByteArray& bytes = "x")
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Makes a real list request, which also leaves the cache with its list for that model. It adds
    // to the backend's request count. If the version is not offered, the test is marked failed and
    // an empty release is returned.
    FirmwareVersion fetchedRelease(const QString& model, const QString& version)
    {
        for (const auto& v : runTask(cache->fetchVersions(model)))
            if (v.version == version)
                return v;
        ADD_FAILURE() << "no release " << version.toStdString();
        return {};
    }
};

} // namespace

// ---- Index layouts ----

TEST_F(CacheFixture, IndexWithoutOrBelowVersionTwoIsIgnored)
{
    // The image does exist, so the layout number is the only reason left for ignoring the index.
    const QString image = touch(cache->imagePath("2.9.4", "13_inch"));
    for (const std::string& text :
         {R"({"version":"2.9.4","path":")" + image.toStdString() + R"("})",
          R"({"cache_version":1,"version":"2.9.4","path":")" + image.toStdString() + R"("})"}) {
        writeIndex(text);
        auto fresh = makeCache();
        fresh->readIndex();
        EXPECT_EQ(fresh->cachedVersion(), std::nullopt) << text;
        EXPECT_TRUE(fresh->stableByModel().isEmpty()) << text;
    }
}

TEST_F(CacheFixture, IndexVersionTwoTopLevelEntry)
{
    const QString image = touch(cache->imagePath("2.9.4", "13_inch"));
    // This layout names no model. Its single entry is taken as the 13-inch stable image, as the
    // checks below show.
    writeIndex(R"({"cache_version":2,"version":"2.9.4","path":")" + image.toStdString() + R"("})");
    cache->readIndex();
    EXPECT_EQ(cache->cachedVersion(), QStringLiteral("2.9.4"));
    EXPECT_EQ(cache->cachedPath(), image);
    // find() gives a pointer that is null when there is no entry, hence the fatal check before it
    // is followed.
    ASSERT_TRUE(cache->stableByModel().find("13_inch"));
    EXPECT_EQ(cache->stableByModel().find("13_inch")->path, image);

    // The same index whose file is gone yields nothing.
    QFile::remove(image);
    // A new object is needed, because the first one still holds the entry it read while the file
    // was there.
    auto fresh = makeCache();
    fresh->readIndex();
    EXPECT_EQ(fresh->cachedVersion(), std::nullopt);
    EXPECT_FALSE(fresh->stableByModel().find("13_inch"));
}

TEST_F(CacheFixture, IndexVersionFourByModel)
{
    // imagePath() only works out a name and creates nothing. Of the three paths here just the
    // 13-inch preview is touched, so the other two entries point at files that do not exist.
    const QString missing10 = cache->imagePath("2.9.3", "10_inch");
    const QString missingPreview = cache->imagePath("3.0.0", "10_inch");
    const QString presentPreview = touch(cache->imagePath("3.0.1", "13_inch"));
    Json index = {{"cache_version", 4},
                  {"version", nullptr},
                  {"path", nullptr},
                  {"by_model",
                   {{"10_inch", {{"version", "2.9.3"}, {"path", missing10.toStdString()}}},
                    {"13_inch", {{"version", nullptr}, {"path", nullptr}}}}},
                  {"preview_by_model",
                   {{"10_inch", {{"version", "3.0.0"}, {"path", missingPreview.toStdString()}}},
                    {"13_inch", {{"version", "3.0.1"}, {"path", presentPreview.toStdString()}}}}},
                  {"cached_at", "2025-01-01T00:00:00.000"}};
    writeIndex(index.dump());
    cache->readIndex();
    // A stable entry is taken even though its file is missing; a preview entry only with its file.
    ASSERT_TRUE(cache->stableByModel().find("10_inch"));
    EXPECT_EQ(cache->stableByModel().find("10_inch")->version, "2.9.3");
    // An entry whose version and path are null is the same as no entry.
    EXPECT_FALSE(cache->stableByModel().find("13_inch"));
    EXPECT_FALSE(cache->previewByModel().find("10_inch"));
    ASSERT_TRUE(cache->previewByModel().find("13_inch"));
    // The 10-inch stable entry does not count here: cachedVersion() answers for the 13-inch image,
    // which this index leaves null.
    EXPECT_EQ(cache->cachedVersion(), std::nullopt);
}

TEST_F(CacheFixture, MalformedIndexKeepsWhatWasReadBeforeTheFault)
{
    writeIndex("not json");
    cache->readIndex();
    EXPECT_TRUE(cache->stableByModel().isEmpty());

    // This text does parse, so it gets past the JSON reader and fails only when the layout number
    // is read as a number.
    writeIndex(R"({"cache_version":"four"})");
    cache->readIndex();
    EXPECT_TRUE(cache->stableByModel().isEmpty());
}

TEST_F(CacheFixture, StableDownloadWritesCompactIndexWithThirteenInchOnce)
{
    const QByteArray image = imageBytes(4096, 'a');
    backend.release("13_inch", "2.9.4", image);
    backend.release("10_inch", "2.9.2", imageBytes(2048, 'b'));
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.9.4"), "13_inch")));
    // The 10-inch image is fetched last on purpose: the top-level version and path must still name
    // the 13-inch one afterwards.
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("10_inch", "2.9.2"), "10_inch")));

    QFile f(cache->indexPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains(' '));
    EXPECT_FALSE(text.contains('\n'));
    // The quotes matter, because the model's name also occurs unquoted inside the stored path. The
    // one quoted use is the key in by_model, as no preview was cached.
    EXPECT_EQ(text.count("\"13_inch\""), 1);

    const Json index = parseJson(text).value();
    std::vector<std::string> keys;
    // Walks the keys in file order. The expected list is not alphabetical, so this also relies on
    // Json keeping the order in which keys were written.
    for (const auto& [k, v] : index.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cache_version", "version", "path", "by_model", "preview_by_model",
                                              "cached_at"}));
    EXPECT_EQ(index["cache_version"], 4);
    const std::string path = cache->imagePath("2.9.4", "13_inch").toStdString();
    EXPECT_EQ(index["version"], "2.9.4");
    EXPECT_EQ(index["path"], path);
    EXPECT_EQ(index["by_model"].begin().key(), "13_inch");
    // Compares the whole object, so an additional field in a model's entry would fail the test.
    EXPECT_EQ(index["by_model"]["13_inch"], (Json{{"version", "2.9.4"}, {"path", path}}));
    EXPECT_EQ(index["by_model"]["10_inch"]["version"], "2.9.2");
    EXPECT_TRUE(parseIsoTime(QString::fromStdString(index["cached_at"].get<std::string>())).has_value());

    // And it reads back.
    auto fresh = makeCache();
    // Only the file links the two objects, so this proves that the written layout is one the
    // reader accepts.
    fresh->readIndex();
    EXPECT_EQ(fresh->cachedVersion(), "2.9.4");
    EXPECT_EQ(fresh->stableByModel().find("10_inch")->version, "2.9.2");
}

// ---- Downloads ----

// A build or a user that has not set the backend's key sends none: an empty
// "apikey" is no key, and the backend would take it for a broken one.
TEST_F(CacheFixture, WithoutABackendKeyNoKeyHeadersAreSent)
{
    const QByteArray image = imageBytes(1024, 'k');
    backend.release("13_inch", "2.9.4", image, false);
    // Same folder and backend as the fixture's cache, but with an empty key.
    auto keyless = std::make_unique<SharedFirmwareCache>(
        root.path(), CloudBackendSettings{backend.peer.baseUrl().toString(), QString()});
    FirmwareVersion release;
    // Keeps the last row listed, which is the only one released here; the version check that
    // follows catches an empty list.
    for (const FirmwareVersion& listed : runTask(keyless->fetchVersions(QStringLiteral("13_inch"))))
        release = listed;
    ASSERT_EQ(release.version, QStringLiteral("2.9.4"));
    ASSERT_TRUE(runTask(keyless->downloadFirmware(release)));
    // The recorded requests cover both the list and the image, so neither may carry a key header.
    for (const RecordedRequest& request : backend.peer.requests()) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_NE(name.toLower(), "apikey") << request.path.toStdString();
            EXPECT_NE(name.toLower(), "authorization") << request.path.toStdString();
        }
    }
    // Without any recorded request the loop above would pass while checking nothing.
    EXPECT_FALSE(backend.peer.requests().isEmpty());
}

TEST_F(CacheFixture, UpperCaseChecksumVerifiesAndStatusNamesSize)
{
    // That is 1,572,864 bytes, exactly 1.5 times 1024 * 1024, so the status text must count in
    // units of 1024 and not of 1000.
    const QByteArray image = imageBytes(3 * 1024 * 1024 / 2, 'c'); // 1.5 MB
    // The published digest is in capitals, so the comparison has to ignore case.
    backend.release("13_inch", "2.9.4", image, false, sha256Hex(image).toUpper().toStdString());
    std::vector<double> progress;
    cache->onProgress = [&](double p) { progress.push_back(p); };
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.9.4"))));
    EXPECT_EQ(statuses.back(), "Firmware v2.9.4 cached (1.5 MB, 13_inch)");
    EXPECT_EQ(cache->getFirmwareBytesForVersion("2.9.4", "13_inch"), image);
    ASSERT_FALSE(progress.empty());
    // Only the two ends are fixed. How many steps come between them depends on how the data
    // arrives.
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_FALSE(cache->isDownloading());

    const RecordedRequest req =
        backend.peer.requestsTo(FakeBackend::imageUrlPath("2.9.4/firmware_13_inch.bin")).front();
    EXPECT_EQ(req.header("apikey"), "anon-test-key");
    EXPECT_EQ(req.header("Cache-Control"), "no-cache");
    const RecordedRequest list = backend.peer.requestsTo(kListPath).front();
    EXPECT_EQ(list.header("Authorization"), "Bearer anon-test-key");
    EXPECT_EQ(list.query.queryItemValue("order"), "created_at.desc");
}

TEST_F(CacheFixture, DigestMismatchLeavesNothingBehind)
{
    // A good 1.0.0 is current; a tampered 2.0.0 must not replace or remove it.
    backend.release("13_inch", "1.0.0", imageBytes(1000, 'a'));
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "1.0.0"))));
    // The whole file is kept, cached_at included, so byte equality later shows that the index was
    // not even rewritten with the same entries.
    const QByteArray indexBefore = [&] {
        QFile f(cache->indexPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    // Same length as the good image and a well-formed digest of other data, so nothing but the
    // digest comparison can refuse it.
    backend.release("13_inch", "2.0.0", imageBytes(1000, 'b'), false, sha256Hex("something else").toStdString());
    const auto result = runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.0.0")));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "firmware v2.0.0 (13_inch) failed its checksum after download");
    EXPECT_EQ(statuses.back(), "Download failed: firmware v2.0.0 (13_inch) failed its checksum after download");
    EXPECT_FALSE(QFile::exists(cache->imagePath("2.0.0", "13_inch")));
    EXPECT_EQ(cache->cachedVersion(), "1.0.0");
    EXPECT_TRUE(QFile::exists(cache->imagePath("1.0.0", "13_inch")));
    QFile f(cache->indexPath());
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), indexBefore);
    // Listing the folder, and not just testing for the 2.0.0 name, also catches a partial or
    // temporary file left under another name.
    EXPECT_EQ(QDir(cache->modelFolder("13_inch")).entryList(QDir::Files), QStringList{"firmware_v1.0.0.bin"});
}

TEST_F(CacheFixture, FailedDownloadKeepsTheCurrentImage)
{
    backend.release("13_inch", "1.0.0", imageBytes(1000, 'a'));
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "1.0.0"))));
    backend.release("13_inch", "2.0.0", imageBytes(1000, 'b'));
    // Must come after release(), which has just set a good answer for this address. The list still
    // offers 2.0.0; only fetching its image fails.
    backend.peer.answer("GET", FakeBackend::imageUrlPath("2.0.0/firmware_13_inch.bin"), HttpAnswer::text("", 500));
    const auto result = runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.0.0")));
    EXPECT_EQ(result.error, "Download failed: 500");
    // The words appear twice because the error already begins with them and the status line puts
    // its own prefix in front.
    EXPECT_EQ(statuses.back(), "Download failed: Download failed: 500");
    EXPECT_EQ(cache->cachedPath(), cache->imagePath("1.0.0", "13_inch"));
    EXPECT_TRUE(QFile::exists(*cache->cachedPath()));
}

TEST_F(CacheFixture, RefusesReleasesNamedForTheOtherModelOrWithoutDigest)
{
    backend.release("10_inch", "2.9.4", imageBytes(100, 'a'));
    // The row is valid for the 10-inch model. The refusal below comes from asking for it as the
    // other model's image.
    const FirmwareVersion ten = fetchedRelease("10_inch", "2.9.4");
    backend.peer.clearRequests();
    auto result = runTask(cache->downloadFirmware(ten, "13_inch"));
    EXPECT_EQ(result.error, "firmware row 2.9.4/firmware_10_inch.bin is not named for 13_inch");
    EXPECT_EQ(statuses.back(), "Download refused: v2.9.4 is not the 13_inch firmware");

    FirmwareVersion unsigned13 = fetchedRelease("10_inch", "2.9.4");
    // This row is named for the model it is requested for, so the missing digest is the only
    // ground for refusal.
    unsigned13.checksum.reset();
    // Fetching the row was itself a request. Counting from here, zero requests shows that the
    // refusal comes before the network is used.
    backend.peer.clearRequests();
    result = runTask(cache->downloadFirmware(unsigned13, "10_inch"));
    EXPECT_FALSE(result);
    EXPECT_EQ(statuses.back(), "Download refused: v2.9.4 has no published checksum");
    EXPECT_EQ(backend.peer.requestCount(), 0);
    EXPECT_FALSE(cache->isVersionCached("2.9.4", "10_inch"));
}

TEST_F(CacheFixture, NewImageReplacesOnlyItsOwnChannel)
{
    backend.release("13_inch", "3.0.0", imageBytes(100, 'n'));
    backend.release("13_inch", "2.0.0", imageBytes(100, 'p'), true);
    const FirmwareVersion stable = fetchedRelease("13_inch", "3.0.0");
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.0.0"))));
    // An image that neither the stable nor the preview entry refers to. The next stable download
    // clears it away, while the preview's image and a file not named like firmware stay.
    touch(cache->imagePath("1.0.0", "13_inch"));
    touch(cache->modelFolder("13_inch") + "/notes.txt");

    ASSERT_TRUE(runTask(cache->downloadFirmware(stable)));
    QStringList files = QDir(cache->modelFolder("13_inch")).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"firmware_v2.0.0.bin", "firmware_v3.0.0.bin", "notes.txt"}));
}

TEST_F(CacheFixture, VersionFromTheBackendCannotLeaveTheModelFolder)
{
    // If the slashes survived, the three parent steps would lead out of the model's folder.
    const QString path = cache->imagePath("../../../evil", "13_inch");
    EXPECT_TRUE(path.startsWith(cache->modelFolder("13_inch") + "/firmware_v"));
    EXPECT_FALSE(QFileInfo(path).fileName().contains('/'));
    // The deciding check: a path can begin with the right folder and still climb out of it further
    // on, but then its parent would not be that folder.
    EXPECT_EQ(QFileInfo(path).path(), cache->modelFolder("13_inch"));
}

// ---- Refresh and time-outs ----

TEST_F(CacheFixture, RefreshDuringDownloadIsRefusedAndAHungDownloadTimesOut)
{
    backend.release("13_inch", "2.9.4", imageBytes(100, 'a'));
    const FirmwareVersion release = fetchedRelease("13_inch", "2.9.4");
    // The slow answer holds for one request only, so the refresh at the end gets the good image
    // that release() set.
    backend.peer.answerOnce("GET", FakeBackend::imageUrlPath("2.9.4/firmware_13_inch.bin"),
                            HttpAnswer::bytes("late", "application/octet-stream").withDelay(5000));
    // Far below the 5000 ms delay, so the time-out ends the download and not the late answer.
    cache->setDownloadTimeoutMs(300);

    // The task runs up to its first wait as soon as it is called, without being awaited. That
    // leaves a download under way while the test goes on.
    auto hung = cache->downloadFirmware(release);
    ASSERT_TRUE(backend.peer.waitForRequests(backend.peer.requestCount() + 1));
    EXPECT_TRUE(cache->isDownloading());
    // The count is taken here so that a refused refresh can be shown to send nothing, not even a
    // list request.
    const int before = backend.peer.requestCount();
    EXPECT_FALSE(runTask(cache->refreshCache()));
    EXPECT_EQ(backend.peer.requestCount(), before);

    const auto result = runTask(std::move(hung));
    EXPECT_FALSE(result);
    EXPECT_FALSE(cache->isDownloading());
    // Progress ends at 1.0 after a failure too, so it means finished and not succeeded; the result
    // tells which.
    EXPECT_EQ(cache->downloadProgress(), 1.0);

    // The cache takes refreshes again.
    EXPECT_TRUE(runTask(cache->refreshCache()));
    // There is no 10-inch release here, and the refresh still succeeds: a model with nothing to
    // offer is not a failure.
    EXPECT_EQ(cache->cachedVersion(), "2.9.4");
    EXPECT_TRUE(statuses.contains("Refreshing firmware cache..."));
    EXPECT_TRUE(statuses.contains("Downloading firmware v2.9.4 (13_inch)..."));
}

TEST_F(CacheFixture, WorkWaitingOnTheNetworkEndsWhenTheCacheGoes)
{
    backend.release("13_inch", "2.9.4", imageBytes(100, 'a'));
    const FirmwareVersion release = fetchedRelease("13_inch", "2.9.4");
    // One gate holds both answers back, so the two tasks are sure to be waiting when the cache is
    // destroyed, with no delays to tune.
    auto held = std::make_shared<AnswerGate>();
    backend.peer.answerOnce("GET", FakeBackend::imageUrlPath("2.9.4/firmware_13_inch.bin"),
                            HttpAnswer::bytes("late", "application/octet-stream").heldBy(held));
    backend.peer.answerOnce("GET", kListPath, HttpAnswer::json("[]").heldBy(held));
    const int before = backend.peer.requestCount();
    QCoro::Task<FirmwareDownloadResult> downloading = cache->downloadFirmware(release);
    QCoro::Task<> initializing = cache->initialize();
    // Both requests must have reached the backend, one for the image and one for the list.
    // Otherwise the cache could go before the work is really waiting on the network.
    ASSERT_TRUE(backend.peer.waitForRequests(before + 2));
    ASSERT_FALSE(downloading.isReady());
    ASSERT_FALSE(initializing.isReady());
    const QStringList statusesBefore = statuses;
    const QStringList logsBefore = logs;

    // The tasks are still held by the test and outlive the cache. Its destruction has to bring
    // both to an end, and neither may use the cache's members or callbacks afterwards.
    cache.reset();
    // Both ended with the cache, said nothing through it and wrote nothing for it.
    ASSERT_TRUE(downloading.isReady());
    ASSERT_TRUE(initializing.isReady());
    EXPECT_FALSE(runTask(std::move(downloading)));
    EXPECT_EQ(statuses, statusesBefore);
    EXPECT_EQ(logs, logsBefore);
    // The path is spelled out because there is no cache left to ask for it; it therefore has to
    // follow the cache's folder layout.
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/firmware_cache/13_inch/firmware_v2.9.4.bin"));
}

TEST_F(CacheFixture, RefreshStopsAtTheFirstFailure)
{
    // A digest of the right length that does not belong to this image, so the download runs in
    // full and fails at the check.
    backend.release("10_inch", "2.9.4", imageBytes(100, 'a'), false, std::string(64, '0'));
    EXPECT_FALSE(runTask(cache->refreshCache()));
    // The download's own error is passed on behind the refresh's prefix, and nothing is reported
    // after it.
    EXPECT_EQ(statuses.back(), "Refresh failed: firmware v2.9.4 (10_inch) failed its checksum after download");
}

// ---- Lists ----

TEST_F(CacheFixture, ListFailuresGiveEmptyListsAndKeepTheOldOne)
{
    backend.release("13_inch", "2.9.4", imageBytes(10, 'a'));
    ASSERT_EQ(runTask(cache->fetchVersions("13_inch")).size(), 1);

    // A failed fetch returns an empty list to its caller, but versionsFor() goes on answering with
    // the one row fetched before.
    backend.peer.answerOnce("GET", kListPath, HttpAnswer::text("boom", 500));
    EXPECT_TRUE(runTask(cache->fetchVersions("13_inch")).isEmpty());
    EXPECT_EQ(logs.back(), "Failed to fetch firmware versions: 500");
    EXPECT_EQ(cache->versionsFor("13_inch").size(), 1);

    // A size given as text fails the whole answer and not just its row. The message differs from
    // that of a bad HTTP status.
    backend.peer.answerOnce(
        "GET", kListPath,
        HttpAnswer::json(R"([{"version":"1","storage_path":"x/firmware_13_inch.bin","binary_size":"big"}])"));
    EXPECT_TRUE(runTask(cache->fetchVersions("13_inch")).isEmpty());
    EXPECT_TRUE(logs.back().startsWith("Error fetching firmware versions: "));

    // This row names the other model's image. It is dropped and counted, "1 of 2", and the good
    // row is still returned.
    backend.rows["13_inch"].push_back(Json{{"version", "9.9.9"}, {"storage_path", "x/firmware_10_inch.bin"}});
    EXPECT_EQ(runTask(cache->fetchVersions("13_inch")).size(), 1);
    EXPECT_EQ(logs.back(), "Firmware list for 13_inch: 1 of 2 rows may be offered");
}

// A list or an image that never ends is cut at its cap, and nothing is kept.
TEST(FirmwareCacheList, AListOrImageThatNeverEndsStopsAtItsCap)
{
    QTemporaryDir root;
    tavelo::testing::EndlessAnswerServer backend;
    SharedFirmwareCache cache(root.path(), CloudBackendSettings{backend.base(), QStringLiteral("k")});
    EXPECT_TRUE(runTask(cache.fetchVersions("13_inch")).isEmpty());
    // The server would go on sending for ever, so the amount it got rid of shows whether the
    // reader stopped at the limit.
    EXPECT_TRUE(backend.tookNoMoreThan(kJsonAnswerLimit)) << backend.taken();

    // Built by hand, since the endless list yielded no release to download.
    FirmwareVersion release;
    release.version = QStringLiteral("2.9.4");
    release.storagePath = QStringLiteral("2.9.4/firmware_13_inch.bin");
    // Some digest has to be set, because a release without one is refused before anything is
    // requested and the image limit would go untested.
    release.checksum = sha256Hex("the published image");
    EXPECT_FALSE(runTask(cache.downloadFirmware(release, "13_inch")));
    // The server's count runs on from the list request, hence the sum of both limits.
    EXPECT_TRUE(backend.tookNoMoreThan(kJsonAnswerLimit + kFirmwareAnswerLimit)) << backend.taken();
    EXPECT_FALSE(QFile::exists(cache.imagePath("2.9.4", "13_inch")));
}

// The backend's key keeps to the backend: a list redirected to another host is
// no list, and the key never reaches it; an image its storage sends on to a
// signed address elsewhere is fetched there without the key.
TEST_F(CacheFixture, TheBackendKeyNeverFollowsARedirectToAnotherHost)
{
    const QByteArray image = imageBytes(4096, 's');
    backend.release("13_inch", "2.9.4", image);
    const FirmwareVersion release = fetchedRelease("13_inch", "2.9.4");

    // A second peer with its own base address, which plays the other host.
    TestHttpPeer storage;
    storage.answer("GET", "/signed/firmware.bin", HttpAnswer::bytes(image, "application/octet-stream"));
    // An empty array is a valid list. Had the redirect been followed, the fetch would look like a
    // success without releases, and the fetchError() check below would expose it.
    storage.setFallback(HttpAnswer::json("[]"));
    backend.peer.answer(
        "GET", FakeBackend::imageUrlPath("2.9.4/firmware_13_inch.bin"),
        HttpAnswer::text("", 302).withHeader("Location", storage.url("/signed/firmware.bin?t=1").toEncoded()));
    ASSERT_TRUE(runTask(cache->downloadFirmware(release, "13_inch")));
    EXPECT_EQ(cache->getFirmwareBytesForVersion("2.9.4", "13_inch"), image);
    // Exactly one request, the image, which the two header checks then examine.
    ASSERT_EQ(storage.requestCount(), 1);
    EXPECT_TRUE(storage.lastRequest().header("apikey").isEmpty());
    EXPECT_TRUE(storage.lastRequest().header("Authorization").isEmpty());

    backend.peer.answerOnce("GET", kListPath,
                            HttpAnswer::text("", 302).withHeader("Location", storage.url("/rest/v1/x").toEncoded()));
    EXPECT_TRUE(runTask(cache->fetchVersions("13_inch")).isEmpty());
    // The returned list is empty both when nothing is offered and when fetching fails;
    // fetchError() is what tells them apart.
    EXPECT_TRUE(cache->fetchError("13_inch").has_value());
    EXPECT_EQ(storage.requestCount(), 1) << "the list's key went to another host";
}

TEST_F(CacheFixture, ACompressedImagePastItsCapIsAFailedDownload)
{
    backend.release("13_inch", "2.9.4", imageBytes(4096, 'z'));
    const FirmwareVersion release = fetchedRelease("13_inch", "2.9.4");
    // Small on the wire but one byte over the limit when unpacked, so the limit has to count the
    // unpacked bytes. The digest in the list is still that of the image replaced here.
    backend.peer.answer(
        "GET", FakeBackend::imageUrlPath("2.9.4/firmware_13_inch.bin"),
        HttpAnswer::bytes(tavelo::testing::gzipOfZeros(kFirmwareAnswerLimit + 1), "application/octet-stream")
            .withHeader("Content-Encoding", "gzip"));
    const auto result = runTask(cache->downloadFirmware(release, "13_inch"));
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(QFile::exists(cache->imagePath("2.9.4", "13_inch")));
}

TEST(FirmwareCacheList, AListThatTricklesEndsWithinItsTimeOut)
{
    QTemporaryDir root;
    // The answer opens a JSON array and then comes in small pieces. Data keeps arriving, so the
    // time-out must cover the whole request and not just the silence between pieces.
    tavelo::testing::TricklingServer backend("[");
    SharedFirmwareCache cache(root.path(), CloudBackendSettings{backend.base(), QStringLiteral("k")});
    cache.setListTimeoutMs(300);
    // The second argument is the test's own limit, well above the 300 ms the cache is given, so a
    // cache that misses its time-out fails the test and does not hang it.
    EXPECT_TRUE(runTask(cache.fetchVersions("13_inch"), 2000).isEmpty());
}

// ---- Initialise ----

TEST_F(CacheFixture, InitializeDownloadsNewestImagesOnce)
{
    backend.release("13_inch", "2.9.4", imageBytes(1'000'001, 's'));
    backend.release("13_inch", "2.9.5", imageBytes(500, 'p'), true);
    backend.release("10_inch", "2.9.3", imageBytes(600, 't'));
    runTask(cache->initialize());
    EXPECT_TRUE(cache->isInitialized());
    EXPECT_EQ(statuses.front(), "Checking firmware cache...");
    EXPECT_TRUE(statuses.contains("Downloading firmware v2.9.3 (10_inch)..."));
    EXPECT_TRUE(statuses.contains("Downloading preview v2.9.5 (13_inch)..."));
    EXPECT_EQ(statuses.back(), "Firmware v2.9.4 cached");
    EXPECT_EQ(cache->availableVersions().size(), 2);

    // A new process with the same folder finds everything and downloads nothing.
    const int requests = backend.peer.requestCount();
    // The new cache knows nothing but what the folder holds.
    cache = makeCache();
    statuses.clear();
    runTask(cache->initialize());
    EXPECT_EQ(backend.peer.requestCount(), requests + 2); // the two lists only
    // An exact match of the whole list: a start that finds its images intact passes straight from
    // checking to cached, with no download line between.
    EXPECT_EQ(statuses, (QStringList{"Checking firmware cache...", "Firmware v2.9.4 cached"}));
}

TEST_F(CacheFixture, InitializeReplacesADamagedImage)
{
    backend.release("13_inch", "2.9.4", imageBytes(1'000'001, 's'));
    runTask(cache->initialize());
    touch(*cache->cachedPath(), imageBytes(1'000'001, 'X')); // same size, other bytes
    // A new cache, so that the damage has to be found at start-up from the file itself.
    cache = makeCache();
    statuses.clear();
    runTask(cache->initialize());
    EXPECT_TRUE(statuses.contains("Downloading firmware v2.9.4 (13_inch)..."));
    EXPECT_EQ(cache->getFirmwareBytesForVersion("2.9.4", "13_inch"), imageBytes(1'000'001, 's'));
}

TEST_F(CacheFixture, InitializeOffline)
{
    // With the server stopped neither list can be fetched. Initialisation still completes, so
    // callers are not left waiting for a network.
    backend.peer.stop();
    runTask(cache->initialize());
    EXPECT_TRUE(cache->isInitialized());
    EXPECT_EQ(statuses.back(), "No firmware available (offline?)");
}

// ---- Serving ----

TEST_F(CacheFixture, ServesOnlyTheOfferedReleaseAndOnlyIntactBytes)
{
    const QByteArray old = imageBytes(700, 'o');
    const QByteArray current = imageBytes(800, 'c');
    backend.release("13_inch", "2.9.3", old);
    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.9.3"))));
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("13_inch"), false), "2.9.3");

    // A newer release that is not cached: nothing is served, not the older image.
    backend.rows["13_inch"] = Json::array();
    // The newer release is added first, matching the newest-first order the cache asks for.
    backend.release("13_inch", "2.9.4", current);
    backend.release("13_inch", "2.9.3", old);
    // Fetching the list is enough to change the answer: the 2.9.3 image is still on disk, but the
    // offer is now 2.9.4, which is not cached.
    runTask(cache->fetchVersions("13_inch"));
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("13_inch"), false), std::nullopt);
    EXPECT_EQ(runTask(cache->serveableBytesFor(QStringLiteral("13_inch"), false)), std::nullopt);

    ASSERT_TRUE(runTask(cache->downloadFirmware(fetchedRelease("13_inch", "2.9.4"))));
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("13_inch"), false), "2.9.4");
    EXPECT_EQ(runTask(cache->serveableBytesFor(QStringLiteral("13_inch"), false)), current);
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("10_inch"), false), std::nullopt);
    // An unknown model, like the unnamed "7_inch" below, gets nothing; there is no falling back to
    // the 13-inch image.
    EXPECT_EQ(cache->serveableVersionFor(std::nullopt, false), std::nullopt);
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("7_inch"), false), std::nullopt);

    // A frame on 2.9.3 is told of 2.9.4, and one already on 2.9.4 is told nothing. A frame whose
    // version is empty or missing gets no update either.
    EXPECT_EQ(cache->updateForFrame(QStringLiteral("13_inch"), QStringLiteral("2.9.3"), false), "2.9.4");
    EXPECT_EQ(cache->updateForFrame(QStringLiteral("13_inch"), QStringLiteral("2.9.4"), false), std::nullopt);
    EXPECT_EQ(cache->updateForFrame(QStringLiteral("13_inch"), QString(), false), std::nullopt);
    EXPECT_EQ(cache->updateForFrame(QStringLiteral("13_inch"), std::nullopt, false), std::nullopt);

    // A cached image changed on disk is never served.
    touch(cache->imagePath("2.9.4", "13_inch"), imageBytes(800, 'X'));
    EXPECT_EQ(runTask(cache->serveableBytesFor(QStringLiteral("13_inch"), false)), std::nullopt);
    // Once reading the bytes has shown the damage, the version is withdrawn as well, so a frame is
    // not told of an image it could not be given.
    EXPECT_EQ(cache->serveableVersionFor(QStringLiteral("13_inch"), false), std::nullopt);
}

TEST_F(CacheFixture, OfferRulesWithPreviews)
{
    // Turns "no offer" into the word "none", so each case below compares plain text.
    auto offer = [&](bool preview) {
        auto v = cache->firmwareToOffer("13_inch", preview);
        return v ? v->version : QStringLiteral("none");
    };
    // Both channels hold the same version, with the preview listed first. The stable row is chosen
    // even for someone who takes previews.
    backend.release("13_inch", "2.9.4", "a", true);
    backend.release("13_inch", "2.9.4", "b");
    runTask(cache->fetchVersions("13_inch"));
    EXPECT_EQ(offer(true), "2.9.4");
    EXPECT_FALSE(cache->firmwareToOffer("13_inch", true)->isPreview);

    backend.rows.clear();
    // Parts of a version compare as numbers: 10 is above 9, so 2.10.0 beats 2.9.9, while a text
    // comparison would put 2.9.9 first.
    backend.release("13_inch", "2.10.0", "a", true);
    backend.release("13_inch", "2.9.9", "b");
    runTask(cache->fetchVersions("13_inch"));
    EXPECT_EQ(offer(true), "2.10.0");
    EXPECT_EQ(offer(false), "2.9.9");

    backend.rows.clear();
    backend.release("13_inch", "3.1.0", "a", true);
    // With previews alone, the higher one is offered to those who take them and nothing to the
    // rest.
    backend.release("13_inch", "3.0.0", "b", true);
    runTask(cache->fetchVersions("13_inch"));
    EXPECT_EQ(offer(true), "3.1.0");
    EXPECT_EQ(offer(false), "none");
}

TEST_F(CacheFixture, SwitchAndDelete)
{
    // Switching to a version that is not cached changes nothing, not even by creating an index
    // file.
    EXPECT_FALSE(cache->switchToVersion("9.9.9", "13_inch"));
    EXPECT_FALSE(QFile::exists(cache->indexPath()));

    backend.release("13_inch", "2.9.5", imageBytes(10, 'p'), true);
    backend.release("13_inch", "2.9.4", imageBytes(10, 's'));
    // The list has to be known before switching, as it tells which of the two versions is the
    // preview and so which entry a switch sets.
    runTask(cache->fetchVersions("13_inch"));
    touch(cache->imagePath("2.9.5", "13_inch"));
    touch(cache->imagePath("2.9.4", "13_inch"));
    EXPECT_TRUE(cache->switchToVersion("2.9.5", "13_inch"));
    EXPECT_EQ(cache->previewByModel().find("13_inch")->version, "2.9.5");
    EXPECT_TRUE(cache->switchToVersion("2.9.4", "13_inch"));
    EXPECT_EQ(cache->cachedVersion(), "2.9.4");

    // Clears the entry in memory and in the index file along with the image; the checks below look
    // at each.
    cache->deleteCachedVersion("2.9.4", "13_inch");
    EXPECT_FALSE(cache->isVersionCached("2.9.4"));
    EXPECT_EQ(cache->cachedVersion(), std::nullopt);
    EXPECT_FALSE(cache->stableByModel().find("13_inch"));
    EXPECT_EQ(readIndexJson()["version"], nullptr);
    // The preview entry for the same model survives both the switch to the stable version and its
    // deletion.
    EXPECT_EQ(readIndexJson()["preview_by_model"]["13_inch"]["version"], "2.9.5");
}

TEST_F(CacheFixture, MutatedListsAndIndexesNeverCrash)
{
    // The backend's list, read as fetching reads it (which catches any
    // exception and offers nothing): no crash, no undefined conversion.
    const Json rows = Json::array({{{"version", "2.9.4"},
                                    {"storage_path", "2.9.4/firmware_13_inch.bin"},
                                    {"is_preview", false},
                                    {"is_enabled", true},
                                    {"binary_size", 1200},
                                    {"created_at", "2025-01-01T00:00:00Z"},
                                    {"display_model", "13_inch"},
                                    {"rollout_percentage", 100},
                                    {"channel", "public"},
                                    {"checksum_sha256", std::string(64, 'a')}}});
    // The unchanged row must be offerable. Otherwise the mutated ones might all be turned away
    // early and never reach the conversion below.
    ASSERT_EQ(offerableFirmwareRows(rows, kFirmwareModel13).size(), 1u);
    for (const auto& m : tavelo::testing::jsonMutations(rows)) {
        // Some mutations break the JSON syntax itself. Those are skipped, as fetching would stop
        // there as well.
        const std::optional<Json> body = parseJson(m.text);
        if (!body)
            continue;
        // Throwing is an accepted outcome for a bad list; what this loop rules out is a crash
        // while rows are picked, converted and asked for their model.
        try {
            for (const Json& row : offerableFirmwareRows(*body, kFirmwareModel13))
                FirmwareVersion::fromJson(row).namedModel();
        } catch (const std::exception&) {
        }
    }

    // The index file in its latest layout: reading it never throws.
    const QString image = touch(cache->imagePath("2.9.4", "13_inch"));
    // Both entries point at the one file that exists, so reading the preview entry does not end
    // early for want of its image.
    const Json index = {{"cache_version", 4},
                        {"version", "2.9.4"},
                        {"path", image.toStdString()},
                        {"by_model", {{"13_inch", {{"version", "2.9.4"}, {"path", image.toStdString()}}}}},
                        {"preview_by_model", {{"13_inch", {{"version", "3.0.1"}, {"path", image.toStdString()}}}}},
                        {"cached_at", "2025-01-01T00:00:00.000"}};
    for (const auto& m : tavelo::testing::jsonMutations(index)) {
        writeIndex(m.text);
        auto fresh = makeCache();
        // Stricter than for the lists: readIndex() must deal with every fault itself. The label
        // names the mutation, and a new cache each time keeps one case from affecting the next.
        EXPECT_NO_THROW(fresh->readIndex()) << m.label;
    }
}

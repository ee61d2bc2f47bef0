/*
 * Checks how analysed photo records are turned into JSON and back, and how the import service
 * loads, keeps, saves and clears the cache file that holds them. The fixture stores a path inside
 * a temporary folder as the data path preference, and the service takes its location from there
 * during init, so the preference has to be set first. A typical test writes a file, runs init or
 * an import, then compares the records in memory, the log lines and what is left on disk. The last
 * test leaves the preference unset to see which location the service chooses by itself.
 */
#include "smart_import_test_support.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/image_sources_test_support.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::LogRecorder;
using testing::writeFile;

// A file that cannot be opened gives an empty array, so a comparison with expected contents then
// fails.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(PhotoAnalysisData, WritesAllTwentyKeysInOrderAndReadsThemBack)
{
    PhotoAnalysisData fresh("/p/a.jpg", "ab12", 1700000000123);
    // The comparison is made on text because key order is part of the format being checked. The
    // modification time 1700000000123 does not fit in 32 bits, so a narrower field would show up
    // here.
    EXPECT_EQ(dumpJson(fresh.toJson()),
              R"({"filePath":"/p/a.jpg","fileHash":"ab12","lastModified":1700000000123,"width":null,"height":null,)"
              R"("preCleanupDone":false,"blurScore":null,"isDuplicate":false,"duplicateOf":null,"isTooSmall":false,)"
              R"("isBlurry":false,"passedPreCleanup":false,"aiAnalysisDone":false,"description":null,"sceneType":null,)"
              R"("hasFaces":null,"qualityScore":null,"einkSuitability":null,"embeddingModel":null,"albums":[]})");

    // The copy gets values that differ from the fresh record, so a key lost while reading would
    // change the second toJson. hasFaces is set to false and not left null, which catches a reader
    // that confuses the two.
    PhotoAnalysisData full = fresh;
    full.width = 4000;
    full.height = 3000;
    full.preCleanupDone = true;
    full.blurScore = 0.0;
    full.isDuplicate = true;
    full.duplicateOf = "/p/b.jpg";
    full.isTooSmall = true;
    full.isBlurry = true;
    full.aiAnalysisDone = true;
    full.description = "Zürich at night";
    full.sceneType = "landscape";
    full.hasFaces = false;
    full.qualityScore = 85;
    full.einkSuitability = 8;
    full.embeddingModel = "text-embedding-3-small";
    full.albums = {"frame_worthy", "landscape"};
    const Json written = full.toJson();
    EXPECT_EQ(written["blurScore"].dump(), "0.0"); // a real stays a real
    EXPECT_EQ(PhotoAnalysisData::fromJson(written).toJson(), written);

    // Any number reads as a blur score; nulls and missing keys take defaults.
    const PhotoAnalysisData sparse = PhotoAnalysisData::fromJson(Json{{"filePath", "k"},
                                                                      {"fileHash", "remote:k"},
                                                                      {"lastModified", 5},
                                                                      {"blurScore", 12},
                                                                      {"isBlurry", nullptr},
                                                                      {"albums", nullptr}});
    EXPECT_EQ(sparse.blurScore, 12.0);
    EXPECT_FALSE(sparse.isBlurry);
    EXPECT_TRUE(sparse.albums.isEmpty());
}

// Each case spoils one key of a record that otherwise reads, so the error can be put down to that
// key.
TEST(PhotoAnalysisData, MalformedRecordsFail)
{
    const Json good = PhotoAnalysisData("k", "h", 1).toJson();
    struct Case {
        const char* key;
        Json value;
    };
    // Whole numbers are accepted as a real blur score, but reals are refused where an integer is
    // expected: 1.5 fails for lastModified and 85.5 for qualityScore. Numbers inside strings are
    // not parsed, and albums must be a list whose elements are strings.
    const Case cases[] = {
        {"filePath", nullptr},        {"fileHash", 7},        {"lastModified", 1.5},
        {"lastModified", "1"},        {"qualityScore", 85.5}, {"width", "wide"},
        {"hasFaces", "yes"},          {"blurScore", "sharp"}, {"albums", "pet"},
        {"albums", Json::array({1})},
    };
    for (const Case& c : cases) {
        Json bad = good;
        bad[c.key] = c.value;
        EXPECT_THROW(PhotoAnalysisData::fromJson(bad), JsonFieldError) << c.key << " = " << c.value.dump();
    }
    EXPECT_THROW(PhotoAnalysisData::fromJson(Json::array()), JsonFieldError);
}

TEST(SmartImportPhase, PrintsWithItsTypeName)
{
    EXPECT_EQ(toString(SmartImportPhase::starting), "SmartImportPhase.starting");
    EXPECT_EQ(toString(SmartImportPhase::autoAlbums), "SmartImportPhase.autoAlbums");
    EXPECT_EQ(toString(SmartImportPhase::complete), "SmartImportPhase.complete");
}

// Every test gets its own folder, preferences and log recorder, set up before the test body
// creates a service. QTemporaryDir deletes the folder with its contents when the fixture is
// destroyed.
class SmartImportCacheTest : public ::testing::Test
{
protected:
    // The fixture does not create the "deeper" folder, so a first init meets a missing folder as
    // well as a missing file.
    QString cachePath() const { return dir.path() + "/deeper/cache.json"; }
    void SetUp() override { prefs.store.setValue(SmartImportService::kDataPathKey, cachePath()); }

    QTemporaryDir dir;
    ScopedMemoryPreferences prefs;
    LogRecorder logs;
};

// One service is loaded four times to show what a reload does to records already held. The
// presence of the "photos" key decides: a file with it replaces them, even by nothing, while a
// file without it leaves them as they are.
TEST_F(SmartImportCacheTest, LoadReplacesRecordsOnlyWhenTheFileHasPhotos)
{
    SmartImportService service;
    runTask(service.init()); // no file yet: nothing loaded, nothing raised
    EXPECT_EQ(service.cacheFilePath(), cachePath());
    EXPECT_EQ(service.records().size(), 0);

    Json photos = Json::object();
    photos["/p/a.jpg"] = PhotoAnalysisData("/p/a.jpg", "h1", 1).toJson();
    photos["srv-7"] = PhotoAnalysisData("srv-7", "remote:srv-7", 2).toJson();
    writeFile(dir.path(), "deeper/cache.json", dumpJsonBytes(Json{{"version", "1.0"}, {"photos", photos}}));
    runTask(service.init());
    ASSERT_EQ(service.records().size(), 2);
    EXPECT_EQ(service.records().entries()[1].first, "srv-7");
    EXPECT_EQ(logs.count("[SmartImport] Loaded 2 cached photo analyses (version: 1.0)"), 1);

    writeFile(dir.path(), "deeper/cache.json", R"({"updated_at":"x"})");
    runTask(service.init());
    EXPECT_EQ(service.records().size(), 2); // no "photos": kept

    writeFile(dir.path(), "deeper/cache.json", R"({"photos":{}})");
    runTask(service.init());
    EXPECT_EQ(service.records().size(), 0); // empty "photos": emptied
    EXPECT_EQ(logs.count("Loaded 0 cached photo analyses (version: null)"), 1);
}

// Photos are read one by one as a, b, c. The first is kept, the second throws because its quality
// score is 85.5, and the third is never reached, which leaves one record.
TEST_F(SmartImportCacheTest, BadRecordKeepsWhatWasReadAndTheFileIsSetAside)
{
    Json photos = Json::object();
    photos["a"] = PhotoAnalysisData("a", "h", 1).toJson();
    Json bad = PhotoAnalysisData("b", "h", 1).toJson();
    bad["qualityScore"] = 85.5;
    photos["b"] = bad;
    photos["c"] = PhotoAnalysisData("c", "h", 1).toJson();
    const QByteArray original = dumpJsonBytes(Json{{"version", "1.0"}, {"photos", photos}});
    writeFile(dir.path(), "deeper/cache.json", original);

    SmartImportService service;
    runTask(service.init());
    ASSERT_EQ(service.records().size(), 1);
    EXPECT_EQ(service.records().entries()[0].first, "a");
    // The logged reason is the quoted name of the field that failed.
    EXPECT_EQ(logs.count("[SmartImport] Error loading cache: \"qualityScore\""), 1);

    // The user's file is kept beside the cache, never overwritten by the next save.
    EXPECT_FALSE(QFileInfo::exists(cachePath()));
    const QStringList aside = QDir(dir.path() + "/deeper").entryList({"cache.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    // Equal bytes show that the file was moved aside as it stood, not written anew from the
    // records that could be read.
    EXPECT_EQ(readAll(dir.path() + "/deeper/" + aside[0]), original);

    // A file that is no JSON leaves the records alone.
    writeFile(dir.path(), "deeper/cache.json", "{not json");
    runTask(service.init());
    EXPECT_EQ(service.records().size(), 1);
    // The recorder is not reset between loads, so this total includes the qualityScore error from
    // the first one.
    EXPECT_EQ(logs.count("Error loading cache: "), 2);
}

TEST_F(SmartImportCacheTest, AFileThatReadsAgainIsSavedAgain)
{
    // A name too long to take the set-aside suffix: the unreadable file stays
    // in place and is protected from saves only for as long as it is unreadable.
    const QString path = dir.path() + "/deeper/" + QString(230, QLatin1Char('c')) + ".json";
    // This replaces the path from SetUp and has to happen before init. The name is 235 characters
    // long and ".unreadable-" alone brings it to 247, which leaves 8 under the common limit of 255
    // for the rest of the suffix.
    prefs.store.setValue(SmartImportService::kDataPathKey, path);
    writeFile(dir.path(), "deeper/" + QFileInfo(path).fileName(), "{not json");
    ScopedMemorySecretStore secrets;
    ImageSourceManager emptyLibrary;
    SmartImportService service;
    runTask(service.init());
    // The rename could not be done, so the unreadable file must still be there unchanged.
    EXPECT_EQ(readAll(path), "{not json");

    writeFile(dir.path(), "deeper/" + QFileInfo(path).fileName(),
              dumpJsonBytes(Json{{"photos", {{"a", PhotoAnalysisData("a", "h", 1).toJson()}}}}));
    // There is no second init here. The first load found no records, so "a" can survive a save
    // only if the import reads the file again.
    runTask(service.runImport({}, 100, 100, 100.0, nullptr, emptyLibrary));
    EXPECT_EQ(logs.count("Error saving cache: "), 0);
    const Json saved = parseJson(readAll(path)).value_or(Json());
    // The file written above has no version, so finding "1.0" proves that the service really saved
    // and that this is not the test's own text.
    EXPECT_EQ(saved.value("version", ""), "1.0");
    EXPECT_TRUE(saved["photos"].contains("a"));
}

// Before init the service knows no cache location, so clearing logs an error and does not raise
// it. After init the same call empties the records and removes the file.
TEST_F(SmartImportCacheTest, ClearCacheNeedsTheLocationAndDeletesTheFile)
{
    SmartImportService service;
    runTask(service.clearCache());
    EXPECT_EQ(logs.count("[SmartImport] Error clearing cache: "), 1);

    writeFile(dir.path(), "deeper/cache.json",
              dumpJsonBytes(Json{{"photos", {{"a", PhotoAnalysisData("a", "h", 1).toJson()}}}}));
    runTask(service.init());
    EXPECT_EQ(service.records().size(), 1);
    runTask(service.clearCache());
    EXPECT_EQ(service.records().size(), 0);
    EXPECT_FALSE(QFileInfo::exists(cachePath()));
    EXPECT_EQ(logs.count("[SmartImport] Cache cleared"), 1);
}

// With no stored preference, init picks the default location and writes it back to the
// preferences, so later runs find the same file.
TEST(SmartImportCacheLocation, DefaultIsTheAbsoluteApplicationDataFolderEvenWithoutHome)
{
    ScopedMemoryPreferences prefs;
    const QByteArray home = qgetenv("HOME");
    qunsetenv("HOME");
    SmartImportService service;
    runTask(service.init());
    // The expected path is worked out while HOME is still unset, so it is resolved under the same
    // conditions as the one init chose. HOME is then put back because the environment is shared by
    // the whole test process.
    const QString expected = SmartImportService::defaultCacheFilePath();
    qputenv("HOME", home);

    const QString stored = prefs.store.getString(SmartImportService::kDataPathKey);
    EXPECT_EQ(service.cacheFilePath(), stored);
    EXPECT_TRUE(QDir::isAbsolutePath(stored)) << stored.toStdString();
    EXPECT_TRUE(stored.endsWith("/smart_import_data.json"));
    EXPECT_EQ(stored, expected);

    // Once stored, the location stays put.
    prefs.store.setValue(SmartImportService::kDataPathKey, "/elsewhere/cache.json");
    runTask(service.init());
    EXPECT_EQ(service.cacheFilePath(), "/elsewhere/cache.json");
}

} // namespace
} // namespace tavelo

// The folder store of photo settings and its ".tavelo-settings.json" file.
#include "tests/support/run_task.h"

#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavelo {
namespace {

// Runs the photo settings store against temporary folders and compares what it holds in memory
// with the bytes it leaves on disk. A store gets its folder from loadFromFolder; after that,
// updates and removals change the records and rewrite the settings file there. These calls are
// coroutines: runTask drives one to its end, while the tests of overlapping calls start several
// tasks first and finish them afterwards. The saturation number set here serves as a marker that
// tells one record from another.
ImageEnhancementSettings withSaturation(int percent)
{
    ImageEnhancementSettings s;
    s.saturationPercent = percent;
    return s;
}

// A file that cannot be opened gives empty bytes, the same as an empty file, so a missing file
// shows up only when compared with text that is not empty.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    // The file closes when f leaves scope, so the bytes are written out before the store under
    // test reads them.
    QFile f(path);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Collects the store's log lines while alive.
struct LogCapture {
    QStringList lines;
    // The sink found at construction, put back by the destructor so that captures do not leak into
    // later tests.
    LogSink previous;
    LogCapture()
    {
        // The sink holds a pointer to this object, so a capture must stay where it was built and
        // must not be copied.
        previous = setLogSink([this](const QString& l) { lines.append(l); });
    }
    ~LogCapture() { setLogSink(previous); }
    bool has(const QString& line) const { return lines.contains(line); }
    // For error lines, whose tail is a message the tests do not pin; has() needs the whole line to
    // match.
    bool startsWith(const QString& prefix) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    }
};

class FolderStoreTest : public ::testing::Test
{
protected:
    QString file(const QTemporaryDir& dir) const { return dir.filePath(".tavelo-settings.json"); }
    // Reads the keys from disk and not from the store, so a test sees what was really saved. The
    // file must exist and have an "images" member: root is const, so indexing cannot add a missing
    // one.
    QStringList keysInFile(const QTemporaryDir& dir) const
    {
        const QByteArray bytes = readAll(file(dir));
        const Json root = Json::parse(bytes.constBegin(), bytes.constEnd());
        QStringList keys;
        for (auto it = root["images"].begin(); it != root["images"].end(); ++it)
            keys.append(QString::fromStdString(it.key()));
        return keys;
    }

    // Each test gets a new fixture, and with it two empty folders that are deleted when the test
    // ends.
    QTemporaryDir dirA;
    QTemporaryDir dirB;
    EnhancementStorageService store;
};

TEST_F(FolderStoreTest, FileIsIndentedByTwoWithoutAFinalLineBreak)
{
    // A folder without a settings file is still accepted as the current one, and the save then
    // creates the file.
    runTask(store.loadFromFolder(dirA.path()));
    runTask(store.save());
    EXPECT_EQ(readAll(file(dirA)), "{\n  \"images\": {}\n}");

    ImageEnhancementSettings s = withSaturation(12);
    s.colorMixerHues = {1, 0, 0, 0, 0, 0, 0, 0};
    // The key is the source and the path joined by a colon, and the é goes into the file as it is,
    // not as an escape.
    runTask(store.updateSettings("local", "trip/a é.jpg", s));
    const QByteArray text = readAll(file(dirA));
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(
        text.startsWith("{\n  \"images\": {\n    \"local:trip/a é.jpg\": {\n      \"saturation_percent\": 12,\n"))
        << text.constData();
    // A fractional field keeps its decimal point even at a whole value, while saturation and hues
    // are written as integers.
    EXPECT_TRUE(text.contains("\n      \"white_balance_r\": 1.0,\n"));
    EXPECT_TRUE(text.contains("\n      \"color_mixer_hues\": [\n        1,\n        0,\n"));
    EXPECT_TRUE(text.endsWith("\n    }\n  }\n}"));
    // fileText gives exactly the bytes of a save, which lets later tests use it to plant files.
    EXPECT_EQ(text, EnhancementStorageService::fileText({{"local:trip/a é.jpg", s}}));

    // What was written reads back as the same record.
    EnhancementStorageService again;
    runTask(again.loadFromFolder(dirA.path()));
    EXPECT_EQ(again.getSettings("local", "trip/a é.jpg").toJson(), s.toJson());
}

TEST_F(FolderStoreTest, AKeyKeepsItsFirstPlace)
{
    runTask(store.loadFromFolder(dirA.path()));
    runTask(store.updateSettings("local", "a.jpg", withSaturation(1)));
    runTask(store.updateSettings("local", "b.jpg", withSaturation(2)));
    // The second update of a.jpg replaces the value in place: the order stays a, b and the
    // saturation goes from 1 to 3.
    runTask(store.updateSettings("local", "a.jpg", withSaturation(3)));
    EXPECT_EQ(keysInFile(dirA), (QStringList{"local:a.jpg", "local:b.jpg"}));
    EXPECT_EQ(store.getSettings("local", "a.jpg").saturationPercent, 3);

    runTask(store.removeSettings("local", "a.jpg"));
    // Removing a key that is not stored does no harm; the rest of the file is kept.
    runTask(store.removeSettings("local", "missing.jpg"));
    EXPECT_EQ(keysInFile(dirA), (QStringList{"local:b.jpg"}));
    EXPECT_TRUE(store.hasCustomSettings("local", "b.jpg"));
    EXPECT_FALSE(store.hasCustomSettings("local", "a.jpg"));
}

TEST_F(FolderStoreTest, ADefaultRecordIsNotStored)
{
    runTask(store.loadFromFolder(dirA.path()));
    // Asking for an unknown photo returns defaults and does not add a record, so hasCustomSettings
    // stays false.
    EXPECT_EQ(store.getSettings("local", "x.jpg").saturationPercent, 0);
    EXPECT_FALSE(store.hasCustomSettings("local", "x.jpg"));
    // A record equal to the defaults still counts once stored.
    runTask(store.updateSettings("local", "x.jpg", ImageEnhancementSettings{}));
    EXPECT_TRUE(store.hasCustomSettings("local", "x.jpg"));
}

TEST_F(FolderStoreTest, LogLinesOfLoadAndSave)
{
    LogCapture log;
    EnhancementStorageService fresh;
    // Saving without a folder logs a line and returns without throwing, and an update in that
    // state still reaches memory.
    runTask(fresh.save());
    EXPECT_TRUE(log.has("[EnhancementStorage] No folder set, cannot save"));
    runTask(fresh.updateSettings("local", "a.jpg", withSaturation(5)));
    EXPECT_TRUE(fresh.hasCustomSettings("local", "a.jpg"));

    runTask(store.loadFromFolder(dirA.path()));
    EXPECT_TRUE(log.has("[EnhancementStorage] No settings file found in " + dirA.path()));

    // A JSON object without "images" is a valid file with no records, so it logs a normal load and
    // not an error.
    writeAll(file(dirB), R"({"other": 1})");
    runTask(store.loadFromFolder(dirB.path()));
    EXPECT_TRUE(log.has("[EnhancementStorage] Loaded 0 custom settings from " + dirB.path()));
    runTask(store.updateSettings("local", "a.jpg", withSaturation(5)));
    EXPECT_TRUE(log.has("[EnhancementStorage] Saved 1 custom settings to " + dirB.path()));
}

TEST_F(FolderStoreTest, LoadingAnotherFolderReplacesEverything)
{
    runTask(store.loadFromFolder(dirA.path()));
    runTask(store.updateSettings("local", "a.jpg", withSaturation(1)));
    // Kept for the comparison at the end, which shows that saves after the switch no longer touch
    // the first folder.
    const QByteArray fileA = readAll(file(dirA));

    writeAll(file(dirB), EnhancementStorageService::fileText({{"local:b.jpg", withSaturation(2)}}));
    runTask(store.loadFromFolder(dirB.path()));
    EXPECT_EQ(store.keys(), QStringList{"local:b.jpg"});
    EXPECT_FALSE(store.hasCustomSettings("local", "a.jpg"));
    runTask(store.updateSettings("local", "c.jpg", withSaturation(3)));
    EXPECT_EQ(keysInFile(dirB), (QStringList{"local:b.jpg", "local:c.jpg"}));
    EXPECT_EQ(readAll(file(dirA)), fileA);
    EXPECT_EQ(store.folder(), dirB.path());
}

TEST_F(FolderStoreTest, AnUnreadableFileLoadsEmptyAndIsSetAsideBeforeTheNextSave)
{
    // The cases go from broken syntax through wrong container types to a single bad record. In the
    // last one "local:ok.jpg" is valid, yet the count is still 0: one bad record rejects the whole
    // file.
    const QByteArray cases[] = {
        "not json {",
        "[1, 2]",
        R"({"images": []})",
        R"({"images": {"local:a.jpg": 3}})",
        R"({"images": {"local:ok.jpg": {"saturation_percent": 4}, "local:bad.jpg": {"saturation_percent": "x"}}})",
    };
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.constData());
        // A folder of its own for each case, so a .bak left by one cannot change the name chosen
        // in the next.
        QTemporaryDir dir;
        writeAll(file(dir), bytes);
        LogCapture log;
        EnhancementStorageService s;
        runTask(s.loadFromFolder(dir.path()));
        EXPECT_EQ(s.count(), 0);
        EXPECT_TRUE(log.startsWith("[EnhancementStorage] Error loading settings: "));
        EXPECT_EQ(readAll(file(dir)), bytes); // the load leaves the file alone

        // The first write after a failed load must move the old bytes to .bak first, or the user's
        // unreadable file would be lost under the new one.
        runTask(s.updateSettings("local", "new.jpg", withSaturation(9)));
        EXPECT_EQ(readAll(file(dir) + ".bak"), bytes);
        EXPECT_EQ(keysInFile(dir), QStringList{"local:new.jpg"});
        EXPECT_TRUE(log.has("[EnhancementStorage] Set aside unreadable settings file as " + file(dir) + ".bak"));

        // Set aside once: later saves just write.
        runTask(s.updateSettings("local", "more.jpg", withSaturation(1)));
        EXPECT_EQ(readAll(file(dir) + ".bak"), bytes);
        // ".2.bak" is the name a second set-aside would take while .bak exists.
        EXPECT_FALSE(QFile::exists(file(dir) + ".2.bak"));
    }
}

TEST_F(FolderStoreTest, AnEarlierSetAsideCopyIsNotOverwritten)
{
    writeAll(file(dirA) + ".bak", "older copy");
    writeAll(file(dirA), "broken");
    runTask(store.loadFromFolder(dirA.path()));
    // A plain save with no change made also sets the broken file aside; as .bak is taken, the copy
    // goes to .2.bak.
    runTask(store.save());
    EXPECT_EQ(readAll(file(dirA) + ".bak"), "older copy");
    EXPECT_EQ(readAll(file(dirA) + ".2.bak"), "broken");
    EXPECT_EQ(readAll(file(dirA)), "{\n  \"images\": {}\n}");
}

TEST_F(FolderStoreTest, AChangeMadeWhileTheFileIsReadKeepsTheFilesRecords)
{
    writeAll(file(dirA), EnhancementStorageService::fileText(
                             {{"local:a.jpg", withSaturation(1)}, {"local:b.jpg", withSaturation(2)}}));
    // A QCoro task starts running when it is called and goes on to its first wait, so both updates
    // are issued before the load is driven to its end.
    QCoro::Task<> load = store.loadFromFolder(dirA.path());
    QCoro::Task<> update = store.updateSettings("local", "b.jpg", withSaturation(20));
    QCoro::Task<> add = store.updateSettings("local", "c.jpg", withSaturation(3));
    runTask(std::move(load));
    runTask(std::move(update));
    runTask(std::move(add));
    // The result merges both sides: a comes from the file, b keeps its place there but takes the
    // newer 20 over 2, and c is added at the end.
    EXPECT_EQ(store.keys(), (QStringList{"local:a.jpg", "local:b.jpg", "local:c.jpg"}));
    EXPECT_EQ(store.getSettings("local", "b.jpg").saturationPercent, 20);
    EXPECT_EQ(keysInFile(dirA), (QStringList{"local:a.jpg", "local:b.jpg", "local:c.jpg"}));

    EnhancementStorageService reread;
    runTask(reread.loadFromFolder(dirA.path()));
    EXPECT_EQ(reread.getSettings("local", "b.jpg").saturationPercent, 20);
}

TEST_F(FolderStoreTest, SwitchingFolderDuringALoadNeverWritesOneFoldersRecordsIntoAnother)
{
    const QByteArray fileA = EnhancementStorageService::fileText({{"local:a.jpg", withSaturation(1)}});
    writeAll(file(dirA), fileA);
    writeAll(file(dirB), EnhancementStorageService::fileText({{"local:b.jpg", withSaturation(2)}}));
    QCoro::Task<> loadA = store.loadFromFolder(dirA.path());
    if (!store.isLoading()) {
        // The worker read the small file before the load could even wait for
        // it: the change below then belongs to folder A, and there is no race.
        runTask(std::move(loadA));
        GTEST_SKIP() << "folder A was read at once";
    }
    // This change is made while folder A is still loading, and the next call switches to B before
    // it can be saved.
    QCoro::Task<> update = store.updateSettings("local", "x.jpg", withSaturation(3));
    QCoro::Task<> loadB = store.loadFromFolder(dirB.path());
    runTask(std::move(loadA));
    runTask(std::move(loadB));
    runTask(std::move(update));
    // The change to x.jpg ends up in neither place: A's file is the same byte for byte, and the
    // store holds only B's record.
    EXPECT_EQ(readAll(file(dirA)), fileA);
    EXPECT_EQ(store.keys(), QStringList{"local:b.jpg"});
}

TEST_F(FolderStoreTest, SavesInFlightEndWithTheLaterContent)
{
    runTask(store.loadFromFolder(dirA.path()));
    // The eight updates are started without waiting for each other, so their saves can overlap.
    std::vector<QCoro::Task<>> saves;
    for (int i = 0; i < 8; ++i)
        saves.push_back(store.updateSettings("local", QString::number(i) + ".jpg", withSaturation(i)));
    for (auto& t : saves)
        runTask(std::move(t));
    // If an earlier save landed last, its older content would hold fewer than 8 keys.
    EXPECT_EQ(keysInFile(dirA).size(), 8);
}

TEST_F(FolderStoreTest, AWriteFailureIsRaisedAndTheMemoryKeepsTheChange)
{
    LogCapture log;
    const QString missing = dirA.filePath("no/such/folder");
    // Loading from a folder that does not exist does not throw; the failure appears only when a
    // save tries to write there.
    runTask(store.loadFromFolder(missing));
    EXPECT_ANY_THROW(runTask(store.updateSettings("local", "a.jpg", withSaturation(1))));
    // The change is not rolled back after the failed write, so the record is still in memory when
    // the caller sees the exception.
    EXPECT_TRUE(store.hasCustomSettings("local", "a.jpg"));
    EXPECT_TRUE(log.startsWith("[EnhancementStorage] Error saving settings: "));
}

} // namespace
} // namespace tavelo

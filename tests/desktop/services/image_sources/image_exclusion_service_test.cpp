/*
 * Checks a service that hides photos by exact key or by pattern, using real JSON files in
 * temporary folders. The tests load through runTask, change or query the service, save, and
 * compare the file byte for byte, so the order of its keys and entries is pinned as well. A
 * service reads its file on the first load only, which is why a second service on the same folder
 * plays the part of the next start. The later tests cover damaged files, which a load leaves alone
 * and a save moves aside.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tests/support/run_task.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Hands back the raw bytes, undecoded, so that a comparison covers the exact form of the file. A
// file that cannot be opened gives an empty array, which equals none of the expected texts.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(ImageExclusionService, HideAndUndoRoundTripThroughTheFile)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/data/nested"; // created on save
    {
        ImageExclusionService service(folder);
        runTask(service.load()); // no file yet: nothing hidden, nothing raised
        EXPECT_TRUE(service.isLoaded());
        // The paths go in as b, a, m1 and are written sorted: "/" comes before "m" in character
        // order, so the key without a path ends up last.
        service.excludePaths({"/p/b.jpg", "/p/a.jpg", "m1"});
        runTask(service.save());
        EXPECT_EQ(readAll(service.filePath()),
                  QByteArray(R"({"version":1,"paths":["/p/a.jpg","/p/b.jpg","m1"],"patterns":[]})"));
    }
    ImageExclusionService reread(folder);
    runTask(reread.load());
    EXPECT_EQ(reread.excludedPaths().size(), 3u);
    EXPECT_TRUE(reread.isExcluded("/p/a.jpg"));
    EXPECT_FALSE(reread.isExcluded("/P/A.JPG")); // case counts
    EXPECT_FALSE(reread.isExcluded("/p/c.jpg"));

    // "Undo" of a hide of two photos.
    reread.restorePaths({"/p/a.jpg", "/p/b.jpg", "m1"});
    // Restoring the last entry leaves a file with empty lists; the file itself is not removed.
    runTask(reread.save());
    EXPECT_EQ(readAll(reread.filePath()), QByteArray(R"({"version":1,"paths":[],"patterns":[]})"));
}

TEST(ImageExclusionService, PatternsMatchWholeKeys)
{
    QTemporaryDir dir;
    testing::writeFile(
        dir.path(), ImageExclusionService::kFileName,
        R"({"version":7,"paths":["/x/keep.jpg"],"patterns":["**/*thumbs/*.jpg","*.png","[broken","/raw/IMG_?.dng"]})");
    ImageExclusionService service(dir.path());
    runTask(service.load());
    // The order here is still that of the file, and the invalid "[broken" is kept as text. Sorting
    // shows up only in the saved form further down.
    EXPECT_EQ(service.patterns(), (QStringList{"**/*thumbs/*.jpg", "*.png", "[broken", "/raw/IMG_?.dng"}));

    struct Case {
        const char* key;
        bool excluded;
    };
    // A single star stops at "/" and a double star crosses it. For "/a/thumbs/c.jpg", "**" takes
    // "/a", the star before "thumbs" takes nothing, and the last one takes "c"; with "deeper/" in
    // between it would have to cross a slash, so that key stays visible. In "/raw/IMG_?.dng" the
    // question mark makes the underscore optional, so "IMG.dng" matches.
    const Case cases[] = {
        {"/x/keep.jpg", true},
        {"/a/b/mythumbs/c.jpg", true},
        {"/a/thumbs/c.jpg", true},
        {"/a/thumbs/deeper/c.jpg", false},
        {"/a/thumbs/cxjpg", false},                 // the dot is literal
        {"C:\\Users\\anna\\Pictures\\x.png", true}, // no "/" in the key
        {"x.png", true},
        {"/a/x.png", false},
        {"[broken", false},     // an invalid expression matches nothing
        {"/raw/IMG.dng", true}, // regular-expression syntax keeps its meaning
    };
    for (const Case& c : cases)
        EXPECT_EQ(service.isExcluded(QString::fromUtf8(c.key)), c.excluded) << c.key;

    // Saved patterns are sorted; the file was read once only.
    runTask(service.save());
    // The version 7 that was read is written back as 1. Character order sorts the patterns: "*"
    // before "/" before "[", and "**" before "*." for the same reason.
    EXPECT_EQ(
        readAll(service.filePath()),
        QByteArray(
            R"({"version":1,"paths":["/x/keep.jpg"],"patterns":["**/*thumbs/*.jpg","*.png","/raw/IMG_?.dng","[broken"]})"));
    testing::writeFile(dir.path(), ImageExclusionService::kFileName, R"({"paths":["/other.jpg"]})");
    runTask(service.load());
    EXPECT_FALSE(service.isExcluded("/other.jpg"));
    EXPECT_TRUE(service.isExcluded("/x/keep.jpg"));
}

TEST(ImageExclusionService, PatternsThatCloseAGroupTheyNeverOpenedMatchNothing)
{
    // Wrapped for whole-key matching such a pattern would balance again and
    // could hide every photo of the library.
    const char* patterns[] = {"a)|(.*", "x)(y", ".*)|(", "*.jpg)|(.*"};
    for (const char* pattern : patterns) {
        // Put between one pair of brackets, "a)|(.*" would read "(a)|(.*)", a valid expression
        // with two separate branches. The pattern therefore has to be judged on its own, before
        // any wrapping.
        const QRegularExpression expression = ImageExclusionService::patternExpression(QString::fromUtf8(pattern));
        // Both outcomes are accepted, an invalid expression or a valid one without a match; the
        // empty key is tried because a branch that can match nothing would hit it.
        for (const char* key : {"zzz", "a", "x)(y", "/p/b.jpg", ""})
            EXPECT_FALSE(expression.isValid() && expression.match(QString::fromUtf8(key)).hasMatch())
                << pattern << " on " << key;
    }
    // Balanced brackets keep working: the group takes the first "a", the star takes "bba", and
    // ".jpg" is literal.
    EXPECT_TRUE(ImageExclusionService::patternExpression("(a|b)*.jpg").match("abba.jpg").hasMatch());
}

TEST(ImageExclusionService, UnreadableFileIsSetAsideNotOverwritten)
{
    QTemporaryDir dir;
    const QByteArray broken = R"({"paths":["/a.jpg", )";
    testing::writeFile(dir.path(), ImageExclusionService::kFileName, broken);
    testing::LogRecorder log;
    ImageExclusionService service(dir.path());
    runTask(service.load());
    EXPECT_EQ(log.count("[Exclusions] Error loading: "), 1);
    EXPECT_TRUE(service.excludedPaths().empty());

    service.excludePaths({"/b.jpg"});
    runTask(service.save());
    // Only the start of the new name is fixed, so the rest is matched with a wildcard.
    const QStringList aside = QDir(dir.path()).entryList({"excluded_images.json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(dir.path() + "/" + aside[0]), broken);
    EXPECT_EQ(readAll(service.filePath()), QByteArray(R"({"version":1,"paths":["/b.jpg"],"patterns":[]})"));

    // An element that is not a text keeps the ones read before it.
    testing::writeFile(dir.path(), ImageExclusionService::kFileName, R"({"paths":["/c.jpg", 5, "/d.jpg"]})");
    // A fresh service is needed, since the first has already loaded. Reading stops at the 5
    // instead of skipping it, so "/d.jpg" is lost although it is a valid text.
    ImageExclusionService partial(dir.path());
    runTask(partial.load());
    EXPECT_TRUE(partial.isExcluded("/c.jpg"));
    EXPECT_FALSE(partial.isExcluded("/d.jpg"));
}

TEST(ImageExclusionService, UnreadableFileStaysInPlaceUntilASave)
{
    // A hand edit gone wrong: the next start still hides what was read before
    // the bad element, and the user can mend the file where it is.
    QTemporaryDir dir;
    const QByteArray edited = R"({"paths":["/c.jpg", 5],"patterns":["*.png"]})";
    testing::writeFile(dir.path(), ImageExclusionService::kFileName, edited);
    {
        // The inner scope ends this service before the file is compared, so a write made on
        // destruction would be noticed too.
        ImageExclusionService first(dir.path());
        runTask(first.load());
        EXPECT_TRUE(first.isExcluded("/c.jpg"));
    }
    EXPECT_EQ(readAll(dir.path() + "/" + ImageExclusionService::kFileName), edited);
    EXPECT_TRUE(QDir(dir.path()).entryList({"excluded_images.json.unreadable-*"}, QDir::Files).isEmpty());
    ImageExclusionService nextStart(dir.path());
    runTask(nextStart.load());
    EXPECT_TRUE(nextStart.isExcluded("/c.jpg"));
}

TEST(ImageExclusionService, LivesInTheApplicationDataFolder)
{
    // Test mode points QStandardPaths at a separate location instead of the user's own data
    // folder. It applies to the whole process, so it is switched off again for the tests that
    // follow.
    QStandardPaths::setTestModeEnabled(true);
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    EXPECT_EQ(ImageExclusionService::instance().dataFolder(), expected);
    EXPECT_TRUE(QDir::isAbsolutePath(ImageExclusionService::instance().filePath()));
    EXPECT_TRUE(ImageExclusionService::instance().filePath().endsWith("/excluded_images.json"));
    QStandardPaths::setTestModeEnabled(false);
}

} // namespace
} // namespace tavelo

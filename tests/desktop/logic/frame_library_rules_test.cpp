// Which photos belong to a frame, the entries the frame screen makes, and
// the small texts of its library tiles.
#include "tavelo_desktop/logic/frame_library_rules.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// The path is optional because photos from the other sources in these tests are known by source
// and id alone.
TaveloImageInfo photo(const QString& source, const QString& id, std::optional<QString> path = std::nullopt)
{
    TaveloImageInfo p;
    p.source = source;
    p.id = id;
    p.localPath = std::move(path);
    return p;
}

} // namespace

// Entries add up: a photo belongs when at least one enabled entry matches it, and the result keeps
// the order of the full list.
TEST(FrameLibraryRulesTest, MembershipFollowsTheFramesEnabledEntries)
{
    const TaveloImageInfo inFolder = photo("local", "a.jpg", QStringLiteral("/photos/a.jpg"));
    const TaveloImageInfo nested = photo("local", "b.jpg", QStringLiteral("/photos/2024/b.jpg"));
    // "/photos2" begins with the same letters as "/photos", so a plain prefix comparison would
    // wrongly let this photo in.
    const TaveloImageInfo sibling = photo("local", "c.jpg", QStringLiteral("/photos2/c.jpg"));
    const TaveloImageInfo picker = photo("google_photos", "g1");
    const TaveloImageInfo ai = photo("ai_generated", "x");
    const TaveloImageInfo album = photo("smart_album", "/s/1.jpg");
    const QList<TaveloImageInfo> all{inFolder, nested, sibling, picker, ai, album};

    // No entries: every photo.
    EXPECT_EQ(frameLibrary(all, {}).size(), all.size());

    // One folder: whole path components, other sources left out.
    const QList<FrameSourceConfig> folder{FrameSourceConfig::localFolder("photos", "/photos")};
    EXPECT_EQ(frameLibrary(all, folder), (QList<TaveloImageInfo>{inFolder, nested}));
    EXPECT_TRUE(pathWithinFolder(QStringLiteral("C:\\Photos\\a.jpg"), QStringLiteral("C:\\Photos")));
    EXPECT_FALSE(pathWithinFolder(QStringLiteral("C:\\Photos2\\a.jpg"), QStringLiteral("C:\\Photos")));
    // A trailing slash on the folder must not change the answer.
    EXPECT_TRUE(pathWithinFolder(QStringLiteral("/photos/a.jpg"), QStringLiteral("/photos/")));

    // Disabled entries give nothing.
    FrameSourceConfig off = FrameSourceConfig::localFolder("photos", "/photos");
    off.enabled = false;
    // A list holding only a disabled entry is not the same as an empty list: the first gives no
    // photos, the second gives all six.
    EXPECT_TRUE(frameLibrary(all, {off}).isEmpty());

    // A local entry without a folder takes every local photo; typed entries their type.
    const FrameSourceConfig anyLocal = overrideEntry("local", "Local Folders", std::nullopt, std::nullopt, std::nullopt);
    // The three are the local photos, including the one under "/photos2" that the folder entry
    // left out.
    EXPECT_EQ(frameLibrary(all, {anyLocal}).size(), 3);
    EXPECT_EQ(frameLibrary(all, {FrameSourceConfig::googlePhotos("1 photos selected")}),
              QList<TaveloImageInfo>{picker});
    EXPECT_EQ(frameLibrary(all, {FrameSourceConfig::aiGenerated()}), QList<TaveloImageInfo>{ai});
    // The photo says nothing about album 7; it matches by its source type, not by the album's id.
    EXPECT_EQ(frameLibrary(all, {FrameSourceConfig::smartAlbum("7", "Beach")}), QList<TaveloImageInfo>{album});

    // An entry whose id is the photo's source.
    FrameSourceConfig custom;
    // The type set below differs from the photo's source "web", so the match can only come from
    // this id.
    custom.sourceId = QStringLiteral("web");
    custom.sourceType = QStringLiteral("web_screenshot");
    EXPECT_TRUE(imageMatchesAnySource(photo("web", "shot"), {custom}));
}

// An entry's id tells where it came from: a folder entry uses "local:" plus its path, while
// overrides use the type plus ":override". Google Photos is the exception with "google:all".
TEST(FrameLibraryRulesTest, EntriesTheScreenMakes)
{
    const FrameSourceConfig local = localFolderEntry(QStringLiteral("/home/me/Pictures"));
    EXPECT_EQ(local.sourceId, "local:/home/me/Pictures");
    EXPECT_EQ(local.label, "Pictures");
    EXPECT_EQ(local.folderPath(), "/home/me/Pictures");

    const FrameSourceConfig disabled = overrideEntry("local", "Local Folders", false, std::nullopt, std::nullopt);
    EXPECT_EQ(disabled.sourceId, "local:override");
    EXPECT_FALSE(disabled.enabled);
    // Values passed as nullopt fall back to defaults: the entry is enabled and sorted by lru. Only
    // the time hint was given here.
    const FrameSourceConfig timed = overrideEntry("google_photos", "Google Photos", std::nullopt, "evening", std::nullopt);
    EXPECT_EQ(timed.sourceId, "google:all");
    EXPECT_TRUE(timed.enabled);
    EXPECT_EQ(timed.timeHint, "evening");
    EXPECT_EQ(timed.sortMode, SortMode::lru);
    // The label passed in, "AI", is replaced by the fixed "AI Generated".
    EXPECT_EQ(overrideEntry("ai_generated", "AI", std::nullopt, std::nullopt, std::nullopt).label, "AI Generated");
    EXPECT_EQ(overrideEntry("web_screenshot", "Web", std::nullopt, std::nullopt, SortMode::random).sourceId,
              "web_screenshot:override");

    EXPECT_EQ(smartAlbumIdOf(FrameSourceConfig::smartAlbum("42", "Dogs")), "42");
    FrameSourceConfig bare;
    // The config below is empty, so the album id has to be read from the part after
    // "smart_album:". An id without that prefix gives none.
    bare.sourceId = QStringLiteral("smart_album:9");
    bare.config = OptionalJson::object();
    EXPECT_EQ(smartAlbumIdOf(bare), "9");
    bare.sourceId = QStringLiteral("other");
    EXPECT_FALSE(smartAlbumIdOf(bare).has_value());
}

// Equal file names are enough: "/cache/x.jpg" counts as "/a/x.jpg", so a cached copy is recognised
// as the photo. With no framed photo, nothing is displaying.
TEST(FrameLibraryRulesTest, FramedPhotoAndMenuTitle)
{
    EXPECT_FALSE(isFramedImageDisplaying(std::nullopt, "/a/x.jpg"));
    EXPECT_TRUE(isFramedImageDisplaying(QStringLiteral("/a/x.jpg"), "/a/x.jpg"));
    EXPECT_TRUE(isFramedImageDisplaying(QStringLiteral("/cache/x.jpg"), "/a/x.jpg"));
    EXPECT_FALSE(isFramedImageDisplaying(QStringLiteral("/a/y.jpg"), "/a/x.jpg"));
    EXPECT_EQ(libraryMenuTitle("2024/trip/beach.jpg"), "beach.jpg");
    EXPECT_EQ(libraryMenuTitle("beach.jpg"), "beach.jpg");
    // The local path is used when the photo has one, and the id otherwise.
    EXPECT_EQ(photoServerPath(photo("local", "id", QStringLiteral("/p.jpg"))), "/p.jpg");
    EXPECT_EQ(photoServerPath(photo("google_photos", "id")), "id");
}

/*
 * Checks the photo library's helpers: which photos a source filter and the hidden setting leave in
 * the list, what key names a photo, which added folder holds a path, and the short texts for cards
 * and dialogs. Listing and keys belong together, since the listing hands a photo's key to the
 * caller's hidden test. The helpers get all they need as arguments, so the tests run on made-up
 * paths and photos.
 */
#include "tavelo_desktop/logic/image_library.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Leaving out the path gives a photo known only by its id, like the google_photos entry below.
TaveloImageInfo photo(const QString& source, const QString& id, std::optional<QString> path = std::nullopt)
{
    TaveloImageInfo image;
    image.source = source;
    image.id = id;
    image.localPath = std::move(path);
    return image;
}

TEST(ImageLibrary, ListedPhotosFollowTheFilterAndTheHiddenSetting)
{
    const QList<TaveloImageInfo> all{photo("local", "a.jpg", "/p/a.jpg"), photo("google_photos", "g1"),
                                     photo("local", "b.jpg", "/p/b.jpg")};
    // Compares with the path because that is the key of a photo that has one; a test against the
    // id "b.jpg" would hide nothing.
    const auto hidden = [](const QString& key) { return key == QStringLiteral("/p/b.jpg"); };
    struct Case {
        std::optional<QString> filter;
        bool showHidden;
        QStringList ids;
    } cases[] = {
        {std::nullopt, false, {"a.jpg", "g1"}},       {std::nullopt, true, {"a.jpg", "g1", "b.jpg"}},
        {QStringLiteral("local"), false, {"a.jpg"}},  {QStringLiteral("local"), true, {"a.jpg", "b.jpg"}},
        {QStringLiteral("web_screenshot"), true, {}},
    };
    // The ids are compared as a list, so the rows also fix that the input order is kept. No filter
    // means every source, and a source without photos gives an empty list.
    for (const Case& c : cases) {
        QStringList ids;
        for (const TaveloImageInfo& image : library::listedPhotos(all, c.filter, c.showHidden, hidden))
            ids << image.id;
        EXPECT_EQ(ids, c.ids) << c.filter.value_or("all").toStdString() << " " << c.showHidden;
    }
    EXPECT_EQ(library::countOfSource(all, QStringLiteral("local")), 2) << "counts include hidden photos";
}

TEST(ImageLibrary, APhotoIsNamedByItsPathElseItsId)
{
    EXPECT_EQ(library::photoKey(photo("local", "a.jpg", "/p/a.jpg")), QStringLiteral("/p/a.jpg"));
    EXPECT_EQ(library::photoKey(photo("google_photos", "g1")), QStringLiteral("g1"));
}

TEST(ImageLibrary, ThePhotosFolderIsTheInnermostFolderHoldingIt)
{
    // The outer Pictures folder stands before the nested Trips, and "/" holds every path here, so
    // neither the first match nor just any match will do: the deepest one must win.
    const QStringList folders{"/home/ann/Pictures", "/home/ann/Pictures/Trips/", "/home/ann/Pics", "/"};
    struct Case {
        QString path;
        std::optional<QString> folder;
    } cases[] = {
        {"/home/ann/Pictures/a.jpg", "/home/ann/Pictures"},
        {"/home/ann/Pictures/2024/b.jpg", "/home/ann/Pictures"},
        {"/home/ann/Pictures/Trips/c.jpg", "/home/ann/Pictures/Trips/"}, // the folder as the user added it
        {"/home/ann/Pics/d.jpg", "/home/ann/Pics"},                      // not "/home/ann/Pictures"
        {"/home/ann/Pictures/../Pics/e.jpg", "/home/ann/Pics"},
        {"/srv/f.jpg", "/"},
    };
    // The path is resolved before comparing: "/home/ann/Pictures/../Pics/e.jpg" becomes
    // "/home/ann/Pics/e.jpg" and so belongs to Pics.
    for (const Case& c : cases)
        EXPECT_EQ(library::folderHoldingPhoto(folders, c.path), c.folder) << c.path.toStdString();
    // Only whole path segments count. "Picturesque" begins with the text "Pictures" but is another
    // folder, and no "/" is listed here to catch it.
    EXPECT_EQ(library::folderHoldingPhoto({"/home/ann/Pictures"}, "/home/ann/Picturesque/g.jpg"), std::nullopt);
    EXPECT_EQ(library::folderHoldingPhoto({}, "/home/ann/Pictures/a.jpg"), std::nullopt);
}

TEST(ImageLibrary, CardAndDialogTexts)
{
    // A label is the last path segment with either kind of slash, and the root, having none, stays
    // "/". An address is trimmed and gets https only if it names no scheme. Zoom is a factor shown
    // times 100, so 1.5 reads 150%.
    const std::pair<QString, QString> cases[] = {
        {library::folderCountText(0), "No folders added"},
        {library::folderCountText(1), "1 folder"},
        {library::folderCountText(3), "3 folders"},
        {library::folderLabel("/home/ann/Pictures/"), "Pictures"},
        {library::folderLabel("C:\\Users\\Ann\\Holiday"), "Holiday"},
        {library::folderLabel("/"), "/"},
        {library::normalizeWebAddress("  example.com "), "https://example.com"},
        {library::normalizeWebAddress("http://example.com/a"), "http://example.com/a"},
        {library::normalizeWebAddress("https://example.com"), "https://example.com"},
        {library::waitLabel(0), "Wait 0.0s"},
        {library::waitLabel(2.5), "Wait 2.5s"},
        {library::zoomLabel(1.5), "Zoom 150%"},
        {library::zoomLabel(0.5), "Zoom 50%"},
        {library::sourceBadgeIcon("local"), "folder"},
        {library::sourceBadgeIcon("smart_album"), "image"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

} // namespace
} // namespace tavelo

/*
 * Checks two folder-backed image sources and the listing function listImageFolder, mostly on real
 * files in temporary folders. A typical test writes a small tree, gives the source its path, lists
 * it and compares the sorted ids; some also read the bytes back through the listed path.
 * MultiFolderSource names a photo by its path below the chosen folder and keeps the last good scan
 * of a folder, while LocalFolderSource uses the bare file name. Tests that move or lock a folder
 * put it back afterwards so that the temporary folder can be removed.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/services/image_sources/folder_listing.h"
#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavelo {
namespace {

using testing::writeFile;

// Sorting makes the comparison independent of listing order. It goes by character code, so a dot
// comes before digits and digits before letters: ".d.png", "2024/june/e.jpeg", "a.JPG". Expected
// lists have to be written in that order. Duplicates are kept, so a photo listed twice makes a
// comparison fail.
QStringList sortedIds(const QList<TaveloImageInfo>& images)
{
    QStringList ids;
    for (const auto& image : images)
        ids << image.id;
    ids.sort();
    return ids;
}

TEST(MultiFolderSource, ListsPhotosWithIdentifiersAndFolderLabel)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    // The extension is matched whatever its case, so this file is listed while c.txt is not.
    writeFile(root, "a.JPG");
    writeFile(root, "b.cr2");
    writeFile(root, "c.txt");
    writeFile(root, ".d.png"); // a hidden file in the chosen folder is listed
    writeFile(root, "2024/june/e.jpeg");
    writeFile(root, ".thumbs/f.jpg"); // hidden folders are not
    // This folder is not hidden and holds a .jpg, yet nothing below it may be listed.
    writeFile(root, "Old.PhotosLibrary/originals/g.jpg");
    // The rule on hidden folders holds at any depth, not just directly below the root.
    writeFile(root, "2024/.cache/h.jpg");

    MultiFolderSource source;
    source.addFolder(FolderConfig(root, QStringLiteral("Family")));
    const auto images = runTask(source.getImages());

    EXPECT_EQ(sortedIds(images), (QStringList{".d.png", "2024/june/e.jpeg", "a.JPG", "b.cr2"}));
    for (const auto& image : images) {
        EXPECT_EQ(image.source, QStringLiteral("local"));
        EXPECT_EQ(image.description, QStringLiteral("Family"));
        ASSERT_TRUE(image.localPath);
        EXPECT_TRUE(QFileInfo(*image.localPath).isFile());
        ASSERT_TRUE(image.createdAt);
        // The date is the file's modification time; these files hold no real picture data to read
        // one from.
        EXPECT_EQ(*image.createdAt, QFileInfo(*image.localPath).lastModified());
    }

    // Without subfolders only the top level is listed.
    MultiFolderSource flat;
    // The third argument turns subfolders off, which removes 2024/june/e.jpeg from the result.
    flat.addFolder(FolderConfig(root, std::nullopt, false, true));
    EXPECT_EQ(sortedIds(runTask(flat.getImages())), (QStringList{".d.png", "a.JPG", "b.cr2"}));
}

TEST(MultiFolderSource, UnreachableFolderKeepsItsLastGoodScan)
{
    QTemporaryDir scanned;
    QTemporaryDir never;
    writeFile(scanned.path(), "a.jpg");
    writeFile(scanned.path(), "b.jpg");
    // This path is never created, so the folder has no earlier scan to fall back on and stands for
    // the second log message below.
    const QString neverPath = never.path() + "/gone";

    MultiFolderSource source;
    source.addFolder(FolderConfig(scanned.path()));
    source.addFolder(FolderConfig(neverPath));
    ASSERT_EQ(runTask(source.getImages()).size(), 2);

    // The drive is unplugged.
    const QString moved = scanned.path() + "-unplugged";
    ASSERT_TRUE(QDir().rename(scanned.path(), moved));
    // Recording starts after the first listing, which already met the missing folder. The counts
    // of 1 therefore belong to the second listing alone.
    testing::LogRecorder log;
    const auto images = runTask(source.getImages());
    // Moved back before the checks, so that the folder is in place for the removal below and
    // QTemporaryDir can delete it at the end.
    QDir().rename(moved, scanned.path());
    EXPECT_EQ(sortedIds(images), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_EQ(log.count("getImages: folder unreachable — reusing 2 cached images"), 1);
    EXPECT_EQ(log.count("getImages: folder unreachable — no cached images to reuse"), 1);

    // Removing the folder forgets its cache.
    source.removeFolder(scanned.path());
    // The folder is reachable again here, so the empty list shows that it is really gone from the
    // source. The folder that never existed is still configured and adds nothing.
    EXPECT_TRUE(source.cachedScan(scanned.path()).isEmpty());
    EXPECT_TRUE(runTask(source.getImages()).isEmpty());
}

TEST(MultiFolderSource, FolderListAndSettings)
{
    MultiFolderSource source;
    EXPECT_FALSE(source.isConfigured());
    source.addFolder(FolderConfig("/p/one", QStringLiteral("One")));
    // A path already present is not added again, and the first label wins: the list has two
    // folders after three calls, with "One" kept.
    source.addFolder(FolderConfig("/p/one", QStringLiteral("Other label")));
    source.addFolder(FolderConfig("/p/two"));
    ASSERT_EQ(source.folders().size(), 2);
    EXPECT_EQ(source.folders()[0].label, QStringLiteral("One"));
    EXPECT_TRUE(source.isConfigured());

    // Round trip through the settings map.
    MultiFolderSource copy;
    runTask(copy.configure(source.getConfig()));
    EXPECT_EQ(copy.getConfig(), source.getConfig());

    struct Case {
        Json settings;
        QStringList paths;
        QString label;
    };
    // The single "directory" setting becomes one folder, labelled with the last part of its path
    // and with subfolders on. An empty value gives no folder. A "folders" list takes precedence
    // even when it is empty, so "/ignored" does not appear.
    const std::vector<Case> cases = {
        {Json{{"directory", "/home/anna/Pictures"}}, {"/home/anna/Pictures"}, "Pictures"},
        {Json{{"directory", ""}}, {}, {}},
        {Json::object(), {}, {}},
        {Json{{"folders", Json::array()}, {"directory", "/ignored"}}, {}, {}},
    };
    for (const Case& c : cases) {
        // The same object is configured again and again, so each row also checks that the new
        // settings replace the earlier folders: the second row has to clear the one left by the
        // first.
        runTask(copy.configure(c.settings));
        QStringList paths;
        for (const auto& folder : copy.folders())
            paths << folder.path;
        EXPECT_EQ(paths, c.paths) << dumpJson(c.settings);
        if (!c.paths.isEmpty()) {
            EXPECT_EQ(copy.folders()[0].label, c.label);
            EXPECT_TRUE(copy.folders()[0].includeSubfolders);
        }
    }
}

TEST(LocalFolderSource, ListsByFileNameAndFollowsSettings)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "a.png");
    writeFile(dir.path(), "notes.txt");
    writeFile(dir.path(), "sub/b.heic");

    LocalFolderSource source;
    EXPECT_FALSE(source.isConfigured());
    EXPECT_TRUE(runTask(source.getImages()).isEmpty());

    runTask(source.configure(Json{{"directory", dir.path().toStdString()}}));
    // Leaving out include_subfolders means false, and getConfig writes that value out.
    EXPECT_EQ(source.getConfig(), (Json{{"directory", dir.path().toStdString()}, {"include_subfolders", false}}));
    EXPECT_EQ(sortedIds(runTask(source.getImages())), QStringList{"a.png"});

    runTask(source.configure(Json{{"directory", dir.path().toStdString()}, {"include_subfolders", true}}));
    // The id of sub/b.heic is just "b.heic", unlike in MultiFolderSource, where the subfolder
    // would be part of it.
    EXPECT_EQ(sortedIds(runTask(source.getImages())), (QStringList{"a.png", "b.heic"}));

    // A missing folder gives an empty list here rather than an exception.
    runTask(source.configure(Json{{"directory", (dir.path() + "/missing").toStdString()}}));
    EXPECT_TRUE(runTask(source.getImages()).isEmpty());
}

TEST(LocalFolderSource, LinkLoopListsEachPhotoOnce)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "sub/a.jpg");
    // The link leads back to the root, so a walk that kept following it would meet
    // sub/loop/sub/a.jpg and so on. A size of 1 shows that the photo is neither repeated nor lost.
    ASSERT_TRUE(QFile::link(dir.path(), dir.path() + "/sub/loop"));
    LocalFolderSource source(dir.path(), true);
    EXPECT_EQ(runTask(source.getImages()).size(), 1);
}

TEST(LocalFolderSource, LinkToAFolderInsideTheTreeListsEachPhotoOnce)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "sub/a.jpg");
    writeFile(dir.path(), "sub/deeper/b.jpg");
    // Both links lead to sub, not to the root, so a guard that recognised only the starting folder
    // would not be enough. One sits directly in its target, the other a level deeper.
    ASSERT_TRUE(QFile::link(dir.path() + "/sub", dir.path() + "/sub/loop"));
    ASSERT_TRUE(QFile::link(dir.path() + "/sub", dir.path() + "/sub/deeper/up"));
    LocalFolderSource source(dir.path(), true);
    EXPECT_EQ(sortedIds(runTask(source.getImages())), (QStringList{"a.jpg", "b.jpg"}));
}

#ifndef _WIN32
TEST(FolderSources, NameThatIsNotUtf8IsLeftOutRatherThanListedUnopenable)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "good.jpg");
    // The byte 0xFF cannot occur in UTF-8, so the name has no faithful QString form and a path
    // built from one would not open the file. The name goes through std::filesystem to keep that
    // byte intact.
    const std::filesystem::path bad =
        std::filesystem::path(QFile::encodeName(dir.path()).toStdString()) / "bad\xff.jpg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the listings run.
    std::ofstream(bad) << "x";
    if (!std::filesystem::exists(bad))
        GTEST_SKIP() << "this file system refuses such names";
    LocalFolderSource local(dir.path(), false);
    MultiFolderSource multi;
    multi.addFolder(FolderConfig(dir.path()));
    for (const QList<TaveloImageInfo>& images : {runTask(local.getImages()), runTask(multi.getImages())}) {
        EXPECT_EQ(sortedIds(images), QStringList{"good.jpg"});
        for (const TaveloImageInfo& image : images)
            EXPECT_EQ(runTask(fetchFolderImageBytes(image)), QByteArray("x"));
    }
}
#endif

#ifdef __linux__
// This thread without the right to pass over file permissions (root has it),
// so a locked folder is locked for the test too; given back at scope end.
class FilePermissionsEnforced
{
public:
    // Only the effective bits are cleared. The permitted set stays as it was, which is what allows
    // the destructor to raise them again. Both capabilities have numbers below 32, so they sit in
    // the first of the two 32-bit words that this header version uses.
    FilePermissionsEnforced()
    {
        _header.version = _LINUX_CAPABILITY_VERSION_3;
        ::syscall(SYS_capget, &_header, _saved);
        __user_cap_data_struct dropped[2] = {_saved[0], _saved[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &_header, dropped);
    }
    ~FilePermissionsEnforced() { ::syscall(SYS_capset, &_header, _saved); }

private:
    // The zeroed pid means the calling thread, so the listing has to run on the thread that
    // created this object.
    __user_cap_header_struct _header{};
    __user_cap_data_struct _saved[2]{};
};

// An empty result alone would look the same as a folder without photos, so the listing has to
// report an error too, both with and without subfolders.
TEST(FolderSources, ChosenFolderThatCannotBeOpenedIsAFailedListingNotAnEmptyOne)
{
    QTemporaryDir dir;
    const QString locked = dir.path() + "/locked";
    writeFile(locked, "a.jpg");
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
    FolderListing listing;
    for (const bool recursive : {false, true}) {
        {
            // The block keeps the reduced rights around the listing only; they are restored before
            // the checks. The function is called directly, which keeps it on this thread.
            FilePermissionsEnforced enforced;
            listing = listImageFolder({locked, recursive, false, true, std::nullopt});
        }
        EXPECT_TRUE(listing.error.has_value()) << "recursive " << recursive;
        EXPECT_TRUE(listing.images.isEmpty());
    }
    // Without these permissions an ordinary user could not delete a.jpg, and the temporary folder
    // would be left behind.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
#endif

TEST(FolderSources, FetchImageBytes)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "a.jpg", "jpeg bytes");
    MultiFolderSource source;
    // No folder was added to this source: the bytes are read from the path in the entry, whatever
    // the configuration.
    EXPECT_EQ(runTask(source.fetchImageBytes(testing::image("local", "a.jpg", path))), QByteArray("jpeg bytes"));

    try {
        runTask(source.fetchImageBytes(testing::image("local", "a.jpg")));
        FAIL() << "a photo without a path has no bytes";
    } catch (const ImageSourceError& e) {
        EXPECT_STREQ(e.what(), "No local path for image a.jpg");
    }
    LocalFolderSource local;
    // The path is set but no such file exists, so failing to read it has to be an ImageSourceError
    // too, not empty bytes.
    EXPECT_THROW(runTask(local.fetchImageBytes(testing::image("local", "b.jpg", dir.path() + "/b.jpg"))),
                 ImageSourceError);
}

} // namespace
} // namespace tavelo

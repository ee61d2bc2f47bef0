/*
 * Pins the rules for identifying a photo record and for deciding which paths a folder scan
 * accepts. Records are compared, hashed and turned into keys; the scan rules are run over tables
 * of paths paired with the expected answer. The paths need not exist, and Windows and Unix forms
 * stand side by side in the same tables.
 */
#include "tests/support/image_sources_test_support.h"

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/services/folder_scan_policy.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tavelo {
namespace {

using testing::image;

TEST(TaveloImageInfo, EqualityLooksAtSourceIdAndPathOnly)
{
    TaveloImageInfo a = image("local", "a.jpg", "/p/a.jpg");
    TaveloImageInfo b = a;
    b.remoteUrl = "http://example.invalid/a";
    b.description = "Holiday";
    b.createdAt = QDateTime::currentDateTime();
    EXPECT_EQ(a, b);
    // Equal records must hash equally in both schemes, or Qt and standard containers would keep
    // the same photo twice.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(std::hash<TaveloImageInfo>{}(a), std::hash<TaveloImageInfo>{}(b));

    // An absent path equals only an absent path, not an empty one.
    EXPECT_NE(image("local", "a.jpg"), image("local", "a.jpg", "/p/a.jpg"));
    EXPECT_NE(image("local", "a.jpg"), image("local", "a.jpg", ""));
    EXPECT_NE(image("local", "a.jpg"), image("google_photos", "a.jpg"));

    std::unordered_set<TaveloImageInfo> set{a, b, image("local", "a.jpg")};
    // The records a and b collapse into one entry; the third has the same source and id but no
    // path, so it counts separately.
    EXPECT_EQ(set.size(), 2u);
}

TEST(TaveloImageInfo, DefaultsAndPrintedForm)
{
    const TaveloImageInfo info = image("local", "x/y.jpg");
    EXPECT_EQ(info.alternatesCount, 0);
    EXPECT_EQ(info.toString(), QStringLiteral("TaveloImageInfo(local: x/y.jpg)"));
    // Without a path the key is built from source and id, so equal ids of two sources do not
    // clash. With a path, as in the last check, the path alone is the key, which lets the same
    // file be recognised across sources. The exclusion key leaves the source out.
    EXPECT_EQ(info.registryKey(), QStringLiteral("local:x/y.jpg"));
    EXPECT_EQ(info.exclusionKey(), QStringLiteral("x/y.jpg"));
    EXPECT_EQ(image("local", "y.jpg", "/p/y.jpg").registryKey(), QStringLiteral("/p/y.jpg"));
}

TEST(FolderScanPolicy, DriveRoots)
{
    struct Case {
        const char* path;
        bool root;
    };
    // A root is a drive letter with a colon, optionally followed by a slash and blanks, or a mount
    // point at a fixed depth: one level below "/Volumes" and "/mnt", two below "/media". So
    // "/media/anna" is one level short and "/media/anna/CARD/DCIM" one too deep.
    const Case cases[] = {
        {"C:", true},
        {"C:/", true},
        {"C:\\", true},
        {"d:\\  ", true},
        {"/Volumes/Photos", true},
        {"/Volumes/Photos/", true},
        {"/media/anna/CARD", true},
        {"/media/anna/CARD/", true},
        {"/mnt/backup", true},
        {"C:\\Users\\anna\\Pictures", false},
        {"C:/Photos", false},
        {"/Volumes", false},
        {"/Volumes/", false},
        {"/media/anna", false},
        {"/media/anna/CARD/DCIM", false},
        {"/mnt/backup/photos", false},
        {"/home/anna/Pictures", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FolderScanPolicy::isDriveRoot(QString::fromUtf8(c.path)), c.root) << c.path;
}

TEST(FolderScanPolicy, ExtensionLists)
{
    EXPECT_TRUE(FolderScanPolicy::isImageExtension("/p/IMG_1.HEIC"));
    EXPECT_TRUE(FolderScanPolicy::isImageExtension("a.jpeg"));
    EXPECT_FALSE(FolderScanPolicy::isImageExtension("/p/IMG_1.dng")); // RAW changes wait for the periodic rescan
    EXPECT_FALSE(FolderScanPolicy::isImageExtension("/p/README"));
    EXPECT_FALSE(FolderScanPolicy::isImageExtension("/p/a.jpg.txt"));

    // This list is wider than the one above, as it takes RAW files too. Only the last part of the
    // path counts, and a name that is nothing but ".jpg" has no extension, whereas ".hidden.png"
    // does.
    EXPECT_TRUE(FolderScanPolicy::isListedExtension("/p/a.JPG"));
    EXPECT_TRUE(FolderScanPolicy::isListedExtension("/p/b.cr2"));
    EXPECT_TRUE(FolderScanPolicy::isListedExtension("/p/.hidden.png"));
    EXPECT_FALSE(FolderScanPolicy::isListedExtension("/p/c.txt"));
    EXPECT_FALSE(FolderScanPolicy::isListedExtension("/p.jpg/readme"));
    EXPECT_FALSE(FolderScanPolicy::isListedExtension("/p/.jpg"));
}

TEST(FolderScanPolicy, ScannableFolders)
{
    struct Case {
        const char* folder;
        const char* file;
        bool scannable;
    };
    // Only the folders between the chosen folder and the file are examined. For
    // "/photos/2024/.cache/a.jpg" these are "2024" and ".cache", and the leading dot of the second
    // rules the file out. A ".photoslibrary" folder is ruled out in any letter case.
    const Case cases[] = {
        {"/photos", "/photos/a.jpg", true},
        {"/photos", "/photos/.a.jpg", true},                // the file name itself is not examined
        {"/photos/.chosen", "/photos/.chosen/a.jpg", true}, // nor the chosen folder
        {"/photos", "/photos/2024/june/a.jpg", true},
        {"/photos", "/photos/.thumbs/a.jpg", false},
        {"/photos", "/photos/2024/.cache/a.jpg", false},
        {"/photos", "/photos/Old.photoslibrary/originals/a.jpg", false},
        {"/photos", "/photos/Old.PhotosLibrary/a.jpg", false},
        {"C:\\Pictures", "C:\\Pictures\\.trash\\a.jpg", false},
        {"C:\\Pictures", "C:\\Pictures\\2024\\a.jpg", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(folderPathIsScannable(QString::fromUtf8(c.folder), QString::fromUtf8(c.file)), c.scannable) << c.file;
}

} // namespace
} // namespace tavelo

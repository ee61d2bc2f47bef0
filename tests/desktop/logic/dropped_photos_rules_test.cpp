// Which dropped files are taken, how their size reads and what an upload says.

#include "tavelo_desktop/logic/dropped_photos_rules.h"

#include <gtest/gtest.h>

namespace tavelo::dropped_photos {
namespace {

TEST(DroppedPhotosRules, AcceptsPicturesAndCameraRawByExtensionInAnyCase)
{
    // The last extension alone counts, so archive.tar.jpg is taken while photo.jpg.txt below is
    // not.
    for (const char* name : {"a.jpg", "B.JPG", "c.jpeg", "d.png", "e.HEIC", "f.heif", "g.gif", "h.webp", "i.arw",
                             "j.CR2", "k.cr3", "l.nef", "m.dng", "n.orf", "o.rw2", "p.raf", "archive.tar.jpg"})
        EXPECT_TRUE(isAcceptedName(QString::fromUtf8(name))) << name;
    // An extension must match as a whole: .jpgx does not pass for jpg. A name with no extension,
    // or no name at all, is refused.
    for (const char* name : {"notes.txt", "README", "photo.jpg.txt", "movie.mov", ".jpgx", "tiff.tif", ""})
        EXPECT_FALSE(isAcceptedName(QString::fromUtf8(name))) << name;
}

TEST(DroppedPhotosRules, TotalSizeSwitchesToMegabytesAtOneMegabyte)
{
    EXPECT_EQ(formatTotalSize(0), QStringLiteral("0 KB"));
    // One byte short of 1,048,576 is still shown in kilobytes, and rounding makes that 1024 KB
    // rather than 1.0 MB.
    EXPECT_EQ(formatTotalSize(1'048'575), QStringLiteral("1024 KB"));
    EXPECT_EQ(formatTotalSize(1'048'576), QStringLiteral("1.0 MB"));
    EXPECT_EQ(formatTotalSize(1536), QStringLiteral("2 KB")) << "1.5 KB rounds up";
    // 5,400,000 / 1,048,576 is about 5.15, printed with one decimal. The separate megabytes() text
    // has two decimals and no unit.
    EXPECT_EQ(formatTotalSize(5'400'000), QStringLiteral("5.1 MB"));
    EXPECT_EQ(megabytes(3'145'728), QStringLiteral("3.00"));
}

TEST(DroppedPhotosRules, ProgressAndSummary)
{
    // Percentages are rounded to the nearest whole number: 2 of 3 is 66.7 and reads 67.
    EXPECT_EQ(progressPercent(1, 3), 33);
    EXPECT_EQ(progressPercent(2, 3), 67);
    EXPECT_EQ(progressPercent(3, 3), 100);
    // An empty upload gives 0 instead of dividing by zero.
    EXPECT_EQ(progressPercent(0, 0), 0);
    EXPECT_EQ(uploadSummary(3, 0), QStringLiteral("Uploaded 3 photos successfully!"));
    EXPECT_EQ(uploadSummary(2, 1), QStringLiteral("Uploaded 2 photos, 1 failed"));
    // The wording does not change for a single photo.
    EXPECT_EQ(readyLine(1), QStringLiteral("1 photos ready"));
}

TEST(DroppedPhotosRules, TheOverlaySpeaksOfThisPlatformsTools)
{
#ifdef Q_OS_MACOS
    EXPECT_EQ(dropOverlayTitle(), QStringLiteral("Drop photos from Photos.app"));
#else
    // Off macOS neither the title nor the hint may name Apple's tools.
    for (const QString& text : {dropOverlayTitle(), dropOverlayHint()}) {
        EXPECT_FALSE(text.contains(QStringLiteral("Photos.app"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("iCloud"))) << text.toStdString();
    }
    EXPECT_EQ(dropOverlayTitle(), QStringLiteral("Drop photos from your file manager"));
#endif
}

} // namespace
} // namespace tavelo::dropped_photos

/*
 * Checks how RAW and HEIC photos are recognised, turned into JPEG or pixels, and refused when
 * broken. Names and leading bytes are tested as plain calls; whatever converts is run through
 * runTask, which hands back the task's result or lets its exception out. Those tests share a
 * fixture that moves the temporary folder for the length of one test and fails it if a conversion
 * folder remains, so success, failure and skipping all get the leftover check.
 */
#include "tests/support/photo_fixtures.h"

#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

namespace tavelo {
namespace {

using test::encode;
using test::makeImage;
using test::rawFolders;

constexpr int kProcessTimeoutMs = 60000;

// Points the system temporary folder at an empty folder of the test's own,
// so leftovers of a conversion can be counted.
class RawIntakeTest : public ::testing::Test
{
protected:
    // The old value is saved before it is replaced. The last assertion proves that Qt really
    // follows TMPDIR here; canonical paths are compared because a temporary folder may be reached
    // through a symbolic link.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_root.path().toLocal8Bit());
        ASSERT_EQ(QDir(QDir::tempPath()).canonicalPath(), QDir(m_root.path()).canonicalPath());
    }
    void TearDown() override
    {
        // An EXPECT, not an ASSERT, so a leftover folder fails the test but the variable is still
        // put back for the tests that follow.
        EXPECT_TRUE(rawFolders(QDir(m_root.path())).isEmpty()) << "a conversion folder was left behind";
        if (m_previous.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_previous);
    }
    // Input goes into m_files, which was created before SetUp changed TMPDIR and so lies outside
    // the folder searched for leftovers. The file is closed on return, so a converter sees all its
    // bytes.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_files.path() + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    QTemporaryDir m_root;
    QTemporaryDir m_files;
    // Null when TMPDIR was unset, which TearDown tells apart from set but empty.
    QByteArray m_previous;
};

TEST(RawHeicIntake, RawFileNames)
{
    const std::pair<const char*, bool> cases[] = {
        {"/photos/IMG_1.CR3", true},
        {"shot.dng", true},
        {"a.arw", true},
        {"a.nef", true},
        {"a.orf", true},
        {"a.rw2", true},
        {"a.RAF", true},
        {"a.cr2", true},
        {"shot.dng.jpg", false},
        {"photo.heic", false},
        {"raw", false},
        {"", false},
    };
    for (auto [path, raw] : cases)
        EXPECT_EQ(EinkAppProcessor::isRawFile(path), raw) << path;
}

TEST(RawHeicIntake, HeifBrands)
{
    // Twelve bytes: a size, "ftyp", then the brand at offset 8. The explicit 8 keeps the leading
    // zeros, and the literal is split because the f would otherwise be read as another hex digit
    // of \x18.
    const auto box = [](const char* brand) {
        return QByteArray("\0\0\0\x18"
                          "ftyp",
                          8)
               + QByteArray(brand, 4);
    };
    EXPECT_TRUE(EinkAppProcessor::isHeicBytes(box("heic")));
    // An odd size field is accepted: only the marker and brand count.
    EXPECT_TRUE(EinkAppProcessor::isHeicBytes(QByteArray("\x01\x02\x03\x04"
                                                         "ftypavif",
                                                         12)));
    for (const char* brand : {"heix", "mif1", "hevc"})
        EXPECT_TRUE(EinkAppProcessor::isHeicBytes(box(brand))) << brand;
    EXPECT_FALSE(EinkAppProcessor::isHeicBytes(box("HEIC")));
    EXPECT_FALSE(EinkAppProcessor::isHeicBytes(box("crx ")));
    // One byte short of a full brand.
    EXPECT_FALSE(EinkAppProcessor::isHeicBytes(box("heic").left(11)));
    EXPECT_FALSE(EinkAppProcessor::isHeicBytes(QByteArray("\0\0\0\x18"
                                                          "fty_heic",
                                                          12)));
}

TEST_F(RawIntakeTest, TinyDngConvertsFromBytesAndFromAFile)
{
    const QByteArray dng = test::tinyDng();
    const QByteArray jpeg = runTask(EinkAppProcessor::convertRawBytesToJpeg(dng), kProcessTimeoutMs);
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(jpeg, "jpeg"));
    EXPECT_GE(picture.width(), 60);
    EXPECT_GE(picture.height(), 60);
    // Bright on the left, dark on the right, as the sensor data says.
    const int w = picture.width(), h = picture.height();
    // Each strip stays 4 pixels clear of the edges and the middle: at a width of 64, columns 4 to
    // 27 against 36 to 59.
    EXPECT_GT(test::meanChannel(picture, QRect(4, 4, w / 2 - 8, h - 8), 1),
              test::meanChannel(picture, QRect(w / 2 + 4, 4, w / 2 - 8, h - 8), 1) + 50);

    const QString path = writeFile("tiny.dng", dng);
    QImage fromFile;
    EXPECT_TRUE(
        fromFile.loadFromData(runTask(EinkAppProcessor::convertRawFileToJpeg(path), kProcessTimeoutMs), "jpeg"));
    EXPECT_EQ(fromFile.size(), picture.size());
}

TEST_F(RawIntakeTest, RawPhotoGoesThroughTheConverterIntoThePanel)
{
    const QByteArray panel = runTask(EinkAppProcessor::process(test::tinyDng(), false), kProcessTimeoutMs);
    EXPECT_EQ(panel.size(), 960000);
}

TEST_F(RawIntakeTest, FailedConversionsSayWhyAndLeaveNothing)
{
    // A CR3 signature with no camera data behind it.
    const QByteArray fakeCr3 = QByteArray("\0\0\0\x18"
                                          "ftypcrx \0\0\0\x01",
                                          16)
                               + QByteArray(64, '\x7f');
    // Takes a callable so that the exception is thrown inside the try. rfind from position 0 can
    // match only at the start, making it a prefix test; the size check then demands a reason after
    // the prefix.
    const auto expectRawError = [](auto&& run) {
        try {
            run();
            ADD_FAILURE() << "converted";
        } catch (const RawConversionError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("RAW conversion failed: ", 0), 0u) << e.what();
            EXPECT_GT(std::string(e.what()).size(), std::string("RAW conversion failed: ").size());
        }
    };
    expectRawError([&] { runTask(EinkAppProcessor::convertRawBytesToJpeg(fakeCr3)); });
    expectRawError([&] { runTask(EinkAppProcessor::decodableForApp(fakeCr3)); });
    expectRawError([&] { runTask(EinkAppProcessor::convertRawFileToJpeg(writeFile("broken.cr3", fakeCr3))); });
    expectRawError([&] { runTask(EinkAppProcessor::process(fakeCr3, true)); });
    expectRawError([&] { runTask(EinkAppProcessor::convertRawFileToJpeg(m_files.path() + "/missing.nef")); });
}

TEST_F(RawIntakeTest, DecodableForApp)
{
    const QByteArray png = encode(makeImage(8, 8, [](int, int) { return Qt::gray; }), "png");
    EXPECT_EQ(runTask(EinkAppProcessor::decodableForApp(png)), png);
    const QByteArray dng = test::tinyDng();
    EXPECT_EQ(runTask(EinkAppProcessor::decodableForApp(dng)), dng) << "a DNG is a TIFF to the codec";
    EXPECT_THROW(runTask(EinkAppProcessor::decodableForApp(QByteArray("plain text, not a photo"))), ImageDecodeError);
}

TEST_F(RawIntakeTest, HeicIsDecodedThroughLibheif)
{
    const QImage photo =
        makeImage(128, 96, [](int x, int) { return x < 64 ? QColor(240, 240, 240) : QColor(10, 10, 10); });
    const QByteArray heic = test::heicOf(photo);
    // An empty result means the picture could not be encoded.
    if (heic.isEmpty())
        GTEST_SKIP() << "no HEVC encoder to make the test file";
    ASSERT_TRUE(EinkAppProcessor::isHeicBytes(heic));

    // 128 x 96 has the canvas's 4:3 shape, so it scales by 12.5 and the edge at column 64 lands on
    // 800. Columns 200 and 1400 come from 16 and 112, well inside the light and dark halves.
    const DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(heic, 1600, 1200, std::nullopt);
    EXPECT_EQ(canvas.srcW, 128);
    EXPECT_EQ(canvas.srcH, 96);
    EXPECT_GT(canvas.rgba[(600 * 1600 + 200) * 4], 200);
    EXPECT_LT(canvas.rgba[(600 * 1600 + 1400) * 4], 50);

    QImage converted;
    EXPECT_TRUE(converted.loadFromData(runTask(EinkAppProcessor::decodableForApp(heic)), "jpeg"));
    EXPECT_EQ(converted.size(), QSize(128, 96));
}

} // namespace
} // namespace tavelo

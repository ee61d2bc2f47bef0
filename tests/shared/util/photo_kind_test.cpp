// A photo's kind from its bytes: each format by its real header, the RAW
// files built on TIFF apart from a plain TIFF, and bytes that are no photo
// (formats the photo folders do not list among them) with the reason a user
// reads.
#include "tavelo_shared/util/photo_kind.h"

#include "tests/support/photo_fixtures.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

QByteArray testPhoto(const char* name)
{
    QFile file(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QImage sample()
{
    return test::makeImage(16, 12, [](int x, int y) { return QColor(x * 15, y * 20, 128); });
}

// An ISO base media file's first box: its size, "ftyp" and the major brand.
QByteArray ftyp(const char* brand)
{
    return QByteArray("\0\0\0\x18"
                      "ftyp",
                      8)
           + QByteArray(brand, 4) + QByteArray("\0\0\0\x01", 4);
}

// The codec writes no GIF: a 1 x 1 one, as image editors write it.
const QByteArray kOnePixelGif("GIF89a\x01\0\x01\0\x80\0\0\xFF\xFF\xFF\0\0\0!\xF9\x04\x01\0\0\0\0"
                              ",\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;",
                              43);

// 122 bytes, as a photo folder might hold it under a photo's name.
const QByteArray kHugeSvg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12000\" height=\"12000\">"
                          "<rect width=\"12000\" height=\"12000\" fill=\"red\"/></svg>");

TEST(PhotoKind, EachFormatIsToldByItsHeader)
{
    const QByteArray jpeg = test::encode(sample(), "jpeg");
    const struct {
        const char* story;
        QByteArray bytes;
        PhotoFormat format;
        QByteArray codecFormat;
        bool codecReads;
    } cases[] = {
        {"a real PNG", testPhoto("chelsea.png"), PhotoFormat::png, "png", true},
        {"a JPEG", jpeg, PhotoFormat::jpeg, "jpeg", true},
        // Its signature is whole: what is missing is for the decode to say.
        {"a JPEG cut short after its header's first bytes", jpeg.left(40), PhotoFormat::jpeg, "jpeg", true},
        {"a GIF", kOnePixelGif, PhotoFormat::gif, "gif", true},
        {"a WebP", test::encode(sample(), "webp"), PhotoFormat::webp, "webp", true},
        {"a plain TIFF", test::encode(sample(), "tiff"), PhotoFormat::tiff, "tiff", true},
        {"a TIFF whose first directory lies past its end", QByteArray("II*\0\xFF\xFF\0\0", 8), PhotoFormat::tiff,
         "tiff", true},
        // A RAW file built on TIFF: developed as RAW, though the codec reads its TIFF.
        {"a DNG (the DNG version tag in its first directory)", test::tinyDng(), PhotoFormat::raw, "tiff", true},
        {"a CR2 (a TIFF marked CR)", QByteArray("II*\0\x10\0\0\0CR\x02\0", 13), PhotoFormat::raw, "tiff", true},
        {"an ORF", QByteArray("IIRO\x08\0\0\0", 8), PhotoFormat::raw, "", false},
        {"an RW2", QByteArray("IIU\0\x08\0\0\0", 8), PhotoFormat::raw, "", false},
        {"a RAF", QByteArray("FUJIFILMCCD-RAW 0201"), PhotoFormat::raw, "", false},
        {"a CR3", ftyp("crx "), PhotoFormat::raw, "", false},
        {"a HEIC", ftyp("heic"), PhotoFormat::heif, "", false},
        {"an AVIF",
         QByteArray("\x01\x02\x03\x04"
                    "ftypavif",
                    12),
         PhotoFormat::heif, "", false},
        {"a HEIF of brand mif1", ftyp("mif1"), PhotoFormat::heif, "", false},
        {"a BMP", test::encode(sample(), "bmp"), PhotoFormat::bmp, "bmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        const PhotoKind kind = PhotoKind::of(c.bytes);
        EXPECT_EQ(photoFormatName(kind.format()), std::string(photoFormatName(c.format)));
        EXPECT_EQ(kind.codecFormat(), c.codecFormat);
        EXPECT_EQ(kind.codecReads(), c.codecReads);
        EXPECT_TRUE(kind.isPhoto());
        EXPECT_TRUE(kind.reason().isEmpty()) << kind.reason().toStdString();
    }
}

TEST(PhotoKind, BytesThatAreNoPhotoSayWhy)
{
    const QByteArray png = testPhoto("chelsea.png");
    const struct {
        const char* story;
        QByteArray bytes;
        QString reason;
    } cases[] = {
        {"no bytes at all", QByteArray(), QStringLiteral("No image data")},
        {"a PNG cut within its signature", png.left(5), QStringLiteral("The data ends within its header (5 bytes)")},
        {"a HEIC one byte short of its brand", ftyp("heic").left(11),
         QStringLiteral("The data ends within its header (11 bytes)")},
        {"a TIFF header without its directory's place", QByteArray("MM\0*\0", 5),
         QStringLiteral("The data ends within its header (5 bytes)")},
        {"text", QByteArray("not a photo at all"), QStringLiteral("Unsupported image format")},
        {"a HEIF brand in capitals", ftyp("HEIC"), QStringLiteral("Unsupported image format")},
        {"a lone first byte of a JPEG", QByteArray("\xFF"), QStringLiteral("Unsupported image format")},
        {"a BMP cut within its file header", test::encode(sample(), "bmp").left(10),
         QStringLiteral("The data ends within its header (10 bytes)")},
        // Formats the codec reads but the photo folders do not list: an SVG
        // text states any size it likes, and is drawn at it.
        {"an SVG text stating 12000 x 12000", kHugeSvg, QStringLiteral("SVG is not a photo format")},
        {"an SVG text with an XML declaration", "<?xml version=\"1.0\"?>\n" + kHugeSvg,
         QStringLiteral("SVG is not a photo format")},
        {"an icon", test::encode(sample(), "ico"), QStringLiteral("ICO is not a photo format")},
        {"a PPM", test::encode(sample(), "ppm"), QStringLiteral("PPM is not a photo format")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        const PhotoKind kind = PhotoKind::of(c.bytes);
        EXPECT_EQ(kind.format(), PhotoFormat::none) << photoFormatName(kind.format());
        EXPECT_FALSE(kind.isPhoto());
        EXPECT_EQ(kind.reason(), c.reason);
        EXPECT_TRUE(kind.codecFormat().isEmpty());
        EXPECT_FALSE(kind.codecReads());
    }
}

} // namespace
} // namespace tavelo

// Decoding only a JPEG's clip gives the very picture Qt's reader gives for
// the same clip, scaled size and turn: every sampling the cameras use, grey,
// progressive, restart markers, odd sizes, clips at odd places and edges.
#include "tavelo_desktop/services/processing/jpeg_region_decode.h"

#include "tests/support/oriented_photos.h"
#include "tests/support/xorshift.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace tavelo {
namespace {

// Gradients under fine grain and colour blocks: any pixel worked from the
// wrong neighbours (chroma upsampling at a cut, a skipped row) shows.
QImage busyPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same grain on each run, so a reported pixel can be found again.
    testing::XorShift32 grain{0x2545F491u};
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Tiles of 7 by 5 never settle into step with the 8-pixel JPEG blocks, so colour edges
            // fall at varying places inside them.
            const int block = ((x / 7) + (y / 5)) % 3;
            const int n = static_cast<int>(grain.next() % 48);
            line[x] = qRgb((x * 255 / width + n) % 256, block == 0 ? 230 - n : (y * 255 / height),
                           block == 2 ? 40 + n : (x + y) % 256);
        }
    }
    return image;
}

// Filled by position in the table below, so the order of the fields matters. The defaults describe
// a baseline 4:2:0 colour file without restart markers.
struct Encoding {
    const char* name;
    int lumaH = 2, lumaV = 2; // chroma sampling: 2×2 is 4:2:0, 2×1 4:2:2, 1×1 4:4:4
    bool grey = false;
    bool progressive = false;
    int restartRows = 0;
};

QByteArray encodeWithLibjpeg(const QImage& picture, const Encoding& e)
{
    // Both formats hold rows the way libjpeg takes them: one grey byte, or red, green and blue in
    // that order, for each pixel.
    const QImage rgb = picture.convertToFormat(e.grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    // A null buffer of size zero makes jpeg_mem_dest allocate its own, and grow it as needed.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(rgb.width());
    c.image_height = static_cast<JDIMENSION>(rgb.height());
    c.input_components = e.grey ? 1 : 3;
    c.in_color_space = e.grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the input colour space set above, and resets the other settings, so quality, sampling,
    // restarts and progression have to follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (!e.grey) {
        // Only the first component, luma, is changed; chroma stays at 1x1, so 2x2 here means a
        // quarter of the chroma samples.
        c.comp_info[0].h_samp_factor = e.lumaH;
        c.comp_info[0].v_samp_factor = e.lumaV;
    }
    c.restart_in_rows = e.restartRows;
    if (e.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // Asks for each row by its own address, because QImage pads rows to four bytes: 517 RGB
        // pixels are 1551 bytes in a row of 1552. The cast is needed since libjpeg's row type is
        // not const, though it just reads.
        JSAMPROW row = const_cast<uchar*>(rgb.constScanLine(static_cast<int>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing flushes the last bytes and settles the final pointer and size, so neither is used
    // before. Destroying the compressor does not free this buffer; it is copied into the
    // QByteArray and then freed by hand.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
    std::free(out);
    return bytes;
}

// The reference picture. Clip and scaled size are in stored pixels, and the reader takes the turn
// from the file itself instead of from the request.
QImage readWithQt(const QByteArray& bytes, const JpegRegionRequest& request)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(true);
    // A null clip or an invalid size means the whole picture or no scaling, so the setter is left
    // out.
    if (!request.clip.isNull())
        reader.setClipRect(request.clip);
    if (request.scaledSize.isValid())
        reader.setScaledSize(request.scaledSize);
    return reader.read();
}

// The first pixel that differs, or nothing.
std::string difference(const QImage& ours, const QImage& theirs)
{
    // Comes first because comparing raw rows makes sense only when both pictures lay out their
    // pixels alike.
    if (ours.format() != theirs.format())
        return "format " + std::to_string(ours.format()) + " against " + std::to_string(theirs.format());
    if (ours.size() != theirs.size())
        return "size " + std::to_string(ours.width()) + "x" + std::to_string(ours.height()) + " against "
               + std::to_string(theirs.width()) + "x" + std::to_string(theirs.height());
    // Counts the pixel bytes without the padding at the row's end, which may hold anything.
    const qsizetype rowBytes = static_cast<qsizetype>(ours.width()) * ours.depth() / 8;
    for (int y = 0; y < ours.height(); ++y) {
        if (std::memcmp(ours.constScanLine(y), theirs.constScanLine(y), static_cast<std::size_t>(rowBytes)) == 0)
            continue;
        // Reached just for rows whose bytes differ, which keeps the slow pixel() calls out of the
        // usual case.
        for (int x = 0; x < ours.width(); ++x) {
            if (ours.pixel(x, y) != theirs.pixel(x, y))
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
        }
    }
    return {};
}

std::string describe(const JpegRegionRequest& r)
{
    const QRect c = r.clip;
    return "clip " + std::to_string(c.x()) + "," + std::to_string(c.y()) + " " + std::to_string(c.width()) + "x"
           + std::to_string(c.height()) + " scaled " + std::to_string(r.scaledSize.width()) + "x"
           + std::to_string(r.scaledSize.height());
}

constexpr int kWidth = 517; // neither a multiple of a block nor of a 4:2:0 block pair
constexpr int kHeight = 389;

TEST(JpegRegionDecode, GivesQtsPictureForEveryClipSamplingAndReduction)
{
    const QImage picture = busyPicture(kWidth, kHeight);
    const Encoding encodings[] = {
        {"4:2:0"},
        {"4:2:2", 2, 1},
        {"4:4:4", 1, 1},
        {"4:4:0", 1, 2},
        {"grey", 1, 1, true},
        {"4:2:0 progressive", 2, 2, false, true},
        {"4:2:0 restart markers", 2, 2, false, false, 1},
    };
    // Rounds up, as libjpeg does for reduced output: half of 517x389 is 259x195, an eighth is
    // 65x49.
    const auto ceilDiv = [](QSize s, int d) { return QSize((s.width() + d - 1) / d, (s.height() + d - 1) / d); };
    const QRect inner(96, 32, 320, 256); // whole blocks at every reduction
    const QRect odd(101, 41, 299, 201);  // no block boundary anywhere
    // Sizes that match an eighth, a quarter or a half of an aligned clip can come straight from a
    // reduced decode, while odd places need surplus pixels cut away. The last strip turns 368 rows
    // into 46 and starts at column 8, in the middle of a 16-pixel 4:2:0 unit.
    const JpegRegionRequest requests[] = {
        {QRect(), QSize()},
        {QRect(), ceilDiv(QSize(kWidth, kHeight), 2)}, // the decoder's 5/8, then Qt's smooth scaling
        {QRect(), ceilDiv(QSize(kWidth, kHeight), 8)},
        {inner, QSize()},
        {inner, ceilDiv(inner.size(), 2)},
        {inner, ceilDiv(inner.size(), 4)},
        {inner, ceilDiv(inner.size(), 8)},
        {odd, QSize()},
        {odd, ceilDiv(odd.size(), 2)}, // odd: decoded whole size, then scaled
        {QRect(16, 0, 480, kHeight), ceilDiv(QSize(480, kHeight), 2)},
        {QRect(0, 200, kWidth, 189), QSize()}, // full width, the lower half
        {QRect(400, 300, 117, 89), QSize()},   // the bottom right corner
        {QRect(250, 190, 3, 2), QSize()},      // a few pixels
        {QRect(8, 16, 64, 368), QSize(8, 46)}, // a narrow strip at 1/8
    };
    for (const Encoding& encoding : encodings) {
        const QByteArray bytes = encodeWithLibjpeg(picture, encoding);
        for (const JpegRegionRequest& request : requests) {
            const std::optional<QImage> ours = decodeJpegRegion(bytes, request);
            // Stops here because the optional is dereferenced below. An empty one would mean the
            // decoder had left the file to Qt.
            ASSERT_TRUE(ours.has_value()) << encoding.name << " " << describe(request);
            const QImage theirs = readWithQt(bytes, request);
            ASSERT_FALSE(theirs.isNull());
            EXPECT_EQ(difference(*ours, theirs), "") << encoding.name << " " << describe(request);
        }
    }
}

TEST(JpegRegionDecode, TurnsAsTheCameraAsksLikeQtsReader)
{
    const QImage picture = busyPicture(kWidth, kHeight);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const QByteArray bytes = test::jpegWithOrientation(picture, orientation);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        // Reads just the header to learn the turn. decodeJpegRegion is told it through the
        // request, whereas readWithQt finds it on its own.
        QImageReader header(&buffer);
        const QImageIOHandler::Transformations turn = header.transformation();
        for (const QRect clip : {QRect(), QRect(64, 32, 256, 192), QRect(33, 17, 201, 155)}) {
            // The clip is in stored pixels, before the turn. The odd one halves to 100x77, rounded
            // down, so it matches no exact reduction.
            JpegRegionRequest request{clip, clip.isNull() ? QSize() : QSize(clip.width() / 2, clip.height() / 2), turn};
            const std::optional<QImage> ours = decodeJpegRegion(bytes, request);
            ASSERT_TRUE(ours.has_value());
            EXPECT_EQ(difference(*ours, readWithQt(bytes, request)), "")
                << "orientation " << orientation << " " << describe(request);
        }
    }
}

TEST(JpegRegionDecode, LeavesToQtWhatItDoesNotDecode)
{
    const QByteArray jpeg = encodeWithLibjpeg(busyPicture(64, 48), {"4:2:0"});
    // An empty optional, not an exception, is how the decoder says that a file is not for it.
    EXPECT_FALSE(decodeJpegRegion(jpeg.left(20), {}).has_value()) << "a header cut short";
    EXPECT_FALSE(decodeJpegRegion(QByteArray("not a picture"), {}).has_value());
    // Ink separations (CMYK) are Qt's to convert.
    {
        jpeg_compress_struct c{};
        jpeg_error_mgr error{};
        c.err = jpeg_std_error(&error);
        jpeg_create_compress(&c);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = 16;
        c.image_height = 16;
        // Four components make this a CMYK file, which encodeWithLibjpeg cannot write, hence the
        // separate compressor here.
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_start_compress(&c, TRUE);
        // One row of 16 pixels with four samples each, written again for each of the 16 lines; the
        // colour itself does not matter.
        std::vector<unsigned char> row(16 * 4, 90);
        while (c.next_scanline < c.image_height) {
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        const QByteArray cmyk(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
        std::free(out);
        EXPECT_FALSE(decodeJpegRegion(cmyk, {}).has_value());
    }
    // A clip wholly outside the picture: Qt's reader gives nothing either.
    EXPECT_FALSE(decodeJpegRegion(jpeg, {QRect(100, 100, 10, 10), QSize()}).has_value());

    // A file cut off in the middle still decodes, grey below the cut, as Qt's reader gives it.
    const QByteArray cut = jpeg.left(jpeg.size() * 2 / 3);
    // The clip reaches row 43 of 48, so it takes in the late rows whose data was cut away as well
    // as rows that survived.
    const std::optional<QImage> ours = decodeJpegRegion(cut, {QRect(8, 8, 40, 36), QSize()});
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(difference(*ours, readWithQt(cut, {QRect(8, 8, 40, 36), QSize()})), "");
}

} // namespace
} // namespace tavelo

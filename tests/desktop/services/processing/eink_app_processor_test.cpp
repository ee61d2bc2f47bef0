/*
 * Drives the photo-to-panel pipeline with pictures drawn and encoded in memory, then judges what
 * comes back by size, colour or message. The fit tests call decodeAndFit directly and look at the
 * RGBA canvas; later ones run the same photos through the coroutines, which runTask drives to
 * their end, and read panel bytes or preview PNGs. The expectations build on each other:
 * sourceRectFor is pinned by a table first, then used to predict canvas colours for turned photos,
 * and the turned JPEGs in turn serve as the reference for PNG and WebP. Failures are checked by
 * exception type and wording.
 */
#include "tests/support/photo_fixtures.h"

#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace tavelo {
namespace {

using test::encode;
using test::makeImage;
using test::meanChannel;

// Given to the runs that produce a whole panel image or preview; the quick conversions and
// refusals get by with runTask's own limit.
constexpr int kProcessTimeoutMs = 60000;

QImage decodePngBytes(const QByteArray& png)
{
    QImage image;
    image.loadFromData(png, "png");
    return image;
}

// The QImage built here merely borrows the canvas bytes, so copy() gives it its own. Many callers
// pass a temporary canvas that is gone after the statement, and without the copy they would read
// freed memory.
QImage canvasImage(const DecodedCanvas& canvas)
{
    return QImage(reinterpret_cast<const uchar*>(canvas.rgba.data()), canvas.width, canvas.height, canvas.width * 4,
                  QImage::Format_RGBA8888_Premultiplied)
        .copy();
}

// Red | green | blue bands; the green band is the middle `middle` columns.
QImage bands(int width, int height, int middle)
{
    // Halving in integers: 4000 wide with a middle of 2250 gives 875 red columns, green from 875
    // to 3124, then 875 blue. An uneven remainder would go to the blue side.
    const int side = (width - middle) / 2;
    return makeImage(width, height, [=](int x, int) {
        return x < side ? QColor(255, 0, 0) : x < side + middle ? QColor(0, 255, 0) : QColor(0, 0, 255);
    });
}

// ---- fit geometry ----------------------------------------------------------------

struct RectCase {
    // Printed with a failure, since one loop runs the whole table and bare numbers would not tell
    // which row broke.
    const char* story;
    int srcW, srcH;
    // Given by its edges (left, top, right, bottom) in photo pixels, not as a size: {3000, 0,
    // 4500, 2000} is 1500 wide.
    std::optional<CustomCrop> crop;
    int canvasW, canvasH;
    QRectF expected;
};

TEST(EinkAppProcessorFit, SourceRectangles)
{
    // For a 3:4 canvas the full height of 3000 allows 3000 * 1200 / 1600 = 2250 columns, centred
    // at (4000 - 2250) / 2 = 875. The 6000x8000 crop shrinks by min(4000/6000, 3000/8000) = 0.375
    // to 2250x3000. The crop ending at 4500 keeps its size and slides left by 500. The 1200 square
    // keeps 900 columns, so its left edge moves from 100 to 250.
    const RectCase cases[] = {
        {"4000x3000 into portrait keeps the central 2250x3000", 4000, 3000, {}, 1200, 1600, {875, 0, 2250, 3000}},
        {"4000x3000 into landscape is used whole", 4000, 3000, {}, 1600, 1200, {0, 0, 4000, 3000}},
        {"a tall photo into landscape loses top and bottom", 3000, 4000, {}, 1600, 1200, {0, 875, 3000, 2250}},
        {"a crop larger than the photo shrinks at its aspect",
         4000,
         3000,
         CustomCrop{0, 0, 6000, 8000},
         1200,
         1600,
         {0, 0, 2250, 3000}},
        {"a crop past the right edge moves back in",
         4000,
         3000,
         CustomCrop{3000, 0, 4500, 2000},
         1200,
         1600,
         {2500, 0, 1500, 2000}},
        {"a square crop is centre-cropped to 3:4",
         4000,
         3000,
         CustomCrop{100, 200, 1300, 1400},
         1200,
         1600,
         {250, 200, 900, 1200}},
        {"a crop without area is ignored", 4000, 3000, CustomCrop{10, 10, 10, 10}, 1200, 1600, {875, 0, 2250, 3000}},
    };
    for (const RectCase& c : cases) {
        const QRectF r = EinkAppProcessor::sourceRectFor(c.srcW, c.srcH, c.crop, c.canvasW, c.canvasH);
        // The rectangle is fractional, so it is compared with a tolerance far below a pixel
        // instead of exactly.
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-6) << c.story;
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-6) << c.story;
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-6) << c.story;
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-6) << c.story;
    }
}

TEST(EinkAppProcessorFit, PortraitCanvasTakesTheCentreOfALandscapePhoto)
{
    // Only the central 2250 columns are green: a correct fit shows no red or blue.
    const QByteArray png = encode(bands(4000, 3000, 2250), "png");
    const DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(png, 1200, 1600, std::nullopt);
    EXPECT_EQ(canvas.srcW, 4000);
    EXPECT_EQ(canvas.srcH, 3000);
    // Must stop the test on failure: canvasImage reads width * height * 4 bytes from this buffer
    // and would run past the end of a shorter one.
    ASSERT_EQ(canvas.rgba.size(), 1200u * 1600u * 4u);
    const QImage image = canvasImage(canvas);
    // The outermost columns are the sensitive ones. Each canvas pixel covers 1.875 photo pixels,
    // so a rectangle a little off, or a filter reaching beyond it, would mix red or blue into
    // columns 0 or 1199.
    for (int x : {0, 1, 600, 1198, 1199}) {
        const QColor c = image.pixelColor(x, 800);
        EXPECT_EQ(c, QColor(0, 255, 0)) << "column " << x;
    }
}

TEST(EinkAppProcessorFit, ReducedJpegDecodeKeepsTheGeometry)
{
    // 4000x3000 into 1600x1200 decodes at half size; the bands must land where
    // a full decode puts them (a quarter of the width each side).
    const QByteArray jpeg = encode(bands(4000, 3000, 2000), "jpeg", 95);
    const QImage image = canvasImage(EinkAppProcessor::decodeAndFit(jpeg, 1600, 1200, std::nullopt));
    // The band edges at photo columns 1000 and 3000 land on canvas columns 400 and 1200. Sampling
    // 20 columns to either side, with a limit of 200 instead of 255, leaves room for JPEG loss and
    // blurred colour at the edges.
    EXPECT_GT(image.pixelColor(380, 600).red(), 200);
    EXPECT_GT(image.pixelColor(420, 600).green(), 200);
    EXPECT_GT(image.pixelColor(1180, 600).green(), 200);
    EXPECT_GT(image.pixelColor(1220, 600).blue(), 200);
}

TEST(EinkAppProcessorFit, JpegClipAgreesWithAFullDecodeForCropsAtTheEdges)
{
    // Red and green climb and fall by one level a pixel along x and y, so a
    // clip or reduction that lands a few pixels off shows against the PNG decode.
    const auto ramp = [](int v) { return std::abs(v % 510 - 255); };
    // The ramp falls from 255 to 0 over 255 pixels and climbs back, so it has no sudden jump that
    // would blur differently in the two decodes. Blue stays at 128 and carries no position.
    const QImage gradient = makeImage(4000, 3000, [&](int x, int y) { return QColor(ramp(x), ramp(y), 128); });
    const QByteArray png = encode(gradient, "png", 100);
    const QByteArray jpeg = encode(gradient, "jpeg", 100);
    // Besides the whole photo: a corner that has to be enlarged, fractional edges ending exactly
    // at the bottom right, fractional edges in the middle, and a tiny crop that sticks out 10
    // pixels past the right edge and has to move back in.
    const std::optional<CustomCrop> crops[] = {
        std::nullopt,
        CustomCrop{0, 0, 600, 800},
        CustomCrop{3398.5, 2199.75, 4000, 3000},
        CustomCrop{1234.5, 77.7, 2134.5, 1277.7},
        CustomCrop{3950, 0, 4010, 70},
    };
    for (const auto& crop : crops) {
        for (bool landscape : {false, true}) {
            const int w = landscape ? 1600 : 1200, h = landscape ? 1200 : 1600;
            const QImage full = canvasImage(EinkAppProcessor::decodeAndFit(png, w, h, crop));
            const QImage clipped = canvasImage(EinkAppProcessor::decodeAndFit(jpeg, w, h, crop));
            int worst = 0;
            // The steps of 37 and 41 share no factor with the 8-pixel JPEG block, so the samples
            // fall at changing places within the blocks. Either orientation gives 1320 points, for
            // instance 44 rows of 30 in portrait.
            for (int y = 0; y < h; y += 37) {
                for (int x = 0; x < w; x += 41) {
                    const QColor a = full.pixelColor(x, y), b = clipped.pixelColor(x, y);
                    worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green())});
                }
            }
            // Away from the turning points one photo pixel of shift is one level, so 4 allows for
            // JPEG rounding but not for a clip that lands clearly elsewhere. The message shows -1
            // when there was no crop.
            EXPECT_LE(worst, 4) << (crop ? crop->left : -1.0) << (landscape ? " landscape" : " portrait");
        }
    }

    // Crops no crop page makes still give a whole canvas, never a crash.
    const double inf = std::numeric_limits<double>::infinity();
    // Edges a double can hold but arithmetic on them may not: 1e308 times 1600 is already
    // infinity, 1e300 over 1e-300 overflows too, and NaN makes every ordered comparison false. The
    // rest lie wholly outside the photo or are thinner than a pixel.
    for (const CustomCrop& odd :
         {CustomCrop{0, 0, 1e308, 1}, CustomCrop{0, 0, 1, 1e308}, CustomCrop{0, 0, 1e300, 1e-300},
          CustomCrop{0, 0, inf, 10}, CustomCrop{std::nan(""), 0, 10, 10}, CustomCrop{-500, -500, -100, -100},
          CustomCrop{0, 0, 1e-9, 1}}) {
        // Just the buffer size is asserted, as no particular picture is defined for such crops.
        EXPECT_EQ(EinkAppProcessor::decodeAndFit(jpeg, 1200, 1600, odd).rgba.size(), 1200u * 1600u * 4u)
            << odd.left << " " << odd.top << " " << odd.right << " " << odd.bottom;
    }
}

TEST(EinkAppProcessorFit, CustomCropPicksThatPartOfThePhoto)
{
    // Left half white, right half black; a crop of the right half gives a black canvas.
    const QByteArray png =
        encode(makeImage(800, 600, [](int x, int) { return x < 400 ? Qt::white : Qt::black; }), "png");
    // The crop is 300x400, already 3:4, so the fit trims nothing. It starts 50 pixels right of the
    // white half, out of reach of the filter, hence a mean close to zero.
    const QImage image = canvasImage(EinkAppProcessor::decodeAndFit(png, 1200, 1600, CustomCrop{450, 0, 750, 400}));
    EXPECT_LT(meanChannel(image, image.rect(), 0), 1.0);
}

TEST(EinkAppProcessorFit, SmallPhotoIsScaledUp)
{
    // 30x40 enlarges by exactly 40, which puts the white to black edge at canvas row 800. Rows 100
    // and 1500 are far from the blend around it.
    const QByteArray png = encode(makeImage(30, 40, [](int, int y) { return y < 20 ? Qt::white : Qt::black; }), "png");
    const DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(png, 1200, 1600, std::nullopt);
    // The source size is that of the photo as decoded, not of the enlarged canvas; planes are
    // later measured against it.
    EXPECT_EQ(canvas.srcW, 30);
    const QImage image = canvasImage(canvas);
    EXPECT_EQ(image.size(), QSize(1200, 1600));
    EXPECT_GT(image.pixelColor(600, 100).red(), 250);
    EXPECT_LT(image.pixelColor(600, 1500).red(), 5);
}

TEST(EinkAppProcessorFit, EveryExifTurnWithAndWithoutACrop)
{
    // Four coloured quadrants, stored 3200 x 2400. Whatever the turn, the
    // canvas must show what the codec's own turned picture shows in the
    // source rectangle (the decoder clips and reduces in stored pixels).
    const QColor colours[4] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 255)};
    // The index adds 1 for the right half and 2 for the lower half, so each corner has its own
    // colour. With four different corners no two of the eight turns and mirrorings look alike.
    const QImage stored =
        makeImage(3200, 2400, [&](int x, int y) { return colours[(y < 1200 ? 0 : 2) + (x < 1600 ? 0 : 1)]; });
    // The EXIF values run from 1 to 8; 5 to 8 swap the sides, so the shown picture becomes
    // 2400x3200.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const QByteArray jpeg = test::jpegWithOrientation(stored, orientation);
        QBuffer buffer;
        buffer.setData(jpeg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader plain(&buffer);
        // Qt leaves the turn out unless asked, and it has to be asked before read(). Without this
        // line the reference would be the stored picture.
        plain.setAutoTransform(true);
        const QImage shown = plain.read();
        ASSERT_FALSE(shown.isNull());
        // The crop is in pixels of the turned picture, as a user would see it. For a shown
        // 3200x2400 it runs from (100, 150) to (1900, 1100); the processor has to carry it back to
        // stored pixels itself.
        const std::optional<CustomCrop> crops[] = {
            std::nullopt, CustomCrop{100, 150, shown.width() / 2.0 + 300, shown.height() / 2.0 - 100}};
        for (const auto& crop : crops) {
            const DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(jpeg, 1200, 1600, crop);
            // The reported source size is the one after the turn, so a quarter turn gives
            // 2400x3200.
            EXPECT_EQ(QSize(canvas.srcW, canvas.srcH), shown.size()) << "orientation " << orientation;
            const QImage image = canvasImage(canvas);
            const QRectF rect = EinkAppProcessor::sourceRectFor(shown.width(), shown.height(), crop, 1200, 1600);
            int checked = 0;
            for (int cy = 40; cy < 1600; cy += 80) {
                for (int cx = 30; cx < 1200; cx += 60) {
                    // Maps the centre of a canvas pixel back into the photo, hence the half.
                    // Uncropped 3200x2400 gives a rectangle 1800 wide at x = 700, so column 30
                    // comes from 700 + 30.5 * 1.5 = 745.75.
                    const double sx = rect.x() + (cx + 0.5) * rect.width() / 1200;
                    const double sy = rect.y() + (cy + 0.5) * rect.height() / 1600;
                    // Skip points near a quadrant edge, where filtering blends.
                    if (std::abs(sx - shown.width() / 2.0) < 40 || std::abs(sy - shown.height() / 2.0) < 40)
                        continue;
                    const QColor want = shown.pixelColor(static_cast<int>(sx), static_cast<int>(sy));
                    const QColor got = image.pixelColor(cx, cy);
                    // The quadrant colours differ from one another by 510 in this sum, so 60
                    // forgives JPEG loss and still catches a wrong quadrant. It is an ASSERT
                    // because one wrong turn would otherwise report hundreds of points.
                    ASSERT_LT(std::abs(want.red() - got.red()) + std::abs(want.green() - got.green())
                                  + std::abs(want.blue() - got.blue()),
                              60)
                        << "orientation " << orientation << (crop ? " with crop" : "") << " at " << cx << "," << cy;
                    ++checked;
                }
            }
            // The grid has 20 by 20 points. This makes sure that skipping near the edges did not
            // leave the comparison with next to nothing to compare.
            EXPECT_GT(checked, 100);
        }
    }
}

TEST(EinkAppProcessorFit, ExifTurnOfPngAndWebpIsApplied)
{
    // Qt's PNG and WebP readers ignore the EXIF orientation: the canvas must
    // still show what the same photo as a turned JPEG shows.
    const QColor colours[4] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 255)};
    const QImage stored =
        makeImage(120, 80, [&](int x, int y) { return colours[(y < 40 ? 0 : 2) + (x < 60 ? 0 : 1)]; });
    for (const char* format : {"png", "webp"}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            // The reference goes through the same fit as a JPEG, whose turns the test above holds
            // against Qt's reader, so a difference here points at how the orientation of the other
            // format is handled.
            const DecodedCanvas want = EinkAppProcessor::decodeAndFit(test::jpegWithOrientation(stored, orientation),
                                                                      1200, 1600, std::nullopt);
            const DecodedCanvas got = EinkAppProcessor::decodeAndFit(
                test::pngOrWebpWithOrientation(stored, orientation, format), 1200, 1600, std::nullopt);
            EXPECT_EQ(QSize(got.srcW, got.srcH), QSize(want.srcW, want.srcH))
                << format << " orientation " << orientation;
            const QImage wantImage = canvasImage(want), gotImage = canvasImage(got);
            // The quadrants meet at the canvas centre (600, 800) for both shapes, so these four
            // points see one colour each, and a mirrored or half-turned picture cannot pass.
            for (const QPoint at : {QPoint(100, 100), QPoint(1100, 100), QPoint(100, 1500), QPoint(1100, 1500)}) {
                const QColor a = wantImage.pixelColor(at), b = gotImage.pixelColor(at);
                EXPECT_LT(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()),
                          60)
                    << format << " orientation " << orientation << " at " << at.x() << "," << at.y();
            }
        }
    }
}

TEST(EinkAppProcessorFit, TransparentPixelsArriveAsZero)
{
    // The transparent half keeps a strong colour under its zero alpha, and the unpremultiplied
    // format preserves it through encoding. A canvas that copied the colour without multiplying by
    // alpha would show 255 and 128 here.
    const QImage photo = makeImage(
        60, 80, [](int x, int) { return x < 30 ? QColor(255, 128, 0, 0) : QColor(255, 128, 0, 255); },
        QImage::Format_ARGB32);
    const DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(encode(photo, "png"), 1200, 1600, std::nullopt);
    // Byte offset of row 800, column 100. The photo enlarges by 20, so that is photo column 5,
    // well inside the transparent half; column 1100 below is photo column 55 in the opaque one.
    const uint8_t* left = canvas.rgba.data() + (800 * 1200 + 100) * 4;
    // The OR is zero just when the four bytes are, so one check covers colour and alpha.
    EXPECT_EQ(left[0] | left[1] | left[2] | left[3], 0);
    const uint8_t* right = canvas.rgba.data() + (800 * 1200 + 1100) * 4;
    EXPECT_EQ(right[3], 255);
    EXPECT_EQ(right[0], 255);
}

// ---- failures ---------------------------------------------------------------------

TEST(EinkAppProcessorDecode, CorruptOrUnknownBytesGiveTheCodecError)
{
    QByteArray corrupt = encode(bands(64, 48, 20), "jpeg", 90);
    // The first 20 bytes and the last two stay, so the data still begins and ends like a JPEG and
    // the refusal has to come from trying to read it, not from an unknown signature.
    for (qsizetype i = 20; i < corrupt.size() - 2; ++i)
        corrupt[i] = static_cast<char>(0xA5); // header and data gone
    // What bytes that are no photo are says why (the codec's words for a
    // JPEG it cannot read).
    const struct {
        const char* story;
        QByteArray bytes;
        // The full message where the wording is fixed. If left empty, the test asks merely for the
        // common prefix with some reason after it.
        std::string said;
    } cases[] = {
        {"corrupt JPEG", corrupt, ""},
        {"text", QByteArray("not a photo at all"), "Cannot decode photo: Unsupported image format"},
        {"empty", QByteArray(), "Cannot decode photo: No image data"},
        {"a PNG cut within its signature", encode(bands(8, 8, 2), "png").left(6),
         "Cannot decode photo: The data ends within its header (6 bytes)"},
    };
    // ADD_FAILURE notes a problem and lets the loop go on, so one bad input does not hide the
    // others.
    for (const auto& c : cases) {
        try {
            EinkAppProcessor::decodeAndFit(c.bytes, 1200, 1600, std::nullopt);
            ADD_FAILURE() << c.story << " decoded";
        } catch (const RawConversionError& e) {
            // Handlers are tried in order. Standing first, this one reports a RAW failure even if
            // that type can also be caught as an ImageDecodeError.
            ADD_FAILURE() << c.story << " went to the RAW converter: " << e.what();
        } catch (const ImageDecodeError& e) {
            // rfind with position 0 can match at the start alone, which makes it a test for the
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot decode photo: ", 0), 0u) << c.story << ": " << e.what();
            EXPECT_GT(std::string(e.what()).size(), std::string("Cannot decode photo: ").size()) << c.story;
            if (!c.said.empty()) {
                EXPECT_EQ(e.what(), c.said) << c.story;
            }
        }
    }
}

TEST(EinkAppProcessorDecode, DecompressionBombIsRefusedBeforeDecoding)
{
    // A PNG header claiming 100000 x 100000 pixels with no data behind it.
    QByteArray png = encode(makeImage(8, 8, [](int, int) { return Qt::gray; }), "png");
    // 100000 as PNG stores it, four bytes with the highest first: 0x000186A0. The width sits at
    // byte 16 and the height at byte 20, after the 8-byte signature and the length and type of the
    // header chunk.
    const uchar huge[4] = {0x00, 0x01, 0x86, 0xA0};
    for (int i = 0; i < 4; ++i)
        png[16 + i] = static_cast<char>(huge[i]), png[20 + i] = static_cast<char>(huge[i]);
    // The checksum covers the 4 type bytes and 13 data bytes from offset 12 and is stored at 29.
    // It has to be renewed, or the file could be refused as damaged before its size is looked at.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + 12), 17); // "IHDR" and its data
    for (int i = 0; i < 4; ++i)
        png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    try {
        EinkAppProcessor::decodeAndFit(png, 1200, 1600, std::nullopt);
        FAIL() << "decoded";
    } catch (const ImageDecodeError& e) {
        // The message names both sides, which shows that the changed header was read. At four
        // bytes a pixel such a picture would need 40 GB.
        EXPECT_NE(std::string(e.what()).find("Image too large: 100000x100000"), std::string::npos) << e.what();
    }
}

// One set of options that checkPlanes has to refuse for a 4x3 photo, with the exact text it must
// give.
struct PlaneCase {
    const char* story;
    EinkProcessOptions options;
    const char* message;
};

TEST(EinkAppProcessorPlanes, RulesAndMessages)
{
    // Twelve bytes fit 4x3 as well as 3x4. The plane built before the turn therefore passes the
    // byte count and can be refused for its sides alone.
    const Bytes twelve(12, 1);
    // Each row breaks one rule and keeps the rest. The plane with a custom crop has the right 4x3
    // size, and the 3x2 plane has the 6 bytes it claims, so no other check can answer in place of
    // the one meant.
    const PlaneCase cases[] = {
        {"sizes without a plane", {.skinPlaneWidth = 3}, "skinPlaneWidth/Height without a skinPlane"},
        {"plane without sizes",
         {.skinPlane = twelve, .skinPlaneWidth = 3},
         "skin plane needs skinPlaneWidth and skinPlaneHeight"},
        {"wrong byte count",
         {.skinPlane = twelve, .skinPlaneWidth = 5, .skinPlaneHeight = 2},
         "skin plane is 12 bytes but 5x2 needs 10"},
        {"plane with a custom crop",
         {.customCrop = CustomCrop{0, 0, 2, 2}, .skinPlane = twelve, .skinPlaneWidth = 4, .skinPlaneHeight = 3},
         "skin plane is not supported with customCrop — build the plane on the cropped canvas, or drop one of the two"},
        {"plane of another size",
         {.skinPlane = Bytes(6, 1), .skinPlaneWidth = 3, .skinPlaneHeight = 2},
         "skin plane is 3x2 but the decoded photo is 4x3 — build the plane on the photo as decoded (EXIF baked in), "
         "which is what the mask tool writes"},
        {"plane built before the turn",
         {.skinPlane = twelve, .skinPlaneWidth = 3, .skinPlaneHeight = 4},
         "skin plane is 3x4 but the decoded photo is 4x3 — build the plane on the photo as decoded (EXIF baked in), "
         "which is what the mask tool writes"},
        {"hair is checked after skin", {.hairPlane = twelve}, "hair plane needs hairPlaneWidth and hairPlaneHeight"},
    };
    for (const PlaneCase& c : cases) {
        try {
            EinkAppProcessor::checkPlanes(c.options, 4, 3);
            ADD_FAILURE() << c.story << " passed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.story;
        }
    }
    // Both planes at the photo's size and without a crop are accepted, so the refusals above do
    // not come from a check that refuses everything.
    EXPECT_NO_THROW(EinkAppProcessor::checkPlanes({.skinPlane = twelve,
                                                   .skinPlaneWidth = 4,
                                                   .skinPlaneHeight = 3,
                                                   .hairPlane = twelve,
                                                   .hairPlaneWidth = 4,
                                                   .hairPlaneHeight = 3},
                                                  4, 3));
}

TEST(EinkAppProcessorPlanes, ProcessRefusesAPlaneOfAnotherSize)
{
    const QByteArray png = encode(bands(40, 30, 10), "png");
    try {
        // 20 bytes do match 5x4, so the plane agrees with itself. The refusal can come only once
        // the photo's own 40x30 is known, and it has to travel out of the coroutine to the caller.
        runTask(EinkAppProcessor::process(png, false,
                                          {.skinPlane = Bytes(20, 0), .skinPlaneWidth = 5, .skinPlaneHeight = 4}));
        FAIL() << "processed";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("the decoded photo is 40x30"), std::string::npos) << e.what();
    }
}

// ---- worker record -----------------------------------------------------------------

TEST(EinkAppProcessorRecord, ProcessorValuesFromTheRecord)
{
    EinkWorkerRecord record;
    // The canvas is 1200x1600 while the photo was 40x30. The skin plane below is built on the
    // photo, so the two sizes differ on purpose.
    record.canvas = {Bytes(1200 * 1600 * 4, 255), 1200, 1600, 40, 30};
    record.options = {.warmth = 0.0, .skinPlane = Bytes(40 * 30, 200), .skinPlaneWidth = 40, .skinPlaneHeight = 30};
    const EinkProcessParams params = EinkAppProcessor::paramsToCore(record, false);
    // Zero turns into -0.075, so the lowering is an offset and not a factor. Below, the same field
    // set by a look comes through as 0.2 unchanged.
    EXPECT_DOUBLE_EQ(params.warmth, -0.075) << "warmth without a look is lowered";
    // The options leave these two unset, so the test pins the values the processor gets by
    // default.
    EXPECT_DOUBLE_EQ(params.blueNoise, 24.0);
    EXPECT_DOUBLE_EQ(params.nearInkSnap, 64.8);
    EXPECT_FALSE(params.isPreview);
    // Has to stop the test here, since the next lines dereference the plane and its width.
    ASSERT_TRUE(params.skinPlane);
    EXPECT_EQ(params.skinPlane->size(), 1200u * 1600u) << "plane resampled to the canvas";
    EXPECT_EQ(*params.skinPlaneWidth, 1200);

    // The record is reused with its plane and canvas, so just the warmth source and the preview
    // settings change between the two calls.
    record.options.warmthFromLook = true;
    record.options.warmth = 0.2;
    record.previewScale = 2.0;
    const EinkProcessParams preview = EinkAppProcessor::paramsToCore(record, true);
    EXPECT_DOUBLE_EQ(preview.warmth, 0.2);
    EXPECT_TRUE(preview.isPreview);
    EXPECT_DOUBLE_EQ(preview.previewScale, 2.0);
}

TEST(EinkAppProcessorRecord, DitheringNamesAndSettingsValues)
{
    using Flags = EinkAppProcessor::DitheringFlags;
    // The two names each set one switch and leave the other off; the names in the loop below, and
    // no name at all, set neither.
    EXPECT_EQ(EinkAppProcessor::ditheringFlags("ostromoukhov"), (Flags{true, false}));
    EXPECT_EQ(EinkAppProcessor::ditheringFlags("jarvis_linear"), (Flags{false, true}));
    for (const std::optional<std::string>& name :
         {std::optional<std::string>("floyd-steinberg"), std::optional<std::string>("jarvis"),
          std::optional<std::string>("unknown"), std::optional<std::string>()})
        EXPECT_EQ(EinkAppProcessor::ditheringFlags(name), Flags{}) << name.value_or("none");

    // The settings carry a corner and a size, the options carry edges: 10 + 300 = 310 on the right
    // and 20 + 400 = 420 at the bottom.
    const EinkProcessOptions o = EinkAppProcessor::optionsFromSettings(
        CustomCrop::fromCropParameters({.x = 10, .y = 20, .width = 300, .height = 400}), "jarvis",
        {.contrast = 1.3, .blackAndWhite = true});
    EXPECT_EQ(o.customCrop, (CustomCrop{10, 20, 310, 420}));
    EXPECT_DOUBLE_EQ(o.contrast, 1.3);
    // White balance was not set, and 1.0 leaves a channel as it is.
    EXPECT_DOUBLE_EQ(o.whiteBalanceR, 1.0);
    EXPECT_DOUBLE_EQ(o.whiteBalanceB, 1.0);
    EXPECT_TRUE(o.blackAndWhite);
    EXPECT_FALSE(o.skinPlane);
}

// ---- whole runs ------------------------------------------------------------------------

TEST(EinkAppProcessorRun, LandscapePhotoComesBackTheRightWayRound)
{
    // White left, black right. The panel holds it turned; the turned-back
    // picture must show white on the left again. The event loop keeps turning.
    const QByteArray png =
        encode(makeImage(400, 300, [](int x, int) { return x < 200 ? Qt::white : Qt::black; }), "png");
    LoopHeartbeat heartbeat;
    const QByteArray panel = runTask(EinkAppProcessor::process(png, true), kProcessTimeoutMs);
    // 1200 * 1600 pixels at two to a byte make 960000 bytes, whichever way the photo lies.
    ASSERT_EQ(panel.size(), 960000);
    EXPECT_GT(heartbeat.ticks(), 0);

    const QImage picture = decodePngBytes(runTask(EinkAppProcessor::binaryToPreviewPng(panel, true, false)));
    ASSERT_EQ(picture.size(), QSize(1600, 1200));
    // White is painted as 232 and black as at most 33, so 200 and 60 allow for some stray dither
    // dots. Both areas stay 100 pixels clear of the edge in the middle at column 800.
    EXPECT_GT(meanChannel(picture, QRect(100, 100, 600, 1000), 1), 200.0);
    EXPECT_LT(meanChannel(picture, QRect(900, 100, 600, 1000), 1), 60.0);
}

TEST(EinkAppProcessorRun, SettingsRunAndPreviewSizes)
{
    const QByteArray jpeg = encode(bands(600, 450, 200), "jpeg", 90);
    EnhancementProcessingArguments arguments;
    // A square crop, so the run also has to trim it to 3:4 on its way to the panel.
    arguments.customCrop = CropParameters{.x = 100, .y = 50, .width = 300, .height = 300};
    arguments.dithering = "floyd-steinberg";
    EXPECT_EQ(runTask(EinkAppProcessor::processWithSettings(jpeg, false, arguments, false), kProcessTimeoutMs).size(),
              960000);

    const QImage portrait =
        decodePngBytes(runTask(EinkAppProcessor::processPreviewFast(jpeg, false, {}), kProcessTimeoutMs));
    EXPECT_EQ(portrait.size(), QSize(1200, 1600));
    const QImage landscape = decodePngBytes(
        runTask(EinkAppProcessor::processPreviewFast(jpeg, true, {.blackAndWhite = true}, true), kProcessTimeoutMs));
    EXPECT_EQ(landscape.size(), QSize(1600, 1200));
}

TEST(EinkAppProcessorRun, PreviewNamesAndFlagsThatMustAgree)
{
    // "jarvis_linear" and the linearizeDither option are one switch, and a
    // preview is never black and white: the two runs give the same picture.
    const QByteArray jpeg = encode(bands(300, 400, 100), "jpeg", 90);
    const QByteArray byName =
        runTask(EinkAppProcessor::processPreviewFast(jpeg, false, {.dithering = "jarvis_linear"}), kProcessTimeoutMs);
    const QByteArray byFlag =
        runTask(EinkAppProcessor::processPreviewFast(jpeg, false, {.blackAndWhite = true}, true), kProcessTimeoutMs);
    // Compares pixels, not PNG bytes, so the result does not hang on how the file was compressed.
    EXPECT_EQ(decodePngBytes(byName), decodePngBytes(byFlag));
}

// Takes the vector by value so that the coroutine frame owns the tasks; a reference could outlive
// the caller's vector while this is suspended. QCoro tasks start when they are called, so awaiting
// them one after another merely collects results, in the order given, from runs already under way.
QCoro::Task<std::vector<QByteArray>> awaitAll(std::vector<QCoro::Task<QByteArray>> tasks)
{
    std::vector<QByteArray> results;
    for (QCoro::Task<QByteArray>& task : tasks) {
        QByteArray result = co_await task;
        results.push_back(result);
    }
    co_return results;
}

TEST(EinkAppProcessorRun, OverlappingRunsGiveWhatEachGivesAlone)
{
    // Runs in flight together share nothing: each panel image and preview is
    // the one the same run gives on its own.
    const QByteArray jpeg = encode(bands(900, 1200, 300), "jpeg", 90);
    const EinkProcessOptions variants[] = {
        {},
        {.saturation = 1.6, .dithering = "ostromoukhov", .paletteMapping = 0.0},
        {.warmthFromLook = true, .blackAndWhite = true},
        {.applyAutoLevels = true, .useBasicProcessor = true},
    };
    // Holds two results for each variant, the panel image at an even index and the preview at the
    // odd one after it. The vector of overlapping runs is filled in the same order.
    std::vector<QByteArray> alone;
    for (const EinkProcessOptions& o : variants) {
        alone.push_back(runTask(EinkAppProcessor::process(jpeg, false, o), kProcessTimeoutMs));
        alone.push_back(runTask(EinkAppProcessor::processPreviewFast(jpeg, true, o), kProcessTimeoutMs));
    }
    std::vector<QCoro::Task<QByteArray>> together;
    for (const EinkProcessOptions& o : variants) {
        together.push_back(EinkAppProcessor::process(jpeg, false, o));
        together.push_back(EinkAppProcessor::processPreviewFast(jpeg, true, o));
    }
    // Eight runs compete for the same processors, so they get four times the limit of one.
    const std::vector<QByteArray> results = runTask(awaitAll(std::move(together)), 4 * kProcessTimeoutMs);
    // The loop indexes both vectors by the same i, so unequal lengths must end the test here.
    ASSERT_EQ(results.size(), alone.size());
    for (std::size_t i = 0; i < results.size(); i += 2) {
        EXPECT_EQ(results[i], alone[i]) << "panel image of variant " << i / 2;
        EXPECT_EQ(decodePngBytes(results[i + 1]), decodePngBytes(alone[i + 1])) << "preview of variant " << i / 2;
    }
}

// A run looks at the photo's bytes once: the memory estimate, the decode and
// a RAW file's development all go by that one kind, and a kind the caller
// told already is taken as it is.
TEST(EinkAppProcessorRun, APhotosBytesAreLookedAtOncePerRun)
{
    const QByteArray jpeg = encode(bands(160, 120, 40), "jpeg", 90);
    const QByteArray dng = test::tinyDng();
    // Works with the difference because the counter is shared and earlier tests have already
    // raised it. runTask waits for the end of the run, so its looks are counted before the second
    // reading.
    const auto looks = [](const std::function<void()>& run) {
        const quint64 before = PhotoKind::timesTold();
        run();
        return PhotoKind::timesTold() - before;
    };
    EXPECT_EQ(looks([&] { runTask(EinkAppProcessor::process(jpeg, false), kProcessTimeoutMs); }), 1u) << "panel run";
    EXPECT_EQ(looks([&] { runTask(EinkAppProcessor::processPreviewFast(jpeg, true, {}), kProcessTimeoutMs); }), 1u)
        << "preview";
    EXPECT_EQ(looks([&] { runTask(EinkAppProcessor::process(dng, true), kProcessTimeoutMs); }), 1u)
        << "RAW development";
    // Taken outside the lambda, so this look is not charged to the run, which then has to add none
    // of its own.
    const PhotoKind told = PhotoKind::of(jpeg);
    EXPECT_EQ(looks([&] {
                  runTask(EinkAppProcessor::process(jpeg, false, {}, PictureMemoryBudget::Grant(), told),
                          kProcessTimeoutMs);
              }),
              0u)
        << "told by the caller";
}

TEST(EinkAppProcessorRun, ProcessorRefusalsReachTheCaller)
{
    const QByteArray png = encode(bands(40, 30, 10), "png");
    // Exceptions raised inside the coroutine are kept and thrown again where the task is awaited,
    // so the caller sees the original types.
    EXPECT_THROW(runTask(EinkAppProcessor::process(png, false, {.hairGolden = 2.0})), std::invalid_argument);
    EXPECT_THROW(runTask(EinkAppProcessor::process(QByteArray("nope"), false)), ImageDecodeError);
}

// ---- panel image to picture ---------------------------------------------------------------

TEST(EinkAppProcessorPanelPicture, SizesInksAndTurn)
{
    QByteArray panel(960000, char(0x11)); // white everywhere
    // Each half byte is one pixel, the upper half first: 3 paints pixel 0 red and 1 leaves pixel 1
    // white. The checks on both pixels would fail if the halves were swapped.
    panel[0] = char(0x31);                // first pixel red
    const QImage upright = decodePngBytes(runTask(EinkAppProcessor::binaryToPreviewPng(panel, false, false)));
    ASSERT_EQ(upright.size(), QSize(1200, 1600));
    EXPECT_EQ(upright.pixelColor(0, 0), QColor(178, 19, 24));
    EXPECT_EQ(upright.pixelColor(1, 0), QColor(232, 232, 232));

    // A quarter turn clockwise puts the top-left pixel at the top right.
    const QImage turned = decodePngBytes(runTask(EinkAppProcessor::binaryToPreviewPng(panel, true, false)));
    ASSERT_EQ(turned.size(), QSize(1600, 1200));
    // Turned, upright (x, y) lands at (1599 - y, x), so (0, 0) goes to (1599, 0) and its right
    // neighbour (1, 0) ends up just below it.
    EXPECT_EQ(turned.pixelColor(1599, 0), QColor(178, 19, 24));
    EXPECT_EQ(turned.pixelColor(1599, 1), QColor(232, 232, 232));

    // The last flag picks another set of paint colours: the same white code now gives a darker,
    // bluish white.
    const QImage measured = decodePngBytes(runTask(EinkAppProcessor::binaryToPreviewPng(panel, false, true)));
    EXPECT_EQ(measured.pixelColor(1, 0), QColor(185, 199, 201));

    const QImage unused =
        decodePngBytes(runTask(EinkAppProcessor::binaryToPreviewPng(QByteArray(960000, char(0x44)), false, false)));
    EXPECT_EQ(unused.pixelColor(600, 800), QColor(25, 30, 33)) << "code 4 paints black";
}

TEST(EinkAppProcessorPanelPicture, WrongLengthNamesIt)
{
    try {
        // One byte short, to show that the length has to match exactly.
        runTask(EinkAppProcessor::binaryToPreviewPng(QByteArray(959999, 0), false, false));
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid binary size: 959999 (expected 960000)");
    }
}

TEST(EinkAppProcessorPreview, WorkerCounts)
{
    // The rows follow processors minus two, held between 0 and 6: 3 gives 1, 8 gives 6, and 16
    // still gives 6.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {8, 6}, {16, 6}};
    for (auto [processors, workers] : cases)
        EXPECT_EQ(EinkAppProcessor::defaultPreviewWorkers(processors), workers) << processors << " processors";
    // Asking twice must give the same count.
    EXPECT_EQ(EinkAppProcessor::previewWorkers(), EinkAppProcessor::previewWorkers());
}

} // namespace
} // namespace tavelo

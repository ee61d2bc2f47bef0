/*
 * Checks the image container, its plane form, the byte rounding helpers and the PNG codec on
 * pictures small enough to work out by hand. Pixels go in through setRgb or mutableData, pass
 * through a crop, turn, channel change or codec, and are read back by coordinate or as a whole run
 * of bytes. The tests build their own images and share no state, so their order does not matter.
 */
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/png_codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include <climits>

namespace tavelo {
namespace {

TEST(EinkImage, SizesAreCheckedOnce)
{
    EXPECT_THROW(EinkImage(0, 5, 3), std::invalid_argument);
    EXPECT_THROW(EinkImage(5, -1, 3), std::invalid_argument);
    EXPECT_THROW(EinkImage(5, 5, 2), std::invalid_argument);
    // The product 4 * (2^31 - 1)^2 is just under 2^64, so a check for unsigned 64-bit wrap-around
    // alone would let it through.
    EXPECT_THROW(checkedByteCount(INT_MAX, INT_MAX, 4, "huge"), std::invalid_argument);
    EXPECT_THROW(EinkImage::fromBytes(Bytes(11), 2, 2, 3), std::invalid_argument);
    EXPECT_NO_THROW(EinkImage::fromBytes(Bytes(12), 2, 2, 3));
    EXPECT_THROW(BytePlane(0, 3), std::invalid_argument);
    EXPECT_THROW(RgbPlanes(3, 0), std::invalid_argument);
    EXPECT_EQ(checkedByteCount(1200, 1600, 3, "panel"), 5760000u);
}

TEST(EinkImage, WrapReadsWithoutCopyAndWritesDetach)
{
    const Bytes pixels = {1, 2, 3, 255, 4, 5, 6, 255};
    EinkImage view = EinkImage::wrap(pixels.data(), pixels.size(), 2, 1, 4);
    EXPECT_EQ(view.data(), pixels.data());
    EXPECT_EQ(view.rgb(1, 0), (Rgb{4, 5, 6}));
    // Whatever the copy shares with view, the write must land in storage of its own, or view and
    // the caller's vector would turn to 9 as well.
    EinkImage shared = view;
    shared.setRgb(0, 0, {9, 9, 9});
    EXPECT_EQ(pixels[0], 1); // the caller's bytes are never written
    EXPECT_EQ(view.rgb(0, 0), (Rgb{1, 2, 3}));
    EXPECT_EQ(shared.rgb(0, 0), (Rgb{9, 9, 9}));
    EXPECT_EQ(shared.rgb(5, 0), (Rgb{})); // outside reads black
}

TEST(EinkImage, CropRotateAndConvert)
{
    // 3 x 2: pixel value = 10 * (y * 3 + x + 1)
    EinkImage image(3, 2, 3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const auto v = static_cast<uint8_t>(10 * (y * 3 + x + 1));
            image.setRgb(x, y, {v, v, v});
        }
    }
    const EinkImage crop = image.crop(1, 0, 2, 2);
    EXPECT_EQ(crop.width(), 2);
    // Columns 1 and 2 of both rows give 20 30 / 50 60, so crop pixel (0, 1) is source pixel (1,
    // 1).
    EXPECT_EQ(crop.rgb(0, 1).r, 50);
    EXPECT_THROW(image.crop(5, 5, 2, 2), std::invalid_argument);

    // -90: [a b c / d e f] -> [c f / b e / a d]
    const EinkImage left = image.rotateMinus90();
    ASSERT_EQ(left.width(), 2);
    ASSERT_EQ(left.height(), 3);
    EXPECT_EQ(left.rgb(0, 0).r, 30);
    EXPECT_EQ(left.rgb(1, 0).r, 60);
    EXPECT_EQ(left.rgb(0, 2).r, 10);
    // +90: [d a / e b / f c]
    const EinkImage right = image.rotatePlus90();
    EXPECT_EQ(right.rgb(0, 0).r, 40);
    EXPECT_EQ(right.rgb(1, 2).r, 30);
    const EinkImage back = left.rotatePlus90();
    EXPECT_EQ(Bytes(back.data(), back.data() + back.byteCount()),
              Bytes(image.data(), image.data() + image.byteCount()));

    const Bytes rgba = image.toRgbaBytes();
    ASSERT_EQ(rgba.size(), 24u);
    // A 3-channel source has no alpha, so it is filled in as opaque; byte 4 then starts the second
    // pixel, whose value is 20.
    EXPECT_EQ(rgba[3], 255);
    EXPECT_EQ(rgba[4], 20);
    EinkImage four(1, 1, 4);
    four.setRgb(0, 0, {1, 2, 3});
    EXPECT_EQ(four.toRgb().channels(), 3);
    EXPECT_EQ(four.toRgb().rgb(0, 0), (Rgb{1, 2, 3}));
}

TEST(RoundToByte, HalvesGoUpAndTheDoubleJustBelowAHalfGoesDown)
{
    EXPECT_EQ(roundToByte(0.49999999999999994), 0); // v + 0.5 would make this 1
    EXPECT_EQ(roundToByte(-0.5), 0);
    EXPECT_EQ(roundToByte(255.4), 255);
    // NaN fails ordered comparisons and has no defined conversion to an integer, so it needs a
    // fixed result.
    EXPECT_EQ(roundToByte(std::nan("")), 0);
    for (int k = 0; k < 255; ++k) {
        // k + 0.5 is exact in a double, so its two neighbours probe the tightest margin; at k =
        // 254 the half must reach 255.
        const double half = k + 0.5;
        EXPECT_EQ(roundToByte(half), k + 1) << k;
        EXPECT_EQ(roundToByte(std::nextafter(half, 0.0)), k) << k;
        EXPECT_EQ(roundToByte(std::nextafter(half, 256.0)), k + 1) << k;
        EXPECT_EQ(truncToByte(std::nextafter(k + 1.0, 0.0)), k) << k;
    }
}

TEST(RgbPlanes, RoundTripThroughAnImage)
{
    EinkImage image(2, 2, 4);
    image.setRgb(1, 1, {7, 8, 9});
    const RgbPlanes planes = readRgbPlanes(image);
    // Planes are indexed row by row: (1, 1) in a 2-wide image is 1 * 2 + 1 = 3.
    EXPECT_EQ(planes.at(3), (Rgb{7, 8, 9}));
    EXPECT_EQ(planes.toImage().rgb(1, 1), (Rgb{7, 8, 9}));
}

TEST(PngCodec, RoundTripKeepsPixelsAndAlpha)
{
    EinkImage image(3, 2, 4);
    uint8_t* p = image.mutableData();
    // The largest value is 23 * 11 = 253, so nothing wraps, and the alpha bytes run from 33 to 253
    // instead of being opaque.
    for (std::size_t i = 0; i < image.byteCount(); ++i)
        p[i] = static_cast<uint8_t>(i * 11);
    const Bytes png = encodePng(image);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    const EinkImage back = decodePng(png);
    EXPECT_EQ(back.channels(), 4);
    EXPECT_EQ(Bytes(back.data(), back.data() + back.byteCount()), Bytes(image.data(), image.data() + 24));

    const EinkImage rgb = decodePng(encodePng(image.toRgb()));
    EXPECT_EQ(rgb.channels(), 3);
    EXPECT_EQ(rgb.rgb(2, 1), image.rgb(2, 1));
    EXPECT_THROW(decodePng(Bytes{1, 2, 3}), std::runtime_error);
    EXPECT_THROW(encodePng(EinkImage()), std::invalid_argument);
}

} // namespace
} // namespace tavelo

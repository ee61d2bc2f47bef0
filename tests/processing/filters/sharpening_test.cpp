// Sharpening: the slider-to-amount rule, the 8-neighbour formula, borders
// and the two twins.
#include "tavelo_shared/processing/filters/sharpening.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// The samples show three ranges. At 0.06 and below, negative input included, the amount is 0; from
// 0.07 to 1.0 it is the slider plus 0.95, so 0.5 gives 1.45; 1.5 comes back unchanged.
TEST(SharpenAmount, Thresholds)
{
    struct Case {
        double sharpness, amount;
    };
    for (const Case c : {Case{0, 0}, Case{0.05, 0}, Case{0.06, 0}, Case{0.07, 1.02}, Case{0.5, 1.45}, Case{1.0, 1.95},
                         Case{1.5, 1.5}, Case{-1, 0}}) {
        EXPECT_NEAR(sharpenAmount(c.sharpness), c.amount, 1e-12) << c.sharpness;
    }
}

// Each channel follows its own formula, so mixed-up planes or axes show. Values wrap at 256: red
// at x = 7, y = 0 is 259 % 256 = 3, which gives hard edges as well as slopes.
RgbPlanes ramp(int w, int h)
{
    RgbPlanes p(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            p.r[i] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
            p.g[i] = static_cast<uint8_t>((x * 5 + y * 53) % 256);
            p.b[i] = static_cast<uint8_t>((x * x + y * 3) % 256);
        }
    }
    return p;
}

TEST(Sharpening, CentrePixelFollowsTheFormulaAndTruncates)
{
    RgbPlanes p(3, 3);
    std::fill(p.r.begin(), p.r.end(), uint8_t{100});
    // Index 4 is 1 * 3 + 1, the one pixel of a 3 x 3 picture that has all eight neighbours.
    p.r[4] = 103;
    std::fill(p.g.begin(), p.g.end(), uint8_t{255});
    p.g[4] = 250;
    sharpeningArrays(p, 1.5);
    // f = 0.25: 103 + 3 * 0.25 = 103.75 -> 103; 250 - 5 * 0.25 = 248.75 -> 248.
    EXPECT_EQ(p.r[4], 103);
    EXPECT_EQ(p.g[4], 248);
    EXPECT_EQ(p.r[0], 100); // border kept
}

TEST(Sharpening, ReadsOnlyTheUnsharpenedPicture)
{
    RgbPlanes p = ramp(9, 7);
    // The filter writes in place, so the expected values need this copy. Had it read pixels it had
    // already sharpened, the neighbours above and to the left would give other sums.
    const RgbPlanes before = p;
    sharpeningArrays(p, 2.0);
    // Amount 2.0 goes with 0.5 here and 1.5 with 0.25 in the test above, which fits f = (amount -
    // 1) / 2.
    const double f = 0.5;
    // Rows 1 to 5 and columns 1 to 7 keep y + dy and x + dx inside the 9 x 7 picture.
    for (int y = 1; y < 6; ++y) {
        for (int x = 1; x < 8; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy)
                        sum += before.r[static_cast<std::size_t>(y + dy) * 9 + x + dx];
            const double c = before.r[static_cast<std::size_t>(y) * 9 + x];
            EXPECT_EQ(p.r[static_cast<std::size_t>(y) * 9 + x], truncToByte(c + (c - sum / 8.0) * f)) << x << "," << y;
        }
    }
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(p.b[x], before.b[x]);
        EXPECT_EQ(p.b[6u * 9 + x], before.b[6u * 9 + x]);
    }
}

TEST(Sharpening, NarrowOrLowPicturesAreLeftAlone)
{
    // With two columns or two rows no pixel has eight neighbours, so the whole picture counts as
    // border.
    for (const auto& [w, h] : {std::pair{2, 10}, std::pair{10, 2}}) {
        RgbPlanes p = ramp(w, h);
        const RgbPlanes before = p;
        sharpeningArrays(p, 3.0);
        EXPECT_EQ(p.r, before.r);
        const EinkImage img = before.toImage();
        const EinkImage out = applySharpening(img, 3.0);
        EXPECT_TRUE(std::equal(out.data(), out.data() + out.byteCount(), img.data()));
    }
}

TEST(Sharpening, ImageTwinMatchesPlanesAndKeepsAlpha)
{
    RgbPlanes p = ramp(13, 11);
    // RGBA image of the same pixels with a varying alpha.
    Bytes rgba(13u * 11 * 4);
    for (std::size_t i = 0; i < 13u * 11; ++i) {
        rgba[i * 4] = p.r[i];
        rgba[i * 4 + 1] = p.g[i];
        rgba[i * 4 + 2] = p.b[i];
        // The 143 pixels get alphas 0 to 142, which fit a byte without repeating, so a shifted
        // alpha would be noticed.
        rgba[i * 4 + 3] = static_cast<uint8_t>(i);
    }
    const EinkImage img = EinkImage::fromBytes(rgba, 13, 11, 4);
    const EinkImage out = applySharpening(img, 1.7);
    sharpeningArrays(p, 1.7);
    for (std::size_t i = 0; i < 13u * 11; ++i) {
        ASSERT_EQ(out.data()[i * 4], p.r[i]) << i;
        ASSERT_EQ(out.data()[i * 4 + 1], p.g[i]) << i;
        ASSERT_EQ(out.data()[i * 4 + 2], p.b[i]) << i;
        ASSERT_EQ(out.data()[i * 4 + 3], static_cast<uint8_t>(i)) << i;
    }
    // The input is not changed.
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), img.data()));
}

} // namespace
} // namespace tavelo

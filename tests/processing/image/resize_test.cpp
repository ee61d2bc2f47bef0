/*
 * Checks how a picture is cropped to the target's shape and resized, by area averaging for large
 * reductions and by a cubic filter otherwise. Both resizers also exist in a row form that takes a
 * slice of the source and produces a band of target rows, and bands joined in order must equal the
 * whole result. Two plain reference functions recompute single samples, quirks included, and the
 * row forms are compared with them byte for byte. A change to rounding, edge handling or the order
 * of floating-point steps in a resizer therefore has to be made in its reference too.
 */
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/image/fast_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavelo {
namespace {

// Deterministic pseudo-random picture.
EinkImage noiseImage(int w, int h, int channels, uint32_t seed = 1)
{
    EinkImage image(w, h, channels);
    uint8_t* p = image.mutableData();
    for (std::size_t i = 0; i < image.byteCount(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same picture on every
        // platform; the top byte is used because the low bits of such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<uint8_t>(seed >> 24);
    }
    return image;
}

EinkImage flatImage(int w, int h, uint8_t value)
{
    EinkImage image(w, h, 3);
    std::memset(image.mutableData(), value, image.byteCount());
    return image;
}

Bytes bytesOf(const EinkImage& image) { return Bytes(image.data(), image.data() + image.byteCount()); }

TEST(CoverCropFor, CutsTheExcessEvenly)
{
    // The fields are height, width, left, top: the full height 3000 allows a width of 3000 * 1200
    // / 1600 = 2250, leaving (4000 - 2250) / 2 = 875 on each side.
    EXPECT_EQ(coverCropFor(4000, 3000, 1200, 1600), (CropRect{3000, 2250, 875, 0}));
    EXPECT_EQ(coverCropFor(3000, 4000, 1200, 1600), (CropRect{4000, 3000, 0, 0}));
    // Fractions are dropped twice: the height 1333.33 becomes 1333, and the top margin 1667 / 2 =
    // 833.5 becomes 833.
    EXPECT_EQ(coverCropFor(1000, 3000, 1200, 1600), (CropRect{1333, 1000, 0, 833}));
    EXPECT_EQ(coverCropFor(1600, 1200, 1600, 1200), (CropRect{1200, 1600, 0, 0}));
    EXPECT_THROW(coverCropFor(0, 3000, 1200, 1600), std::invalid_argument);
    EXPECT_THROW(coverCropFor(100, 100, 1200, 0), std::invalid_argument);
}

TEST(CopyResizeForPanel, LargeReductionsAverageSmallOnesUseCubic)
{
    EXPECT_TRUE(usesAreaResize(EinkImage(3000, 4000, 3), 1200, 1600));  // 2.5x
    EXPECT_FALSE(usesAreaResize(EinkImage(1700, 2300, 3), 1200, 1600)); // 1.42x
    EXPECT_TRUE(usesAreaResize(EinkImage(180, 240, 4), 120, 160));      // exactly 1.5x
    // Both axes must reach 1.5: the width still does, but 239 / 160 = 1.494 does not.
    EXPECT_FALSE(usesAreaResize(EinkImage(180, 239, 4), 120, 160));
    EinkImage turned(300, 400, 3);
    // At 2.5x this picture would be averaged; an orientation other than 1 alone rules that out.
    turned.setExifOrientation(6);
    EXPECT_FALSE(usesAreaResize(turned, 120, 160));
    turned.setExifOrientation(1);
    EXPECT_TRUE(usesAreaResize(turned, 120, 160));
    // Rows hold 300 * 3 = 900 bytes of pixels and 2 of padding, and padded rows are not averaged
    // either.
    EinkImage padded = EinkImage::fromBytes(Bytes(902 * 400), 300, 400, 3, 902);
    EXPECT_FALSE(usesAreaResize(padded, 120, 160));
}

TEST(CopyResizeForPanel, AreaAveragingRoundsTheBlockMean)
{
    // 4 x 2 grey -> 2 x 1: each target pixel is the mean of a 2 x 2 block.
    const Bytes grey = {10, 11, 40, 41, 20, 21, 50, 52};
    Bytes rgb;
    for (uint8_t v : grey)
        rgb.insert(rgb.end(), {v, v, v});
    const EinkImage src = EinkImage::fromBytes(rgb, 4, 2, 3);
    const EinkImage out = copyResizeForPanel(src, 2, 1);
    EXPECT_EQ(out.rgb(0, 0), (Rgb{16, 16, 16})); // 15.5 rounds up
    EXPECT_EQ(out.rgb(1, 0), (Rgb{46, 46, 46})); // 45.75
}

TEST(CopyResizeForPanel, UniformStaysUniformWhenReducing)
{
    // The first size shrinks about 2.5x and is averaged, the second at most 1.44x and goes through
    // the cubic filter. Neither ratio is whole, so the fractional weights must still add up to
    // exactly one picture level.
    for (const auto& [w, h] : {std::pair{301, 401}, std::pair{173, 211}}) {
        const EinkImage out = copyResizeForPanel(flatImage(w, h, 137), 120, 160);
        EXPECT_EQ(out.width(), 120);
        EXPECT_EQ(out.height(), 160);
        const Bytes b = bytesOf(out);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 137; })) << w << "x" << h;
    }
}

TEST(CopyResizeCubicFast, SameSizeIsAByteCopy)
{
    const EinkImage src = noiseImage(13, 7, 4);
    const EinkImage out = copyResizeForPanel(src, 13, 7);
    EXPECT_EQ(bytesOf(out), bytesOf(src));
    // Even with nothing to resize, the result must have its own buffer and not share the source's.
    EXPECT_NE(out.data(), src.data());
}

TEST(CopyResizeCubicFast, EnlargingBrightensRowsJustBelowTheTop)
{
    // The resampler's up-row quirk: between source rows 0 and 1 the missing
    // row above reads as 0 in its centre column, which lifts the result,
    // except where the left column is missing too.
    const EinkImage out = copyResizeCubicFast(flatImage(4, 4, 100), 8, 8);
    // Target row 1 lies halfway between source rows 0 and 1, where the row above weighs -0.0625.
    // At x = 2 that row counts as 0 instead of 100, giving 106.25, cut to 106. At x = 3 it
    // interpolates to 43.75, giving 103.5, cut to 103. Columns 0 and 1 have no left neighbour and
    // stay at 100.
    const uint8_t row1[] = {100, 100, 106, 103, 106, 103, 106, 103};
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(out.rgb(x, 0).r, 100) << x;
        EXPECT_EQ(out.rgb(x, 1).r, row1[x]) << x;
        for (int y = 2; y < 8; ++y)
            EXPECT_EQ(out.rgb(x, y).r, 100) << x << "," << y;
    }
}

TEST(CopyResizeCubicFast, PaddedRowsResizeLikePackedOnes)
{
    const EinkImage packed = noiseImage(9, 6, 3);
    Bytes padded;
    for (int y = 0; y < 6; ++y) {
        padded.insert(padded.end(), packed.row(y), packed.row(y) + 27);
        // Padding bytes unlike the noise would show as wrong pixels if rows were stepped by 27
        // bytes instead of the stride of 29.
        padded.insert(padded.end(), {0xAA, 0xBB});
    }
    const EinkImage withPadding = EinkImage::fromBytes(padded, 9, 6, 3, 29);
    EXPECT_EQ(bytesOf(copyResizeCubicFast(withPadding, 5, 11)), bytesOf(copyResizeCubicFast(packed, 5, 11)));
}

TEST(CopyResizeCubicFast, TurnedImagesTakeTheGeneralResize)
{
    EinkImage turned = flatImage(10, 10, 90);
    turned.setExifOrientation(6);
    const EinkImage out = copyResizeCubicFast(turned, 4, 4);
    EXPECT_EQ(out.width(), 4);
    // The pixels are resized as stored and the orientation tag is passed on, so the turn is still
    // to be applied by whoever shows the picture.
    EXPECT_EQ(out.exifOrientation(), 6);
    EXPECT_EQ(out.rgb(2, 2), (Rgb{90, 90, 90}));
}

TEST(ResizeRows, SourceRowRanges)
{
    // The filter reads from one row above to two below. Target row 399 maps to 399 * 1.4375 =
    // 573.56, so it needs rows up to 575 and the end, which is exclusive, is 576.
    EXPECT_EQ(cubicSourceRowsFor(1600, 2300, 0, 400), (SourceRows{0, 576}));
    // This starts at 400 * 1.4375 - 1 = 574, so neighbouring bands overlap by two source rows.
    EXPECT_EQ(cubicSourceRowsFor(1600, 2300, 400, 800), (SourceRows{574, 1151}));
    // The last target row would reach source row 2300, one past the end, so the range is cut at
    // the source height.
    EXPECT_EQ(cubicSourceRowsFor(1600, 2300, 1200, 1600), (SourceRows{1724, 2300}));
    // At 2.5 source rows per target row both edges fall on whole rows, and averaging needs no
    // extra neighbours.
    EXPECT_EQ(areaSourceRowsFor(1200, 3000, 300, 600), (SourceRows{750, 1500}));
}

// Band forms stitched in order must equal the serial resize byte for byte.
TEST(ResizeRows, BandsStitchToTheSerialResult)
{
    struct Case {
        int sw, sh, tw, th, channels;
        bool area;
    };
    const Case cases[] = {
        {97, 131, 31, 41, 3, true},
        {90, 120, 60, 80, 4, false}, // 1.5x reduction through the cubic rows
        {23, 31, 47, 59, 3, false},  // enlargement
    };
    for (const Case& c : cases) {
        const EinkImage src = noiseImage(c.sw, c.sh, c.channels, 7);
        const std::span<const uint8_t> all(src.data(), src.byteCount());
        const Bytes serial = c.area ? copyResizeAreaRows(c.th, c.channels, all, 0, c.sh, c.sw, c.tw, 0, c.th)
                                    : copyResizeCubicFastRows(c.th, c.channels, all, 0, c.sh, c.sw, c.tw, 0, c.th);
        if (c.area)
            EXPECT_EQ(serial, bytesOf(copyResizeForPanel(src, c.tw, c.th)));
        else
            EXPECT_EQ(serial, bytesOf(copyResizeCubicFast(src, c.tw, c.th)));

        const int bands = 4;
        Bytes stitched;
        for (int b = 0; b < bands; ++b) {
            // Integer division gives uneven bands that still meet without gaps: 41 rows split at
            // 0, 10, 20, 30 and 41.
            const int from = b * c.th / bands;
            const int to = (b + 1) * c.th / bands;
            const SourceRows rows =
                c.area ? areaSourceRowsFor(c.th, c.sh, from, to) : cubicSourceRowsFor(c.th, c.sh, from, to);
            const std::size_t stride = static_cast<std::size_t>(c.sw) * c.channels;
            // Only the rows the range function asked for are copied, so a range that is too short
            // cannot be hidden by the rest of the source; rows.first tells the resizer where the
            // slice begins.
            const Bytes slice(src.data() + rows.first * stride, src.data() + rows.end * stride);
            const Bytes band =
                c.area ? copyResizeAreaRows(c.th, c.channels, slice, rows.first, c.sh, c.sw, c.tw, from, to)
                       : copyResizeCubicFastRows(c.th, c.channels, slice, rows.first, c.sh, c.sw, c.tw, from, to);
            stitched.insert(stitched.end(), band.begin(), band.end());
        }
        EXPECT_EQ(stitched, serial) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
    }
}

TEST(ResizeRows, RejectsMissingSourceRowsAndBadRanges)
{
    const Bytes rows(10 * 3 * 5); // five rows of a 10-wide RGB source
    // The buffer holds 5 rows while the target range needs all 40, so the call must be refused
    // before it reads past the end.
    EXPECT_THROW(copyResizeAreaRows(10, 3, rows, 0, 40, 10, 5, 0, 10), std::invalid_argument);
    EXPECT_THROW(copyResizeCubicFastRows(10, 3, rows, 0, 40, 10, 5, 0, 10), std::invalid_argument);
    // Here the source is complete, but the target range 3 to 3 is empty.
    EXPECT_THROW(copyResizeAreaRows(10, 3, rows, 0, 5, 10, 5, 3, 3), std::invalid_argument);
    EXPECT_THROW(copyResizeAreaRows(0, 3, rows, 0, 5, 10, 5, 0, 1), std::invalid_argument);
    EXPECT_THROW(copyResizeCubicFastRows(4, 3, rows, 0, 5, 0, 5, 0, 4), std::invalid_argument);
    EXPECT_NO_THROW(copyResizeAreaRows(2, 3, rows, 0, 5, 10, 5, 0, 2));
}

// The two resizers written out plainly, sample by sample, and checked byte
// for byte over noise at awkward scales, enlarging and reducing, RGB and
// RGBA: edge columns and rows, the up-row exception, partial source
// pixels at both ends of an area.
uint8_t cubicReference(const EinkImage& src, int tw, int th, int i, int h, int c)
{
    const int sw = src.width(), sh = src.height();
    // The ratio is formed first and then multiplied; another order can differ in the last bit and
    // move a sample to the next source pixel.
    const double fx = i * (static_cast<double>(sw) / tw);
    const double fy = h * (static_cast<double>(sh) / th);
    const int px = static_cast<int>(fx), py = static_cast<int>(fy);
    const double dx = fx - px, dy = fy - py;
    const int cols[4] = {px - 1, px, px + 1, px + 2};
    const int rows[4] = {py - 1, py, py + 1, py + 2};
    auto value = [&](int x, int y) -> double { return src.row(y)[x * src.channels() + c]; };
    const double centre = value(px, py);
    // A Catmull-Rom curve through four samples: d = 0 gives q, d = 1 gives n, and p and a only
    // shape the slope.
    auto cubic = [](double d, double p, double q, double n, double a) {
        return q + 0.5 * (d * (-p + n) + d * d * (2 * p - 5 * q + 4 * n - a) + d * d * d * (-p + 3 * q - 3 * n + a));
    };
    double across[4];
    for (int r = 0; r < 4; ++r) {
        const bool rowNone = rows[r] < 0 || rows[r] > sh - 1;
        double s[4];
        for (int k = 0; k < 4; ++k) {
            const bool colNone = cols[k] < 0 || cols[k] > sw - 1;
            // A neighbour outside the picture takes the value at (px, py), not that of the nearest
            // edge pixel in its own row.
            s[k] = rowNone || colNone ? centre : value(cols[k], rows[r]);
        }
        // The sample straight above follows its own rule: in the first column it is the centre
        // value even when the row above exists, elsewhere a missing row counts as 0.
        if (r == 0)
            s[1] = cols[0] < 0 ? centre : rowNone ? 0.0 : value(px, rows[0]);
        across[r] = cubic(dx, s[0], s[1], s[2], s[3]);
    }
    const double v = cubic(dy, across[0], across[1], across[2], across[3]);
    // The fraction is cut off, not rounded, and the clamp catches the filter's overshoot on both
    // sides of the byte range.
    return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
}

uint8_t areaReference(const EinkImage& src, int tw, int th, int i, int r, int c)
{
    const int sw = src.width(), sh = src.height();
    const double xs = static_cast<double>(sw) / tw, ys = static_cast<double>(sh) / th;
    const double x0 = i * xs, x1 = (i + 1) * xs, y0 = r * ys, y1 = (r + 1) * ys;
    // Columns s to e - 1 touch the span x0 to x1; the clamps keep at least one column and stay
    // inside the source.
    const int s = std::clamp(static_cast<int>(std::floor(x0)), 0, sw - 1);
    const int e = std::clamp(static_cast<int>(std::ceil(x1)), s + 1, sw);
    // Partly covered end columns count by their covered width. For 7 -> 3 and i = 1 the span is
    // 2.333 to 4.667: columns 2 and 4 weigh 0.667, column 3 weighs 1, in total 2.333. A span
    // inside one column uses the overlap alone.
    const double firstWeight = e - s == 1 ? std::min(x1, s + 1.0) - std::max(x0, double(s)) : (s + 1) - x0;
    const double lastWeight = e - s == 1 ? 0.0 : x1 - (e - 1);
    const int j0 = std::clamp(static_cast<int>(std::floor(y0)), 0, sh - 1);
    const int j1 = std::clamp(static_cast<int>(std::ceil(y1)), j0 + 1, sh);
    double acc = 0;
    for (int j = j0; j < j1; ++j) {
        const double wy = std::min(y1, j + 1.0) - std::max(y0, double(j));
        // Rounding in y1 can push its ceiling one row too far; such a row has no overlap and must
        // not add anything.
        if (!(wy > 0))
            continue;
        auto at = [&](int m) -> double { return src.row(j)[m * src.channels() + c]; };
        double sum = at(s) * firstWeight;
        for (int m = s + 1; m <= e - 2; ++m)
            sum += at(m);
        if (e - s > 1)
            sum += at(e - 1) * lastWeight;
        acc += sum * wy;
    }
    // The weights add up to xs * ys, so this division gives the mean, which is rounded half up,
    // unlike the cubic result.
    return static_cast<uint8_t>(std::clamp(std::floor(acc / (xs * ys) + 0.5), 0.0, 255.0));
}

TEST(ResizeReference, BothResizersFollowTheirFormulasSampleBySample)
{
    struct Case {
        int sw, sh, tw, th;
    };
    // 1 x 6 has no left or right neighbour at any sample, and 3 x 3 -> 7 x 2 enlarges one axis
    // while reducing the other.
    const Case cubicCases[] = {{5, 4, 13, 11}, {17, 23, 12, 16}, {3, 3, 7, 2}, {31, 19, 29, 20}, {1, 6, 4, 9}};
    // 64 x 48 -> 16 x 12 covers whole pixels only; the other sizes have partial pixels at the
    // edges of their areas.
    const Case areaCases[] = {{40, 51, 12, 16}, {97, 61, 13, 40}, {7, 9, 3, 2}, {64, 48, 16, 12}, {5, 300, 2, 7}};
    // Samples of `out` (k.tw x k.th) that differ from reference(src, tw, th, i, row, c).
    const auto wrongSamples = [](const Bytes& out, const EinkImage& src, const Case& k, int channels, auto reference) {
        // Counting the differences gives one failure per size instead of one for each wrong
        // sample.
        int wrong = 0;
        for (int row = 0; row < k.th; ++row)
            for (int i = 0; i < k.tw; ++i)
                for (int c = 0; c < channels; ++c)
                    wrong += out[(static_cast<std::size_t>(row) * k.tw + i) * channels + c]
                             != reference(src, k.tw, k.th, i, row, c);
        return wrong;
    };
    for (const int channels : {3, 4}) {
        for (const Case& k : cubicCases) {
            const EinkImage src = noiseImage(k.sw, k.sh, channels, 11u + k.sw);
            const Bytes out = copyResizeCubicFastRows(
                k.th, channels, std::span<const uint8_t>(src.data(), src.byteCount()), 0, k.sh, k.sw, k.tw, 0, k.th);
            EXPECT_EQ(wrongSamples(out, src, k, channels, cubicReference), 0)
                << "cubic " << k.sw << "x" << k.sh << " -> " << k.tw << "x" << k.th << " ch " << channels;
        }
        for (const Case& k : areaCases) {
            const EinkImage src = noiseImage(k.sw, k.sh, channels, 5u + k.sh);
            const Bytes out = copyResizeAreaRows(k.th, channels, std::span<const uint8_t>(src.data(), src.byteCount()),
                                                 0, k.sh, k.sw, k.tw, 0, k.th);
            EXPECT_EQ(wrongSamples(out, src, k, channels, areaReference), 0)
                << "area " << k.sw << "x" << k.sh << " -> " << k.tw << "x" << k.th << " ch " << channels;
        }
    }
}

TEST(ResizeAndCrop, CropsCentredThenResizes)
{
    // 60 x 20: the centre 15 x 20 is grey 200, the sides are black.
    EinkImage src(60, 20, 3);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 60; ++x) {
            // The crop starts at (60 - 15) / 2 = 22.5, cut to 22, and ends before 37. Each target
            // pixel averages a 5 x 5 block, so a crop one column off would mix in black and give
            // 160 at one edge.
            if (x >= 22 && x < 37)
                src.setRgb(x, y, {200, 200, 200});
        }
    }
    const EinkImage out = resizeAndCrop(src, 3, 4);
    EXPECT_EQ(out.width(), 3);
    EXPECT_EQ(out.height(), 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(out.rgb(x, y), (Rgb{200, 200, 200})) << x << "," << y;
    }
    EXPECT_THROW(resizeAndCrop(src, 0, 4), std::invalid_argument);
    EXPECT_THROW(resizeAndCrop(EinkImage(), 3, 4), std::invalid_argument);
}

} // namespace
} // namespace tavelo

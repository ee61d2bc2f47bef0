/*
 * Checks the box mean and the surface smoothing built for flat, faintly noisy areas. The box mean
 * is compared with a direct window sum, and its row and column passes, run in place over
 * interleaved lanes, with separate planes. The smoothing tests start from a noisy grey picture,
 * keep a copy because the plane form overwrites its input, and then compare regions of the two:
 * flat areas must get calmer, while texture and the surroundings of a person must stay as they
 * were. The image form and the threaded runs must reproduce the bytes of the plain plane call.
 */
#include "tavelo_shared/processing/filters/box_mean.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"

#include "tests/support/filter_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavelo {
namespace {

using test::at;

TEST(BoxMean, EdgesAverageOverFewerSamples)
{
    // One row of five samples with radius 1: index 3 averages samples 2 to 4, which gives 10 / 3,
    // and index 4 has two samples left, which gives 10 / 2 = 5.
    const std::vector<float> row = {0, 0, 0, 0, 10};
    const std::vector<float> out = boxMean(row, 5, 1, 1);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_FLOAT_EQ(out[3], 10.0f / 3);
    EXPECT_FLOAT_EQ(out[4], 5.0f); // window [3, 4] only

    // 2-D against a direct window mean of the horizontal-then-vertical passes.
    const int w = 7, h = 5, r = 2;
    std::vector<float> plane(w * h);
    for (int i = 0; i < w * h; ++i)
        plane[i] = static_cast<float>((i * 37) % 23);
    const std::vector<float> got = boxMean(plane, w, h, r);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The clipped window is a rectangle, so each of its rows holds the same number of
            // samples. That is why a mean of row means equals this direct mean, up to float
            // rounding.
            double sum = 0;
            int count = 0;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    sum += plane[yy * w + xx];
                    ++count;
                }
            EXPECT_NEAR(got[y * w + x], sum / count, 1e-4) << x << "," << y;
        }
    }
    // A radius wider than the plane averages everything.
    const std::vector<float> wide = boxMean(row, 5, 1, 9);
    EXPECT_FLOAT_EQ(wide[0], 2.0f);
}

TEST(BoxMean, InPlaceAndInterleavedLanesGiveTheSameFloats)
{
    // Three interleaved planes of 9 x 6, each against a box mean of its own.
    const int w = 9, h = 6, lanes = 3;
    std::vector<float> mixed(w * h * lanes);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<float>((i * 7919) % 101) / 7.0f;
    // Radius 0 covers a window of one sample, and 12 reaches past both sides of the 9 x 6 plane.
    for (int r : {0, 1, 2, 4, 12}) {
        std::vector<float> passes = mixed;
        // Source and destination are the same buffer, so a pass must not read a sample it has
        // already replaced.
        boxMeanRows(passes.data(), passes.data(), w, lanes, 0, h, r);
        // A vertical pass never mixes neighbouring columns, so the three lanes can be treated as
        // 27 plain columns; only the row pass has to know the lane count.
        boxMeanColumns(passes.data(), passes.data(), w * lanes, h, 0, w * lanes, r);
        for (int j = 0; j < lanes; ++j) {
            std::vector<float> plane(w * h);
            for (int i = 0; i < w * h; ++i)
                plane[i] = mixed[i * lanes + j];
            const std::vector<float> alone = boxMean(plane, w, h, r);
            for (int i = 0; i < w * h; ++i)
                ASSERT_EQ(passes[i * lanes + j], alone[i]) << r << " " << j << " " << i;
        }
    }
}

// Grey 120 with a small deterministic noise of +-2 on a panel-scale picture.
RgbPlanes noisyFlat(int w, int h)
{
    RgbPlanes p = test::greyPlanes(w, h, 120);
    for (std::size_t i = 0; i < p.pixelCount(); ++i) {
        // The remainder is 0 to 4, so the grey lies between 118 and 122 around the centre of 120.
        // It depends on the index alone and is the same in every run.
        const uint8_t v = static_cast<uint8_t>(118 + (i * 2654435761u >> 13) % 5);
        p.r[i] = p.g[i] = p.b[i] = v;
    }
    return p;
}

// Measures the green plane over a half-open rectangle, x1 and y1 excluded. The rectangle must hold
// at least one pixel, as the sum is divided by the count.
double meanAbsDeviation(const RgbPlanes& p, int x0, int y0, int x1, int y1, double centre)
{
    double sum = 0;
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++count)
            sum += std::abs(p.g[at(p, x, y)] - centre);
    return sum / count;
}

TEST(SurfaceSmoothing, FlatNoiseIsSmoothedAndTextureLeftAlone)
{
    const int w = 1200, h = 1200;
    RgbPlanes p = noisyFlat(w, h);
    // A textured band (stripes 60 apart, local std far above 12) on the right.
    for (int y = 0; y < h; ++y)
        for (int x = 900; x < w; ++x) {
            // Stripes two pixels wide: columns 900 and 901 get 100, columns 902 and 903 get 160.
            // In equal shares that is a standard deviation of 30.
            const uint8_t v = (x / 2) % 2 ? 160 : 100;
            const std::size_t i = at(p, x, y);
            p.r[i] = p.g[i] = p.b[i] = v;
        }
    const RgbPlanes before = p;
    surfaceSmoothArrays(p.r, p.g, p.b, w, h, nullptr, nullptr);
    // The measured square ends at 700, well short of the stripes at 900, so they cannot disturb
    // the figure. The noise left must be under half of what was there.
    EXPECT_LT(meanAbsDeviation(p, 100, 100, 700, 700, 120), 0.5 * meanAbsDeviation(before, 100, 100, 700, 700, 120));
    for (int y = 0; y < h; y += 7)
        for (int x = 920; x < w; ++x)
            ASSERT_EQ(p.g[at(p, x, y)], before.g[at(p, x, y)]);
    // The same delta on all channels: a grey stays grey.
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.b, p.g);
}

TEST(SurfaceSmoothing, KeepsAwayFromThePerson)
{
    const int w = 1200, h = 1200;
    RgbPlanes p = noisyFlat(w, h);
    const RgbPlanes before = p;
    Bytes hair(p.pixelCount(), 0);
    Bytes skin(p.pixelCount(), 0);
    skin[at(p, 600, 600)] = 3; // any non-zero code counts
    hair[at(p, 200, 900)] = 9;
    surfaceSmoothArrays(p.r, p.g, p.b, w, h, &hair, &skin);
    int changedNear = 0, changedFar = 0;
    for (int y = 560; y <= 640; ++y) {
        for (int x = 560; x <= 640; ++x) {
            // The 17 x 17 square around the skin pixel must not change at all. Of the other 6272
            // pixels in the 81 x 81 window more than 1000 must change, which shows that the
            // protection is local.
            const bool near = std::abs(x - 600) <= 8 && std::abs(y - 600) <= 8;
            const bool changed = p.g[at(p, x, y)] != before.g[at(p, x, y)];
            (near ? changedNear : changedFar) += changed;
        }
    }
    // The same distance of 8 around the hair pixel at (200, 900).
    for (int y = 892; y <= 908; ++y)
        for (int x = 192; x <= 208; ++x)
            changedNear += p.g[at(p, x, y)] != before.g[at(p, x, y)];
    EXPECT_EQ(changedNear, 0);
    EXPECT_GT(changedFar, 1000);
}

TEST(SurfaceSmoothing, ImageFormMatchesPlanes)
{
    RgbPlanes p = noisyFlat(300, 200);
    // One reddish pixel makes the red plane differ from the green one, so exchanged channels would
    // not go unnoticed.
    p.r[at(p, 10, 10)] = 200;
    const EinkImage out = applySurfaceSmooth(p.toImage(), nullptr, nullptr);
    surfaceSmoothArrays(p.r, p.g, p.b, 300, 200, nullptr, nullptr);
    const RgbPlanes back = readRgbPlanes(out);
    EXPECT_EQ(back.r, p.r);
    EXPECT_EQ(back.g, p.g);
}

TEST(SurfaceSmoothing, AnyThreadCountGivesTheSameBytes)
{
    // Grid rows that do not divide evenly between the threads, person planes,
    // a textured corner and an RGBA image.
    const int w = 613, h = 457;
    RgbPlanes p = noisyFlat(w, h);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            p.g[at(p, x, y)] = static_cast<uint8_t>((x * 37 + y * 11) % 90 + 80);
    Bytes hair(p.pixelCount(), 0);
    Bytes skin(p.pixelCount(), 0);
    for (int y = 200; y < 260; ++y)
        for (int x = 300; x < 340; ++x)
            skin[at(p, x, y)] = 1;
    hair[at(p, 500, 40)] = 1;
    // p stays untouched as the input of each threaded run; the reference is made by calls that
    // leave out the thread count.
    RgbPlanes serial = p;
    surfaceSmoothArrays(serial.r, serial.g, serial.b, w, h, &hair, &skin);
    Bytes rgba(p.pixelCount() * 4);
    for (std::size_t i = 0; i < p.pixelCount(); ++i) {
        rgba[i * 4] = p.r[i];
        rgba[i * 4 + 1] = p.g[i];
        rgba[i * 4 + 2] = p.b[i];
        rgba[i * 4 + 3] = static_cast<uint8_t>(i);
    }
    const EinkImage image = EinkImage::fromBytes(std::move(rgba), w, h, 4);
    const EinkImage serialImage = applySurfaceSmooth(image, &hair, &skin);
    for (int threads : {2, 3, 5, 8, 64}) {
        RgbPlanes banded = p;
        surfaceSmoothArrays(banded.r, banded.g, banded.b, w, h, &hair, &skin, threads);
        EXPECT_EQ(banded.r, serial.r) << threads;
        EXPECT_EQ(banded.g, serial.g) << threads;
        EXPECT_EQ(banded.b, serial.b) << threads;
        const EinkImage out = applySurfaceSmooth(image, &hair, &skin, threads);
        EXPECT_EQ(out.toRgbaBytes(), serialImage.toRgbaBytes()) << threads;
    }
    // Without this, a smoothing that did nothing would pass every comparison above.
    EXPECT_NE(serial.g, p.g);
}

} // namespace
} // namespace tavelo

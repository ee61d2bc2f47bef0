/*
 * Checks the clarity and denoise filters on small synthetic pictures. Clarity is compared with a
 * slow pass that averages a sparse grid around each pixel, and with values worked out by hand for
 * a single bright pixel; denoise is checked mainly through one centre pixel whose eight neighbours
 * share another grey. Noise pictures cover what one pixel can't show: untouched borders, settings
 * that change nothing, and image forms that agree with the plane forms. The plane forms work in
 * place, so a test that needs the input afterwards copies it first.
 */
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"

#include "tests/support/filter_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavelo {
namespace {

using test::at;

// Straightforward clarity over the sparse grid, for comparison.
void referenceClarity(RgbPlanes& p, const Bytes* skin, double a)
{
    const int w = p.width, h = p.height;
    const int r = clarityRadius(w);
    // The loops write into p while later pixels still need the old values of their neighbours, so
    // the reads go through this copy.
    RgbPlanes before = p;
    Bytes* planes[3] = {&p.r, &p.g, &p.b};
    const Bytes* olds[3] = {&before.r, &before.g, &before.b};
    for (int c = 0; c < 3; ++c) {
        for (int y = r; y < h - r; ++y) {
            for (int x = r; x < w - r; ++x) {
                long sum = 0;
                int count = 0;
                // Steps of two from -r reach offset 0 only when r is even. With r = 4 the offsets
                // are -4, -2, 0, 2, 4, so 25 places less the centre give 24 samples; with r = 5
                // they are odd and all 36 count.
                for (int dy = -r; dy <= r; dy += 2) {
                    for (int dx = -r; dx <= r; dx += 2) {
                        if (dx == 0 && dy == 0)
                            continue;
                        sum += (*olds[c])[(y + dy) * w + x + dx];
                        ++count;
                    }
                }
                const int v = (*olds[c])[y * w + x];
                // Detail is how far the pixel stands from its surroundings. Outside code 2 the
                // boost is damped by a bell curve, 1 at d = 0 and about 0.37 at d = 32, so hard
                // edges gain little.
                const double d = v - static_cast<double>(sum) / count;
                double boost = d * a * 2.5;
                if (!(skin && (*skin)[y * w + x] == 2))
                    boost *= std::exp(-(d / 32) * (d / 32));
                (*planes[c])[y * w + x] = truncToByte(v + boost);
            }
        }
    }
}

TEST(Clarity, RadiusFollowsWidth)
{
    // Width / 150 rounded, but at least 3: 1600 gives 10.67 and so 11, 525 gives exactly 3.5 and
    // goes up to 4, 524 falls just short, and 100 would give 1 without the lower limit.
    const std::pair<int, int> cases[] = {{1200, 8}, {1600, 11}, {600, 4}, {800, 5}, {525, 4}, {524, 3}, {100, 3}};
    for (auto [width, radius] : cases)
        EXPECT_EQ(clarityRadius(width), radius) << width;
}

TEST(Clarity, MatchesTheSparseGridMeanWithEvenAndOddRadius)
{
    for (int width : {600, 800}) { // r = 4 (centre sampled, left out) and r = 5
        RgbPlanes p = test::noisePlanes(width, 40);
        Bytes skin(p.pixelCount(), 0);
        for (std::size_t i = 0; i < skin.size(); i += 7)
            skin[i] = 2;
        RgbPlanes expected = p;
        referenceClarity(expected, &skin, 0.35);
        clarityArrays(p.r, p.g, p.b, p.width, p.height, &skin, 0.35);
        EXPECT_EQ(p.r, expected.r) << width;
        EXPECT_EQ(p.g, expected.g) << width;
        EXPECT_EQ(p.b, expected.b) << width;
    }
}

TEST(Clarity, DampsLargeDetailsExceptOnEyeCode)
{
    // One bright pixel on flat grey: its neighbourhood mean is the grey.
    struct Case {
        int detail;
        bool eyeCode;
        int expected;
    };
    const Case cases[] = {
        {32, false, 100 + 32 + static_cast<int>(32 * 0.1 * 2.5 * std::exp(-1.0))}, // 134
        {32, true, 140},                                                           // undamped
        {96, false, 196},                                                          // ~0.0001
        {96, true, 220},
    };
    for (const Case& c : cases) {
        RgbPlanes p = test::greyPlanes(60, 60, 100);
        const std::size_t i = at(p, 30, 30);
        // The bright pixel isn't part of its own mean, so d equals the detail. At 32 the full
        // boost is 32 * 0.1 * 2.5 = 8; at 96 it is 24, which the damping factor exp(-9) cuts to
        // about 0.003.
        p.r[i] = p.g[i] = p.b[i] = static_cast<uint8_t>(100 + c.detail);
        Bytes skin(p.pixelCount(), 0);
        if (c.eyeCode)
            skin[i] = 2;
        clarityArrays(p.r, p.g, p.b, p.width, p.height, &skin, 0.1);
        EXPECT_EQ(p.r[i], c.expected) << c.detail << " eye " << c.eyeCode;
    }
}

TEST(Clarity, NegativeAmountSoftensAndBordersStay)
{
    RgbPlanes p = test::noisePlanes(60, 50);
    const RgbPlanes before = p;
    clarityArrays(p.r, p.g, p.b, p.width, p.height, nullptr, -0.5);
    const int r = clarityRadius(60);
    double spreadBefore = 0, spreadAfter = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const std::size_t i = at(p, x, y);
            const bool border = x < r || y < r || x >= p.width - r || y >= p.height - r;
            if (border) {
                ASSERT_EQ(p.g[i], before.g[i]) << x << "," << y;
            } else {
                // Distance from mid grey stands in for contrast: a negative amount reverses the
                // boost and moves pixels towards their local mean, so on noise the total over the
                // inner pixels should shrink.
                spreadBefore += std::abs(before.g[i] - 128.0);
                spreadAfter += std::abs(p.g[i] - 128.0);
            }
        }
    }
    EXPECT_LT(spreadAfter, spreadBefore);
}

TEST(Clarity, DoesNothingWhenOffOrTooSmall)
{
    const RgbPlanes noise = test::noisePlanes(60, 6); // height 6 <= 2r
    RgbPlanes p = noise;
    clarityArrays(p.r, p.g, p.b, p.width, p.height, nullptr, 1.0);
    EXPECT_EQ(p.r, noise.r);
    RgbPlanes q = test::noisePlanes(60, 60);
    const RgbPlanes q0 = q;
    clarityArrays(q.r, q.g, q.b, q.width, q.height, nullptr, 0.009);
    EXPECT_EQ(q.g, q0.g);
    // A skin plane of the wrong size is ignored, not an error.
    Bytes wrong(10, 2);
    RgbPlanes a = q0, b = q0;
    clarityArrays(a.r, a.g, a.b, a.width, a.height, &wrong, 0.4);
    clarityArrays(b.r, b.g, b.b, b.width, b.height, nullptr, 0.4);
    EXPECT_EQ(a.r, b.r);
}

TEST(Clarity, ImageFormMatchesPlanesAndKeepsAlpha)
{
    RgbPlanes p = test::noisePlanes(64, 48);
    EinkImage rgba(64, 48, 4);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* px = rgba.mutableRow(y) + x * 4;
            const std::size_t i = at(p, x, y);
            px[0] = p.r[i], px[1] = p.g[i], px[2] = p.b[i], px[3] = 77;
        }
    const EinkImage out = applyClarity(rgba, 0.6);
    clarityArrays(p.r, p.g, p.b, p.width, p.height, nullptr, 0.6);
    ASSERT_EQ(out.channels(), 4);
    const RgbPlanes back = readRgbPlanes(out);
    EXPECT_EQ(back.r, p.r);
    EXPECT_EQ(back.b, p.b);
    EXPECT_EQ(out.row(10)[4 * 10 + 3], 77);
    EXPECT_EQ(applyClarity(rgba, 0.005).data(), rgba.data()); // the input itself
}

// Denoise of a grey 100 pixel whose eight neighbours are another grey.
uint8_t denoisedCentre(uint8_t neighbour, double amount, bool onPlane = false, double planeAmount = 0)
{
    // In a 5 x 5 picture the centre's 3 x 3 window lies wholly inside; the outer ring stays at 100
    // and isn't part of that window.
    RgbPlanes p = test::greyPlanes(5, 5, 100);
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 3; ++x)
            if (x != 2 || y != 2) {
                const std::size_t n = at(p, x, y);
                p.r[n] = p.g[n] = p.b[n] = neighbour;
            }
    Bytes plane(p.pixelCount(), 0);
    // Only the centre is marked, and the mark counts only when onPlane hands the plane over.
    plane[at(p, 2, 2)] = 1;
    denoiseArrays(p.r, p.g, p.b, 5, 5, amount, onPlane ? &plane : nullptr, planeAmount);
    return p.g[at(p, 2, 2)];
}

TEST(Denoise, LumaThresholdOfThirtyIsExclusive)
{
    EXPECT_EQ(denoisedCentre(130, 1.0), 100); // exactly 30 apart: left out
    // 29 apart: mean (100 + 8 * 129) / 9, half of the way at strength 0.5.
    EXPECT_EQ(denoisedCentre(129, 1.0), 112);
    // Mean (100 + 8 * 71) / 9 = 74.22, so half of the way down is 87.11, cut to 87.
    EXPECT_EQ(denoisedCentre(71, 1.0), 87);
    EXPECT_EQ(denoisedCentre(70, 1.0), 100);
}

TEST(Denoise, StrengthsAndPersonPlane)
{
    // Light pre-clarity amount 0.3: strength 0.15.
    EXPECT_EQ(denoisedCentre(129, 0.3), 103); // 100 + 25.78 * 0.15
    // planeAmount 1 with a plane: plane pixels get max(strength, 0.5) even at amount 0.
    EXPECT_EQ(denoisedCentre(129, 0.0, true, 1.0), 112);
    EXPECT_EQ(denoisedCentre(129, 0.3, true, 1.0), 112);
    // Without a plane the planeAmount of 1 plays no part, which leaves strength 0.15.
    EXPECT_EQ(denoisedCentre(129, 0.3, false, 1.0), 103);
    // A plane with planeAmount 0 and an amount below 0.01 does nothing.
    EXPECT_EQ(denoisedCentre(129, 0.005, true, 0.0), 100);
}

TEST(Denoise, ChannelsFollowLumaAndBordersStay)
{
    RgbPlanes p = test::noisePlanes(30, 20);
    const RgbPlanes before = p;
    denoiseArrays(p.r, p.g, p.b, 30, 20, 0.8);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 30; ++x) {
            if (x == 0 || y == 0 || x == 29 || y == 19) {
                const std::size_t i = at(p, x, y);
                // The outermost pixels lack a full 3 x 3 window and keep their values.
                ASSERT_EQ(p.r[i], before.r[i]);
                ASSERT_EQ(p.b[i], before.b[i]);
            }
        }
    }
    // Guards against a denoise that returns at once, which would pass the border checks above.
    EXPECT_NE(p.r, before.r);
}

TEST(Denoise, ImageFormMatchesPlanes)
{
    RgbPlanes p = test::noisePlanes(40, 30, 99);
    const EinkImage image = p.toImage();
    const EinkImage out = applyDenoise(image, 0.6);
    denoiseArrays(p.r, p.g, p.b, 40, 30, 0.6);
    const RgbPlanes back = readRgbPlanes(out);
    EXPECT_EQ(back.r, p.r);
    EXPECT_EQ(back.g, p.g);
    EXPECT_EQ(applyDenoise(image, 0.0).data(), image.data());
}

} // namespace
} // namespace tavelo

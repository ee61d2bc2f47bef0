#include "tavelo_shared/processing/filters/black_and_white.h"

#include "tests/support/filter_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo {
namespace {

// A picture of the given greys, one pixel each, as planes.
RgbPlanes greysOf(const std::vector<uint8_t>& greys)
{
    RgbPlanes p(static_cast<int>(greys.size()), 1);
    p.r = p.g = p.b = greys;
    return p;
}

TEST(BlackAndWhite, RampIsFortyFivePercentLinearFiftyFiveSmoothstep)
{
    struct Case {
        int grey, low, high, expected;
    };
    const Case cases[] = {
        {1, 0, 10, 15},                                        // e = 0.1
        {1, 0, 4, 51},                                         // e = 0.25
        {5, 0, 10, 128},                                       // e = 0.5
        {3, 0, 4, 204},                                        // e = 0.75
        {9, 0, 10, 240},                                       // e = 0.9
        {0, 0, 255, 0},    {255, 0, 255, 255}, {5, 10, 20, 0}, // below low
        {30, 10, 20, 255},                                     // above high
    };
    for (const Case& c : cases)
        EXPECT_EQ(blackAndWhiteTone(c.grey, c.low, c.high), c.expected) << c.grey << "/" << c.high;
}

TEST(BlackAndWhite, StretchCutsTwoPercentOffEachEnd)
{
    // 100 pixels: cut = 2, so low is the 3rd darkest grey and high the 3rd brightest.
    std::vector<uint8_t> greys(100, 105);
    greys[0] = 0, greys[1] = 0, greys[2] = 10, greys[97] = 200, greys[98] = 255, greys[99] = 255;
    RgbPlanes p = greysOf(greys);
    toLuminanceArrays(p.r, p.g, p.b, p.pixelCount());
    EXPECT_EQ(p.r[0], 0);
    EXPECT_EQ(p.r[2], 0);    // low
    EXPECT_EQ(p.r[97], 255); // high
    EXPECT_EQ(p.r[98], 255);
    EXPECT_EQ(p.r[50], 128); // halfway between 10 and 200
    EXPECT_EQ(p.g, p.r);
    EXPECT_EQ(p.b, p.r);

    // Panel size, 1,920,000 pixels: cut = 38,400, so low is the grey of the
    // 38,401st darkest pixel and high that of the 38,401st brightest.
    std::vector<uint8_t> panel(1920000, 128);
    std::fill(panel.begin(), panel.begin() + 38400, 0);
    std::fill(panel.end() - 38400, panel.end(), 255);
    panel[38400] = 7;
    panel[panel.size() - 38401] = 250;
    RgbPlanes q = greysOf(panel);
    toLuminanceArrays(q.r, q.g, q.b, q.pixelCount());
    EXPECT_EQ(q.r[38400], 0);
    EXPECT_EQ(q.r[panel.size() - 38401], 255);
    EXPECT_EQ(q.r[1000000], blackAndWhiteTone(128, 7, 250));
    EXPECT_NE(blackAndWhiteTone(128, 7, 250), blackAndWhiteTone(128, 0, 255));
}

TEST(BlackAndWhite, GreyIsRoundedLumaOfTheColour)
{
    // Half black, half white sets low 0 and high 255; the colour pixels sit between.
    std::vector<uint8_t> r(200, 0), g(200, 0), b(200, 0);
    for (int i = 100; i < 200; ++i)
        r[i] = g[i] = b[i] = 255;
    r[150] = 200, g[150] = 100, b[150] = 50; // luma 124.2 -> grey 124
    toLuminanceArrays(r, g, b, 200);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[199], 255);
    EXPECT_EQ(g[150], blackAndWhiteTone(124, 0, 255));
}

TEST(BlackAndWhite, PictureWithoutRangeKeepsItsTones)
{
    // One grey everywhere: the stretch has no range, so the grey stays.
    RgbPlanes flat = test::greyPlanes(40, 30, 100);
    toLuminanceArrays(flat.r, flat.g, flat.b, flat.pixelCount());
    EXPECT_EQ(flat.r, Bytes(1200, 100));
    EXPECT_EQ(flat.b, Bytes(1200, 100));
    // A coloured flat picture becomes its grey, not black.
    RgbPlanes warm = test::flatPlanes(10, 10, 200, 100, 50);
    toLuminanceArrays(warm.r, warm.g, warm.b, 100);
    EXPECT_EQ(warm.g, Bytes(100, 124));
    // 99 % pure white and 1 % grey: white stays white, the grey keeps its tone.
    std::vector<uint8_t> greys(100, 255);
    greys[42] = 128;
    RgbPlanes p = greysOf(greys);
    toLuminanceArrays(p.r, p.g, p.b, 100);
    EXPECT_EQ(p.r[0], 255);
    EXPECT_EQ(p.r[42], 128);
    // Two neighbouring greys still have a range and are stretched apart.
    std::vector<uint8_t> two(100, 100);
    for (int i = 50; i < 100; ++i)
        two[i] = 101;
    RgbPlanes q = greysOf(two);
    toLuminanceArrays(q.r, q.g, q.b, 100);
    EXPECT_EQ(q.r[0], 0);
    EXPECT_EQ(q.r[99], 255);
}

TEST(BlackAndWhite, ImageFormMatchesPlanes)
{
    RgbPlanes p = test::noisePlanes(50, 40);
    EinkImage rgba(50, 40, 4);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x) {
            uint8_t* px = rgba.mutableRow(y) + x * 4;
            const std::size_t i = test::at(p, x, y);
            px[0] = p.r[i], px[1] = p.g[i], px[2] = p.b[i], px[3] = 9;
        }
    const EinkImage out = toLuminanceImage(rgba);
    toLuminanceArrays(p.r, p.g, p.b, p.pixelCount());
    const RgbPlanes back = readRgbPlanes(out);
    EXPECT_EQ(back.r, p.r);
    EXPECT_EQ(back.b, p.b);
    EXPECT_EQ(out.row(3)[4 * 7 + 3], 9);
    EXPECT_TRUE(toLuminanceImage(EinkImage()).isNull());
}

TEST(PlaneMedianLum, LowerMedianOrMinusOne)
{
    const std::vector<double> lum = {10, 20, 30, 40, 99};
    auto lumAt = [&](std::size_t i) { return lum[i]; };
    EXPECT_EQ(planeMedianLum(
                  5, [](std::size_t i) { return i < 4; }, lumAt),
              20);
    EXPECT_EQ(planeMedianLum(
                  5, [](std::size_t) { return false; }, lumAt),
              -1);
    EXPECT_EQ(planeMedianLum(
                  5, [](std::size_t) { return true; }, lumAt),
              30);
}

TEST(Depixel, PersonPlaneAndZeroAmount)
{
    EXPECT_FALSE(depixelDenoisePlane(nullptr, nullptr, 4).has_value());
    const Bytes skin = {0, 1, 2, 3};
    const Bytes hair = {0, 0, 0, 7};
    EXPECT_EQ(*depixelDenoisePlane(&skin, nullptr, 4), (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(*depixelDenoisePlane(&skin, &hair, 4), (Bytes{0, 1, 0, 1}));

    // depixel 0: the medians are logged and no pixel changes.
    RgbPlanes p = test::noisePlanes(2, 2);
    const RgbPlanes before = p;
    const auto line = depixelContrastArrays(p.r, p.g, p.b, 4, &skin, &hair, 0.0);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("[EinkCore] depixel 0%: skin median ", 0), 0u) << *line;
    EXPECT_EQ(p.r, before.r);
    EXPECT_EQ(p.g, before.g);
    const Bytes none(4, 0);
    EXPECT_FALSE(depixelContrastArrays(p.r, p.g, p.b, 4, &none, nullptr, 0.5).has_value());
}

TEST(Depixel, PositiveAmountPullsSkinTowardsItsMedian)
{
    RgbPlanes p = test::flatPlanes(3, 1, 200, 150, 120);
    p.r[2] = 240, p.g[2] = 190, p.b[2] = 160;
    const Bytes skin = {1, 1, 1};
    const auto line = depixelContrastArrays(p.r, p.g, p.b, 3, &skin, nullptr, 1.0);
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("hair median -1"), std::string::npos);
    EXPECT_LT(p.r[2], 240);
    EXPECT_EQ(p.r[0], 200); // at the median already
}

} // namespace
} // namespace tavelo

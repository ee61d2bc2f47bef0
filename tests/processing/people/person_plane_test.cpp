// Person plane closing, dark-field map, skin tint, face-light plane and the
// skin shadow-lift gate.
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/people/person_plane.h"
#include "tavelo_shared/processing/people/skin_shadow_lift_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tavelo {
namespace {

// Columns set in one row of a plane.
std::vector<int> setColumns(const Bytes& plane, int width, int row)
{
    // Returns the columns in ascending order, so a caller can compare them with an exact run or
    // read the ends with front and back.
    std::vector<int> xs;
    for (int x = 0; x < width; ++x) {
        if (plane[static_cast<std::size_t>(row) * width + x])
            xs.push_back(x);
    }
    return xs;
}

// Counts nonzero cells whatever their label, so planes holding 1 and planes holding 3 are counted
// alike.
std::size_t countSet(const Bytes& plane)
{
    return static_cast<std::size_t>(std::count_if(plane.begin(), plane.end(), [](uint8_t v) { return v != 0; }));
}

constexpr int kW = 1200;
constexpr int kH = 1600; // radius 40

// With neither plane given the result is empty, which callers can tell apart from a plane without
// any person in it.
TEST(ClosedPersonPlane, AbsentWithoutPlanes) { EXPECT_FALSE(closedPersonPlane(nullptr, nullptr, kW, kH).has_value()); }

TEST(ClosedPersonPlane, NeverRemovesAPersonPixel)
{
    // A single skin pixel far from every border stays one pixel.
    Bytes skin(static_cast<std::size_t>(kW) * kH, 0);
    skin[800u * kW + 600] = 1;
    const auto person = closedPersonPlane(&skin, nullptr, kW, kH);
    ASSERT_TRUE(person);
    // Closing grows the pixel to an 81 x 81 square and then shrinks it by the same radius, which
    // leaves exactly the starting pixel.
    EXPECT_EQ(countSet(*person), 1u);
    EXPECT_EQ((*person)[800u * kW + 600], 1);
}

TEST(ClosedPersonPlane, BorderSideIsNotEroded)
{
    // At radius 40 a pixel at x = 10 grows into the run 0..10 of its row.
    Bytes skin(static_cast<std::size_t>(kW) * kH, 0);
    // Label 3 counts as person just as 1 does. Growing by 40 fills columns 0..50. Shrinking
    // ignores what lies outside the picture, so column x survives while x + 40 is at most 50,
    // which gives 0..10.
    skin[800u * kW + 10] = 3;
    const auto person = closedPersonPlane(&skin, nullptr, kW, kH);
    ASSERT_TRUE(person);
    std::vector<int> expected;
    for (int x = 0; x <= 10; ++x)
        expected.push_back(x);
    EXPECT_EQ(setColumns(*person, kW, 800), expected);
    EXPECT_EQ(countSet(*person), 11u);
}

TEST(ClosedPersonPlane, JoinsPixelsUpToTwiceTheRadiusPlusOneApart)
{
    for (const int gap : {81, 82}) {
        Bytes hair(static_cast<std::size_t>(kW) * kH, 0); // hair alone makes a person too
        hair[800u * kW + 500] = 1;
        hair[800u * kW + 500 + gap] = 1;
        const auto person = closedPersonPlane(nullptr, &hair, kW, kH);
        ASSERT_TRUE(person);
        // At gap 81 the grown pixels cover up to column 540 and from 541, so they touch and the
        // whole run 500..581, 82 pixels, survives. At 82 the second starts at 542, column 541
        // stays open, and just the two pixels come back.
        const std::size_t expected = gap <= 81 ? static_cast<std::size_t>(gap) + 1 : 2;
        EXPECT_EQ(countSet(*person), expected) << "gap " << gap;
        EXPECT_EQ(setColumns(*person, kW, 800).size(), expected) << "gap " << gap;
    }
}

TEST(ClosedPersonPlane, RadiusFollowsThePictureSize)
{
    // 600 x 800: radius 20, so 41 apart joins and 42 does not.
    for (const auto& [gap, joined] : {std::pair{41, true}, std::pair{42, false}}) {
        // Half the size halves the radius: at gap 41 the grown runs end at 220 and start at 221,
        // while at 42 column 221 stays open.
        Bytes skin(600u * 800, 0);
        skin[400u * 600 + 200] = 1;
        skin[400u * 600 + 200 + gap] = 1;
        const auto person = closedPersonPlane(&skin, nullptr, 600, 800);
        EXPECT_EQ(countSet(*person), joined ? static_cast<std::size_t>(gap) + 1 : 2u) << gap;
    }
}

TEST(Dilate, SquareNeighbourhoodAndZeroRadiusCopy)
{
    Bytes mask(20u * 10, 0);
    mask[5u * 20 + 7] = 9;
    const Bytes same = dilate(mask, 20, 10, 0);
    EXPECT_EQ(countSet(same), 1u);
    // The input 9 comes out as 1, so even radius 0 turns labels into a 0/1 mask and isn't a
    // byte-for-byte copy.
    EXPECT_EQ(same[5u * 20 + 7], 1);
    const Bytes grown = dilate(mask, 20, 10, 2);
    EXPECT_EQ(countSet(grown), 25u);
    // Column 5, row 3 is the corner of the 5 x 5 block around (7, 5). A round neighbourhood would
    // leave it empty.
    EXPECT_EQ(grown[3u * 20 + 5], 1);
    EXPECT_EQ(grown[2u * 20 + 7], 0);
}

TEST(DarkFieldK, Table)
{
    EXPECT_DOUBLE_EQ(darkFieldK(50, 50, 50), 1);
    EXPECT_DOUBLE_EQ(darkFieldK(150, 150, 150), 0);
    // As dark as the first case, but (60 - 40) / 60 is too much colour for a dark neutral field.
    EXPECT_DOUBLE_EQ(darkFieldK(60, 40, 40), 0);        // saturation 0.333
    EXPECT_NEAR(darkFieldK(125, 125, 125), 0.5, 1e-12); // halfway up the darkness ramp
}

TEST(DarkFieldMap, SixteenSquareIsOneCell)
{
    Bytes grey(16u * 16, 60);
    // One accessor serves as red, green and blue, which makes every pixel neutral.
    auto at = [&](std::size_t i) { return grey[i]; };
    const DarkFieldMap map = buildDarkFieldMap(16, 16, at, at, at);
    ASSERT_EQ(map.gridWidth, 1);
    ASSERT_EQ(map.gridHeight, 1);
    EXPECT_FLOAT_EQ(map.values[0], 1.0f);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{7, 3}, std::pair{15, 15}}) {
        EXPECT_DOUBLE_EQ(sampleDarkFieldMap(map, x, y), 1.0);
    }
}

TEST(DarkFieldMap, PartialCellsAndBilinearSampling)
{
    // 40 x 20: a 3 x 2 grid; left half dark grey, right half white.
    const int w = 40;
    const int h = 20;
    Bytes px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] = x < 16 ? 40 : 250;
    }
    auto at = [&](std::size_t i) { return px[i]; };
    const DarkFieldMap map = buildDarkFieldMap(w, h, at, at, at);
    // Cells are 16 pixels wide and partial ones count: 40 / 16 rounds up to 3 and 20 / 16 to 2.
    EXPECT_EQ(map.gridWidth, 3);
    EXPECT_EQ(map.gridHeight, 2);
    // After two 3 x 3 mean passes over [1, 0, 0] rows: left 5/12, middle 5/18, right 1/6.
    EXPECT_NEAR(map.values[0], 5.0 / 12, 1e-6);
    // The mean takes in just the cells that exist. The first pass turns 1, 0, 0 into 1/2, 1/3, 0.
    // The second gives (1/2 + 1/3) / 2 = 5/12, (1/2 + 1/3 + 0) / 3 = 5/18 and (1/3) / 2 = 1/6.
    // Both rows are equal, so the vertical part changes nothing.
    EXPECT_NEAR(map.values[1], 5.0 / 18, 1e-6);
    EXPECT_NEAR(map.values[2], 1.0 / 6, 1e-6);
    // x below 8 samples with tx = 0; x = 15.5 would be halfway between cells.
    EXPECT_DOUBLE_EQ(sampleDarkFieldMap(map, 3, 3), static_cast<double>(map.values[0]));
    const double mid = sampleDarkFieldMap(map, 15, 0);
    // Pixel 15 has its centre at 15.5, and 15.5 / 16 - 0.5 = 0.46875 is its distance from the
    // first cell's centre towards the second.
    EXPECT_NEAR(mid, map.values[0] * (1 - 0.46875) + map.values[1] * 0.46875, 1e-9);
}

TEST(SkinShadowLiftGate, RampOfTheMedian)
{
    struct Case {
        double median, gate;
    };
    // The gate rises from 80 to 100, stays at 1 up to 120 and falls to 0 at 155, so 137.5 is
    // halfway down.
    for (const Case c : {Case{80, 0}, Case{90, 0.5}, Case{100, 1}, Case{110, 1}, Case{120, 1}, Case{137.5, 0.5},
                         Case{155, 0}, Case{40, 0}, Case{200, 0}}) {
        EXPECT_NEAR(skinShadowLiftGateForMedian(c.median), c.gate, 1e-12) << c.median;
    }
}

TEST(SkinShadowLiftGate, MedianOfSkinPixelsOnly)
{
    // Skin lumas 70, 90, 90, 200 -> median bin 90 -> gate 0.5; clothes ignored.
    const Bytes skin{1, 1, 1, 1, 3, 0};
    // Both 89.6 and 90.4 round to bin 90. The two non-skin pixels have luma 10, and counting them
    // would pull the median down.
    const std::vector<double> lum{70, 89.6, 90.4, 200, 10, 10};
    EXPECT_NEAR(skinShadowLiftGate(skin, skin.size(), [&](std::size_t i) { return lum[i]; }), 0.5, 1e-12);
    const Bytes noSkin{0, 3, 2};
    EXPECT_EQ(skinShadowLiftGate(noSkin, noSkin.size(), [&](std::size_t i) { return lum[i]; }), 0);
}

// The unnamed namespace keeps this store private to its own test source, so equal names elsewhere
// in the test program don't clash.
std::vector<std::string>& loggedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

TEST(SkinShadowLiftGate, LogsTheMedianAndTheGateOnlyWithSkin)
{
    loggedLines().clear();
    EinkProcessorCore::setLogSink([](std::string_view line) { loggedLines().emplace_back(line); });
    const std::vector<double> lum{70, 89.6, 90.4, 200, 10, 10};
    auto lumAt = [&](std::size_t i) { return lum[i]; };
    skinShadowLiftGate(Bytes{1, 1, 1, 1, 3, 0}, 6, lumAt);
    skinShadowLiftGate(Bytes{0, 3, 2}, 3, lumAt);
    // These tests have no fixture to restore the sink, so it is set back here, before the check.
    EinkProcessorCore::setLogSink(
        [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
    // Comparing the whole list also proves that the second call, which has no skin, logged
    // nothing.
    EXPECT_EQ(loggedLines(),
              std::vector<std::string>{"[EinkCore] skin shadow lift gate: skin median lum 90 over 4 px → 50%"});
}

TEST(SkinTint, NeedsFourHundredChromaticSkinPixels)
{
    for (const int n : {399, 400}) {
        // Ten grey skin pixels follow the n coloured ones. With n = 399 the plane holds 409 skin
        // pixels, so counting the grey ones would wrongly pass the threshold.
        Bytes skin(static_cast<std::size_t>(n) + 10, 1);
        // Grey skin pixels (saturation below 0.2) never count.
        auto r = [&](std::size_t i) { return i < static_cast<std::size_t>(n) ? 200.0 : 150.0; };
        auto g = [&](std::size_t i) { return i < static_cast<std::size_t>(n) ? 150.0 : 150.0; };
        auto b = [&](std::size_t i) { return i < static_cast<std::size_t>(n) ? 100.0 : 150.0; };
        const auto tint = skinTint(skin, skin.size(), r, g, b);
        if (n == 399) {
            EXPECT_FALSE(tint.has_value());
        } else {
            ASSERT_TRUE(tint.has_value());
            // The luma is 159.25, and the tint is each channel's relative distance from it: about
            // 0.256 for red, -0.058 for green and -0.372 for blue.
            const double y = 0.299 * 200 + 0.587 * 150 + 0.114 * 100;
            EXPECT_NEAR(tint->r, (200 - y) / y, 1e-12);
            EXPECT_NEAR(tint->g, (150 - y) / y, 1e-12);
            EXPECT_NEAR(tint->b, (100 - y) / y, 1e-12);
        }
    }
}

TEST(FaceLightGate, GrowsRectanglesAndCutsAtTheEdges)
{
    EXPECT_FALSE(faceLightGate(std::nullopt, 300, 300).has_value());
    EXPECT_FALSE(faceLightGate(FaceRects{}, 300, 300).has_value());

    const auto plane = faceLightGate(FaceRects{{100, 100, 100, 100}}, 300, 300);
    ASSERT_TRUE(plane);
    // A side of 100 grows by 15 at both ends, so the rectangle covers 85..214, 130 cells each way,
    // with the end exclusive.
    EXPECT_EQ(countSet(*plane), 130u * 130u);
    const std::vector<int> row = setColumns(*plane, 300, 150);
    EXPECT_EQ(row.front(), 85);
    EXPECT_EQ(row.back(), 214);
    EXPECT_EQ((*plane)[84u * 300 + 150], 0);
    EXPECT_EQ((*plane)[214u * 300 + 150], 1);

    // Growing gives x 235..365 and y -35..95, so this rectangle crosses the right and top edges
    // and must be cut without writing outside the plane.
    const auto cut = faceLightGate(FaceRects{{250, -20, 100, 100}}, 300, 200);
    ASSERT_TRUE(cut);
    // x 235..300 (cut at 300), y 0..95.
    EXPECT_EQ(countSet(*cut), 65u * 95u);
}

} // namespace
} // namespace tavelo

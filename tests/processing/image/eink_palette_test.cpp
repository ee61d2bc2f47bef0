/*
 * Exercises the six-ink calibration, which one thread can set and another read, and the colour
 * functions that go with it. setMeasuredInks takes loose rows, checks their shape and clamps their
 * values; the getters then return the inks and their white-relative form. A PinnedInkCalibration
 * overrides what the getters return while it is in scope. Inks set by one test would still be
 * there for the next, so the tests that set them use a fixture that puts the defaults back.
 */
#include "tavelo_shared/processing/image/eink_palette.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavelo {
namespace {

// The setter takes nested vectors, whose shape can be wrong; turning the fixed table into that
// form lets tests drop, add or change values.
std::vector<std::vector<int>> asRows(const InkTable& table)
{
    std::vector<std::vector<int>> rows;
    for (const InkRow& row : table)
        rows.push_back({row[0], row[1], row[2]});
    return rows;
}

// Restores the default calibration whatever a test did.
class InkCalibrationTest : public ::testing::Test
{
protected:
    // This runs after a fatal assertion too, so a failed test does not leak its inks into the next
    // one.
    void TearDown() override { setMeasuredInks(asRows(kDefaultMeasuredInks)); }
};

TEST_F(InkCalibrationTest, DefaultRelativePaletteScalesWhiteTo255)
{
    // Each channel is scaled by 255 over white's value in that channel: yellow's red is 193 * 255
    // / 185 = 266.027, above 255 and left unclamped.
    const RelativePalette expected = {{
        {42.7297, 43.5678, 48.2090},
        {255, 255, 255},
        {266.0270, 239.6231, 38.0597},
        {135.0811, 41.0050, 38.0597},
        {48.2432, 80.7286, 180.1493},
        {73.0541, 110.2010, 73.5821},
    }};
    const RelativePalette actual = panelRelativePalette();
    for (int i = 0; i < kInkCount; ++i) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[i][c], expected[i][c], 5e-5) << i << "," << c;
    }
    EXPECT_GT(actual[kInkYellow][0], 255.0);
    EXPECT_EQ(measuredInks(), kDefaultMeasuredInks);
}

TEST_F(InkCalibrationTest, WrongShapesAreRejectedAndChangeNothing)
{
    auto five = asRows(kDefaultMeasuredInks);
    five.pop_back();
    // The altered first row would show up in measuredInks() if the table were stored before its
    // row count was checked.
    five[0] = {1, 2, 3};
    try {
        setMeasuredInks(five);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "six inks of three channels, got [[1, 2, 3], [185, 199, 201], [193, 187, 30], "
                               "[98, 32, 30], [35, 63, 142]]");
    }
    auto longRow = asRows(kDefaultMeasuredInks);
    longRow[2].push_back(9);
    EXPECT_THROW(setMeasuredInks(longRow), std::invalid_argument);
    EXPECT_EQ(measuredInks(), kDefaultMeasuredInks);
}

TEST_F(InkCalibrationTest, ZeroWhiteDividesByOne)
{
    auto rows = asRows(kDefaultMeasuredInks);
    // White is the divisor, so a zero channel is replaced by 1: yellow's red becomes 193 * 255 =
    // 49215.
    rows[kInkWhite] = {0, 0, 0};
    setMeasuredInks(rows);
    const RelativePalette rel = panelRelativePalette();
    for (int i = 0; i < kInkCount; ++i) {
        for (int c = 0; c < 3; ++c)
            EXPECT_DOUBLE_EQ(rel[i][c], rows[i][c] * 255.0);
    }
}

TEST_F(InkCalibrationTest, CallerCopyIsTakenAndValuesAreClamped)
{
    auto rows = asRows(kDefaultMeasuredInks);
    rows[kInkRed] = {300, -4, 30};
    setMeasuredInks(rows);
    rows[kInkRed][2] = 99; // later change by the caller
    // Values out of range are clamped, not rejected: 300 becomes 255 and -4 becomes 0.
    EXPECT_EQ(measuredInks()[kInkRed], (InkRow{255, 0, 30}));

    setMeasuredInks(asRows(kDefaultMeasuredInks));
    const InkCalibration back = currentInkCalibration();
    EXPECT_EQ(back.measuredInks, kDefaultMeasuredInks);
    EXPECT_EQ(back.panelRelativePalette, relativeInks(kDefaultMeasuredInks));
}

TEST_F(InkCalibrationTest, CalibrationSetOnOneThreadReachesRunsStartedElsewhere)
{
    auto rows = asRows(kDefaultMeasuredInks);
    rows[kInkBlack] = {1, 2, 3};
    setMeasuredInks(rows);
    InkCalibration seen;
    std::thread worker([&] { seen = currentInkCalibration(); });
    // The join must come before seen is read, as nothing else orders the worker's write.
    worker.join();
    EXPECT_EQ(seen.measuredInks[kInkBlack], (InkRow{1, 2, 3}));
    EXPECT_DOUBLE_EQ(seen.panelRelativePalette[kInkBlack][0], 255.0 / 185.0);
}

TEST_F(InkCalibrationTest, PinnedRunKeepsTheInksItStartedWith)
{
    auto rows = asRows(kDefaultMeasuredInks);
    rows[kInkWhite] = {200, 200, 200};
    {
        PinnedInkCalibration pin; // the run starts with the defaults
        // The new table is stored at once but stays hidden from this thread until the pin ends.
        std::thread ui([&] { setMeasuredInks(rows); });
        ui.join();
        EXPECT_EQ(measuredInks(), kDefaultMeasuredInks);
        EXPECT_EQ(panelRelativePalette()[kInkWhite], (RelativeRow{255, 255, 255}));
        {
            // Pins nest: the inner one hides the outer, whose defaults must return when the inner
            // goes out of scope.
            PinnedInkCalibration inner(InkCalibration{kPureInks, relativeInks(kPureInks)});
            EXPECT_EQ(measuredInks(), kPureInks);
        }
        EXPECT_EQ(measuredInks(), kDefaultMeasuredInks);
    }
    EXPECT_EQ(measuredInks()[kInkWhite], (InkRow{200, 200, 200})); // the next run sees the new inks
}

TEST(LumConservePalette, ZeroStrengthGivesThePlainRow)
{
    EXPECT_EQ(lumConservePalette(3, 0.0), (RelativeRow{178, 19, 24}));
    EXPECT_EQ(lumConservePalette(1, 0.0), (RelativeRow{232, 232, 232}));
    EXPECT_EQ(lumConservePalette(1, 1.0), (RelativeRow{232, 232, 232})); // white keeps its row
    EXPECT_THROW(lumConservePalette(6, 0.0), std::out_of_range);
    EXPECT_THROW(lumConservePalette(-1, 0.0), std::out_of_range);
}

TEST(LumConservePalette, StrengthShiftsColourInkTowardItsTargetLuma)
{
    const RelativeRow row = lumConservePalette(kInkRed, 1.0);
    const double luma = 0.299 * row[0] + 0.587 * row[1] + 0.114 * row[2];
    // Full strength fixes the luma, not the single channels: 42.458 + 36.981 + 5.928 = 85.367.
    EXPECT_NEAR(luma, 0.299 * 142 + 0.587 * 63 + 0.114 * 52, 1e-9);
}

TEST(Oklab, BlackWhiteAndOddSymmetry)
{
    const Oklab black = oklab(0, 0, 0);
    EXPECT_EQ(black.L, 0.0);
    EXPECT_EQ(black.a, 0.0);
    EXPECT_EQ(black.b, 0.0);
    const Oklab white = oklab(255, 255, 255);
    EXPECT_NEAR(white.L, 1.0, 1e-7);
    EXPECT_NEAR(white.a, 0.0, 1e-7);
    EXPECT_NEAR(white.b, 0.0, 1e-7);
    const Oklab pos = oklab(10, 20, 30);
    const Oklab neg = oklab(-10, -20, -30);
    // Exact equality needs the sign to pass through every step with the same arithmetic done on
    // the magnitude.
    EXPECT_EQ(neg.L, -pos.L);
    EXPECT_EQ(neg.a, -pos.a);
    EXPECT_EQ(neg.b, -pos.b);
    // A reference colour: pure red in Oklab.
    const Oklab red = oklab(255, 0, 0);
    EXPECT_NEAR(red.L, 0.627955, 1e-5);
    EXPECT_NEAR(red.a, 0.224863, 1e-5);
    EXPECT_NEAR(red.b, 0.125846, 1e-5);
}

TEST(GamutClip, PullsOverBrightColoursTowardLightGrey)
{
    struct Case {
        RgbF in;
        RgbF out;
    };
    // Channels move toward a grey and equal channels stay equal: magenta's spread of 255 shrinks
    // to 180.74 - 106.47 = 74.27, while pure red and white come back unchanged.
    const Case cases[] = {
        {{255, 0, 255}, {180.74, 106.47, 180.74}},   {{0, 255, 255}, {166.73, 210.87, 210.87}},
        {{200, 100, 200}, {191.12, 127.24, 191.12}}, {{255, 0, 0}, {255, 0, 0}},
        {{255, 255, 255}, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        const RgbF got = gamutClip(c.in.r, c.in.g, c.in.b);
        EXPECT_NEAR(got.r, c.out.r, 0.005) << c.in.r << "," << c.in.g << "," << c.in.b;
        EXPECT_NEAR(got.g, c.out.g, 0.005);
        EXPECT_NEAR(got.b, c.out.b, 0.005);
    }
}

} // namespace
} // namespace tavelo

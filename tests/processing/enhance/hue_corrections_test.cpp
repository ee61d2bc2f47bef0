// Warm-tone corrections, brown exemption and the teal depth.
#include "tavelo_shared/processing/enhance/hue_corrections.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

void expectRgb(const Rgbd& got, const Rgbd& want, double tol, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
}

TEST(MagentaPastel, PinkMovesHalfwayToItsPastel)
{
    // hue 332.7, S 0.478, Y 158.59: every ramp at 1, target 206.795, k 0.7.
    expectRgb(magentaPastel(230, 120, 170), {213.7565, 180.7565, 195.7565}, 1e-9, "pink");
}

TEST(MagentaPastel, LeavesOtherColoursAlone)
{
    expectRgb(magentaPastel(230, 120, 10), {230, 120, 10}, 0, "orange (hue outside 300..350)");
    expectRgb(magentaPastel(120, 110, 115), {120, 110, 115}, 0, "chroma below 15");
    expectRgb(magentaPastel(170, 120, 230), {170, 120, 230}, 0, "blue largest");
}

TEST(DarkNeutralDesat, Examples)
{
    expectRgb(darkNeutralDesat(60, 60, 60), {60, 60, 60}, 1e-12, "neutral dark grey stays");
    // Bright near-grey: k = 0.7 toward its luma 192.42.
    const double y = 0.299 * 200 + 0.587 * 190 + 0.114 * 185;
    expectRgb(darkNeutralDesat(200, 190, 185), {200 + (y - 200) * 0.7, 190 + (y - 190) * 0.7, 185 + (y - 185) * 0.7},
              1e-9, "bright near-grey");
    // Saturated and dark: unchanged and not clamped.
    expectRgb(darkNeutralDesat(-5, 10, 100), {-5, 10, 100}, 0, "saturated dark");
}

TEST(DarkNeutralDesat, MagentaShadowsUseTheLowerThreshold)
{
    // Y 100 with a magenta hue: threshold 95, so a dim magenta-grey is kept.
    const Rgbd magenta = darkNeutralDesat(110, 95, 105);
    expectRgb(magenta, {110, 95, 105}, 0, "magenta above 95");
    // The same luma, green-tinted: threshold 120 and it is pulled in.
    const Rgbd green = darkNeutralDesat(95, 105, 95);
    EXPECT_GT(green[0], 95);
}

TEST(BrownSnapExempt, Table)
{
    struct Case {
        double hue, chroma, expected;
    };
    for (const Case c : {Case{37, 80, 1}, Case{20, 40, 0.6}, Case{60, 0, 0}, Case{4.9, 0, 0}, Case{33, 200, 0.5},
                         Case{40, 200, 2.0 / 3}, Case{39, 0, 1}, Case{45, 0, 0}}) {
        EXPECT_NEAR(brownSnapExempt(c.hue, c.chroma), c.expected, 1e-12) << c.hue << "/" << c.chroma;
    }
}

TEST(TealDepth, SwitchedOffOrPaleEntryLeavesScalesAtOne)
{
    // A light saturated cyan scores.
    ASSERT_GT(tealDepthWeight(160, 250, 240), 0);
    EXPECT_EQ(tealDepthScales(160, 250, 240, 240, 250, 160, 0.0), (std::pair<double, double>{1, 1}));
    // Entry colour nearly grey (Oklab chroma <= 0.04): no teal depth.
    EXPECT_EQ(tealDepthScales(160, 250, 240, 200, 201, 200), (std::pair<double, double>{1, 1}));
}

TEST(TealDepth, LightCyanDarkensRedMost)
{
    const double w = tealDepthWeight(160, 250, 240);
    const auto [red, greenBlue] = tealDepthScales(160, 250, 240, 240, 250, 160);
    EXPECT_NEAR(red, 1 - std::min(0.9, 0.9 * w), 1e-12);
    EXPECT_NEAR(greenBlue, 1 - 0.4 * w, 1e-12);
    EXPECT_LT(red, greenBlue);
    // hue 173 (plateau), L 205: only the saturation ramp is below 1.
    EXPECT_NEAR(w, (90.0 / 250 - 0.28) / 0.17, 1e-12);
}

TEST(TealDepth, WeightGates)
{
    EXPECT_EQ(tealDepthWeight(20, 23, 22), 0);    // too dark
    EXPECT_EQ(tealDepthWeight(240, 230, 235), 0); // red largest
    EXPECT_EQ(tealDepthWeight(120, 200, 240), 0); // blue well above green
    EXPECT_EQ(tealDepthWeight(60, 120, 110), 0);  // too dark a lightness
    EXPECT_NEAR(paleCoolWeight(128, 128, 128), 1, 1e-9);
    EXPECT_EQ(paleCoolWeight(0, 255, 255), 0);
}

TEST(DepthWeights, OnlyTheirOwnHues)
{
    EXPECT_GT(orangeDepthWeight(230, 130, 20), 0);
    EXPECT_EQ(orangeDepthWeight(20, 130, 230), 0);
    EXPECT_GT(blueDepthWeight(20, 30, 90), 0);
    EXPECT_EQ(blueDepthWeight(90, 30, 20), 0);
    EXPECT_GT(violetWeight(90, 20, 200), 0);
    EXPECT_EQ(violetWeight(200, 20, 90), 0);
}

TEST(SkinChromaFloor, PushesOnlyGreySkin)
{
    const SkinTint tint{0.2, -0.05, -0.2};
    const Rgbd grey = skinChromaFloorApply(tint, 150, 150, 150, 1.0);
    EXPECT_NEAR(grey[0], 150 + 0.2 * 150, 1e-9);
    EXPECT_NEAR(grey[2], 150 - 0.2 * 150, 1e-9);
    const Rgbd saturated = skinChromaFloorApply(tint, 200, 140, 100, 1.0);
    EXPECT_EQ(saturated, (Rgbd{200, 140, 100}));
}

} // namespace
} // namespace tavelo

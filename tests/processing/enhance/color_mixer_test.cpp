// Colour mixer: band weights, HSL round trip and the worked examples.
#include "tavelo_shared/processing/enhance/color_mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo {
namespace {

// Eight sliders at 0 except one. The index is not checked, so it has to be 0 to 7.
std::vector<double> band(int index, double value)
{
    std::vector<double> v(8, 0.0);
    v[index] = value;
    return v;
}
const std::vector<double> kZero(8, 0.0);

struct MixerCase {
    const char* name;
    Rgbd in;
    std::vector<double> hues;
    std::vector<double> sats;
    std::vector<double> lums;
    Rgbd expected;
};

TEST(ColorMixer, WorkedExamples)
{
    // Two bands are set here, which the helper above cannot do in one call.
    const std::vector<double> blueSats = [] {
        auto v = band(0, -1);
        v[5] = -1;
        return v;
    }();
    // At full slider, hue moves 30 degrees, so yellow goes from 60 to 90. Luminance +1 lifts red's
    // lightness from 0.5 to 0.75, and saturation -1 halves blue's from 1 to 0.5. Grey ignores even
    // the luminance sliders.
    const std::vector<MixerCase> cases = {
        {"red hue +1 turns 30 degrees", {255, 0, 0}, band(0, 1), kZero, kZero, {255, 127.5, 0}},
        {"red luminance +1", {255, 0, 0}, kZero, kZero, band(0, 1), {255, 127.5, 127.5}},
        {"blue desaturated; band 0 is 120 degrees away", {0, 0, 255}, kZero, blueSats, kZero, {63.75, 63.75, 191.25}},
        {"yellow hue +1 turns toward green", {255, 255, 0}, band(2, 1), kZero, kZero, {127.5, 255, 0}},
        {"grey is left alone",
         {128, 128, 128},
         std::vector<double>(8, 1),
         std::vector<double>(8, 1),
         std::vector<double>(8, 1),
         {128, 128, 128}},
    };
    for (const auto& c : cases) {
        const Rgbd out = colorMixerPixel(c.in[0], c.in[1], c.in[2], c.hues, c.sats, c.lums);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-9) << c.name << " channel " << i;
    }
}

TEST(ColorMixer, HueBetweenSixtyDegreeBandsBelongsToNone)
{
    // 90 degrees is 30 from band 2 (60) and band 3 (120): weight 0 from both.
    const Rgbd in = hslToRgb(90, 0.6, 0.5);
    std::vector<double> hues(8, 0.0);
    hues[2] = 1;
    hues[3] = 1;
    // The same list serves as hues, saturations and luminances, so a leak of weight in any of the
    // three would show.
    const Rgbd out = colorMixerPixel(in[0], in[1], in[2], hues, hues, hues);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(out[i], in[i]);
}

TEST(ColorMixer, TinyValuesStillRoundTripAndClamp)
{
    // Below the caller's 0.001 switch, but a set band still converts the pixel.
    const Rgbd out = colorMixerPixel(300, 10, 10, band(0, 1e-6), kZero, kZero);
    // The input of 300 is out of range on purpose: 255 proves that the pixel went through the
    // conversion.
    EXPECT_DOUBLE_EQ(out[0], 255.0);
    // With every band at exactly 0 the pixel is returned as it came.
    EXPECT_EQ(colorMixerPixel(300, 10, 10, kZero, kZero, kZero), (Rgbd{300, 10, 10}));
}

TEST(ColorMixer, ActiveOnlyAboveThresholdAndWithHueList)
{
    // Without a hue list the mixer is off, whatever the other two lists hold.
    EXPECT_FALSE(colorMixerActive(std::nullopt, band(0, 1), band(0, 1)));
    // The threshold is strict and applies to the absolute value: 0.001 and -0.001 are still off,
    // while -0.0011 switches the mixer on.
    EXPECT_FALSE(colorMixerActive(kZero, band(3, 0.001), band(3, -0.001)));
    EXPECT_TRUE(colorMixerActive(kZero, kZero, band(7, -0.0011)));
    EXPECT_TRUE(colorMixerActive(band(1, 0.5), kZero, kZero));
}

TEST(ColorMixer, ShortListIsARangeError)
{
    const std::vector<double> shortList(7, 0.0);
    // Seven entries end at index 6, so the missing band 7 must raise an error instead of being
    // read past the end.
    EXPECT_THROW(colorMixerPixel(200, 10, 10, shortList, kZero, kZero), std::out_of_range);
}

TEST(ColorMixer, HslToRgbPrimariesAndGrey)
{
    const Rgbd red = hslToRgb(0, 1, 0.5);
    EXPECT_DOUBLE_EQ(red[0], 255);
    EXPECT_DOUBLE_EQ(red[1], 0);
    EXPECT_DOUBLE_EQ(red[2], 0);
    // With saturation 0 the hue has no effect, and 1.2 * 255 = 306 is cut to 255.
    const Rgbd grey = hslToRgb(200, 0, 1.2);
    EXPECT_DOUBLE_EQ(grey[0], 255); // clamped only in the grey case
}

} // namespace
} // namespace tavelo

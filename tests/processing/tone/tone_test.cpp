// White balance estimate, auto levels, luminance gamma and the mouth hold.
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/people/mouth_hold.h"
#include "tavelo_shared/processing/tone/auto_levels.h"
#include "tavelo_shared/processing/tone/gamma.h"
#include "tavelo_shared/processing/tone/white_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavelo {
namespace {

EinkImage flatImage(int width, int height, Rgb colour)
{
    EinkImage image(width, height, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setRgb(x, y, colour);
    return image;
}

TEST(AutoWhiteBalance, GainsFollowTheBrightGreyWorld)
{
    struct Case {
        const char* story;
        Rgb colour;
        double red;
        double blue;
    };
    // Raw gains meanG / meanR and meanG / meanB, scaled by the strength.
    const Case cases[] = {
        {"warm: opposite pulls use 0.35", {200, 180, 150}, 1 + (180.0 / 200 - 1) * 0.35, 1 + (180.0 / 150 - 1) * 0.35},
        {"red and blue above green use 0.75",
         {200, 180, 190},
         1 + (180.0 / 200 - 1) * 0.75,
         1 + (180.0 / 190 - 1) * 0.75},
        {"red and blue below green use 0.35",
         {160, 180, 170},
         1 + (180.0 / 160 - 1) * 0.35,
         1 + (180.0 / 170 - 1) * 0.35},
        {"within 3 % of neutral is neutral", {180, 180, 185}, 1.0, 1.0},
        {"a raw ratio above 1.5 cancels the estimate", {112, 180, 180}, 1.0, 1.0},
        {"a scaled gain above 1.2 is clamped", {180, 180, 130}, 1 + (180.0 / 180 - 1) * 0.75, 1.2},
    };
    for (const Case& c : cases) {
        const auto [r, b] = estimateAutoWhiteBalance(flatImage(400, 300, c.colour));
        EXPECT_NEAR(r, c.red, 1e-12) << c.story;
        EXPECT_NEAR(b, c.blue, 1e-12) << c.story;
    }
}

TEST(AutoWhiteBalance, TooFewBrightSamplesGiveNeutralGains)
{
    // Dark picture with a bright warm patch of fewer than 100 samples.
    EinkImage image = flatImage(200, 200, {60, 50, 40});
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            image.setRgb(x, y, {250, 200, 150});
    const auto gains = estimateAutoWhiteBalance(image);
    EXPECT_EQ(gains.first, 1.0);
    EXPECT_EQ(gains.second, 1.0);
}

TEST(AutoWhiteBalance, BrightSamplesMustBeTwoPercentAndEveryMeanAtLeastOne)
{
    // 400 x 300 samples every second column: 60,000 samples, so 2 % is 1,200.
    auto withPatch = [](int patchRows) {
        EinkImage image = flatImage(400, 300, {60, 50, 40});
        for (int y = 0; y < patchRows; ++y)
            for (int x = 0; x < 40; ++x)
                image.setRgb(x, y, {250, 200, 150});
        return estimateAutoWhiteBalance(image);
    };
    // 10 rows: 200 bright samples, above 100 but below 2 %.
    EXPECT_EQ(withPatch(10), std::make_pair(1.0, 1.0));
    // 80 rows: 1,600 bright samples; the same patch now corrects.
    EXPECT_NE(withPatch(80), std::make_pair(1.0, 1.0));
    // Bright pixels without red: the mean red is below 1.
    EXPECT_EQ(estimateAutoWhiteBalance(flatImage(400, 300, {0, 200, 200})), std::make_pair(1.0, 1.0));
}

TEST(WhiteBalance, ImageFormScalesRedAndBlueAndTruncates)
{
    const EinkImage out = applyWhiteBalance(flatImage(2, 2, {100, 100, 250}), 1.255, 1.1);
    EXPECT_EQ(out.rgb(1, 1), (Rgb{125, 100, 255}));
}

struct Planes {
    Bytes r, g, b;
};

Planes greyRamp(std::size_t n, int low, int high)
{
    Planes p{Bytes(n), Bytes(n), Bytes(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint8_t>(low + (high - low) * static_cast<int>(i) / static_cast<int>(n - 1));
        p.r[i] = p.g[i] = p.b[i] = v;
    }
    return p;
}

TEST(AutoLevels, AWideRangeIsLeftAlone)
{
    // 1 % and 99 % points at 3 and 252.
    Planes p = greyRamp(1000, 100, 150);
    for (int i = 0; i < 20; ++i) {
        p.r[i] = p.g[i] = p.b[i] = 3;
        p.r[999 - i] = p.g[999 - i] = p.b[999 - i] = 252;
    }
    const Planes before = p;
    autoLevelsArrays(p.r, p.g, p.b, 100, 10);
    EXPECT_EQ(p.r, before.r);
}

TEST(AutoLevels, ANarrowRangeIsStretched)
{
    // 1 % and 99 % points of a 6..240 ramp lie at about 8 and 238.
    Planes p = greyRamp(1000, 6, 240);
    autoLevelsArrays(p.r, p.g, p.b, 100, 10);
    EXPECT_EQ(p.r.front(), 0);
    EXPECT_EQ(p.r.back(), 255);
    EXPECT_EQ(p.r[500], p.g[500]);
    // Colour ratios stay: a reddish pixel keeps red above green.
    Planes c = greyRamp(1000, 60, 200);
    c.r[500] = 150;
    c.g[500] = 100;
    c.b[500] = 100;
    autoLevelsArrays(c.r, c.g, c.b, 100, 10);
    EXPECT_NEAR(static_cast<double>(c.r[500]) / c.g[500], 1.5, 0.03);
}

TEST(AutoLevels, LowPointIsOneWhenBinZeroAloneReachesOnePercent)
{
    // 5 % black pixels, the rest 100..200: the low point becomes 1, so a
    // 1-luma pixel maps to 0 and the blacks stay black grey.
    Planes p = greyRamp(1000, 100, 200);
    for (int i = 0; i < 50; ++i)
        p.r[i] = p.g[i] = p.b[i] = 0;
    p.r[60] = p.g[60] = p.b[60] = 1;
    autoLevelsArrays(p.r, p.g, p.b, 100, 10);
    EXPECT_EQ(p.r[0], 0);
    EXPECT_EQ(p.r[60], 0);
}

TEST(AutoLevels, OnePointLevelPictureIsLeftAlone)
{
    // The 1 % and 99 % points share a level: there is no range to stretch,
    // and a flat or nearly flat picture keeps its tones instead of going black.
    Planes flat = greyRamp(1000, 100, 100);
    const Planes before = flat;
    autoLevelsArrays(flat.r, flat.g, flat.b, 100, 10);
    EXPECT_EQ(flat.r, before.r);

    Planes nearly = greyRamp(1000, 120, 120);
    for (int i = 0; i < 9; ++i)
        nearly.r[i] = nearly.g[i] = nearly.b[i] = static_cast<uint8_t>(30 + 20 * i);
    const Planes kept = nearly;
    autoLevelsArrays(nearly.r, nearly.g, nearly.b, 100, 10);
    EXPECT_EQ(nearly.r, kept.r);

    EinkImage image = flatImage(50, 20, {90, 120, 60});
    const EinkImage out = applyAutoLevels(image);
    EXPECT_EQ(out.rgb(7, 3), (Rgb{90, 120, 60}));
}

TEST(AutoLevels, APixelOfLumaBelowOneComesOutGrey)
{
    // The low point is at least 1 (0 counts as unset), so a pixel of luma
    // 0.57 lies below it: its target is 0, given to all three channels.
    Planes p = greyRamp(50, 0, 100);
    p.r[0] = 0, p.g[0] = 0, p.b[0] = 5;
    EinkImage image(50, 1, 3);
    for (std::size_t i = 0; i < 50; ++i)
        image.setRgb(static_cast<int>(i), 0, {p.r[i], p.g[i], p.b[i]});
    autoLevelsArrays(p.r, p.g, p.b, 50, 1);
    EXPECT_EQ((Rgb{p.r[0], p.g[0], p.b[0]}), (Rgb{0, 0, 0}));
    EXPECT_EQ(applyAutoLevels(image).rgb(0, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(p.r[49], 255); // the ramp is stretched
}

TEST(AutoLevels, ImageFormAgreesWithThePlanes)
{
    Planes p = greyRamp(1000, 30, 220);
    for (std::size_t i = 0; i < 1000; i += 7)
        p.r[i] = static_cast<uint8_t>(p.r[i] / 2);
    EinkImage image(100, 10, 3);
    for (std::size_t i = 0; i < 1000; ++i)
        image.setRgb(i % 100, i / 100, {p.r[i], p.g[i], p.b[i]});
    autoLevelsArrays(p.r, p.g, p.b, 100, 10);
    const EinkImage out = applyAutoLevels(image);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(out.rgb(i % 100, i / 100), (Rgb{p.r[i], p.g[i], p.b[i]})) << i;
}

TEST(Gamma, LumaGammaKeepsRatiosAndTurnsNearBlackGrey)
{
    Bytes r{100, 0, 200}, g{50, 0, 100}, b{25, 1, 50};
    gammaArrays(r, g, b, 3, nullptr, 1.0 / 1.5, 1.0 / 1.2);
    // Pixel 0: luma 57.6 -> 255 * (57.6/255)^(1/1.5), channels scaled by out / luma, truncated.
    const double l = 0.299 * 100 + 0.587 * 50 + 0.114 * 25;
    const double out = std::pow(l / 255.0, 1.0 / 1.5) * 255.0;
    EXPECT_EQ(r[0], static_cast<uint8_t>(100 * out / l));
    EXPECT_EQ(g[0], static_cast<uint8_t>(50 * out / l));
    // Pixel 1 has luma 0.114: it comes out grey.
    EXPECT_EQ(r[1], g[1]);
    EXPECT_EQ(g[1], b[1]);
}

TEST(Gamma, MouthWeightsHoldTheMilderGamma)
{
    Bytes r{80, 80}, g{80, 80}, b{80, 80};
    const Bytes weights{255, 0};
    gammaArrays(r, g, b, 2, &weights, 1.0 / 1.5, mouthInverse(1.5));
    EXPECT_EQ(r[0], static_cast<uint8_t>(std::pow(80 / 255.0, 1 / 1.2) * 255.0 + 1e-9));
    EXPECT_GT(r[1], r[0]);
    EXPECT_DOUBLE_EQ(mouthInverse(1.5), 1.0 / 1.2);
    EXPECT_DOUBLE_EQ(mouthInverse(1.1), 1.0 / 1.1);

    // The preview form ignores weights of the wrong length.
    EinkImage image(2, 1, 3);
    image.setRgb(0, 0, {80, 80, 80});
    image.setRgb(1, 0, {80, 80, 80});
    const Bytes wrong{255, 255, 255};
    const EinkImage out = applyGamma(image, &wrong, 1.5);
    EXPECT_EQ(out.rgb(0, 0), out.rgb(1, 0));
    EXPECT_EQ(out.rgb(0, 0).r, r[1]);
}

TEST(Gamma, EveryKindOfColourMatchesThePixelFormula)
{
    // Pixels that share a luma sum 299 r + 587 g + 114 b share one power;
    // each must still come out as its own formula gives, weighted mouth
    // pixels included, in both forms and in bands sharing a table filled
    // up front.
    const int width = 1024, height = 1024;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    Bytes r(n), g(n), b(n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = (static_cast<uint32_t>(i) * 2654435761u) >> 8; // 2^20 colours spread over the cube
        r[i] = static_cast<uint8_t>(c >> 16);
        g[i] = static_cast<uint8_t>(c >> 8);
        b[i] = static_cast<uint8_t>(c);
        weights[i] = i % 7 == 0 ? static_cast<uint8_t>(i % 256) : 0;
    }
    const auto expected = [&](std::size_t i, double exponent, double mouthExponent) {
        const double l = 0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i];
        const double out = gammaLuma(l / 255.0, exponent, weights[i], mouthExponent);
        const auto channel = [&](double v) { return truncToByte(std::clamp(v, 0.0, 255.0)); };
        if (l < 1.0)
            return Rgb{channel(out), channel(out), channel(out)};
        return Rgb{channel(r[i] * out / l), channel(g[i] * out / l), channel(b[i] * out / l)};
    };
    for (const double gamma : {1.2, 1.5, 0.7, 3.0}) {
        const double exponent = 1.0 / gamma, mouthExponent = mouthInverse(gamma);
        Bytes pr = r, pg = g, pb = b;
        gammaArrays(pr, pg, pb, n, &weights, exponent, mouthExponent);
        Bytes bytes(n * 3);
        for (std::size_t i = 0; i < n; ++i)
            bytes[3 * i] = r[i], bytes[3 * i + 1] = g[i], bytes[3 * i + 2] = b[i];
        const EinkImage source = EinkImage::fromBytes(std::move(bytes), width, height, 3);
        const EinkImage image = applyGamma(source, &weights, gamma);
        GammaBands bands(weights.data(), gamma);
        bands.fill(GammaBands::kKeys / 3, GammaBands::kKeys);
        bands.fill(0, GammaBands::kKeys / 3);
        Bytes banded(n * 3);
        bands.rows(source, banded.data(), height / 2, height);
        bands.rows(source, banded.data(), 0, height / 2);
        int wrongPlanes = 0, wrongImage = 0, wrongBands = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Rgb want = expected(i, exponent, mouthExponent);
            wrongPlanes += !(Rgb{pr[i], pg[i], pb[i]} == want);
            wrongImage += !(image.rgb(static_cast<int>(i % width), static_cast<int>(i / width)) == want);
            wrongBands += !(Rgb{banded[3 * i], banded[3 * i + 1], banded[3 * i + 2]} == want);
        }
        EXPECT_EQ(wrongPlanes, 0) << "gamma " << gamma;
        EXPECT_EQ(wrongImage, 0) << "gamma " << gamma;
        EXPECT_EQ(wrongBands, 0) << "gamma " << gamma;
    }
}

TEST(MouthHold, OnePixelMouthHoldsOnlyItself)
{
    Bytes skin(25, 1);
    skin[12] = 4; // centre of 5 x 5
    const auto weights = mouthHoldWeights(skin, 5, 5);
    ASSERT_TRUE(weights);
    EXPECT_EQ((*weights)[12], 255);
    EXPECT_EQ((*weights)[11], 0);
    EXPECT_EQ((*weights)[6], 0);
}

TEST(MouthHold, EdgeCodesRampAroundWithoutHoldingThemselves)
{
    // A 10 x 10 block of code 5 in a 40 x 40 plane: half 5, inner 6, outer 12 units.
    Bytes skin(1600, 0);
    for (int y = 15; y < 25; ++y)
        for (int x = 15; x < 25; ++x)
            skin[y * 40 + x] = 5;
    const auto weights = mouthHoldWeights(skin, 40, 40);
    ASSERT_TRUE(weights);
    EXPECT_EQ((*weights)[20 * 40 + 20], 0);   // code 5 keeps 0
    EXPECT_EQ((*weights)[20 * 40 + 14], 255); // 1 step: 3 units <= inner
    EXPECT_EQ((*weights)[20 * 40 + 12], 128); // 3 steps: 9 units, (12-9)*255/6 = 127.5 -> 128
    EXPECT_EQ((*weights)[20 * 40 + 11], 0);   // 4 steps: 12 units = outer
}

TEST(MouthHold, AbsentWithoutMouthOrWithWrongSizes)
{
    EXPECT_FALSE(mouthHoldWeights(Bytes(16, 1), 4, 4));
    EXPECT_FALSE(mouthHoldWeights(Bytes(15, 4), 4, 4));
    EXPECT_FALSE(mouthHoldWeights(Bytes{}, 0, 0));
}

TEST(MouthHold, OnlyGammasAboveTheMouthGammaBuildWeights)
{
    Bytes skin(16, 0);
    skin[5] = 4;
    struct Case {
        double gamma;
        bool built;
    };
    const Case cases[] = {{1.2, false}, {1.204, false}, {1.21, true}, {1.5, true}};
    for (const Case& c : cases) {
        EinkProcessParamsFields f;
        f.gamma = c.gamma;
        const EinkProcessParams params(f);
        EXPECT_EQ(mouthHoldFor(params, &skin, 4, 4).has_value(), c.built) << c.gamma;
    }
    EinkProcessParamsFields f;
    f.gamma = 1.5;
    EXPECT_FALSE(mouthHoldFor(EinkProcessParams(f), nullptr, 4, 4));
}

} // namespace
} // namespace tavelo

#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/people/portrait_folds.h"

#include "tests/support/filter_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace tavelo {
namespace {

constexpr Rgb kFace{200, 150, 120};

// 32 x 32 picture in the face colour; the first `skin` pixels (index order)
// are skin, the next `hair` pixels hair.
struct FoldFixture {
    EinkImage picture;
    Bytes skin;
    Bytes hair;
};

FoldFixture scalpFixture(int skinCount, int hairCount, Rgb hairColour = kFace)
{
    RgbPlanes p = test::flatPlanes(32, 32, kFace.r, kFace.g, kFace.b);
    FoldFixture f{EinkImage(), Bytes(1024, 0), Bytes(1024, 0)};
    for (int i = 0; i < skinCount; ++i)
        f.skin[i] = 1;
    for (int i = skinCount; i < skinCount + hairCount; ++i) {
        f.hair[i] = 255;
        p.set(i, hairColour);
    }
    f.picture = p.toImage();
    return f;
}

std::string fixed(double v, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

TEST(FoldScalpFuzz, NeedsSixtyFourOfEachAndAtMostTwentyPercentHair)
{
    struct Case {
        int skin, hair;
        bool folds;
    };
    const Case cases[] = {
        {256, 63, false}, // too little hair
        {63, 15, false},  // too little skin
        {256, 64, true},  // hair share exactly 20 %: examined
        {255, 64, false}, // 20.06 %: left alone without a report
        {600, 64, true},
    };
    for (const Case& c : cases) {
        FoldFixture f = scalpFixture(c.skin, c.hair);
        const ScalpFold out = foldScalpFuzz(f.picture, f.skin, f.hair);
        EXPECT_EQ(out.report.has_value(), c.folds) << c.skin << "/" << c.hair;
        EXPECT_EQ(!out.hair.has_value(), c.folds);
        if (!c.folds) {
            EXPECT_EQ(out.skin, f.skin);
            EXPECT_EQ(*out.hair, f.hair);
        }
    }
    FoldFixture f = scalpFixture(256, 64);
    const ScalpFold out = foldScalpFuzz(f.picture, f.skin, f.hair);
    EXPECT_EQ(*out.report, "scalp fuzz folded into skin: hair 20.0% of the person, chroma 0.000 from the face");
    EXPECT_EQ(out.skin[256 + 10], 1);
    EXPECT_EQ(out.skin[900], 0);
}

TEST(FoldScalpFuzz, HairOfAnotherColourIsKeptWithAReport)
{
    FoldFixture f = scalpFixture(400, 64, {90, 90, 90});
    const ScalpFold out = foldScalpFuzz(f.picture, f.skin, f.hair);
    const Oklab face = oklab(kFace.r, kFace.g, kFace.b);
    const Oklab grey = oklab(90, 90, 90);
    const double m = std::hypot(grey.a - face.a, grey.b - face.b);
    ASSERT_GT(m, 0.016);
    ASSERT_TRUE(out.report.has_value());
    EXPECT_EQ(*out.report, "hair kept: hair " + fixed(100.0 * 64 / 464, 1) + "% of the person, chroma " + fixed(m, 3)
                               + " from the face");
    ASSERT_TRUE(out.hair.has_value());
    EXPECT_EQ(*out.hair, f.hair);
    EXPECT_EQ(out.skin, f.skin);
}

TEST(FoldScalpFuzz, OnlyUncodedHairPixelsBecomeSkin)
{
    FoldFixture f = scalpFixture(400, 80);
    f.skin[400] = 3; // clothes under hair
    f.skin[401] = 2; // eye area
    f.skin[402] = 5; // mouth
    const ScalpFold out = foldScalpFuzz(f.picture, f.skin, f.hair);
    ASSERT_FALSE(out.hair.has_value());
    EXPECT_EQ(out.skin[400], 3);
    EXPECT_EQ(out.skin[401], 2);
    EXPECT_EQ(out.skin[402], 5);
    EXPECT_EQ(out.skin[403], 1);
    // Planes of the wrong size are returned as they are.
    const ScalpFold wrong = foldScalpFuzz(f.picture, Bytes(10, 1), f.hair);
    EXPECT_FALSE(wrong.report.has_value());
    EXPECT_EQ(wrong.skin.size(), 10u);
}

// 32 x 32: 256 skin pixels in the face colour, then `clothes` clothes pixels,
// the first `matching` of them in the face colour, the rest blue.
FoldFixture bareSkinFixture(int clothes, int matching, Rgb face = kFace)
{
    RgbPlanes p = test::flatPlanes(32, 32, face.r, face.g, face.b);
    FoldFixture f{EinkImage(), Bytes(1024, 0), {}};
    for (int i = 0; i < 256; ++i)
        f.skin[i] = 1;
    for (int i = 256; i < 256 + clothes; ++i) {
        f.skin[i] = 3;
        if (i >= 256 + matching)
            p.set(i, {40, 60, 200});
    }
    f.picture = p.toImage();
    return f;
}

TEST(FoldBareSkin, ClothesInTheFaceColourBecomeSkin)
{
    FoldFixture f = bareSkinFixture(128, 64);
    const BareSkinFold out = foldBareSkin(f.picture, f.skin);
    ASSERT_TRUE(out.report.has_value());
    EXPECT_EQ(*out.report, "bare skin folded into skin: 50.0% of the clothes plane (64 px) in the face's own colour");
    EXPECT_EQ(out.skin[256], 1);
    EXPECT_EQ(out.skin[256 + 64], 3);

    // 63 clothes pixels: not examined.
    FoldFixture few = bareSkinFixture(63, 63);
    const BareSkinFold none = foldBareSkin(few.picture, few.skin);
    EXPECT_FALSE(none.report.has_value());
    EXPECT_EQ(none.skin, few.skin);
    // Nothing matches: no report, plane unchanged.
    FoldFixture blue = bareSkinFixture(128, 0);
    const BareSkinFold kept = foldBareSkin(blue.picture, blue.skin);
    EXPECT_FALSE(kept.report.has_value());
    EXPECT_EQ(kept.skin, blue.skin);
}

TEST(FoldBareSkin, DarkClothesAndAHuelessFace)
{
    // Same hue as the face but too dark (Oklab L below 0.5).
    FoldFixture f = bareSkinFixture(128, 128);
    RgbPlanes p = readRgbPlanes(f.picture);
    for (int i = 256; i < 384; ++i)
        p.set(i, {60, 45, 36});
    ASSERT_LT(oklab(60, 45, 36).L, 0.5);
    const BareSkinFold dark = foldBareSkin(p.toImage(), f.skin);
    EXPECT_FALSE(dark.report.has_value());

    FoldFixture grey = bareSkinFixture(128, 128, {128, 128, 128});
    const BareSkinFold out = foldBareSkin(grey.picture, grey.skin);
    ASSERT_TRUE(out.report.has_value());
    EXPECT_EQ(*out.report, "clothes kept: the face has no hue to match (chroma 0.000)");
    EXPECT_EQ(out.skin, grey.skin);
}

double lumaOf(const std::array<double, 3>& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

TEST(PaleRose, LeavesNonSkinAndExtremesAlone)
{
    struct Case {
        std::optional<double> gate;
        Rgb c;
    };
    const Case cases[] = {
        {0.0, {200, 150, 120}}, // gate weight 0
        {1.0, {100, 150, 100}}, // red not the largest
        {1.0, {40, 30, 25}},    // luma 45 or less
        {1.0, {255, 250, 248}}, // luma 250 or more
        {1.0, {200, 190, 180}}, // saturation 0.1
    };
    for (const Case& c : cases) {
        const auto out = paleRose(true, c.gate, c.c.r, c.c.g, c.c.b, 1.0);
        EXPECT_EQ(out, (std::array<double, 3>{double(c.c.r), double(c.c.g), double(c.c.b)}))
            << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
    }
}

TEST(PaleRose, TintsTowardsTheInksAtTheSameLuma)
{
    // Gated skin at full strength lands on the white-red mix of its own luma.
    const auto out = paleRose(true, 1.0, 200, 150, 120, 1.0);
    const double y = 0.299 * 200 + 0.587 * 150 + 0.114 * 120;
    EXPECT_NEAR(lumaOf(out), y, 1e-9);
    const double t = (232 - y) / (232 - 67.111);
    EXPECT_NEAR(out[1], 232 * (1 - t) + 19 * t, 1e-2);

    // Darker than the red ink: the red scaled to the luma, no more colourful
    // than the pixel (spread 30).
    const auto dark = paleRose(true, std::nullopt, 60, 40, 30, 1.0);
    EXPECT_NEAR(lumaOf(dark), 0.299 * 60 + 0.587 * 40 + 0.114 * 30, 1e-9);
    EXPECT_NEAR(dark[0] - std::min(dark[1], dark[2]), 30.0, 1e-9);
    EXPECT_GT(dark[0], dark[1]);
    // Half strength goes half the way.
    const auto half = paleRose(true, 1.0, 200, 150, 120, 0.5);
    EXPECT_NEAR(half[2], 120 + (out[2] - 120) * 0.5, 1e-9);
    // The measured palette is used when ideal inks are not asked for.
    EXPECT_NE(paleRose(false, 1.0, 200, 150, 120, 1.0), out);
}

TEST(DitherColourHelpers, SmallFunctions)
{
    EXPECT_EQ(scaleChroma(300, -5, 10, 1.0), (std::array<double, 3>{255, 0, 10}));
    const auto grey = scaleChroma(200, 100, 50, 0.0);
    EXPECT_DOUBLE_EQ(grey[0], grey[2]);
    EXPECT_DOUBLE_EQ(eyeLiftChromaGate(100, 110, 125), 1.0); // spread 25
    EXPECT_DOUBLE_EQ(eyeLiftChromaGate(100, 110, 130), 0.0); // spread 30
    EXPECT_DOUBLE_EQ(eyeLiftChromaGate(100, 110, 127.5), 0.5);
    EXPECT_DOUBLE_EQ(hairGoldWeight(200, 150, 100), 1.0);
    EXPECT_DOUBLE_EQ(hairGoldWeight(90, 90, 90), 0.0);
    EXPECT_DOUBLE_EQ(hairGoldWeight(0.5, 0.2, 0.1), 0.0);
    EXPECT_NEAR(skinHueWeight(200, 150, 120), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(skinHueWeight(120, 150, 200), 0.0);
    EXPECT_EQ(eyeNeutralTarget(200, 100, 50, 0.0, 0.3), (std::array<double, 3>{200, 100, 50}));
    const auto neutral = eyeNeutralTarget(200, 100, 50, 1.0, 0.0);
    EXPECT_DOUBLE_EQ(neutral[0], neutral[1]);
    EXPECT_GT(scleraWeight(200, 205, 215), 0.99);
    EXPECT_DOUBLE_EQ(scleraWeight(200, 160, 150), 0.0);
}

TEST(ScleraLockMap, BrightWhiteCountsOnlyNextToAnIris)
{
    // One row: iris (2 dark), white, white, a gap, then white without an iris.
    const std::vector<Rgb> row = {{30, 30, 30},    {30, 30, 30},    {200, 205, 215}, {200, 205, 215},
                                  {128, 128, 128}, {200, 205, 215}, {200, 205, 215}};
    const Bytes gate = {2, 2, 2, 2, 0, 2, 2};
    auto channel = [&](int c) {
        return [&row, c](std::size_t i) -> double { return c == 0 ? row[i].r : c == 1 ? row[i].g : row[i].b; };
    };
    const Bytes map = scleraLockMap(gate, 7, 1, channel(0), channel(1), channel(2));
    EXPECT_EQ(map, (Bytes{0, 0, 255, 255, 0, 0, 0}));

    // A single dark pixel is too small to lock anything.
    const Bytes oneDark = {0, 2, 2, 2, 0, 0, 0};
    EXPECT_EQ(scleraLockMap(oneDark, 7, 1, channel(0), channel(1), channel(2)), Bytes(7, 0));
    EXPECT_EQ(scleraLockMap(Bytes(7, 1), 7, 1, channel(0), channel(1), channel(2)), Bytes(7, 0));
}

} // namespace
} // namespace tavelo

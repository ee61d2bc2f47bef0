#include "tavelo_shared/processing/people/skin_regions.h"

#include "tests/support/filter_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavelo {
namespace {

using test::at;

constexpr Rgb kSkin{200, 150, 120}; // passes the strict test, luma ~162
constexpr Rgb kGrey{128, 128, 128};

void paint(RgbPlanes& p, int x, int y, Rgb c) { p.set(at(p, x, y), c); }

// Fills blocks [bx0, bx1) x [by0, by1) with skin; in each block only the first
// `passing` of its 16 sample positions (every second row and column) are skin,
// the rest of the block is grey.
void skinBlocks(RgbPlanes& p, int bx0, int by0, int bx1, int by1, int passing = 16)
{
    for (int by = by0; by < by1; ++by)
        for (int bx = bx0; bx < bx1; ++bx) {
            for (int dy = 0; dy < 8; ++dy)
                for (int dx = 0; dx < 8; ++dx)
                    paint(p, bx * 8 + dx, by * 8 + dy, kGrey);
            for (int s = 0; s < passing; ++s)
                paint(p, bx * 8 + (s % 4) * 2, by * 8 + (s / 4) * 2, kSkin);
        }
}

TEST(SkinGamut, StrictAndLooseTests)
{
    struct Case {
        Rgb c;
        bool strict, loose;
    };
    const Case cases[] = {
        {{200, 150, 120}, true, true},   // hue 22.5, s 0.4
        {{128, 128, 128}, false, false}, // no chroma
        {{120, 150, 100}, false, false}, // green largest
        {{240, 80, 60}, false, true},    // s 0.75: above the strict 0.65
        {{200, 120, 140}, true, true},   // hue 345 with s 0.4 <= 0.5
        {{200, 80, 180}, false, true},   // hue 310 with s 0.6 > 0.5
        {{200, 200, 90}, false, false},  // red ties green: hue 60
        {{40, 25, 20}, false, true},     // luma 28.9: only the wide range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSkinGamut(c.c.r, c.c.g, c.c.b), c.strict) << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
        EXPECT_EQ(isSkinGamutLoose(c.c.r, c.c.g, c.c.b), c.loose)
            << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
    }
}

TEST(SkinRegions, BlockNeedsMoreThanFortyFivePercentOfItsSamples)
{
    // 100 x 100 (13 x 13 = 169 blocks) needs 24 connected blocks: use 30.
    for (int passing : {7, 8}) {
        RgbPlanes p = test::greyPlanes(100, 100, 128);
        skinBlocks(p, 2, 2, 8, 7, passing);
        const auto regions = buildSkinRegions(p.r, p.g, p.b, 100, 100);
        EXPECT_EQ(regions.has_value(), passing == 8) << passing;
    }
}

TEST(SkinRegions, MinimumComponentSize)
{
    struct Case {
        int w, h, blocks;
        bool found;
    };
    // 169 blocks: max(24, round(0.845)) = 24. Panel 30,000 blocks: 150.
    const Case cases[] = {
        {100, 100, 23, false}, {100, 100, 24, true}, {1200, 1600, 149, false}, {1200, 1600, 150, true}};
    for (const Case& c : cases) {
        RgbPlanes p = test::greyPlanes(c.w, c.h, 128);
        const int across = 12; // a 12-block-wide band
        skinBlocks(p, 0, 0, across, c.blocks / across);
        skinBlocks(p, 0, c.blocks / across, c.blocks % across, c.blocks / across + 1);
        const auto regions = buildSkinRegions(p.r, p.g, p.b, c.w, c.h);
        EXPECT_EQ(regions.has_value(), c.found) << c.w << " " << c.blocks;
    }
    // A lone sample-passing block is a skin block but not a region.
    RgbPlanes tiny = test::greyPlanes(9, 9, 128);
    paint(tiny, 8, 8, kSkin); // block (1, 1) has one sample, which passes
    EXPECT_FALSE(buildSkinRegions(tiny.r, tiny.g, tiny.b, 9, 9).has_value());
}

TEST(SkinRegions, ClassesIdsMeansAndOutliers)
{
    RgbPlanes p = test::greyPlanes(100, 100, 128);
    // Region of blocks x 2..7, y 2..6 in a darker skin (luma 99.7).
    for (int y = 16; y < 56; ++y)
        for (int x = 16; x < 64; ++x)
            paint(p, x, y, {130, 90, 70});
    paint(p, 20, 20, {100, 70, 55});   // dark (luma 77), within 50 of the mean
    paint(p, 22, 20, {230, 60, 70});   // saturated red, hue 356, luma 112
    paint(p, 24, 20, {250, 235, 225}); // luma 238: an outlier
    paint(p, 26, 20, {20, 20, 20});    // dark but 85 below the mean: an outlier
    const auto regions = buildSkinRegions(p.r, p.g, p.b, 100, 100);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(regions->regionCount(), 1);
    // Only strict-skin pixels are averaged: 1916 region pixels and the dark one.
    EXPECT_DOUBLE_EQ(regions->meanR[1], (1916 * 130.0 + 100) / 1917);
    EXPECT_EQ(regions->meanR[0], 0.0);
    EXPECT_EQ(regions->classMap[at(p, 30, 30)], kSkinRegionSkin);
    EXPECT_EQ(regions->classMap[at(p, 20, 20)], kSkinRegionDark);
    EXPECT_EQ(regions->classMap[at(p, 22, 20)], kSkinRegionSaturatedRed);
    EXPECT_EQ(regions->classMap[at(p, 24, 20)], kSkinRegionOutside);
    EXPECT_EQ(regions->classMap[at(p, 26, 20)], kSkinRegionOutside);
    EXPECT_EQ(regions->classMap[at(p, 4, 30)], kSkinRegionOutside);
    EXPECT_EQ(regions->regionIds[at(p, 24, 20)], 1);
    // The one-block border belongs to the region, the diagonal does not.
    EXPECT_EQ(regions->regionIds[at(p, 10, 30)], 1); // block (1, 3)
    EXPECT_EQ(regions->regionIds[at(p, 4, 30)], 0);  // block (0, 3)
    EXPECT_EQ(regions->regionIds[at(p, 10, 10)], 0); // diagonal block (1, 1)
}

TEST(SkinRegions, TwoRegionsAreNumberedInScanOrder)
{
    RgbPlanes p = test::greyPlanes(200, 100, 128);
    skinBlocks(p, 15, 1, 21, 6); // met first (top row 1)
    skinBlocks(p, 1, 3, 7, 8);
    const auto regions = buildSkinRegions(p.r, p.g, p.b, 200, 100);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(regions->regionCount(), 2);
    EXPECT_EQ(regions->regionIds[at(p, 15 * 8, 8)], 1);
    EXPECT_EQ(regions->regionIds[at(p, 8, 3 * 8)], 2);
}

TEST(SkinRegionLift, MovesSkinOnlyAsTheClassSays)
{
    RgbPlanes snap = test::greyPlanes(4, 1, 128);
    snap.set(0, kSkin);
    snap.set(1, kSkin);
    snap.set(2, kSkin);
    snap.set(3, kGrey);
    SkinRegions regions;
    regions.classMap = {kSkinRegionSkin, kSkinRegionDark, kSkinRegionSaturatedRed, kSkinRegionSkin};
    regions.regionIds = {0, 1, 0, 1};
    regions.meanR = {0, 200};
    regions.meanG = {0, 150};
    regions.meanB = {0, 120};
    RgbPlanes work = snap;
    work.set(0, {180, 150, 130});
    work.set(2, {220, 100, 90});
    applySkinRegionLift(work.r, work.g, work.b, snap.r, snap.g, snap.b, regions, 4);

    // Class 1, no region: lift only. Y = 157.8, a = 0.18, T = 187.0.
    const double y0 = 0.299 * 180 + 0.587 * 150 + 0.114 * 130;
    const double t0 = y0 + (255 - y0) * 0.3;
    EXPECT_EQ(work.r[0], static_cast<int>(std::lround(180 + (t0 - 180) * 0.18)));
    EXPECT_EQ(work.b[0], static_cast<int>(std::lround(130 + (t0 - 130) * 0.18)));
    EXPECT_EQ(work.at(1), kSkin); // class 2 never changes
    // Class 3: half of the remaining colour goes.
    const double y2 = 0.299 * 220 + 0.587 * 100 + 0.114 * 90;
    EXPECT_EQ(work.r[2], static_cast<int>(std::lround(220 + (y2 - 220) * 0.5)));
    EXPECT_EQ(work.at(3), kGrey); // grey snapshot: neither test passes
}

TEST(SkinRegionLift, OverSaturatedSkinTonesGetAWeakerBlend)
{
    // Snapshots past the strict test's saturation bound: only warm ones with
    // 0.65 < s <= 0.8 are handled, with the blend scaled by 0.6 + 0.4 d.
    struct Case {
        const char* name;
        Rgb snapshot;
        bool handled;
    };
    const Case cases[] = {
        {"s 0.7, hue 17", {200, 100, 60}, true},         {"s 0.7, magenta hue 320", {200, 60, 153}, true},
        {"s 0.85: too saturated", {200, 80, 30}, false}, {"s 0.7 but blue leads", {60, 100, 200}, false},
        {"s 0.7 but hue 60", {200, 200, 60}, false},
    };
    const Rgb work{180, 120, 90};
    const double mean[3] = {200, 150, 120};
    for (const Case& c : cases) {
        ASSERT_FALSE(isSkinGamut(c.snapshot.r, c.snapshot.g, c.snapshot.b)) << c.name;
        RgbPlanes snap = test::flatPlanes(1, 1, c.snapshot.r, c.snapshot.g, c.snapshot.b);
        RgbPlanes planes = test::flatPlanes(1, 1, work.r, work.g, work.b);
        SkinRegions regions;
        regions.classMap = {kSkinRegionSkin};
        regions.regionIds = {1};
        regions.meanR = {0, mean[0]};
        regions.meanG = {0, mean[1]};
        regions.meanB = {0, mean[2]};
        applySkinRegionLift(planes.r, planes.g, planes.b, snap.r, snap.g, snap.b, regions, 1);
        if (!c.handled) {
            EXPECT_EQ(planes.at(0), work) << c.name;
            continue;
        }
        const int mx = std::max({c.snapshot.r, c.snapshot.g, c.snapshot.b});
        const int mn = std::min({c.snapshot.r, c.snapshot.g, c.snapshot.b});
        const double s = double(mx - mn) / mx;
        const double d = 1 - (s - 0.65) / 0.15;
        const double in[3] = {double(work.r), double(work.g), double(work.b)};
        const double y = 0.299 * in[0] + 0.587 * in[1] + 0.114 * in[2];
        const double u = 0.299 * mean[0] + 0.587 * mean[1] + 0.114 * mean[2];
        const double w = 0.45 * (1 - std::min(std::abs(y - u) / 55, 1.0)) * (0.6 + 0.4 * d);
        double blended[3];
        for (int k = 0; k < 3; ++k)
            blended[k] = (in[k] - y) * (1 - w) + (mean[k] - u) * w + y;
        const double y2 = 0.299 * blended[0] + 0.587 * blended[1] + 0.114 * blended[2];
        const double a = std::clamp((y2 - 90) / 50, 0.0, 1.0) * 0.18;
        const double t = y2 + (255 - y2) * 0.3;
        const Rgb want{static_cast<uint8_t>(std::lround(blended[0] + (t - blended[0]) * a)),
                       static_cast<uint8_t>(std::lround(blended[1] + (t - blended[1]) * a)),
                       static_cast<uint8_t>(std::lround(blended[2] + (t - blended[2]) * a))};
        EXPECT_EQ(planes.at(0), want) << c.name;
        EXPECT_NE(planes.at(0), work) << c.name;
    }
}

TEST(SkinRegionLift, DarkSkinGetsTheRegionBlendButNoLift)
{
    RgbPlanes snap = test::flatPlanes(1, 1, 100, 75, 60); // strict skin, luma 81
    SkinRegions regions;
    regions.classMap = {kSkinRegionSkin};
    regions.regionIds = {1};
    regions.meanR = {0, 110};
    regions.meanG = {0, 80};
    regions.meanB = {0, 60};
    RgbPlanes work = snap;
    applySkinRegionLift(work.r, work.g, work.b, snap.r, snap.g, snap.b, regions, 1);
    const double y = 0.299 * 100 + 0.587 * 75 + 0.114 * 60;
    const double u = 0.299 * 110 + 0.587 * 80 + 0.114 * 60;
    const double w = 0.45 * (1 - std::abs(y - u) / 55);
    EXPECT_EQ(work.r[0], std::lround((100 - y) * (1 - w) + (110 - u) * w + y));
    EXPECT_EQ(work.g[0], std::lround((75 - y) * (1 - w) + (80 - u) * w + y));
}

TEST(SkinRegionGate, SkinPlaneWinsThenFacesThenNone)
{
    RgbPlanes p = test::greyPlanes(64, 64, 128);
    EinkProcessParams noFaces;
    const Bytes zeros(p.pixelCount(), 0);
    const FaceRects faces = {{16, 16, 16, 16}};
    // A skin plane, even all zeros, is the gate; faces are ignored.
    auto gate = skinRegionGate(noFaces, &zeros, &faces, 64, 64, p.r, p.g, p.b);
    ASSERT_TRUE(gate.has_value());
    EXPECT_EQ(*gate, zeros);
    // No faceRects in the record: none.
    EXPECT_FALSE(skinRegionGate(noFaces, nullptr, &faces, 64, 64, p.r, p.g, p.b).has_value());
    EinkProcessParamsFields f;
    f.faceRects = FaceRects{{0.25, 0.25, 0.25, 0.25}};
    const EinkProcessParams withFaces(f);
    // Faces over grey: no seed, no gate.
    EXPECT_FALSE(skinRegionGate(withFaces, nullptr, &faces, 64, 64, p.r, p.g, p.b).has_value());
    for (std::size_t i = 0; i < p.pixelCount(); ++i)
        p.set(i, kSkin);
    gate = skinRegionGate(withFaces, nullptr, &faces, 64, 64, p.r, p.g, p.b);
    ASSERT_TRUE(gate.has_value());
    EXPECT_EQ(*gate, Bytes(p.pixelCount(), 1)); // 64 blocks: all within the budget
}

TEST(FaceSkinMask, GrowthStopsAtTheBudgetAndAvoidsTexture)
{
    // 256 x 256 of smooth skin = 1024 blocks; a tiny face gives the minimum budget 64.
    RgbPlanes p = test::flatPlanes(256, 256, kSkin.r, kSkin.g, kSkin.b);
    // Textured skin block at block (20, 2): alternate two skin tones 40 apart.
    for (int y = 16; y < 24; ++y)
        for (int x = 160; x < 168; ++x)
            if ((x + y) % 2)
                p.set(at(p, x, y), {240, 190, 160});
    const FaceRects faces = {{128, 128, 4, 4}};
    const auto mask = buildFaceSkinMask(256, 256, p.r, p.g, p.b, faces);
    ASSERT_TRUE(mask.has_value());
    int blocksOn = 0;
    for (int by = 0; by < 32; ++by)
        for (int bx = 0; bx < 32; ++bx)
            blocksOn += (*mask)[at(p, bx * 8, by * 8)];
    EXPECT_GT(blocksOn, 64);
    EXPECT_LT(blocksOn, 64 + 3 + 64); // budget, last entry's overshoot and the border
    EXPECT_EQ((*mask)[at(p, 0, 0)], 0);

    // The accessor form gives the same mask.
    auto red = [&](std::size_t i) { return double(p.r[i]); };
    auto green = [&](std::size_t i) { return double(p.g[i]); };
    auto blue = [&](std::size_t i) { return double(p.b[i]); };
    EXPECT_EQ(buildFaceSkinMask(256, 256, red, green, blue, faces), mask);

    // A face over the textured block only, clamped at the grid edge: no seed.
    RgbPlanes textured = p;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if ((x + y) % 2)
                textured.set(at(p, x, y), {240, 190, 160});
    EXPECT_FALSE(
        buildFaceSkinMask(256, 256, textured.r, textured.g, textured.b, FaceRects{{250, 250, 40, 40}}).has_value());
}

TEST(FaceSkinMask, RectanglesWithNonFiniteValues)
{
    // Face rectangles come from the photo's settings: a NaN names no blocks
    // (and must not index outside the grid), an infinite one reaches the
    // edges and grows without a budget.
    RgbPlanes p = test::flatPlanes(64, 64, kSkin.r, kSkin.g, kSkin.b);
    const double nan = std::nan("");
    const double inf = INFINITY;
    struct Case {
        FaceRects faces;
        bool gate;
    };
    const Case cases[] = {
        {{{nan, nan, nan, nan}}, false},
        {{{8, nan, 8, 8}}, false},
        {{{inf, 8, inf, 8}}, false}, // inf - inf: no box
        {{{nan, 8, 8, 8}, {16, 16, 16, 16}}, true},
        {{{-10, -10, inf, inf}}, true},
        {{{0, 0, inf, 8}}, true},
    };
    for (const Case& c : cases) {
        const auto mask = buildFaceSkinMask(64, 64, p.r, p.g, p.b, c.faces);
        ASSERT_EQ(mask.has_value(), c.gate) << c.faces.size() << " " << c.faces[0][0] << " " << c.faces[0][1];
        if (c.gate) {
            EXPECT_EQ(*mask, Bytes(p.pixelCount(), 1));
        }
    }
}

} // namespace
} // namespace tavelo

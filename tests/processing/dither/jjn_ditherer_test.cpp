// The panel ditherer: jitter, blue noise, ink choice, dampers and diffusion.
#include "tavelo_shared/processing/dither/blue_noise_table.h"
#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tavelo {
namespace {

struct Picture {
    int width;
    int height;
    Bytes r, g, b;
};

Picture flat(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    const std::size_t n = static_cast<std::size_t>(width) * height;
    return {width, height, Bytes(n, r), Bytes(n, g), Bytes(n, b)};
}

// A smooth colourful picture: hue across, brightness down.
Picture rainbow(int width, int height)
{
    Picture p = flat(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double t = static_cast<double>(x) / width;
            const double v = 40.0 + 200.0 * y / height;
            p.r[i] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t)));
            p.g[i] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t + 2.1)));
            p.b[i] = static_cast<uint8_t>(v * (0.5 + 0.5 * std::sin(6.283 * t + 4.2)));
        }
    }
    return p;
}

struct Options {
    double darkFieldMute = 0.0;
    double errorDiffusion = 0.9;
    double nearInkRamp = 0.0;
    double nearInkSnap = 64.8;
    bool blackAndWhite = false;
    const BiasMaps* maps = nullptr;
    const Bytes* regions = nullptr;
    bool warmTone = false;
};

RgbPlanes planesOf(const Picture& p)
{
    RgbPlanes planes;
    planes.width = p.width;
    planes.height = p.height;
    planes.r = p.r;
    planes.g = p.g;
    planes.b = p.b;
    return planes;
}

std::vector<uint8_t> dither(const Picture& p, const Options& o = {})
{
    DitherInputs in;
    in.biasMaps = o.maps;
    in.darkFieldMute = o.darkFieldMute;
    in.errorDiffusion = o.errorDiffusion;
    in.nearInkRamp = o.nearInkRamp;
    in.nearInkSnap = o.nearInkSnap;
    in.blackAndWhite = o.blackAndWhite;
    in.regionMap = o.regions;
    in.warmTone = o.warmTone;
    return jjnDitherArrays(planesOf(p), in);
}

double share(const std::vector<uint8_t>& indices, uint8_t ink)
{
    return static_cast<double>(std::count(indices.begin(), indices.end(), ink)) / indices.size();
}

TEST(JjnDitherer, JitterOfTheFirstPixelsMatchesTheHash)
{
    EXPECT_EQ(ditherHash(0, 0), 0u);
    EXPECT_EQ(ditherHash(1, 0), 374761393u);
    EXPECT_EQ(ditherHash(0, 1), 668265263u);

    struct Case {
        int x, y;
        double r, g, b;
    };
    const Case cases[] = {{0, 0, -3.0, -3.0, -3.0}, {1, 0, -0.9749, -1.9530, 0.2375}, {0, 1, 1.9903, -1.1330, 0.1261}};
    for (const Case& c : cases) {
        const auto j = ditherJitter(c.x, c.y);
        EXPECT_NEAR(3.0 * j[0], c.r, 5e-5) << c.x << "," << c.y;
        EXPECT_NEAR(3.0 * j[1], c.g, 5e-5) << c.x << "," << c.y;
        EXPECT_NEAR(3.0 * j[2], c.b, 5e-5) << c.x << "," << c.y;
    }
}

TEST(JjnDitherer, BlueNoiseTableIsThePinnedPermutationOfItsValueSet)
{
    const double row0[] = {-0.2987, 0.5277, 0.8432, 0.2557, -0.9179, 0.6283,  -0.4769, 0.8349,
                           -0.1043, 0.1585, 0.809,  0.6449, 0.2869,  -0.1976, -0.9394, 0.181};
    const double row1[] = {-0.7827, 0.1087, -0.6342, -0.3885, 0.033, -0.2205, 0.2107, -0.6376};
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(blueNoiseAt(x, 0), row0[x]) << x;
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(blueNoiseAt(x, 1), row1[x]) << x;
    EXPECT_EQ(blueNoiseAt(64, 65), blueNoiseAt(0, 1)); // the tile repeats

    std::set<long> ranks;
    double sum = 0.0;
    for (double v : kBlueNoiseTable) {
        const double k = (v + 1.0) * 4095.0 / 2.0;
        const long rounded = std::lround(k);
        EXPECT_NEAR(std::round((-1.0 + 2.0 * rounded / 4095.0) * 10000.0) / 10000.0, v, 1e-12);
        ranks.insert(rounded);
        sum += v;
    }
    EXPECT_EQ(ranks.size(), 4096u);
    EXPECT_NEAR(sum / 4096.0, 0.0, 1e-4);
}

TEST(JjnDitherer, IdenticalInputGivesIdenticalIndices)
{
    const Picture p = rainbow(97, 61);
    EXPECT_EQ(dither(p), dither(p));
    Options warm;
    warm.warmTone = true;
    warm.darkFieldMute = 0.5;
    EXPECT_EQ(dither(p, warm), dither(p, warm));
}

TEST(JjnDitherer, BlackAndWhiteUsesOnlyBlackAndWhiteAndKeepsTheMeanGrey)
{
    Options bw;
    bw.blackAndWhite = true;
    const auto colour = dither(rainbow(80, 60), bw);
    for (uint8_t i : colour)
        ASSERT_LE(i, 1);

    // A flat mid grey diffuses into about half black, half white.
    const auto grey = dither(flat(200, 200, 128, 128, 128), bw);
    EXPECT_NEAR(share(grey, 1), 128.0 / 255.0, 0.03);
}

TEST(JjnDitherer, ColourPictureUsesOnlyTheSixInksAndMostOfThem)
{
    const auto indices = dither(rainbow(240, 160));
    std::set<uint8_t> used(indices.begin(), indices.end());
    for (uint8_t i : used)
        EXPECT_LE(i, 5);
    EXPECT_GE(used.size(), 5u);
}

TEST(JjnDitherer, PureInksStayPure)
{
    struct Case {
        uint8_t r, g, b, ink;
    };
    const Case cases[] = {{0, 0, 0, 0},   {255, 255, 255, 1}, {255, 255, 0, 2},
                          {255, 0, 0, 3}, {0, 0, 255, 4},     {0, 255, 0, 5}};
    for (const Case& c : cases) {
        const auto indices = dither(flat(32, 32, c.r, c.g, c.b));
        EXPECT_EQ(share(indices, c.ink), 1.0) << int(c.ink);
    }
}

TEST(JjnDitherer, WithoutDiffusionEachPixelIsChosenAlone)
{
    // Light grey 200 without error spread: noise of at most 24 never reaches
    // the black/white midpoint, so every pixel is white.
    Options none;
    none.errorDiffusion = 0.0;
    none.blackAndWhite = true;
    EXPECT_EQ(share(dither(flat(64, 64, 200, 200, 200), none), 1), 1.0);
    // With diffusion the same grey gets black dots.
    Options some = none;
    some.errorDiffusion = 1.0;
    some.nearInkSnap = 0.0;
    EXPECT_GT(share(dither(flat(64, 64, 200, 200, 200), some), 0), 0.1);
}

TEST(JjnDitherer, SnapKeepsNearWhiteFromSpreadingError)
{
    // Near-white pixels within the snap distance spread nothing, so a light
    // grey gets fewer black dots with the snap than without.
    Options snap;
    snap.blackAndWhite = true;
    snap.errorDiffusion = 1.0;
    Options noSnap = snap;
    noSnap.nearInkSnap = 0.0;
    const Picture light = flat(100, 100, 245, 245, 245);
    EXPECT_GT(share(dither(light, snap), 1), share(dither(light, noSnap), 1));
    // The ramp softens the error of black and white beyond the snap.
    const Picture lightGrey = flat(100, 100, 230, 230, 230);
    Options ramp = noSnap;
    ramp.nearInkRamp = 80.0;
    EXPECT_GT(share(dither(lightGrey, ramp), 1), share(dither(lightGrey, noSnap), 1));
}

TEST(JjnDitherer, DarkFieldMuteKeepsColourDotsOutOfDarkGrey)
{
    const Picture dark = flat(120, 120, 40, 40, 40);
    Options mute;
    mute.darkFieldMute = 1.0;
    const auto muted = dither(dark, mute);
    EXPECT_EQ(share(muted, 2) + share(muted, 3) + share(muted, 5), 0.0);
    EXPECT_GT(share(muted, 1), 0.0);
}

TEST(JjnDitherer, GoldenHairPrefersYellowOverRed)
{
    const Picture hairColour = flat(64, 64, 200, 160, 90);
    const Bytes hair(hairColour.r.size(), 1);
    auto withGold = [&](double golden) {
        DitherInputs in;
        in.errorDiffusion = 0.9;
        in.hairGolden = golden;
        in.nearInkSnap = 64.8;
        in.hairPlane = &hair;
        return jjnDitherArrays(planesOf(hairColour), in);
    };
    const auto plain = withGold(0.0);
    const auto golden = withGold(1.0);
    EXPECT_GT(share(golden, 2), share(plain, 2));
    EXPECT_LT(share(golden, 3), share(plain, 3));
}

TEST(JjnDitherer, TinyPicturesDropTheErrorPastTheirEdges)
{
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {3, 2}};
    for (const auto& size : sizes) {
        const Picture p = rainbow(size[0], size[1]);
        const auto indices = dither(p);
        EXPECT_EQ(indices.size(), static_cast<std::size_t>(size[0] * size[1]));
        for (uint8_t i : indices)
            EXPECT_LE(i, 5);
    }
    // A single mid grey pixel is chosen from its own colour alone.
    Options bw;
    bw.blackAndWhite = true;
    EXPECT_EQ(dither(flat(1, 1, 200, 200, 200), bw), std::vector<uint8_t>{1});
}

TEST(JjnDitherer, ShortPlanesAreRejected)
{
    Picture p = flat(10, 10, 1, 2, 3);
    p.g.resize(99);
    EXPECT_THROW(dither(p), std::invalid_argument);
}

TEST(JjnDitherer, HueBiases)
{
    double out[4];
    // Greys get nothing without the warm tone; dark greys get the chroma penalty with it.
    hueBiasesInto(out, false, 50, 50, 50);
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0.0);
    hueBiasesInto(out, true, 50, 50, 50);
    EXPECT_NEAR(out[3], 80000.0 * std::sqrt(1.0 - 50.0 / 160.0), 1e-6);
    EXPECT_EQ(out[0], 0.0);
    // An orange of hue 30 and saturation 0.5 gets the full yellow bias; a
    // fully saturated one none (it is a real orange, yellow dots may serve it).
    hueBiasesInto(out, false, 200, 150, 100);
    EXPECT_NEAR(out[0], std::sqrt(0.5) * 45000.0, 1e-6);
    hueBiasesInto(out, false, 200, 100, 0);
    EXPECT_EQ(out[0], 0.0);
    // Magenta-red gets the red bias.
    EXPECT_EQ(out[1], 0.0);
    hueBiasesInto(out, false, 200, 100, 150); // hue 330, sat 0.5
    EXPECT_NEAR(out[1], (1.0 - 0.5 / 0.72) * 38000.0, 1e-6);
    // The warm tone moves part of that red bias to blue.
    double warm[4];
    hueBiasesInto(warm, true, 200, 100, 150);
    EXPECT_GT(warm[2], 0.0);
    EXPECT_LT(warm[1], out[1]);

    const BiasMaps maps = buildBiasMaps(Bytes{200, 50}, Bytes{100, 50}, Bytes{150, 50}, 2);
    EXPECT_EQ(maps.blue[0], static_cast<float>(warm[2]));
    EXPECT_NEAR(maps.chromaPenalty[1], 80000.0 * std::sqrt(1.0 - 50.0 / 160.0), 0.01);
}

// Without warm tone the ditherer skips a yellow or red pick's hue biases where
// the quick test says no; that must never hide a non-zero bias of the ink.
// Steps of 255 / 60 land on whole hues, so the range ends (5, 55, 70, 300,
// 355) are all met at full spread.
TEST(JjnDitherer, QuickHueBiasTestNeverHidesABias)
{
    int yellowSkips = 0, redSkips = 0;
    double out[4];
    for (int i = 0; i <= 60; ++i) {
        for (int j = 0; j <= 60; ++j) {
            for (int k = 0; k <= 60; ++k) {
                const double r = i * 4.25, g = j * 4.25, b = k * 4.25;
                hueBiasesInto(out, false, r, g, b);
                if (!plainHueBiasCanMove(kInkYellow, r, g, b)) {
                    ASSERT_EQ(out[0], 0.0) << r << " " << g << " " << b;
                    ++yellowSkips;
                }
                if (!plainHueBiasCanMove(kInkRed, r, g, b)) {
                    ASSERT_EQ(out[1], 0.0) << r << " " << g << " " << b;
                    ++redSkips;
                }
            }
        }
    }
    // And it is worth having: most colours are skipped for either ink.
    EXPECT_GT(yellowSkips, 61 * 61 * 61 / 2);
    EXPECT_GT(redSkips, 61 * 61 * 61 / 2);
}

TEST(JjnDitherer, ErrorDampers)
{
    EXPECT_EQ(warmErrorDampen(128, 125, 120), 0.0); // spread below 10
    EXPECT_EQ(warmErrorDampen(100, 60, 20), 0.0);   // luma below 80
    EXPECT_EQ(warmErrorDampen(60, 200, 60), 0.0);   // green is not warm
    // Hue 30, luma 200 and above, saturation 0.3: the full 0.65.
    EXPECT_NEAR(warmErrorDampen(255, 216.75, 178.5), 0.65, 1e-9);

    EXPECT_EQ(pinkErrorDampen(false, 100, 200, 150), 0.0);               // red is not the largest
    EXPECT_EQ(pinkErrorDampen(false, 200, 150, 100), 0.0);               // hue 30, not pink
    EXPECT_NEAR(pinkErrorDampen(false, 250, 100, 175), 0.7 * 1.0, 1e-9); // hue 330, saturation 0.6
    // The warm tone raises a pale pink's damping.
    EXPECT_GT(pinkErrorDampen(true, 240, 200, 220), pinkErrorDampen(false, 240, 200, 220));
}

} // namespace
} // namespace tavelo

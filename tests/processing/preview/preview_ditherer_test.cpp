// The preview ditherers: the error-diffusion one against the panel ditherer,
// its linear-light step, and the Ostromoukhov ditherer with its table.
#include "tests/support/preview_fixtures.h"

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/dither/ostromoukhov_ditherer.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/preview/preview_ditherer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tavelo {
namespace {

// The inputs Ostromoukhov reads, in the order the tests give them.
DitherInputs ostro(bool blackAndWhite, bool warmTone, double darkFieldMute, double errorDiffusion, double nearInkRamp,
                   double nearInkSnap)
{
    DitherInputs in;
    in.blackAndWhite = blackAndWhite;
    in.warmTone = warmTone;
    in.darkFieldMute = darkFieldMute;
    in.errorDiffusion = errorDiffusion;
    in.nearInkRamp = nearInkRamp;
    in.nearInkSnap = nearInkSnap;
    return in;
}

EinkImage imageOf(const test::SyntheticPhoto& p)
{
    return EinkImage::fromBytes(p.pixels, p.width, p.height, p.channels);
}

EinkImage flatImage(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    EinkImage image(width, height, 3);
    uint8_t* px = image.mutableData();
    // Steps three bytes a pixel straight through all rows, which needs pixels packed without
    // padding between rows.
    for (int i = 0; i < width * height; ++i, px += 3) {
        px[0] = r;
        px[1] = g;
        px[2] = b;
    }
    return image;
}

double shareOf(const std::vector<int32_t>& inks, int ink)
{
    // The cast comes before the division, or the integer quotient would be 0 for any share below
    // one. An empty list gives NaN, so callers pass images with at least one pixel.
    return static_cast<double>(std::count(inks.begin(), inks.end(), ink)) / inks.size();
}

TEST(PreviewJjnDither, WithoutLinearLightChoosesThePanelDitherersInks)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(90, 120);
    const RgbPlanes planes = readRgbPlanes(imageOf(photo));
    const BiasMaps maps = buildBiasMaps(planes.r, planes.g, planes.b, planes.pixelCount());
    const Bytes regions(planes.pixelCount(), 0);

    DitherInputs in;
    // The inputs point at maps, photo and regions, so these must outlive both dither calls.
    in.biasMaps = &maps;
    in.skinGate = &photo.skin;
    in.hairPlane = &photo.hair;
    in.darkFieldMute = 0.5;
    in.errorDiffusion = 0.9;
    in.hairGolden = 0.6;
    in.linearLightExponent = 1.8; // ignored while linearLight is off
    in.nearInkRamp = 10.0;
    in.nearInkSnap = 64.8;
    in.regionMap = &regions;
    in.skinRose = 0.5;
    in.warmTone = true;
    for (bool blackAndWhite : {false, true}) {
        in.blackAndWhite = blackAndWhite;
        const std::vector<uint8_t> panel = jjnDitherArrays(planes, in);
        const std::vector<int32_t> preview = previewJjnDither(imageOf(photo), in);
        // The four-iterator std::equal also compares lengths, and it compares uint8_t with int32_t
        // by value, which operator== on the two vectors can't do.
        EXPECT_TRUE(std::equal(panel.begin(), panel.end(), preview.begin(), preview.end()))
            << (blackAndWhite ? "black and white" : "colour");
    }
}

TEST(PreviewJjnDither, LinearLightDarkensMidTonesOnly)
{
    DitherInputs in;
    in.nearInkSnap = 0.0;
    const EinkImage grey = flatImage(64, 64, 128, 128, 128);
    const std::vector<int32_t> plain = previewJjnDither(grey, in);

    in.linearLight = true;
    in.linearLightExponent = 1.0;
    EXPECT_EQ(previewJjnDither(grey, in), plain) << "gamma 1 changes nothing";

    in.linearLightExponent = 2.2;
    const std::vector<int32_t> linear = previewJjnDither(grey, in);
    // (128 / 255)^2.2 is about 0.22 against 0.50 without the step, a gap of 0.28, so asking for a
    // loss of 0.2 leaves some room.
    EXPECT_LT(shareOf(linear, kInkWhite), shareOf(plain, kInkWhite) - 0.2) << "mid grey dithers darker";

    // Black and white stay what they are (their jitter is tiny either way).
    EXPECT_EQ(shareOf(previewJjnDither(flatImage(16, 16, 0, 0, 0), in), kInkBlack), 1.0);
    EXPECT_EQ(shareOf(previewJjnDither(flatImage(16, 16, 255, 255, 255), in), kInkWhite), 1.0);
}

TEST(PreviewJjnDither, RgbaDithersLikeItsRgbCopyAndPlanesAreChecked)
{
    const test::SyntheticPhoto rgba = test::syntheticPhoto(40, 50, 4);
    const test::SyntheticPhoto rgb = test::syntheticPhoto(40, 50, 3);
    DitherInputs in;
    // Equal inks mean that the fourth byte neither shifts the pixel stride nor enters the colour.
    EXPECT_EQ(previewJjnDither(imageOf(rgba), in), previewJjnDither(imageOf(rgb), in));

    // 1999 entries for 2000 pixels: a plane short by one has to be refused before the last pixel
    // is read past its end.
    const Bytes shortGate(40 * 50 - 1, 1);
    in.skinGate = &shortGate;
    EXPECT_THROW(previewJjnDither(imageOf(rgb), in), std::out_of_range);
}

TEST(Ostromoukhov, CoefficientTableEntries)
{
    const OstroTable& table = ostroWeights();
    struct Entry {
        int level;
        // Directions follow the scan: on rows read right to left, right means the pixel to the
        // left and downBack the one below to the right.
        double right, downBack, down;
    };
    // 0, 64 and 127 are key levels, while 7 lies halfway between keys 4 and 10: its first weight
    // is the mean of about 0.619999 and 0.539424, which is 0.579711.
    for (const Entry& e : {Entry{0, 0.722222, 0.0, 0.277778}, Entry{7, 0.579711, 0.113951, 0.306337},
                           Entry{64, 0.364114, 0.432194, 0.203692}, Entry{127, 0.352694, 0.360664, 0.286643}}) {
        EXPECT_NEAR(table[e.level][0], e.right, 1e-6) << e.level;
        EXPECT_NEAR(table[e.level][1], e.downBack, 1e-6) << e.level;
        EXPECT_NEAR(table[e.level][2], e.down, 1e-6) << e.level;
    }
    // A key level holds its own normalised weights; every entry sums to 1.
    EXPECT_NEAR(table[22][0], 46613.0 / (46613.0 + 31917.0 + 21469.0), 1e-12);
    for (int level = 0; level < 128; ++level)
        EXPECT_NEAR(table[level][0] + table[level][1] + table[level][2], 1.0, 1e-12) << level;
}

TEST(Ostromoukhov, TinyAndEmptyImages)
{
    EXPECT_TRUE(ostromoukhovDither(EinkImage(), ostro(false, false, 0, 1, 0, 0)).empty());
    // Pixel (0, 0): hash 0, so the jitter is -3 and the choice noise -5 on every channel.
    const auto one = ostromoukhovDither(flatImage(1, 1, 250, 250, 250), ostro(false, false, 0, 1, 0, 0));
    ASSERT_EQ(one.size(), 1u);
    // 250 - 3 = 247 is stored and 247 - 5 = 242 is compared with the inks, still nearest to white.
    EXPECT_EQ(one[0], kInkWhite);
}

TEST(Ostromoukhov, BlackAndWhiteUsesTwoInksAndDiffusionAveragesGrey)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(60, 80);
    for (int32_t ink : ostromoukhovDither(imageOf(photo), ostro(true, false, 0.0, 1.0, 0.0, 0.0)))
        EXPECT_LE(ink, kInkWhite);

    // Full diffusion keeps the mean: mid grey comes out about half white.
    const auto grey = ostromoukhovDither(flatImage(80, 80, 128, 128, 128), ostro(true, false, 0.0, 1.0, 0.0, 0.0));
    // 128 / 255 is about 0.502. The tolerance allows for shares that fall off the image edges and
    // for clamping.
    EXPECT_NEAR(shareOf(grey, kInkWhite), 128.0 / 255.0, 0.03);
}

TEST(Ostromoukhov, WithoutDiffusionEachInkDependsOnItsOwnPixel)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(50, 40);
    EinkImage image = imageOf(photo);
    const auto before = ostromoukhovDither(image, ostro(false, true, 0.5, 0.0, 0.0, 0.0));
    // The noise depends on the position alone, so this repainted pixel is the sole difference
    // between the two runs.
    image.setRgb(25, 20, Rgb{255, 0, 0});
    const auto after = ostromoukhovDither(image, ostro(false, true, 0.5, 0.0, 0.0, 0.0));
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i)
        changed += before[i] != after[i] ? 1 : 0;
    // At most one and not exactly one, because the pixel may have been red before.
    EXPECT_LE(changed, 1);
    EXPECT_EQ(after[20 * 50 + 25], kInkRed);

    // A snap zone wider than any cost moves no error either.
    const auto snapped = ostromoukhovDither(imageOf(photo), ostro(false, true, 0.5, 1.0, 0.0, 1000.0));
    // Black carries no penalty, so the cheapest ink costs at most (2 + 4 + 3) * 255 * 255 =
    // 585225, below the squared snap distance of 1000000.
    EXPECT_EQ(snapped, before);
}

TEST(Ostromoukhov, RampSpreadsPartOfTheErrorNearBlackAndWhite)
{
    // Near-white grey: with a wide ramp almost no error builds up, so nothing
    // turns black; without the ramp the full error makes some pixels black.
    const EinkImage light = flatImage(60, 60, 225, 225, 225);
    const auto full = ostromoukhovDither(light, ostro(true, false, 0.0, 1.0, 0.0, 0.0));
    // A grey 30 below white has a distance of 3 * 30 = 90, so about 90 / 400, or 0.22, of its
    // error is passed on at first.
    const auto ramped = ostromoukhovDither(light, ostro(true, false, 0.0, 1.0, 400.0, 0.0));
    // Keeping the mean takes about 30 / 255, or 12 %, black pixels, well above the 5 % asked for.
    EXPECT_GT(shareOf(full, kInkBlack), 0.05);
    EXPECT_LT(shareOf(ramped, kInkBlack), shareOf(full, kInkBlack));
}

} // namespace
} // namespace tavelo

// The basic processor: its tables, tone stage, detail stage, ditherer and
// the sizes of its panel image and preview.
#include "tests/support/preview_fixtures.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/image/png_codec.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavelo {
namespace {

using Basic = EinkProcessorBasic;

// Checks the basic processor step by step on small pictures whose results can be worked out by
// hand, then as a whole on synthetic photos. The tables come first, followed by tone, detail and
// dither, each called directly, and last the packed panel bytes and the decoded preview. This
// helper lays grey levels out row by row; their number has to be a multiple of the width, because
// the height is a whole-number division and leftover levels would land below the last row.
EinkImage greyImage(const std::vector<uint8_t>& greys, int width)
{
    const int height = static_cast<int>(greys.size()) / width;
    EinkImage image(width, height, 3);
    for (std::size_t i = 0; i < greys.size(); ++i)
        image.setRgb(static_cast<int>(i % width), static_cast<int>(i / width), Rgb{greys[i], greys[i], greys[i]});
    return image;
}

// The tolerance is half a unit in the fourth decimal, which fits expected values written to four
// places.
void expectTriple(const Basic::Triple& actual, double a, double b, double c)
{
    EXPECT_NEAR(actual[0], a, 5e-5);
    EXPECT_NEAR(actual[1], b, 5e-5);
    EXPECT_NEAR(actual[2], c, 5e-5);
}

TEST(BasicProcessor, LiftAndPaletteTables)
{
    expectTriple(Basic::lift(0.5, 0.5, 0.5), 0.6830, 0.6830, 0.6830);
    expectTriple(Basic::lift(0, 0, 0), 0, 0, 0);
    expectTriple(Basic::palLinearS6()[kInkWhite], 0.6330, 0.7451, 0.7620);
    expectTriple(Basic::palLinear()[kInkYellow], 1.0, 0.8521, 0.0674);
    expectTriple(Basic::palLinear()[kInkWhite], 1.0, 1.0, 1.0);
    EXPECT_NEAR(Basic::linLut()[255], 1.0, 1e-12);
    // 10 / 255 is about 0.039, still on the straight part of the sRGB curve, where the value is
    // just divided by 12.92.
    EXPECT_NEAR(Basic::linLut()[10], 10.0 / 255.0 / 12.92, 1e-12);
    // Oklab of white has L 1 and no chroma; the root is not signed.
    expectTriple(Basic::palPickOklab()[kInkWhite], 1.0, 0.0, 0.0);
    // A signed cube root would give -2 here.
    EXPECT_EQ(Basic::cbrt(-8.0), 0.0);
}

TEST(BasicProcessor, ToneStretchesOnlyWhatTheTailsAllow)
{
    const EinkProcessParams neutral;
    // Levels spanning 0..255: no stretch, nothing changes.
    std::vector<uint8_t> full(200);
    // Runs evenly from 0 at the first pixel to 255 at the last.
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<uint8_t>(i * 255 / 199);
    EinkImage spanning = greyImage(full, 20);
    // Tone works in place, so the original has to be copied beforehand.
    const EinkImage before = spanning.copy();
    Basic::tone(spanning, neutral);
    EXPECT_EQ(spanning.toRgbaBytes(), before.toRgbaBytes());

    // Tails at 64 and 191: d = 2.0079, capped to 1.6 around E = 127.5.
    std::vector<uint8_t> narrow(1000, 100);
    // Five pixels of 1000 at either end are enough to set the tails. The factor is 255 / (191 -
    // 64) = 2.0079, and the centre (64 + 191) / 2 = 127.5.
    std::fill(narrow.begin(), narrow.begin() + 5, 64);
    std::fill(narrow.end() - 5, narrow.end(), 191);
    EinkImage stretched = greyImage(narrow, 50);
    Basic::tone(stretched, neutral);
    // T = 127.5 + (100 - 127.5) * 1.6 = 83.5, rounded half away from zero.
    EXPECT_EQ(stretched.rgb(10, 5), (Rgb{84, 84, 84}));

    // Gamma 1.005 and saturation 1.004 stay off.
    EinkProcessParamsFields almost;
    almost.gamma = 1.005;
    almost.saturation = 1.004;
    EinkImage untouched = greyImage(full, 20);
    // Saturation cannot show on pure grey, so one coloured pixel is needed for this check to mean
    // anything.
    untouched.setRgb(3, 3, Rgb{200, 60, 40});
    const EinkImage expected = untouched.copy();
    Basic::tone(untouched, EinkProcessParams(almost));
    EXPECT_EQ(untouched.toRgbaBytes(), expected.toRgbaBytes());
}

TEST(BasicProcessor, DetailRunsOnlyAboveTheClarityThreshold)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(40, 50);
    const EinkImage image = EinkImage::fromBytes(photo.pixels, 40, 50, 3);
    EinkProcessParamsFields tiny;
    // Too weak to count, and with denoise at zero the picture must come back byte for byte.
    tiny.clarity = 0.005;
    tiny.denoise = 0.0;
    EXPECT_EQ(Basic::detail(image, EinkProcessParams(tiny)).toRgbaBytes(), image.toRgbaBytes());

    EinkProcessParamsFields soften;
    soften.clarity = -0.5;
    soften.denoise = 0.0;
    // Negative clarity runs the stage too. Although denoise is set to 0, the expected picture is
    // denoised at 0.3, and that happens before clarity; swapping the two would change the bytes.
    const EinkImage expected = applyClarity(applyDenoise(image, 0.3), -0.5);
    EXPECT_EQ(Basic::detail(image, EinkProcessParams(soften)).toRgbaBytes(), expected.toRgbaBytes());
}

TEST(BasicProcessor, DitherInksAndDiffusion)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(60, 80);
    const EinkImage image = EinkImage::fromBytes(photo.pixels, 60, 80, 3);
    // Works as a black-or-white test because no colour ink has a code below white's.
    for (uint8_t ink : Basic::dither(image, true, false, 1.0))
        EXPECT_LE(ink, kInkWhite);
    const auto colour = Basic::dither(image, false, true, 1.0);
    EXPECT_GT(std::set<uint8_t>(colour.begin(), colour.end()).size(), 3u);

    // Without diffusion a flat picture takes one ink everywhere.
    const auto flat = Basic::dither(greyImage(std::vector<uint8_t>(64, 140), 8), false, false, 0.0);
    EXPECT_EQ(std::count(flat.begin(), flat.end(), flat[0]), 64);
    // With it, mid grey mixes black and white.
    const auto mixed = Basic::dither(greyImage(std::vector<uint8_t>(64 * 64, 140), 64), true, false, 1.0);
    EXPECT_GT(std::count(mixed.begin(), mixed.end(), kInkWhite), 64 * 64 / 4);
    EXPECT_GT(std::count(mixed.begin(), mixed.end(), kInkBlack), 64 * 64 / 10);
}

TEST(BasicProcessor, PanelAndPreviewSizes)
{
    for (bool landscape : {false, true}) {
        const test::SyntheticPhoto photo = test::syntheticPhoto(landscape ? 200 : 150, landscape ? 150 : 200);
        EinkProcessParamsFields f = test::defaultFields(photo);
        f.isLandscape = landscape;
        f.useBasicProcessor = true;
        const EinkProcessParams params(f);
        const Bytes panel = Basic::processSync(params);
        // 1200 * 1600 pixels at two to a byte make 960,000 bytes, whichever way the photo is
        // turned.
        EXPECT_EQ(panel.size(), 960000u);
        if (!landscape) {
            EXPECT_EQ(EinkProcessorCore::processSync(params), panel) << "the core delegates to the basic processor";
        }
        const EinkImage preview = decodePng(Basic::processPreviewSync(params));
        // Unlike the panel, the preview follows the orientation.
        EXPECT_EQ(preview.width(), landscape ? 800 : 600);
        EXPECT_EQ(preview.height(), landscape ? 600 : 800);
    }
}

TEST(BasicProcessor, BlackAndWhitePanelHoldsOnlyBlackAndWhiteCodes)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(150, 200);
    EinkProcessParamsFields f = test::defaultFields(photo);
    f.blackAndWhite = true;
    const Bytes panel = Basic::processSync(EinkProcessParams(f));
    // A byte holds two pixels, one in each half, so both halves are checked; black and white are
    // codes 0 and 1.
    for (uint8_t byte : panel) {
        EXPECT_LE(byte >> 4, 1);
        EXPECT_LE(byte & 0x0F, 1);
        // Stops at the first bad byte, which otherwise could be followed by hundreds of thousands
        // of identical failures.
        if ((byte >> 4) > 1 || (byte & 0x0F) > 1)
            break;
    }
}

} // namespace
} // namespace tavelo

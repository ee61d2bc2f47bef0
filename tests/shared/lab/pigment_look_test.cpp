// The pigment recipes: which one a photo gets, the sky mixer, the
// monochrome variant and where the white-balance gains come from.

#include "tavelo_shared/lab/pigment_look.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// The monochrome variant appends this to the note of the recipe it started from, so a test can
// check the start and the end of a note separately.
const QString kMonochromeSuffix = QStringLiteral(" · monochrome photo: Black and White only, tone as is");

// All four gains differ from each other and from the neutral 1.0, so an expected value shows which
// pair a recipe took: the photo's, the face's or neither.
MeasuredTune tuneWithGains()
{
    MeasuredTune tune;
    tune.whiteBalanceR = 0.95;
    tune.whiteBalanceB = 1.05;
    tune.faceWhiteBalanceR = 0.9;
    tune.faceWhiteBalanceB = 1.1;
    return tune;
}

} // namespace

TEST(PigmentLook, NoSignalsGiveTheObjectsRecipe)
{
    // The arguments are portrait, landscape, line art, the measured tune, monochrome and the
    // colour cast, in that order.
    const PigmentLook look = PigmentLook::of(false, false, false, std::nullopt, false, 0.0);
    EXPECT_EQ(look.saturation, 1.3);
    EXPECT_EQ(look.paletteMapping, 0.6);
    EXPECT_EQ(look.nearInkRamp, 60);
    EXPECT_EQ(look.lumConserve, 0);
    // Without a tune there is nothing to take gains from, so both stay at the neutral 1.0.
    EXPECT_EQ(look.whiteBalanceR, 1.0);
    EXPECT_EQ(look.whiteBalanceB, 1.0);
    EXPECT_TRUE(look.mixerSaturations);
    EXPECT_EQ(
        look.note,
        QStringLiteral("photographer recipe (no black lift) + muted dark fields, neutral tone (objects, 2026-11-02)"));
}

TEST(PigmentLook, FirstMatchingRecipeWins)
{
    const auto tune = tuneWithGains();
    // With all three signals set, portrait wins. The next two calls drop one signal each and show
    // that line art comes before landscape, although landscape is the earlier argument.
    const PigmentLook portrait = PigmentLook::of(true, true, true, tune, false, 0.0);
    EXPECT_EQ(portrait.skinRose, 0.43);
    EXPECT_EQ(portrait.whiteBalanceR, 0.9); // the face gains
    EXPECT_EQ(portrait.whiteBalanceB, 1.1);
    // The landscape signal is set here too, but the hue mixer belongs to the landscape recipe and
    // is not added to a portrait.
    EXPECT_FALSE(portrait.mixerHues);

    const PigmentLook lineArt = PigmentLook::of(false, true, true, tune, false, 0.0);
    EXPECT_TRUE(lineArt.blackAndWhite);
    EXPECT_EQ(lineArt.nearInkSnap, 26);
    // A tune was passed, yet line art keeps neutral gains.
    EXPECT_EQ(lineArt.whiteBalanceR, 1.0);

    const PigmentLook landscape = PigmentLook::of(false, true, false, tune, false, 0.0);
    EXPECT_EQ(landscape.contrast, 1.175);
    EXPECT_EQ(landscape.whiteBalanceR, 0.95); // the photo gains
    EXPECT_EQ(landscape.note, QStringLiteral("landscape: half the photographer recipe, no clarity, skies kept smooth"));
}

TEST(PigmentLook, SkyMixerUnlessTheCastIsCool)
{
    // The cast alone decides here: -0.07 counts as cool and leaves all three mixers unset, while
    // -0.06 below still gets the sky mixer.
    const PigmentLook cool = PigmentLook::of(false, true, false, std::nullopt, false, -0.07);
    EXPECT_FALSE(cool.mixerHues);
    EXPECT_FALSE(cool.mixerSaturations);
    EXPECT_FALSE(cool.mixerLuminances);

    const PigmentLook sky = PigmentLook::of(false, true, false, std::nullopt, false, -0.06);
    // An assertion that ends the test, because the lines below dereference the three optionals.
    ASSERT_TRUE(sky.mixerHues && sky.mixerSaturations && sky.mixerLuminances);
    EXPECT_EQ(*sky.mixerHues, MixerList({0, 0, 0, 0, 0.3, 0, 0, 0}));
    EXPECT_EQ(*sky.mixerSaturations, MixerList({0, 0, 0, 0, 0.2, 0.25, 0, 0}));
    EXPECT_EQ(*sky.mixerLuminances, MixerList(8, 0.0));
}

TEST(PigmentLook, MonochromeVariant)
{
    // A portrait that is also line art and monochrome: the portrait recipe, black and white.
    const PigmentLook mono = PigmentLook::of(true, false, true, std::nullopt, true, 0.0);
    EXPECT_TRUE(mono.blackAndWhite);
    EXPECT_FALSE(mono.blackAndWhiteCurve);
    // Grey gamma 1.0 leaves the tone alone, where line art uses 1.4.
    EXPECT_EQ(mono.blackAndWhiteGreyGamma, 1.0);
    EXPECT_EQ(mono.denoise, 0.3);
    EXPECT_EQ(mono.skinLift, 0);
    EXPECT_EQ(mono.eyeWhites, 0);
    EXPECT_EQ(mono.skinRose, 0.43); // kept
    EXPECT_TRUE(mono.note.startsWith(QStringLiteral("defaults + deeper blacks")));
    EXPECT_TRUE(mono.note.endsWith(kMonochromeSuffix));

    // Line art is black and white already: unchanged.
    const PigmentLook lineArt = PigmentLook::of(false, false, true, std::nullopt, true, 0.0);
    EXPECT_EQ(lineArt.note,
              QStringLiteral("line art: defaults, no push, snap pulled in so greys dither, Black and White only"));
    // These are line art's own values. Had the variant been applied on top, they would read 0.3
    // and 1.0 as in the portrait case.
    EXPECT_EQ(lineArt.denoise, 0.8);
    EXPECT_EQ(lineArt.blackAndWhiteGreyGamma, 1.4);
}

TEST(PigmentSignals, DerivedFromMeasurementClassAndMasks)
{
    PhotoMeasurement m;
    m.sampleCount = 100;
    m.meanSaturation = 0.05;
    m.lumaP50 = 230;
    m.lumaP1 = 20;
    m.colorfulShare = 0.0;
    m.skyShare = 0.25;
    m.meanR = 100;
    m.meanG = 100;
    m.meanB = 110;
    const PigmentSignals s = PigmentSignals::derive(m, {}, std::nullopt);
    EXPECT_FALSE(s.portrait);
    EXPECT_TRUE(s.landscape);
    EXPECT_TRUE(s.lineArt);
    EXPECT_TRUE(s.monochrome);
    // Red minus blue is 100 - 110 = -10, and over 100 that gives -0.1. Dividing by the mean of the
    // three channels would give about -0.097.
    EXPECT_DOUBLE_EQ(s.cast, -0.1);

    // The last argument can make a portrait with neither measurement nor class. The limit is
    // exclusive: 0.005 itself is not enough.
    EXPECT_TRUE(PigmentSignals::derive(std::nullopt, {}, 0.006).portrait);
    EXPECT_FALSE(PigmentSignals::derive(std::nullopt, {}, 0.005).portrait);
    PhotoClass group;
    group.sceneType = QStringLiteral("group");
    // A group scene counts as a portrait. Without a measurement the other signals stay false and
    // the cast is 0.
    const PigmentSignals none = PigmentSignals::derive(std::nullopt, group);
    EXPECT_TRUE(none.portrait);
    EXPECT_FALSE(none.landscape || none.lineArt || none.monochrome);
    EXPECT_EQ(none.cast, 0.0);
}

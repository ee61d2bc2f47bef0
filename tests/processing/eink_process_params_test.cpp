/*
 * Builds EinkProcessParams from different EinkProcessParamsFields and checks what the constructor
 * accepts and what toJson writes. The settings go into the open fields struct first, and the
 * constructor validates them, throwing std::invalid_argument with a message that names the bad
 * numbers. The toJson tests then take accepted objects and look at key order, at omitted settings
 * and at the std::logic_error raised when a per-pixel plane is present. The last two tests need no
 * object, as they call goldRampIn and processNumberText directly.
 */
#include "tavelo_shared/processing/eink_process_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavelo {
namespace {

// Turns the outcome of construction into text, so that one comparison covers both results: an
// empty string means accepted, anything else is the exception's message. Only
// std::invalid_argument is caught; another exception type escapes and fails the calling test.
std::string constructionError(const EinkProcessParamsFields& fields)
{
    try {
        EinkProcessParams params(fields);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(EinkProcessParams, DefaultsHoldTheFixedTuningValues)
{
    const EinkProcessParams p;
    EXPECT_EQ(p.printCurve, "off");
    EXPECT_DOUBLE_EQ(p.mouthGamma, 1.2);
    EXPECT_DOUBLE_EQ(p.blueNoise, 24.0);
    EXPECT_DOUBLE_EQ(p.blueNoisePerson, 12.0);
    EXPECT_DOUBLE_EQ(p.surfaceSmooth, 1.0);
    EXPECT_DOUBLE_EQ(p.tealDepth, 1.0);
    EXPECT_DOUBLE_EQ(p.linearLightN, 2.0);
    EXPECT_DOUBLE_EQ(p.blackAndWhiteGreyGamma, 1.4);
    EXPECT_TRUE(p.useJarvisDithering);
    EXPECT_TRUE(p.skinShadowLiftGated);
    // Optional settings start empty rather than at 0, which keeps "not given" apart from a real
    // value.
    EXPECT_FALSE(p.faceRects.has_value());
    EXPECT_FALSE(p.outputWidth.has_value());
}

TEST(EinkProcessParams, PlaneChecksNameTheOffendingNumbers)
{
    struct Case {
        const char* story;
        EinkProcessParamsFields fields;
        std::string message; // empty: accepted
    };
    // The byte count is independent of the two sizes, so a case can make them disagree, and the
    // optionals let a case leave out half of the shape.
    auto skin = [](std::size_t n, std::optional<int> w, std::optional<int> h) {
        EinkProcessParamsFields f;
        f.skinPlane = Bytes(n, 1);
        f.skinPlaneWidth = w;
        f.skinPlaneHeight = h;
        return f;
    };
    auto hair = [](std::size_t n, std::optional<int> w, std::optional<int> h) {
        EinkProcessParamsFields f;
        f.hairPlane = Bytes(n, 1);
        f.hairPlaneWidth = w;
        f.hairPlaneHeight = h;
        return f;
    };
    // The two helpers above always set a plane, so the cases with a size but no plane are built by
    // hand. One sets just a width and the other just a height, since either alone must be refused.
    EinkProcessParamsFields widthOnly;
    widthOnly.skinPlaneWidth = 4;
    EinkProcessParamsFields hairHeightOnly;
    hairHeightOnly.hairPlaneHeight = 4;

    // The length has to match exactly, not merely suffice: 12 bytes are too few for 4x4 = 16, and
    // 6 bytes are too many for 2x2 = 4. A size of 0x5 breaks two rules, because 0 bytes would not
    // match 12 either, and the expected message fixes which check comes first.
    const Case cases[] = {
        {"12 bytes as 4x3 is fine", skin(12, 4, 3), ""},
        {"12 bytes as 4x4 names both sizes", skin(12, 4, 4), "skinPlane is 12 bytes but 4x4 needs 16"},
        {"width 0 fails before the length", skin(12, 0, 5), "skinPlane dimensions must be positive (got 0x5)"},
        {"negative height", skin(12, 3, -1), "skinPlane dimensions must be positive (got 3x-1)"},
        {"a plane without its shape", skin(12, 4, std::nullopt),
         "skinPlane needs skinPlaneWidth and skinPlaneHeight — the plane is a bare byte array, its shape cannot be "
         "guessed"},
        {"a size without a plane", widthOnly, "skinPlaneWidth/skinPlaneHeight without a skinPlane"},
        {"hair: length", hair(6, 2, 2), "hairPlane is 6 bytes but 2x2 needs 4"},
        {"hair: dimensions", hair(6, 2, 0), "hairPlane dimensions must be positive (got 2x0)"},
        {"hair: shape missing", hair(6, std::nullopt, 3),
         "hairPlane needs hairPlaneWidth and hairPlaneHeight — the plane is a bare byte array, its shape cannot be "
         "guessed"},
        {"hair: size without plane", hairHeightOnly, "hairPlaneWidth/hairPlaneHeight without a hairPlane"},
        {"no planes, no sizes", EinkProcessParamsFields{}, ""},
    };
    // The whole message is compared, so a change of wording in the constructor, even of the dash,
    // has to be repeated in this table.
    for (const Case& c : cases)
        EXPECT_EQ(constructionError(c.fields), c.message) << c.story;
}

// Ordered comparisons with NaN are false, so a check that only asks whether the value is below 0
// or above 1 would let NaN through. These cases keep the range checks written in a form that
// refuses it.
TEST(EinkProcessParams, HairGoldenAndGammaRangesRejectNaN)
{
    auto withGolden = [](double v) {
        EinkProcessParamsFields f;
        f.hairGolden = v;
        return f;
    };
    auto withGamma = [](double v) {
        EinkProcessParamsFields f;
        f.gamma = v;
        return f;
    };
    // Both ends of the range belong to it; 1.0001 below is just outside.
    EXPECT_EQ(constructionError(withGolden(0.0)), "");
    EXPECT_EQ(constructionError(withGolden(1.0)), "");
    EXPECT_EQ(constructionError(withGolden(1.0001)), "hairGolden is 0..1 (got 1.0001)");
    EXPECT_EQ(constructionError(withGolden(-1.0)), "hairGolden is 0..1 (got -1.0)");
    EXPECT_EQ(constructionError(withGolden(std::nan(""))), "hairGolden is 0..1 (got NaN)");

    EXPECT_EQ(constructionError(withGamma(1.2)), "");
    // Unlike hairGolden, gamma excludes 0.
    EXPECT_EQ(constructionError(withGamma(0.0)), "gamma must be a finite positive number (got 0.0)");
    EXPECT_EQ(constructionError(withGamma(-1.5)), "gamma must be a finite positive number (got -1.5)");
    EXPECT_EQ(constructionError(withGamma(std::nan(""))), "gamma must be a finite positive number (got NaN)");
    // Infinity is greater than 0, so a test for positive values alone would accept it; finiteness
    // needs its own check.
    EXPECT_EQ(constructionError(withGamma(std::numeric_limits<double>::infinity())),
              "gamma must be a finite positive number (got Infinity)");
}

TEST(EinkProcessParams, ShortMixerListsAreRejected)
{
    EinkProcessParamsFields f;
    // Each mixer list is optional and checked separately, so hues of the right length pass without
    // the other two.
    f.colorMixerHues = std::vector<double>(8, 0.1);
    EXPECT_EQ(constructionError(f), "");
    f.colorMixerSaturations = std::vector<double>(7, 0.0);
    EXPECT_EQ(constructionError(f), "colorMixerSaturations needs 8 bands (got 7)");
    // Clears the earlier failure, so that the next message can come only from the luminances.
    f.colorMixerSaturations.reset();
    // A list that is present but empty is not treated as absent: it counts as 0 bands and is
    // refused.
    f.colorMixerLuminances = std::vector<double>{};
    EXPECT_EQ(constructionError(f), "colorMixerLuminances needs 8 bands (got 0)");
}

TEST(EinkProcessParams, ToJsonWritesKeysInOrder)
{
    // The order is part of the contract, not just the set of names. It holds the 76 keys of an
    // object without face rectangles.
    const char* expected[] = {"isLandscape",
                              "saturation",
                              "vibrance",
                              "contrast",
                              "brightness",
                              "sharpness",
                              "clarity",
                              "brilliance",
                              "shadows",
                              "highlights",
                              "fieldHighlights",
                              "denoise",
                              "warmth",
                              "exposure",
                              "blacks",
                              "whites",
                              "whiteBalanceR",
                              "whiteBalanceG",
                              "whiteBalanceB",
                              "gamma",
                              "mouthGamma",
                              "useJarvisDithering",
                              "fsSpread",
                              "fieldSpreadWide",
                              "blueNoiseField",
                              "blueNoisePerson",
                              "blueNoise",
                              "printCurve",
                              "blackAndWhite",
                              "blackAndWhiteCurve",
                              "blackAndWhiteGreyGamma",
                              "customCrop",
                              "customCropSpace",
                              "customCropRotation",
                              "customCropFill",
                              "isPreview",
                              "previewScale",
                              "useAdaptiveEnhancement",
                              "applyAutoLevels",
                              "paletteMapping",
                              "errorDiffusion",
                              "nearInkSnap",
                              "nearInkRamp",
                              "darkFieldMute",
                              "sceneSaturation",
                              "sceneVibrance",
                              "skinShadowLift",
                              "skinShadowLiftGated",
                              "violetRedPull",
                              "blueDepth",
                              "tealDepth",
                              "orangeDepth",
                              "skinLight",
                              "hairSaturation",
                              "skinChromaFloor",
                              "skinSaturation",
                              "eyeWhites",
                              "lipsSaturation",
                              "depixel",
                              "skinRegions",
                              "skinRose",
                              "panelPalette",
                              "subjectBurn",
                              "lumConserve",
                              "surfaceSmooth",
                              "useClahe",
                              "isWideGamut",
                              "linearLightDither",
                              "linearLightN",
                              "warmToneV2",
                              "autoWhiteBalance",
                              "useBasicProcessor",
                              "useSpectra6Palette",
                              "previewPaintWhiteNormalized",
                              "outputWidth",
                              "outputHeight"};

    EinkProcessParamsFields f;
    f.saturation = 1.1;
    // hairGolden and the mixer hues are given real values here so that their absence from the JSON
    // below shows they are left out by rule, not because they were unset.
    f.hairGolden = 0.5;
    f.colorMixerHues = std::vector<double>(8, 0.0);
    const auto plain = EinkProcessParams(f).toJson();
    // Must stay a fatal check: the loop below indexes the expected array by position, and a longer
    // object would read past its end.
    ASSERT_EQ(plain.size(), 76u);
    std::size_t i = 0;
    // Iteration has to follow insertion order, which needs the library's ordered object type; its
    // default one sorts keys, and "blacks" would then come before "isLandscape".
    for (auto it = plain.begin(); it != plain.end(); ++it, ++i)
        EXPECT_EQ(it.key(), expected[i]) << i;
    EXPECT_EQ(plain["saturation"], 1.1);
    EXPECT_EQ(plain["printCurve"], "off");
    // Unset crop and output sizes are still written, as null, so a reader finds the key in either
    // case.
    EXPECT_TRUE(plain["customCrop"].is_null());
    EXPECT_TRUE(plain["outputHeight"].is_null());
    // Stored as a floating-point number even when the value is whole; an integer would lose the
    // ".0" in the text.
    EXPECT_TRUE(plain["customCropRotation"].is_number_float());
    EXPECT_FALSE(plain.contains("hairGolden"));
    EXPECT_FALSE(plain.contains("colorMixerHues"));
    EXPECT_FALSE(plain.contains("preDecodedRgba"));
    // Whole reals keep their fraction in the text form.
    EXPECT_NE(plain.dump().find("\"exposure\":1.0"), std::string::npos);

    // Face rectangles follow the other rule for optionals: the key is missing when unset and
    // appears only with a value, which raises the count from 76 to 77.
    f.faceRects = FaceRects{{0.1, 0.2, 0.3, 0.4}};
    const auto withFaces = EinkProcessParams(f).toJson();
    ASSERT_EQ(withFaces.size(), 77u);
    auto it = withFaces.begin();
    // Position 62 belongs to subjectBurn in the list above, so faceRects is inserted between
    // panelPalette and subjectBurn and pushes the later keys back by one.
    std::advance(it, 62);
    EXPECT_EQ(it.key(), "faceRects");
    EXPECT_EQ(withFaces["faceRects"].dump(), "[[0.1,0.2,0.3,0.4]]");
    EXPECT_EQ((++it).key(), "subjectBurn");
}

TEST(EinkProcessParams, ToJsonRefusesPlanesNamingTheSkinPlaneFirst)
{
    // Both planes are valid, 2x2 = 4 bytes each, so construction succeeds and the error comes from
    // toJson. With both present, the message must name the skin plane.
    EinkProcessParamsFields f;
    f.skinPlane = Bytes(4, 1);
    f.skinPlaneWidth = 2;
    f.skinPlaneHeight = 2;
    f.hairPlane = Bytes(4, 1);
    f.hairPlaneWidth = 2;
    f.hairPlaneHeight = 2;
    const std::string skinPrefix =
        "EinkProcessParams.toJson cannot carry skinPlane — a per-pixel plane is millions of bytes and JSON would "
        "drop it silently, reverting the render to the colour heuristic.";
    try {
        (void)EinkProcessParams(f).toJson();
        // FAIL ends the test by returning, so it does not land in the catch block below.
        FAIL() << "expected a state error";
    } catch (const std::logic_error& e) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(std::string(e.what()).rfind(skinPrefix, 0), 0u) << e.what();
    }
    // The sizes must go together with the plane. Left behind, they would make the constructor
    // throw std::invalid_argument, which is a std::logic_error too and would reach the catch below
    // with the wrong text.
    f.skinPlane.reset();
    f.skinPlaneWidth.reset();
    f.skinPlaneHeight.reset();
    try {
        (void)EinkProcessParams(f).toJson();
        FAIL() << "expected a state error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot carry hairPlane — "), std::string::npos) << e.what();
    }
}

// Between the two limits the points fit a straight line, (hue - 42) / 5: 44.5 gives 2.5 / 5 = 0.5.
// Outside them the value stays at 0 or 1.
TEST(EinkProcessParams, GoldRampRisesBetween42And47Degrees)
{
    EXPECT_DOUBLE_EQ(EinkProcessParams::goldRampIn(42), 0.0);
    EXPECT_DOUBLE_EQ(EinkProcessParams::goldRampIn(10), 0.0);
    EXPECT_DOUBLE_EQ(EinkProcessParams::goldRampIn(44.5), 0.5);
    EXPECT_DOUBLE_EQ(EinkProcessParams::goldRampIn(47), 1.0);
    EXPECT_DOUBLE_EQ(EinkProcessParams::goldRampIn(50), 1.0);
}

// The text must be the shortest that still identifies the value, so 0.1 shows no trailing digits,
// while whole values gain ".0" to stay recognisable as reals.
TEST(ProcessNumberText, WritesShortestFormWithFractionOnWholeValues)
{
    EXPECT_EQ(processNumberText(2.0), "2.0");
    EXPECT_EQ(processNumberText(1.0001), "1.0001");
    EXPECT_EQ(processNumberText(0.1), "0.1");
    EXPECT_EQ(processNumberText(-3.0), "-3.0");
}

} // namespace
} // namespace tavelo

/*
 * Checks the per-photo enhancement record from storage to the values handed to processing. JSON is
 * read with aliases, defaults and type checks, then written back in a fixed key order with unset
 * optional keys left out. The copy methods return changed records and leave the source alone.
 * Getters turn slider percentages into working values, adding them to the base of the
 * DefaultEnhancements passed in for photos, or to a neutral base in graphic mode.
 * processingArguments collects those results, together with the crop for the orientation asked
 * for.
 */
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavelo;

namespace {

// Gives the tests one set of untouched defaults, a reader that goes through real JSON text, and a
// way to compare key order.
class Settings : public ::testing::Test
{
protected:
    static inline const DefaultEnhancements builtIn{};

    static ImageEnhancementSettings read(const char* json)
    {
        return ImageEnhancementSettings::fromJson(Json::parse(json));
    }
    // Walks the object in its own order, so comparing the lists checks the position of each key as
    // well as its presence.
    static std::vector<std::string> keysOf(const Json& j)
    {
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.push_back(it.key());
        return keys;
    }
};

// The two crops differ in size, shape and rotation, so a mix-up of portrait and landscape shows up
// in a comparison.
const CropParameters kCrop{10, 20, 300, 400, 1200, 1600, 0};
const CropParameters kOtherCrop{0, 0, 1600, 1200, 1600, 1200, 90};

} // namespace

TEST_F(Settings, DefaultRecordWritesOnlyTheAlwaysKeysInOrder)
{
    const Json j = ImageEnhancementSettings{}.toJson();
    // Optional values that are unset, such as the crops, the frame look and the mixer lists, write
    // no key at all, not even a null.
    const std::vector<std::string> expected = {"saturation_percent",     "contrast_percent",
                                               "brightness_percent",     "sharpness_percent",
                                               "clarity_percent",        "vibrance_percent",
                                               "brilliance_percent",     "exposure_percent",
                                               "tint_percent",           "skin_intensity_percent",
                                               "lips_intensity_percent", "skin_light_percent",
                                               "subject_percent",        "highlights_percent",
                                               "shadows_percent",        "warmth_percent",
                                               "blacks_percent",         "whites_percent",
                                               "denoise_percent",        "dithering_algorithm",
                                               "processing_mode",        "is_ai_enhanced",
                                               "white_balance_r",        "white_balance_g",
                                               "white_balance_b",        "gamma",
                                               "apply_auto_levels"};
    EXPECT_EQ(keysOf(j), expected);
    const std::string text = dumpJson(j);
    // Slider values are written as integers, while the gains and gamma below keep a fraction even
    // when whole, as in 1.0.
    EXPECT_NE(text.find(R"("saturation_percent":0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("dithering_algorithm":"jarvis_judice_ninke","processing_mode":"photo",)"
                        R"("is_ai_enhanced":false,"white_balance_r":1.0,"white_balance_g":1.0,)"
                        R"("white_balance_b":1.0,"gamma":1.2,"apply_auto_levels":false})"),
              std::string::npos)
        << text;
}

TEST_F(Settings, FullRecordWritesOptionalKeysInTheirPlacesAndReadsBack)
{
    ImageEnhancementSettings s;
    s.saturationPercent = 12;
    s.pigmentLook = true;
    s.depixelPercent = 4;
    // Zero here and false on the next line are set values, distinct from unset, so both keys must
    // appear in the output.
    s.shadowLiftPercent = 0;
    s.editorsEye = false;
    s.quickFixes = {{"skin", 2}, {"sky", 1}};
    s.ditheringAlgorithm = DitheringAlgorithm::floydSteinberg;
    s.processingMode = ImageProcessingMode::graphic;
    s.isAiEnhanced = true;
    s.whiteBalanceR = 1.05;
    s.gamma = 1.0;
    s.frameLook = "gallery";
    s.applyAutoLevels = true;
    s.portraitCrop = kCrop;
    s.landscapeCrop = kOtherCrop;
    s.aiEnhancedPath = "/tmp/ai.jpg";
    // Only this mixer list is filled. The hue and luminance lists stay at zero, and their keys are
    // missing from the expected order.
    s.colorMixerSaturations = {0, 0, 15, 0, 0, 0, 0, -5};

    const Json j = s.toJson();
    // Optional keys are written at fixed places between the others rather than added at the end.
    const std::vector<std::string> expected = {"saturation_percent",
                                               "contrast_percent",
                                               "brightness_percent",
                                               "sharpness_percent",
                                               "clarity_percent",
                                               "vibrance_percent",
                                               "brilliance_percent",
                                               "eink_boost",
                                               "pigment_look",
                                               "exposure_percent",
                                               "tint_percent",
                                               "skin_intensity_percent",
                                               "lips_intensity_percent",
                                               "depixel_percent",
                                               "shadow_lift_percent",
                                               "editors_eye",
                                               "quick_fixes",
                                               "skin_light_percent",
                                               "subject_percent",
                                               "highlights_percent",
                                               "shadows_percent",
                                               "warmth_percent",
                                               "blacks_percent",
                                               "whites_percent",
                                               "denoise_percent",
                                               "dithering_algorithm",
                                               "processing_mode",
                                               "is_ai_enhanced",
                                               "white_balance_r",
                                               "white_balance_g",
                                               "white_balance_b",
                                               "gamma",
                                               "frame_look",
                                               "apply_auto_levels",
                                               "portrait_crop",
                                               "landscape_crop",
                                               "ai_enhanced_path",
                                               "color_mixer_saturations"};
    EXPECT_EQ(keysOf(j), expected);
    // One field, pigmentLook, produces two keys: "eink_boost" as "on" or "off", and "pigment_look"
    // as a boolean.
    EXPECT_EQ(j["eink_boost"], "on");
    EXPECT_EQ(dumpJson(j["gamma"]), "1.0");
    EXPECT_EQ(dumpJson(j["color_mixer_saturations"]), "[0,0,15,0,0,0,0,-5]");

    // Through text, as the settings file stores it.
    const ImageEnhancementSettings back = ImageEnhancementSettings::fromJson(Json::parse(dumpJson(j)));
    // Comparing the two texts covers every written field at once, including the order of the keys.
    EXPECT_EQ(dumpJson(back.toJson()), dumpJson(j));
    EXPECT_EQ(back.portraitCrop, kCrop);
    EXPECT_EQ(back.landscapeCrop, kOtherCrop);
    EXPECT_EQ(back.quickFixes, s.quickFixes);
    // The key was not written, so reading has to supply the zero list by itself.
    EXPECT_EQ(back.colorMixerHues, zeroMixer());
}

TEST_F(Settings, DefaultRecordTakesDefaultGammaButJsonWithoutGammaReadsFixedDefault)
{
    const auto defaults = DefaultEnhancements{}.copyWith({.gamma = 1.4});
    // A new record copies its gamma from the defaults given, here 1.4. Constructing one directly
    // or reading JSON without the key gives the fixed 1.2 instead, so a changed default does not
    // alter records that are already stored.
    const ImageEnhancementSettings fresh = ImageEnhancementSettings::fresh(defaults);
    EXPECT_DOUBLE_EQ(fresh.gamma, 1.4);
    EXPECT_DOUBLE_EQ(ImageEnhancementSettings{}.gamma, 1.2);
    EXPECT_DOUBLE_EQ(read("{}").gamma, 1.2);
    EXPECT_DOUBLE_EQ(read(R"({"gamma": 1.3})").gamma, 1.3);
    EXPECT_DOUBLE_EQ(ImageEnhancementSettings::aiEnhanced(defaults).gamma, 1.4);
    EXPECT_TRUE(ImageEnhancementSettings::aiEnhanced(defaults).isAiEnhanced);

    // A record written under the old default keeps its gamma on reading.
    EXPECT_DOUBLE_EQ(ImageEnhancementSettings::fromJson(fresh.toJson()).gamma, 1.4);
}

TEST_F(Settings, ReadsCamelCaseAliasesAndDefaultsForMissingKeys)
{
    // The snake_case key is tried first, and the camelCase one steps in when it is missing or
    // null: contrast is null under the first name and so reads -7 from the second. The capitalised
    // "Gamma" matches neither and is ignored.
    const auto s = read(R"({"saturationPercent": 12, "contrast_percent": null, "contrastPercent": -7,
        "brightness_percent": 3, "brightnessPercent": 99, "ditheringAlgorithm": "ostromoukhov",
        "processingMode": "graphic", "isAiEnhanced": true, "whiteBalanceB": 0.9, "frameLook": "warm",
        "applyAutoLevels": true, "aiEnhancedPath": "/x.jpg", "denoisePercent": 12.9, "warmth_percent": -3.7,
        "exposurePercent": 40, "Gamma": 2.0})");
    EXPECT_EQ(s.saturationPercent, 12);
    EXPECT_EQ(s.contrastPercent, -7);
    EXPECT_EQ(s.brightnessPercent, 3); // snake_case wins
    EXPECT_EQ(s.ditheringAlgorithm, DitheringAlgorithm::ostromoukhov);
    EXPECT_EQ(s.processingMode, ImageProcessingMode::graphic);
    EXPECT_TRUE(s.isAiEnhanced);
    EXPECT_DOUBLE_EQ(s.whiteBalanceB, 0.9);
    EXPECT_DOUBLE_EQ(s.whiteBalanceR, 1.0);
    EXPECT_EQ(s.frameLook, QString("warm"));
    EXPECT_TRUE(s.applyAutoLevels);
    EXPECT_EQ(s.aiEnhancedPath, QString("/x.jpg"));
    EXPECT_EQ(s.denoisePercent, 12); // truncated toward zero
    // Cutting toward zero turns -3.7 into -3, where rounding down would give -4.
    EXPECT_EQ(s.warmthPercent, -3);
    EXPECT_EQ(s.exposurePercent, 0); // carried keys have no alias
    EXPECT_DOUBLE_EQ(s.gamma, 1.2);
    EXPECT_EQ(s.colorMixerLuminances, zeroMixer());
    EXPECT_FALSE(s.portraitCrop);
}

TEST_F(Settings, EnumerationNamesAreComparedExactly)
{
    // The last two names are near misses, one with a hyphen and one with a capital. An unknown
    // name falls back to the default ditherer instead of failing, unlike a value that is not a
    // string.
    const std::pair<const char*, DitheringAlgorithm> ditherers[] = {
        {"floyd_steinberg", DitheringAlgorithm::floydSteinberg},
        {"jarvis_judice_ninke", DitheringAlgorithm::jarvisJudiceNinke},
        {"ostromoukhov", DitheringAlgorithm::ostromoukhov},
        {"jarvis_linear", DitheringAlgorithm::jarvisLinear},
        {"floyd-steinberg", DitheringAlgorithm::jarvisJudiceNinke},
        {"Ostromoukhov", DitheringAlgorithm::jarvisJudiceNinke},
    };
    for (const auto& [name, value] : ditherers) {
        Json j = {{"dithering_algorithm", name}};
        EXPECT_EQ(ImageEnhancementSettings::fromJson(j).ditheringAlgorithm, value) << name;
    }
    EXPECT_EQ(read(R"({"processing_mode": "Graphic"})").processingMode, ImageProcessingMode::photo);
    // The name handed to processing differs from the stored one: "floyd-steinberg" is right here,
    // yet not recognised when read from JSON above. The two must not be swapped.
    EXPECT_EQ(processingName(DitheringAlgorithm::floydSteinberg), "floyd-steinberg");
    EXPECT_EQ(processingName(DitheringAlgorithm::jarvisJudiceNinke), "jarvis");
    EXPECT_EQ(processingName(DitheringAlgorithm::jarvisLinear), "jarvis_linear");
    EXPECT_EQ(toString(DitheringAlgorithm::jarvisLinear), "DitheringAlgorithm.jarvisLinear");
    EXPECT_EQ(toString(ImageProcessingMode::graphic), "ImageProcessingMode.graphic");
}

TEST_F(Settings, CarriedFieldReadingRules)
{
    // For this field zero means unset. The value is cut to a whole number first, so 0.7 becomes 0
    // and is dropped as well.
    EXPECT_FALSE(read(R"({"depixel_percent": 0})").depixelPercent);
    EXPECT_FALSE(read(R"({"depixel_percent": 0.7})").depixelPercent);
    EXPECT_EQ(dumpJson(read(R"({"depixel_percent": 0})").toJson()).find("depixel"), std::string::npos);
    // Here zero is a choice of its own and is kept, in contrast to depixel_percent.
    EXPECT_EQ(read(R"({"shadow_lift_percent": 0})").shadowLiftPercent, 0);
    // A wrong type reads as unset instead of throwing, more lenient than the main fields.
    EXPECT_FALSE(read(R"({"editors_eye": "yes"})").editorsEye);
    EXPECT_EQ(read(R"({"editors_eye": false})").editorsEye, false);

    // When both keys are present "eink_boost" decides, so "off" overrides the true beside it.
    EXPECT_EQ(read(R"({"eink_boost": "off", "pigment_look": true})").pigmentLook, false);
    EXPECT_EQ(read(R"({"eink_boost": "on"})").pigmentLook, true);
    // Alone, "pigment_look" is believed only when false: true reads as unset, whereas false is
    // kept, as the lines below show.
    EXPECT_FALSE(read(R"({"pigment_look": true})").pigmentLook);
    EXPECT_FALSE(read(R"({"eink_boost": 1})").pigmentLook);
    const auto off = read(R"({"pigment_look": false})");
    EXPECT_EQ(off.pigmentLook, false);
    const Json written = off.toJson();
    EXPECT_EQ(written["eink_boost"], "off");
    EXPECT_EQ(written["pigment_look"], false);

    // The test for being positive comes before the cut to a whole number. So 0.5 passes and is
    // stored as 0, while 0, -1 and the string are dropped.
    const auto fixes = read(R"({"quick_fixes": {"a": 2, "b": 0, "c": -1, "d": "x", "e": 0.5}})");
    EXPECT_EQ(fixes.quickFixes, (QuickFixes{{"a", 2}, {"e", 0}}));
    // An array in place of the object gives an empty map and does not fail the read.
    EXPECT_TRUE(read(R"({"quick_fixes": [1, 2]})").quickFixes.empty());
}

TEST_F(Settings, WrongTypesFailTheWholeRead)
{
    // One bad value rejects the whole record, even deep inside a crop or a mixer list. The last
    // case is an array where the record itself should be.
    for (const char* bad :
         {R"({"saturation_percent": "5"})", R"({"gamma": "1.2"})", R"({"dithering_algorithm": 2})",
          R"({"processing_mode": true})", R"({"frame_look": 1})", R"({"ai_enhanced_path": false})",
          R"({"is_ai_enhanced": "true"})", R"({"apply_auto_levels": 1})", R"({"portrait_crop": [1, 2]})",
          R"({"landscape_crop": {"x": "1"}})", R"({"color_mixer_hues": 5})", R"({"color_mixer_luminances": [1, "2"]})",
          R"({"depixel_percent": "3"})", R"([1])"}) {
        EXPECT_THROW(read(bad), JsonReadError) << bad;
    }
}

TEST_F(Settings, MixerListsAreWrittenWholeOnlyWhenSomethingIsSet)
{
    const auto s = read(R"({"color_mixer_hues": [0, 0, 0], "color_mixer_luminances": [1.9, -2.5, 0, 0]})");
    EXPECT_EQ(s.colorMixerHues, (WholeList{0, 0, 0})); // length kept
    EXPECT_EQ(s.colorMixerLuminances, (WholeList{1, -2, 0, 0}));
    // All hues are zero, so that key is left out. One value other than zero is enough to write the
    // luminance list entire, zeros included, because the position tells which entry a value
    // belongs to.
    const Json j = s.toJson();
    EXPECT_FALSE(j.contains("color_mixer_hues"));
    EXPECT_EQ(dumpJson(j["color_mixer_luminances"]), "[1,-2,0,0]");
}

TEST_F(Settings, CopyWithReplacesGivenFieldsAndClearFlagsWin)
{
    ImageEnhancementSettings base = read(R"({"white_balance_r": 1.1, "gamma": 1.4, "frame_look": "x",
        "apply_auto_levels": true, "exposure_percent": 7, "editors_eye": true})");
    // The flag selects the orientation: false sets the portrait crop, true the landscape one. Each
    // call returns a new record, so the two can be chained.
    base = base.withCropFor(false, kCrop).withCropFor(true, kOtherCrop);
    base.aiEnhancedPath = "/a.jpg";

    // With nothing named, the copy must write exactly the same text as its source.
    EXPECT_EQ(dumpJson(base.copyWith().toJson()), dumpJson(base.toJson()));

    // A field left out means "keep", so leaving it out cannot also mean "remove"; the clear flags
    // are there for that. When a new portrait crop and its clear flag are both given, the flag
    // wins.
    const auto changed = base.copyWith({.saturationPercent = 30,
                                        .processingMode = ImageProcessingMode::graphic,
                                        .portraitCrop = kOtherCrop,
                                        .clearPortraitCrop = true,
                                        .clearAiEnhancedPath = true});
    EXPECT_EQ(changed.saturationPercent, 30);
    EXPECT_EQ(changed.processingMode, ImageProcessingMode::graphic);
    EXPECT_FALSE(changed.portraitCrop);
    EXPECT_FALSE(changed.aiEnhancedPath);
    // Neither replaced nor cleared, so it stays.
    EXPECT_EQ(changed.landscapeCrop, kOtherCrop);
    // Fields copyWith cannot name stay as they were.
    EXPECT_DOUBLE_EQ(changed.whiteBalanceR, 1.1);
    EXPECT_DOUBLE_EQ(changed.gamma, 1.4);
    EXPECT_EQ(changed.frameLook, QString("x"));
    EXPECT_TRUE(changed.applyAutoLevels);
    EXPECT_EQ(changed.exposurePercent, 7);
    EXPECT_EQ(changed.editorsEye, true);

    const auto cleared = base.copyWith({.clearLandscapeCrop = true});
    EXPECT_FALSE(cleared.landscapeCrop);
    EXPECT_EQ(cleared.portraitCrop, kCrop);
    EXPECT_EQ(base.landscapeCrop, kOtherCrop); // the original is untouched

    // Replacing the crop of one orientation leaves the other as it was.
    const auto swapped = base.withCropFor(true, kCrop);
    EXPECT_EQ(swapped.landscapeCrop, kCrop);
    EXPECT_EQ(swapped.portraitCrop, kCrop);
}

TEST_F(Settings, GettersInPhotoAndGraphicMode)
{
    using S = ImageEnhancementSettings;
    using D = DefaultEnhancements;
    // The lambdas capture nothing, so they convert to this plain function pointer and a single
    // table can hold all the getters.
    struct Row {
        const char* name;
        double (*getter)(const S&, const D&);
        double photo;
        double graphic;
    };
    // With untouched sliders, photo mode gives the built-in base values and graphic mode the
    // neutral ones: 1.0 for the multipliers and gamma, 0.0 for the amounts. Blacks and whites take
    // no defaults, so their lambdas ignore the second argument.
    const Row rows[] = {
        {"saturation", [](const S& s, const D& d) { return s.saturation(d); }, 1.1, 1.0},
        {"contrast", [](const S& s, const D& d) { return s.contrast(d); }, 1.1, 1.0},
        {"brightness", [](const S& s, const D& d) { return s.brightness(d); }, 1.0, 1.0},
        {"sharpness", [](const S& s, const D& d) { return s.sharpness(d); }, 0.05, 0.0},
        {"clarity", [](const S& s, const D& d) { return s.clarity(d); }, 0.18, 0.0},
        {"vibrance", [](const S& s, const D& d) { return s.vibrance(d); }, 0.1, 0.0},
        {"brilliance", [](const S& s, const D& d) { return s.brilliance(d); }, 0.0, 0.0},
        {"highlights", [](const S& s, const D& d) { return s.highlights(d); }, 0.0, 0.0},
        {"shadows", [](const S& s, const D& d) { return s.shadows(d); }, 0.0, 0.0},
        {"warmth", [](const S& s, const D& d) { return s.warmth(d); }, 0.0, 0.0},
        {"denoise", [](const S& s, const D& d) { return s.denoise(d); }, 0.8, 0.0},
        {"blacks", [](const S& s, const D&) { return s.blacks(); }, 0.0, 0.0},
        {"whites", [](const S& s, const D&) { return s.whites(); }, 0.0, 0.0},
        {"effectiveGamma", [](const S& s, const D& d) { return s.effectiveGamma(d); }, 1.2, 1.0},
    };
    const ImageEnhancementSettings photo;
    const auto graphic = photo.copyWith({.processingMode = ImageProcessingMode::graphic});
    for (const Row& r : rows) {
        EXPECT_DOUBLE_EQ(r.getter(photo, builtIn), r.photo) << r.name;
        EXPECT_DOUBLE_EQ(r.getter(graphic, builtIn), r.graphic) << r.name;
    }

    // Factors, unclamped.
    const auto moved = photo.copyWith({.saturationPercent = -100,
                                       .contrastPercent = 50,
                                       .brightnessPercent = 25,
                                       .highlightsPercent = -50,
                                       .warmthPercent = 100,
                                       .blacksPercent = 10,
                                       .whitesPercent = -10,
                                       .denoisePercent = -100});
    // The percentage is scaled by a factor of its own for each slider and added to the base.
    // Saturation at -100 moves by 0.8, from 1.1 to 0.3; contrast at 50 adds 0.25; brightness at 25
    // adds 0.1.
    EXPECT_DOUBLE_EQ(moved.saturation(builtIn), 1.1 - 0.8);
    EXPECT_DOUBLE_EQ(moved.contrast(builtIn), 1.1 + 0.25);
    EXPECT_DOUBLE_EQ(moved.brightness(builtIn), 1.0 + 0.1);
    // Highlights scale by 0.6, so -50 gives -0.3. Blacks and whites use the same factor: 10 gives
    // 0.06.
    EXPECT_DOUBLE_EQ(moved.highlights(builtIn), -0.3);
    EXPECT_DOUBLE_EQ(moved.warmth(builtIn), 0.5);
    EXPECT_DOUBLE_EQ(moved.blacks(), 0.06);
    EXPECT_DOUBLE_EQ(moved.whites(), -0.06);
    // The base 0.8 less 1.0 goes below zero and is returned that way, as the getters do not clamp.
    // The tolerance allows for rounding in the subtraction.
    EXPECT_NEAR(moved.denoise(builtIn), -0.2, 1e-12);
}

TEST_F(Settings, GettersFollowTheDefaultsPassedIn)
{
    const auto s = ImageEnhancementSettings{}.copyWith({.saturationPercent = 50, .blacksPercent = 50});
    const auto defaults = DefaultEnhancements{}.copyWith({.saturation = 1.3});
    // Slider 50 adds 0.4, giving 1.3 + 0.4 = 1.7 with these defaults and 1.1 + 0.4 = 1.5 with the
    // built-in ones.
    EXPECT_DOUBLE_EQ(s.saturation(defaults), 1.7);
    EXPECT_DOUBLE_EQ(s.saturation(builtIn), 1.5);
    EXPECT_DOUBLE_EQ(s.blacks(), 0.3); // no default moves blacks
    const auto graphic = s.copyWith({.processingMode = ImageProcessingMode::graphic});
    // Graphic mode starts from 1.0 whatever the defaults say, but the slider still counts: 1.0 +
    // 0.4.
    EXPECT_DOUBLE_EQ(graphic.saturation(defaults), 1.4);
    EXPECT_DOUBLE_EQ(s.processingArguments(false, defaults).saturation, 1.7);
}

TEST_F(Settings, EffectiveGammaNeutralisesAnUntouchedGammaInGraphicMode)
{
    // Builds a graphic-mode record with just the gamma changed, so each check below depends on
    // that gamma and the defaults alone.
    const auto graphic = [](double gamma, const DefaultEnhancements& defaults) {
        ImageEnhancementSettings s;
        s.processingMode = ImageProcessingMode::graphic;
        s.gamma = gamma;
        return s.effectiveGamma(defaults);
    };
    // Off by 0.0005 from the default 1.2, which is under a thousandth, so it counts as untouched
    // and becomes neutral. A gamma of 1.25 was chosen on purpose and is kept.
    EXPECT_DOUBLE_EQ(graphic(1.2005, builtIn), 1.0);
    EXPECT_DOUBLE_EQ(graphic(1.25, builtIn), 1.25);
    EXPECT_DOUBLE_EQ(graphic(1.1, builtIn), 1.1);
    // A difference of exactly a thousandth keeps the record's gamma, on either side.
    EXPECT_DOUBLE_EQ(graphic(1.201, builtIn), 1.201);
    EXPECT_DOUBLE_EQ(graphic(1.199, builtIn), 1.199);
    EXPECT_DOUBLE_EQ(graphic(1.2009, builtIn), 1.0);

    const auto defaults = DefaultEnhancements{}.copyWith({.gamma = 1.4});
    // The comparison is with the defaults passed in, not with a fixed 1.2. Once the default is
    // 1.4, a gamma of 1.4 is the untouched one and 1.2 counts as chosen.
    EXPECT_DOUBLE_EQ(graphic(1.4, defaults), 1.0);
    EXPECT_DOUBLE_EQ(graphic(1.2, defaults), 1.2);
    ImageEnhancementSettings photo;
    photo.gamma = 1.4;
    // Photo mode returns the record's gamma even when it equals the default.
    EXPECT_DOUBLE_EQ(photo.effectiveGamma(defaults), 1.4);
}

TEST_F(Settings, HasCustomSettingsLooksOnlyAtItsFields)
{
    // White balance, gamma, auto levels, the pigment look and quick fixes do not make a record
    // custom, even when they differ from their defaults.
    for (const char* plain : {"{}", R"({"white_balance_r": 1.1, "gamma": 1.4})", R"({"apply_auto_levels": true})",
                              R"({"pigment_look": false})", R"({"quick_fixes": {"a": 3}})"}) {
        EXPECT_FALSE(read(plain).hasCustomSettings()) << plain;
    }
    // For optional fields being set is what counts, not the value: a shadow lift of 0, a false
    // editors_eye, an empty frame look and a crop read from an empty object are all custom.
    for (const char* custom :
         {R"({"depixel_percent": 5})", R"({"shadow_lift_percent": 0})", R"({"editors_eye": false})",
          R"({"processing_mode": "graphic"})", R"({"tint_percent": 1})", R"({"subject_percent": -1})",
          R"({"whites_percent": 2})", R"({"dithering_algorithm": "jarvis_linear"})", R"({"is_ai_enhanced": true})",
          R"({"frame_look": ""})", R"({"ai_enhanced_path": "/a"})", R"({"landscape_crop": {}})",
          R"({"color_mixer_hues": [0, 0, 1]})"}) {
        EXPECT_TRUE(read(custom).hasCustomSettings()) << custom;
    }
}

TEST_F(Settings, ProcessingArgumentsPerMode)
{
    auto s = ImageEnhancementSettings{}.withCropFor(true, kOtherCrop);
    s.applyAutoLevels = true;
    // Mixer values are percentages here and fractions in the arguments, so 50 becomes 0.5 and -25
    // becomes -0.25.
    s.colorMixerHues = {50, -25, 0, 0, 0, 0, 0, 100};
    // The first argument chooses the orientation, true for landscape, and with it which crop is
    // passed on.
    const auto photo = s.processingArguments(true, builtIn);
    EXPECT_EQ(photo.dithering, "jarvis");
    EXPECT_TRUE(photo.applyAutoLevels);
    EXPECT_DOUBLE_EQ(photo.paletteMapping, 0.3);
    EXPECT_DOUBLE_EQ(photo.errorDiffusion, 0.9);
    EXPECT_DOUBLE_EQ(photo.gamma, 1.2);
    EXPECT_EQ(photo.customCrop, kOtherCrop);
    EXPECT_EQ(photo.colorMixerHues, (std::vector<double>{0.5, -0.25, 0, 0, 0, 0, 0, 1.0}));
    // No portrait crop is set, and the landscape one is not used in its place.
    EXPECT_FALSE(s.processingArguments(false, builtIn).customCrop);

    const auto graphic = s.copyWith({.ditheringAlgorithm = DitheringAlgorithm::floydSteinberg,
                                     .processingMode = ImageProcessingMode::graphic})
                             .processingArguments(false, builtIn);
    EXPECT_EQ(graphic.dithering, "floyd-steinberg");
    // The record still has auto levels on, but graphic mode switches them off in the arguments.
    // Palette mapping drops to 0 too, and error diffusion falls from 0.9 to 0.45.
    EXPECT_FALSE(graphic.applyAutoLevels);
    EXPECT_DOUBLE_EQ(graphic.paletteMapping, 0.0);
    EXPECT_DOUBLE_EQ(graphic.errorDiffusion, 0.45);
    EXPECT_DOUBLE_EQ(graphic.saturation, 1.0);
    EXPECT_DOUBLE_EQ(graphic.gamma, 1.0);
}

TEST_F(Settings, PrintsSlidersModeAndDitherer)
{
    auto s = ImageEnhancementSettings{}.copyWith({.saturationPercent = 5, .denoisePercent = -3});
    // The ditherer appears under its stored name, not the shorter "jarvis" that processing
    // receives.
    EXPECT_EQ(s.toString(), "ImageEnhancementSettings(sat: 5%, vib: 0%, con: 0%, brl: 0%, bri: 0%, sha: 0%, "
                            "cla: 0%, hi: 0%, shd: 0%, wm: 0%, blk: 0%, wht: 0%, dns: -3%, mode: photo, "
                            "dither: jarvis_judice_ninke)");
    EXPECT_TRUE(ImageEnhancementSettings::aiEnhanced(builtIn).toString().endsWith(QString::fromUtf8(", AI✨)")));
    // The AI flag and the path are separate: a record made this way is marked as enhanced before
    // it has an image path.
    EXPECT_FALSE(ImageEnhancementSettings::aiEnhanced(builtIn).aiEnhancedPath);
}

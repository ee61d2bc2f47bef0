// The lab's variant record: its constructors, its JSON and its one-line description.

#include "tavelo_desktop/logic/lab_settings.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(LabSettings, DescribeNamesOnlyWhatDiffers)
{
    EXPECT_EQ(LabSettings().describe(), QStringLiteral("defaults"));
    EXPECT_EQ(LabSettings::pipelineDefaults().note, QStringLiteral("the pipeline defaults"));

    LabSettings s;
    // A difference this small counts as none, so rounding noise doesn't show up in the
    // description.
    s.saturation = 1.1 + 0.0004;
    EXPECT_EQ(s.describe(), QStringLiteral("defaults"));
    // Just past the tolerance the value is named, though at two decimals 1.1006 prints as the
    // default's own 1.10.
    s.saturation = 1.1 + 0.0006;
    EXPECT_EQ(s.describe(), QStringLiteral("sat 1.10"));

    s.saturation = 1.3;
    // White balance is described as one group: red and blue differ here, and the unchanged green
    // is printed as 1.00 between them.
    s.whiteBalanceR = 1.04;
    s.whiteBalanceB = 0.97;
    s.violetRedPull = 1.5;
    s.gamma = 2.0;          // never described
    s.blackAndWhite = true; // never described
    // A mixer list of zeros shifts nothing and is not mentioned. One entry other than zero is
    // enough to add "mixer" at the end.
    s.mixerSaturations = MixerList(8, 0.0);
    EXPECT_EQ(s.describe(), QStringLiteral("sat 1.30 · wb 1.04/1.00/0.97 · violet 1.50"));
    s.mixerSaturations->at(5) = 0.25;
    EXPECT_TRUE(s.describe().endsWith(QStringLiteral(" · mixer")));
}

TEST(LabSettings, JsonKeysInOrderWithTheFixedValues)
{
    LabSettings s;
    // The dumped text is compared whole, which fixes key order, number format and the set of keys.
    // The order is not alphabetical, so it holds only while Json keeps keys as inserted. Unset
    // mixer lists and the note do not appear.
    const std::string plain = s.toJson().dump();
    EXPECT_EQ(plain,
              R"({"saturation":1.1,"vibrance":0.1,"contrast":1.1,"brightness":1.0,"sharpness":0.05,"clarity":0.18,)"
              R"("brilliance":0.0,"shadows":0.0,"highlights":0.0,"denoise":0.8,"warmth":0.0,"blacks":0.0,"whites":0.0,)"
              R"("whiteBalanceR":1.0,"whiteBalanceG":1.0,"whiteBalanceB":1.0,"gamma":1.2,"mouthGamma":1.2,)"
              R"("paletteMapping":0.3,"errorDiffusion":0.9,"nearInkSnap":64.8,"nearInkRamp":0.0,"warmToneV2":false})");
    // Saturations are set before hues, yet hues come out first, so the order is that of toJson.
    // The hues are all zero and still written: here being set is what counts, unlike in describe.
    s.mixerSaturations = MixerList{0, 0, 0, 0, 0.2, 0.25, 0, 0};
    s.mixerHues = MixerList(8, 0.0);
    const Json withMixer = s.toJson();
    std::vector<std::string> tail;
    for (auto it = withMixer.begin(); it != withMixer.end(); ++it)
        tail.push_back(it.key());
    // Looks at the last three keys only; warmToneV2 closes the plain record, so the mixer lists
    // must follow directly after it.
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{"warmToneV2", "mixerHues", "mixerSaturations"}));
}

TEST(LabSettings, FromPercentsMatchesThePhotoSettingsGetters)
{
    // Filled by position: brightness, clarity, contrast, denoise, highlights, saturation, shadows,
    // sharpness, warmth and the note, then vibrance, brilliance, blacks, whites and the red and
    // blue white balance. The record below gets the same numbers by name.
    const LabPercents p{10, -20, 15, 30, -25,  40,  12, 5, -8, QStringLiteral("the model's sliders"),
                        7,  3,   9,  -4, 1.05, 0.98};
    ImageEnhancementSettings record;
    record.brightnessPercent = 10;
    record.clarityPercent = -20;
    record.contrastPercent = 15;
    record.denoisePercent = 30;
    record.highlightsPercent = -25;
    record.saturationPercent = 40;
    record.shadowsPercent = 12;
    record.sharpnessPercent = 5;
    record.warmthPercent = -8;
    record.vibrancePercent = 7;
    record.brilliancePercent = 3;
    record.blacksPercent = 9;
    record.whitesPercent = -4;

    // The user's own defaults, not the built-in ones, are what the percents move from.
    DefaultEnhancements defaults;
    defaults.clarity = 0.4;
    defaults.saturation = 1.3;
    const LabSettings s = LabSettings::fromPercents(p, defaults);
    // Both arrays must list the values in the same order, from saturation at 0 to whites at 12, or
    // the loop compares unrelated ones. Blacks and whites take no defaults.
    const double expected[] = {record.saturation(defaults),
                               record.vibrance(defaults),
                               record.contrast(defaults),
                               record.brightness(defaults),
                               record.sharpness(defaults),
                               record.clarity(defaults),
                               record.brilliance(defaults),
                               record.shadows(defaults),
                               record.highlights(defaults),
                               record.denoise(defaults),
                               record.warmth(defaults),
                               record.blacks(),
                               record.whites()};
    const double actual[] = {s.saturation, s.vibrance,   s.contrast, s.brightness, s.sharpness, s.clarity, s.brilliance,
                             s.shadows,    s.highlights, s.denoise,  s.warmth,     s.blacks,    s.whites};
    // The bound must follow the length of both arrays. Doubles are compared exactly, so both
    // routes have to arrive at identical values, not merely close ones.
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(actual[i], expected[i]) << "value " << i;
    // Shows that the defaults passed in are used: the same -20 percent gives another clarity from
    // 0.4 than from the built-in value.
    EXPECT_NE(s.clarity, LabSettings::fromPercents(p, DefaultEnhancements{}).clarity);
    EXPECT_EQ(s.whiteBalanceR, 1.05);
    EXPECT_EQ(s.whiteBalanceB, 0.98);
    EXPECT_EQ(s.note, QStringLiteral("the model's sliders"));
    EXPECT_EQ(s.nearInkSnap, 64.8);
    // Percents leave this at zero, while fromLook sets it to 1.0.
    EXPECT_EQ(s.darkFieldMute, 0.0);
    EXPECT_FALSE(s.mixerHues);
}

TEST(LabSettings, FromMeasuredNotesTheTune)
{
    MeasuredTune tune;
    tune.summary = QStringLiteral("Dark, Flat");
    // The note is built from the summary, a dot and these entries joined with commas.
    tune.notes = {QStringLiteral("Lifted a dark exposure"), QStringLiteral("Opened up a flat range")};
    tune.brightnessPercent = 20;
    tune.whiteBalanceR = 0.95;
    const LabSettings s = LabSettings::fromMeasured(tune, DefaultEnhancements{});
    EXPECT_EQ(s.note, QStringLiteral("Dark, Flat · Lifted a dark exposure, Opened up a flat range"));
    // All other percents stay at their initial values, so only the tune's 20 for brightness is
    // carried over to the comparison.
    LabPercents brighter;
    brighter.brightness = 20;
    EXPECT_EQ(s.brightness, LabSettings::fromPercents(brighter, DefaultEnhancements{}).brightness);
    // The tune sets no warmth, so the result must equal that of a photo without any settings.
    EXPECT_EQ(s.warmth, ImageEnhancementSettings().warmth(DefaultEnhancements{}));
    EXPECT_EQ(s.whiteBalanceR, 0.95);

    // Without notes the separator has to go too, leaving the bare summary.
    tune.notes.clear();
    tune.summary = QStringLiteral("Balanced");
    EXPECT_EQ(LabSettings::fromMeasured(tune, DefaultEnhancements{}).note, QStringLiteral("Balanced"));
}

TEST(LabSettings, FromLookSetsTheFixedValues)
{
    PigmentLook look = PigmentLook::of(true, false, false, std::nullopt, false, 0.0);
    // Changed after the look is built, so that 1.25 below can only have come from the look's own
    // field.
    look.saturation = 1.25;
    const LabSettings s = LabSettings::fromLook(look);
    EXPECT_EQ(s.saturation, 1.25);
    EXPECT_EQ(s.skinRose, 0.43);
    EXPECT_EQ(s.note, look.note);
    EXPECT_EQ(s.brightness, 1.0);
    EXPECT_EQ(s.sharpness, 0.05);
    EXPECT_EQ(s.clarity, 0.18);
    EXPECT_EQ(s.gamma, 1.2);
    EXPECT_EQ(s.darkFieldMute, 1.0);
    EXPECT_EQ(s.hairGolden, 0.0);
    EXPECT_EQ(s.violetRedPull, 1.5);
    EXPECT_EQ(s.blueDepth, 0.7);
    EXPECT_EQ(s.tealDepth, 1.0);
    EXPECT_EQ(s.orangeDepth, 0.5);

    // The two values are hairGolden and the note, in that order. An empty one keeps what the
    // source has, so the note and saturation survive here.
    const LabSettings golden = s.copyWith({0.6, std::nullopt});
    EXPECT_EQ(golden.hairGolden, 0.6);
    EXPECT_EQ(golden.note, s.note);
    EXPECT_EQ(golden.saturation, 1.25);
    EXPECT_EQ(s.copyWith({std::nullopt, QStringLiteral("x")}).note, QStringLiteral("x"));
}

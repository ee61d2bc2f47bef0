// What the photo editor decides: run values, names, status looks and icons.
#include "tavelo_desktop/logic/editor_rules.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_shared/models/default_enhancements.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// The rectangle is given as a corner plus a size on a fixed 4000 by 3000 original, so a test that
// expects corners has to add them up itself: x + width and y + height.
CropParameters crop(double x, double y, double w, double h, double rotation = 0.0)
{
    CropParameters c;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    c.originalWidth = 4000;
    c.originalHeight = 3000;
    c.rotationDegrees = rotation;
    return c;
}

// The slider percents all differ from one another, so a run value read from the wrong slider shows
// up as a mismatch. The mixer saturations and both crops are left at their defaults, and tests
// rely on that too.
ImageEnhancementSettings adjusted()
{
    ImageEnhancementSettings s;
    s.saturationPercent = 40;
    s.contrastPercent = -20;
    s.brightnessPercent = 10;
    s.sharpnessPercent = 30;
    s.clarityPercent = -50;
    s.vibrancePercent = 25;
    s.brilliancePercent = 15;
    s.shadowsPercent = -35;
    s.highlightsPercent = 45;
    s.warmthPercent = 60;
    s.blacksPercent = 5;
    s.whitesPercent = -5;
    s.denoisePercent = 20;
    s.gamma = 1.5;
    s.applyAutoLevels = true;
    // The non-zero hues sit at the two ends with different values, so a shifted or reversed list
    // cannot pass.
    s.colorMixerHues = {10, 0, 0, 0, 0, 0, 0, -30};
    s.colorMixerLuminances = {0, 0, 0, -20, 0, 0, 0, 0};
    return s;
}

// The path decides the base name when there is one, and the id is used otherwise. Cases with a
// path can therefore keep the default id, while cases with nullopt must pass their own.
TaveloImageInfo photoAt(std::optional<QString> localPath, QString id = QStringLiteral("x.jpg"))
{
    TaveloImageInfo info;
    info.id = std::move(id);
    info.source = QStringLiteral("local");
    info.localPath = std::move(localPath);
    return info;
}

} // namespace

// Expected values come from the settings' own getters, called with the same user defaults. This
// pins which getter feeds which option, not the arithmetic inside the getters.
TEST(EditorRunOptions, PhotoModeTakesTheGettersValuesOverTheUsersDefaults)
{
    const ImageEnhancementSettings s = adjusted();
    // The user's own starting point, not the built-in one.
    DefaultEnhancements user;
    // These shifts move the user's defaults away from the built-in ones. Without them a run that
    // ignored the user's defaults would give the same numbers and pass.
    user.saturation += 0.2;
    user.contrast += 0.1;
    user.warmth += 0.05;
    const EinkProcessOptions o = editorRunOptions(s, user, false, false, true);
    // Guards the test itself: if both sets of defaults gave the same saturation, the next check
    // could not tell them apart.
    EXPECT_NE(o.saturation, s.saturation(DefaultEnhancements{}));
    EXPECT_DOUBLE_EQ(o.saturation, s.saturation(user));
    EXPECT_DOUBLE_EQ(o.contrast, s.contrast(user));
    EXPECT_DOUBLE_EQ(o.brightness, s.brightness(user));
    EXPECT_DOUBLE_EQ(o.sharpness, s.sharpness(user));
    EXPECT_DOUBLE_EQ(o.clarity, s.clarity(user));
    EXPECT_DOUBLE_EQ(o.vibrance, s.vibrance(user));
    EXPECT_DOUBLE_EQ(o.brilliance, s.brilliance(user));
    EXPECT_DOUBLE_EQ(o.shadows, s.shadows(user));
    EXPECT_DOUBLE_EQ(o.highlights, s.highlights(user));
    EXPECT_DOUBLE_EQ(o.warmth, s.warmth(user));
    // The blacks and whites getters take no defaults, so these two depend on the settings alone.
    EXPECT_DOUBLE_EQ(o.blacks, s.blacks());
    EXPECT_DOUBLE_EQ(o.whites, s.whites());
    EXPECT_DOUBLE_EQ(o.denoise, s.denoise(user));
    EXPECT_DOUBLE_EQ(o.gamma, 1.5);
    EXPECT_TRUE(o.applyAutoLevels);
    EXPECT_DOUBLE_EQ(o.paletteMapping, 0.3);
    EXPECT_DOUBLE_EQ(o.errorDiffusion, 0.9);
    EXPECT_EQ(o.dithering, std::optional<std::string>("jarvis"));
    EXPECT_FALSE(o.customCrop);
    // Each percent divided by 100.
    EXPECT_EQ(o.colorMixerHues, (std::vector<double>{0.1, 0, 0, 0, 0, 0, 0, -0.3}));
    EXPECT_EQ(o.colorMixerLuminances, (std::vector<double>{0, 0, 0, -0.2, 0, 0, 0, 0}));
    // The saturations were never set, yet the run gets a full list of eight zeros and not an empty
    // optional.
    EXPECT_EQ(o.colorMixerSaturations, std::vector<double>(8, 0.0));
}

// The two Jarvis variants must stay distinct: the plain one is "jarvis", the linear one
// "jarvis_linear".
TEST(EditorRunOptions, EveryDithererHasItsProcessingName)
{
    const std::pair<DitheringAlgorithm, const char*> cases[] = {
        {DitheringAlgorithm::floydSteinberg, "floyd-steinberg"},
        {DitheringAlgorithm::jarvisJudiceNinke, "jarvis"},
        {DitheringAlgorithm::ostromoukhov, "ostromoukhov"},
        {DitheringAlgorithm::jarvisLinear, "jarvis_linear"},
    };
    for (const auto& [algorithm, name] : cases) {
        // Fresh settings on each pass, so the algorithm is the one thing that varies between
        // cases.
        ImageEnhancementSettings s;
        s.ditheringAlgorithm = algorithm;
        EXPECT_EQ(editorRunOptions(s, DefaultEnhancements{}, false, false, true).dithering,
                  std::optional<std::string>(name))
            << name;
    }
}

// Compared with photo mode, palette mapping drops from 0.3 to 0.0 and error diffusion from 0.9 to
// 0.45.
TEST(EditorRunOptions, GraphicModeIsGentlerAndNeverLevelsAutomatically)
{
    ImageEnhancementSettings s;
    s.processingMode = ImageProcessingMode::graphic;
    // Switched on deliberately: the run must come out without auto levels even though the settings
    // ask for them.
    s.applyAutoLevels = true;
    const EinkProcessOptions o = editorRunOptions(s, DefaultEnhancements{}, false, false, true);
    EXPECT_FALSE(o.applyAutoLevels);
    EXPECT_DOUBLE_EQ(o.paletteMapping, 0.0);
    EXPECT_DOUBLE_EQ(o.errorDiffusion, 0.45);
    // No gamma is chosen in these settings, so the value has to come from effectiveGamma with the
    // same defaults.
    EXPECT_DOUBLE_EQ(o.gamma, s.effectiveGamma(DefaultEnhancements{}));
    EXPECT_DOUBLE_EQ(o.saturation, 1.0); // graphic baselines
}

// The fourth argument selects the AI copy. The settings are loaded with sliders, graphic mode,
// another ditherer and a crop, so any of them leaking into the run changes an expected number.
TEST(EditorRunOptions, TheAiCopyRunsWithFixedValuesAndNoCropButKeepsTheColourMix)
{
    ImageEnhancementSettings s = adjusted();
    s.processingMode = ImageProcessingMode::graphic;
    s.ditheringAlgorithm = DitheringAlgorithm::ostromoukhov;
    s.portraitCrop = crop(10, 20, 300, 400);
    const EinkProcessOptions o = editorRunOptions(s, DefaultEnhancements{}, false, true, true);
    // The two arrays are matched by position, and a failure prints the index: 3 is vibrance,
    // expected 0.1. Add or reorder values in both together, since the loop takes its length from
    // this one alone.
    const double fixed[] = {o.contrast,   o.brightness, o.saturation, o.vibrance, o.sharpness, o.clarity,
                            o.brilliance, o.shadows,    o.highlights, o.warmth,   o.blacks,    o.whites};
    const double expected[] = {1.1, 1.0, 1.1, 0.1, 0.05, 0.18, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < std::size(fixed); ++i)
        EXPECT_DOUBLE_EQ(fixed[i], expected[i]) << i;
    EXPECT_DOUBLE_EQ(o.denoise, 0.8);
    EXPECT_DOUBLE_EQ(o.gamma, 1.2);
    EXPECT_EQ(o.dithering, std::optional<std::string>("jarvis"));
    EXPECT_FALSE(o.applyAutoLevels);
    // These are the photo mode numbers, although the settings say graphic. The mode is overruled
    // along with the sliders.
    EXPECT_DOUBLE_EQ(o.paletteMapping, 0.3);
    EXPECT_DOUBLE_EQ(o.errorDiffusion, 0.9);
    // The third argument asks for portrait and a portrait crop is set, so it is the AI flag that
    // keeps the crop out.
    EXPECT_FALSE(o.customCrop);
    EXPECT_EQ(o.colorMixerLuminances, (std::vector<double>{0, 0, 0, -0.2, 0, 0, 0, 0}));
}

// The crop changes from corner and size to two corners: 10 + 300 = 310 and 20 + 400 = 420. The 90
// degree rotation leaves these numbers as they are, with no swap of width and height.
TEST(EditorRunOptions, TheShownOrientationsCropGoesInAsARectangleWithoutItsRotation)
{
    ImageEnhancementSettings s;
    s.portraitCrop = crop(10, 20, 300, 400, 90);
    s.landscapeCrop = crop(5, 6, 800, 450);
    EXPECT_EQ(editorRunOptions(s, DefaultEnhancements{}, false, false, true).customCrop,
              (CustomCrop{10, 20, 310, 420}));
    EXPECT_EQ(editorRunOptions(s, DefaultEnhancements{}, true, false, true).customCrop, (CustomCrop{5, 6, 805, 456}));
    // The portrait crop is still set here, so an empty result shows that one orientation never
    // borrows the other's crop.
    s.landscapeCrop.reset();
    EXPECT_FALSE(editorRunOptions(s, DefaultEnhancements{}, true, false, true).customCrop);
}

// With the last argument false the three lists are absent, which differs from the lists of zeros
// that an unset mix gives when it is true. The sliders still apply.
TEST(EditorRunOptions, ExportAndSendLeaveTheColourMixOut)
{
    const EinkProcessOptions o = editorRunOptions(adjusted(), DefaultEnhancements{}, false, false, false);
    EXPECT_FALSE(o.colorMixerHues);
    EXPECT_FALSE(o.colorMixerSaturations);
    EXPECT_FALSE(o.colorMixerLuminances);
    EXPECT_DOUBLE_EQ(o.saturation, adjusted().saturation(DefaultEnhancements{}));
}

// Folders are cut at either kind of slash and only the last extension goes, so "beach.day.jpg"
// keeps "beach.day". A colon in an id stays, because this name is not cleaned as the cache name
// is.
TEST(EditorNames, BaseAndExportNames)
{
    const struct {
        TaveloImageInfo image;
        const char* base;
    } cases[] = {
        {photoAt(QStringLiteral("/photos/IMG_0042.HEIC")), "IMG_0042"},
        {photoAt(QStringLiteral("C:\\Users\\me\\Pictures\\beach.day.jpg")), "beach.day"},
        {photoAt(std::nullopt, QStringLiteral("album/2024:07 photo.jpg")), "2024:07 photo"},
        {photoAt(std::nullopt, QStringLiteral("no_extension")), "no_extension"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(editorBaseName(c.image), QString::fromUtf8(c.base));
    EXPECT_EQ(exportFileName(QStringLiteral("IMG_0042"), false), QStringLiteral("IMG_0042_portrait.bin"));
    EXPECT_EQ(exportFileName(QStringLiteral("IMG_0042"), true), QStringLiteral("IMG_0042_landscape.bin"));
}

// ASCII letters, digits, "-", "_" and "." stay, and each other UTF-16 unit becomes one "_". The
// id's own extension is kept and ".jpg" is added after it, so "photo.jpg" ends in ".jpg.jpg".
TEST(EditorNames, AiCacheFileNamesKeepOnlySafeCharacters)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("album/2024:07 photo.jpg"), QStringLiteral("ai_enhanced_album_2024_07_photo.jpg.jpg")},
        // A blank, a slash and a non-ASCII letter each become one "_".
        {QStringLiteral("a b/\u00e9.png"), QStringLiteral("ai_enhanced_a_b__.png.jpg")},
        {QStringLiteral("Keep-_.09AZaz"), QStringLiteral("ai_enhanced_Keep-_.09AZaz.jpg")},
        // A character beyond the first plane is two UTF-16 units.
        {QString::fromUtf8("\xF0\x9F\x98\x80"), QStringLiteral("ai_enhanced___.jpg")},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(aiEnhancedCacheFile(QStringLiteral("/cache"), id), QStringLiteral("/cache/") + name)
            << id.toStdString();
}

// A text without a leading mark counts as info, so new status texts need their mark to get a
// success or failure look.
TEST(EditorLooks, StatusToneFollowsTheMarkAlone)
{
    EXPECT_EQ(statusTone(QStringLiteral("✓ Exported!")), StatusTone::success);
    EXPECT_EQ(statusTone(QStringLiteral("✗ Export failed")), StatusTone::failure);
    EXPECT_EQ(statusTone(QStringLiteral("Sending to frame...")), StatusTone::info);
}

TEST(EditorLooks, SourceIcons)
{
    EXPECT_EQ(sourceIconName(QStringLiteral("local")), QStringLiteral("folder"));
    EXPECT_EQ(sourceIconName(QStringLiteral("google")), QStringLiteral("cloud"));
    EXPECT_EQ(sourceIconName(QStringLiteral("ai")), QStringLiteral("wand_stars"));
    EXPECT_EQ(sourceIconName(QStringLiteral("web_screenshot")), QStringLiteral("image"));
}

// The page's values win even where the page left a slider untouched: contrast goes from -20 to 12,
// and saturation from 40 to the page's default, not just the one slider that was moved.
TEST(EditorCrop, TheCropPageSetsTheTenSlidersAndNothingElse)
{
    ImageEnhancementSettings base = adjusted();
    base.ditheringAlgorithm = DitheringAlgorithm::ostromoukhov;
    ImageEnhancementSettings fromPage;
    fromPage.contrastPercent = 12;
    const ImageEnhancementSettings out = withSliderPercentsFrom(base, fromPage);
    // Each slider carries a pointer to its settings member, so the loop follows the slider list by
    // itself when that list changes.
    for (const EditorSlider& slider : editorSliders())
        EXPECT_EQ(out.*(slider.field), fromPage.*(slider.field)) << slider.label;
    // Blacks and denoise are not among the crop page's sliders, so the 5 and 20 from the base have
    // to survive.
    EXPECT_EQ(out.blacksPercent, base.blacksPercent);
    EXPECT_EQ(out.denoisePercent, base.denoisePercent);
    EXPECT_EQ(out.ditheringAlgorithm, DitheringAlgorithm::ostromoukhov);
    EXPECT_EQ(out.colorMixerHues, base.colorMixerHues);
}

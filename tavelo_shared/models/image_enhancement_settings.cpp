/*
 * Keeps one photo's enhancement choices, stores them as JSON and turns them into the numbers the
 * image processor takes. Most sliders are whole percentages measured from the user's defaults, so
 * they mean little until a getter combines them with a DefaultEnhancements; processingArguments
 * does that for the whole set. Gamma is held as an absolute value instead, which is why fresh
 * copies it and effectiveGamma treats it apart. Graphic mode swaps the defaults for neutral values
 * along this path. copyWith and withCropFor return altered copies and leave the object as it is.
 */
#include "tavelo_shared/models/image_enhancement_settings.h"

#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

std::string jsonName(DitheringAlgorithm algorithm)
{
    // There is no default label, so the compiler can warn when a new enumerator lacks a case. The
    // return after the switch catches a value outside the enum and gives the name of the algorithm
    // the reader below falls back to.
    switch (algorithm) {
    case DitheringAlgorithm::floydSteinberg: return "floyd_steinberg";
    case DitheringAlgorithm::jarvisJudiceNinke: return "jarvis_judice_ninke";
    case DitheringAlgorithm::ostromoukhov: return "ostromoukhov";
    case DitheringAlgorithm::jarvisLinear: return "jarvis_linear";
    }
    return "jarvis_judice_ninke";
}

// Reads the names written by jsonName. Any other text becomes jarvisJudiceNinke, so that
// algorithm's own name needs no test and an unknown name does not throw.
DitheringAlgorithm ditheringAlgorithmFromJsonName(std::string_view name)
{
    if (name == "floyd_steinberg")
        return DitheringAlgorithm::floydSteinberg;
    if (name == "ostromoukhov")
        return DitheringAlgorithm::ostromoukhov;
    if (name == "jarvis_linear")
        return DitheringAlgorithm::jarvisLinear;
    return DitheringAlgorithm::jarvisJudiceNinke;
}

// These names go to the processor through processingArguments and differ from the stored ones:
// floydSteinberg has a hyphen here and an underscore in JSON, and jarvisJudiceNinke is plain
// "jarvis". Mixing them up raises no error, as the JSON reader takes "floyd-steinberg" for an
// unknown name and picks jarvisJudiceNinke.
std::string processingName(DitheringAlgorithm algorithm)
{
    switch (algorithm) {
    case DitheringAlgorithm::floydSteinberg: return "floyd-steinberg";
    case DitheringAlgorithm::jarvisJudiceNinke: return "jarvis";
    case DitheringAlgorithm::ostromoukhov: return "ostromoukhov";
    case DitheringAlgorithm::jarvisLinear: return "jarvis_linear";
    }
    return "jarvis";
}

QString toString(DitheringAlgorithm algorithm)
{
    switch (algorithm) {
    case DitheringAlgorithm::floydSteinberg: return QStringLiteral("DitheringAlgorithm.floydSteinberg");
    case DitheringAlgorithm::jarvisJudiceNinke: return QStringLiteral("DitheringAlgorithm.jarvisJudiceNinke");
    case DitheringAlgorithm::ostromoukhov: return QStringLiteral("DitheringAlgorithm.ostromoukhov");
    case DitheringAlgorithm::jarvisLinear: return QStringLiteral("DitheringAlgorithm.jarvisLinear");
    }
    return {};
}

std::string jsonName(ImageProcessingMode mode) { return mode == ImageProcessingMode::graphic ? "graphic" : "photo"; }

ImageProcessingMode imageProcessingModeFromJsonName(std::string_view name)
{
    return name == "graphic" ? ImageProcessingMode::graphic : ImageProcessingMode::photo;
}

QString toString(ImageProcessingMode mode)
{
    return mode == ImageProcessingMode::graphic ? QStringLiteral("ImageProcessingMode.graphic")
                                                : QStringLiteral("ImageProcessingMode.photo");
}

namespace {

bool anyNonZero(const WholeList& list)
{
    return std::any_of(list.begin(), list.end(), [](std::int64_t v) { return v != 0; });
}

Json wholeArray(const WholeList& list)
{
    Json out = Json::array();
    for (std::int64_t v : list)
        out.push_back(v);
    return out;
}

// The text in "eink_boost" decides first: with "on" there, a false "pigment_look" is not even
// looked at. Without a usable text, "pigment_look" can only say no; true alone leaves the choice
// open, as does a missing key. Values of other types are passed over and do not throw.
std::optional<bool> readPigmentLook(const Json& object)
{
    const Json* boost = jsonFindExact(object, "eink_boost");
    if (boost && boost->is_string()) {
        const auto& text = boost->get_ref<const std::string&>();
        if (text == "on")
            return true;
        if (text == "off")
            return false;
    }
    const Json* look = jsonFindExact(object, "pigment_look");
    if (look && look->is_boolean() && !look->get<bool>())
        return false;
    return std::nullopt;
}

QuickFixes readQuickFixes(const Json& object)
{
    QuickFixes out;
    const Json* fixes = jsonFindExact(object, "quick_fixes");
    if (!fixes || !fixes->is_object())
        return out;
    for (auto it = fixes->begin(); it != fixes->end(); ++it) {
        const Json& v = it.value();
        // Written as a negated greater-than so that a NaN is dropped together with zero and
        // negative numbers; v <= 0.0 would let it through.
        if (!v.is_number() || !(v.get<double>() > 0.0))
            continue;
        // A signed integer is read directly, which keeps every digit of values a double cannot
        // hold exactly. An unsigned one may be larger than int64_t can hold, so it goes through a
        // double and truncateToWhole like a real.
        const std::int64_t whole =
            v.is_number_integer() && !v.is_number_unsigned() ? v.get<std::int64_t>() : truncateToWhole(v.get<double>());
        out.emplace_back(QString::fromStdString(it.key()), whole);
    }
    return out;
}

std::optional<CropParameters> readCrop(const Json& object, std::string_view key)
{
    const Json* v = jsonFindExact(object, key);
    if (!v)
        return std::nullopt;
    // Checked here as well as in CropParameters::fromJson because this call passes the key, which
    // tells portrait from landscape; the inner check only says "crop".
    requireJsonObject(*v, quotedKey(key));
    return CropParameters::fromJson(*v);
}

// Mixer steps are stored as whole percentages and handed on as fractions: 25 becomes 0.25 and -100
// becomes -1.0.
std::vector<double> fractions(const WholeList& list)
{
    std::vector<double> out;
    out.reserve(list.size());
    for (std::int64_t v : list)
        out.push_back(static_cast<double>(v) / 100.0);
    return out;
}

} // namespace

ImageEnhancementSettings ImageEnhancementSettings::fresh(const DefaultEnhancements& defaults)
{
    // Only gamma is copied, because the percent sliders are combined with the defaults each time a
    // getter runs. Later changes to the user's defaults therefore reach the sliders but not this
    // gamma.
    ImageEnhancementSettings s;
    s.gamma = defaults.gamma;
    return s;
}

ImageEnhancementSettings ImageEnhancementSettings::aiEnhanced(const DefaultEnhancements& defaults)
{
    ImageEnhancementSettings s = fresh(defaults);
    s.isAiEnhanced = true;
    return s;
}

Json ImageEnhancementSettings::toJson() const
{
    Json out = Json::object();
    out["saturation_percent"] = saturationPercent;
    out["contrast_percent"] = contrastPercent;
    out["brightness_percent"] = brightnessPercent;
    out["sharpness_percent"] = sharpnessPercent;
    out["clarity_percent"] = clarityPercent;
    out["vibrance_percent"] = vibrancePercent;
    out["brilliance_percent"] = brilliancePercent;
    // An unset look writes neither key, so it reads back as unset. When set, both keys are written
    // with the same meaning; readPigmentLook needs the text one to recover true, since it ignores
    // a true "pigment_look".
    if (pigmentLook) {
        out["eink_boost"] = *pigmentLook ? "on" : "off";
        out["pigment_look"] = *pigmentLook;
    }
    out["exposure_percent"] = exposurePercent;
    out["tint_percent"] = tintPercent;
    out["skin_intensity_percent"] = skinIntensityPercent;
    out["lips_intensity_percent"] = lipsIntensityPercent;
    // These optional values are written only when set, not as null, so a missing key means "not
    // chosen".
    if (depixelPercent)
        out["depixel_percent"] = *depixelPercent;
    if (shadowLiftPercent)
        out["shadow_lift_percent"] = *shadowLiftPercent;
    if (editorsEye)
        out["editors_eye"] = *editorsEye;
    if (!quickFixes.empty()) {
        Json fixes = Json::object();
        // Names become keys, so if a name occurs twice the later value replaces the earlier one.
        for (const auto& [name, value] : quickFixes)
            fixes[name.toStdString()] = value;
        out["quick_fixes"] = std::move(fixes);
    }
    out["skin_light_percent"] = skinLightPercent;
    out["subject_percent"] = subjectPercent;
    out["highlights_percent"] = highlightsPercent;
    out["shadows_percent"] = shadowsPercent;
    out["warmth_percent"] = warmthPercent;
    out["blacks_percent"] = blacksPercent;
    out["whites_percent"] = whitesPercent;
    out["denoise_percent"] = denoisePercent;
    out["dithering_algorithm"] = jsonName(ditheringAlgorithm);
    out["processing_mode"] = jsonName(processingMode);
    out["is_ai_enhanced"] = isAiEnhanced;
    out["white_balance_r"] = whiteBalanceR;
    out["white_balance_g"] = whiteBalanceG;
    out["white_balance_b"] = whiteBalanceB;
    out["gamma"] = gamma;
    if (frameLook)
        out["frame_look"] = frameLook->toStdString();
    out["apply_auto_levels"] = applyAutoLevels;
    if (portraitCrop)
        out["portrait_crop"] = portraitCrop->toJson();
    if (landscapeCrop)
        out["landscape_crop"] = landscapeCrop->toJson();
    if (aiEnhancedPath)
        out["ai_enhanced_path"] = aiEnhancedPath->toStdString();
    // A mixer list of nothing but zeros is left out, and fromJson fills the gap with zeroMixer().
    if (anyNonZero(colorMixerHues))
        out["color_mixer_hues"] = wholeArray(colorMixerHues);
    if (anyNonZero(colorMixerSaturations))
        out["color_mixer_saturations"] = wholeArray(colorMixerSaturations);
    if (anyNonZero(colorMixerLuminances))
        out["color_mixer_luminances"] = wholeArray(colorMixerLuminances);
    return out;
}

ImageEnhancementSettings ImageEnhancementSettings::fromJson(const Json& object)
{
    requireJsonObject(object, "settings");
    const Json& o = object;
    ImageEnhancementSettings s;
    // Where two names are passed, the second is the camel-case spelling of the key; toJson writes
    // only the first.
    s.saturationPercent = strictWhole(o, "saturation_percent", "saturationPercent").value_or(0);
    s.contrastPercent = strictWhole(o, "contrast_percent", "contrastPercent").value_or(0);
    s.brightnessPercent = strictWhole(o, "brightness_percent", "brightnessPercent").value_or(0);
    s.sharpnessPercent = strictWhole(o, "sharpness_percent", "sharpnessPercent").value_or(0);
    s.clarityPercent = strictWhole(o, "clarity_percent", "clarityPercent").value_or(0);
    s.vibrancePercent = strictWhole(o, "vibrance_percent", "vibrancePercent").value_or(0);
    s.brilliancePercent = strictWhole(o, "brilliance_percent", "brilliancePercent").value_or(0);
    s.pigmentLook = readPigmentLook(o);
    s.exposurePercent = strictWhole(o, "exposure_percent").value_or(0);
    s.tintPercent = strictWhole(o, "tint_percent").value_or(0);
    s.skinIntensityPercent = strictWhole(o, "skin_intensity_percent").value_or(0);
    s.lipsIntensityPercent = strictWhole(o, "lips_intensity_percent").value_or(0);
    s.depixelPercent = strictWhole(o, "depixel_percent");
    // A stored 0 is turned into "not set"; otherwise hasCustomSettings, which tests only for
    // presence, would call the photo customised. Shadow lift below keeps its 0 as a choice.
    if (s.depixelPercent == 0)
        s.depixelPercent.reset();
    s.shadowLiftPercent = strictWhole(o, "shadow_lift_percent");
    if (const Json* eye = jsonFindExact(o, "editors_eye"); eye && eye->is_boolean())
        s.editorsEye = eye->get<bool>();
    s.quickFixes = readQuickFixes(o);
    s.skinLightPercent = strictWhole(o, "skin_light_percent").value_or(0);
    s.subjectPercent = strictWhole(o, "subject_percent").value_or(0);
    s.highlightsPercent = strictWhole(o, "highlights_percent", "highlightsPercent").value_or(0);
    s.shadowsPercent = strictWhole(o, "shadows_percent", "shadowsPercent").value_or(0);
    s.warmthPercent = strictWhole(o, "warmth_percent", "warmthPercent").value_or(0);
    s.blacksPercent = strictWhole(o, "blacks_percent", "blacksPercent").value_or(0);
    s.whitesPercent = strictWhole(o, "whites_percent", "whitesPercent").value_or(0);
    s.denoisePercent = strictWhole(o, "denoise_percent", "denoisePercent").value_or(0);
    if (auto d = strictText(o, "dithering_algorithm", "ditheringAlgorithm"))
        s.ditheringAlgorithm = ditheringAlgorithmFromJsonName(d->toStdString());
    if (auto m = strictText(o, "processing_mode", "processingMode"))
        s.processingMode = imageProcessingModeFromJsonName(m->toStdString());
    s.isAiEnhanced = strictBool(o, "is_ai_enhanced", "isAiEnhanced").value_or(false);
    s.whiteBalanceR = strictReal(o, "white_balance_r", "whiteBalanceR").value_or(1.0);
    s.whiteBalanceG = strictReal(o, "white_balance_g", "whiteBalanceG").value_or(1.0);
    s.whiteBalanceB = strictReal(o, "white_balance_b", "whiteBalanceB").value_or(1.0);
    // A stored record without gamma predates the defaults: it means the
    // built-in gamma, not whatever the user's default is now.
    s.gamma = strictReal(o, "gamma").value_or(look::gamma.builtIn);
    s.frameLook = strictText(o, "frame_look", "frameLook");
    s.applyAutoLevels = strictBool(o, "apply_auto_levels", "applyAutoLevels").value_or(false);
    s.portraitCrop = readCrop(o, "portrait_crop");
    s.landscapeCrop = readCrop(o, "landscape_crop");
    s.aiEnhancedPath = strictText(o, "ai_enhanced_path", "aiEnhancedPath");
    s.colorMixerHues = strictWholeList(o, "color_mixer_hues").value_or(zeroMixer());
    s.colorMixerSaturations = strictWholeList(o, "color_mixer_saturations").value_or(zeroMixer());
    s.colorMixerLuminances = strictWholeList(o, "color_mixer_luminances").value_or(zeroMixer());
    return s;
}

ImageEnhancementSettings ImageEnhancementSettings::copyWith(const ImageEnhancementChanges& c) const
{
    ImageEnhancementSettings s = *this;
    // Assigns only when the change holds a value, so an empty change keeps the field, while 0 or
    // false is still a real change. Fields without a line below, such as gamma and the white
    // balance, carry over from this object.
    auto take = [](auto& field, const auto& change) {
        if (change)
            field = *change;
    };
    take(s.saturationPercent, c.saturationPercent);
    take(s.contrastPercent, c.contrastPercent);
    take(s.brightnessPercent, c.brightnessPercent);
    take(s.sharpnessPercent, c.sharpnessPercent);
    take(s.clarityPercent, c.clarityPercent);
    take(s.vibrancePercent, c.vibrancePercent);
    take(s.brilliancePercent, c.brilliancePercent);
    take(s.highlightsPercent, c.highlightsPercent);
    take(s.shadowsPercent, c.shadowsPercent);
    take(s.warmthPercent, c.warmthPercent);
    take(s.blacksPercent, c.blacksPercent);
    take(s.whitesPercent, c.whitesPercent);
    take(s.denoisePercent, c.denoisePercent);
    take(s.ditheringAlgorithm, c.ditheringAlgorithm);
    take(s.processingMode, c.processingMode);
    take(s.isAiEnhanced, c.isAiEnhanced);
    take(s.portraitCrop, c.portraitCrop);
    take(s.landscapeCrop, c.landscapeCrop);
    take(s.aiEnhancedPath, c.aiEnhancedPath);
    take(s.colorMixerHues, c.colorMixerHues);
    take(s.colorMixerSaturations, c.colorMixerSaturations);
    take(s.colorMixerLuminances, c.colorMixerLuminances);
    // An empty change means "keep", so it cannot remove a crop or path; these flags do that. They
    // run after the assignments, so clearing wins when both a new value and its flag are given.
    if (c.clearPortraitCrop)
        s.portraitCrop.reset();
    if (c.clearLandscapeCrop)
        s.landscapeCrop.reset();
    if (c.clearAiEnhancedPath)
        s.aiEnhancedPath.reset();
    return s;
}

ImageEnhancementSettings ImageEnhancementSettings::withCropFor(bool isLandscape, const CropParameters& crop) const
{
    // The conditional below picks the field itself, not a copy of it, so the assignment lands in
    // one crop and the other orientation keeps its own.
    ImageEnhancementSettings s = *this;
    (isLandscape ? s.landscapeCrop : s.portraitCrop) = crop;
    return s;
}

// In graphic mode every getter starts from the neutral value instead of the
// user's default, so flat artwork is not boosted like a photo.
#define TAVELO_PERCENT_GETTER(name)                                                                                    \
    double ImageEnhancementSettings::name(const DefaultEnhancements& defaults) const                                   \
    {                                                                                                                  \
        const bool graphic = processingMode == ImageProcessingMode::graphic;                                           \
        return look::name.at(graphic ? look::name.neutral : defaults.name, name##Percent);                             \
    }

// Each line defines one getter and needs the same name in three places: a look:: entry, a
// DefaultEnhancements field and a member ending in Percent. For saturation that is
// look::saturation, defaults.saturation and saturationPercent. Gamma is not listed because it is
// no percentage, blacks and whites because they have no user default.
TAVELO_PERCENT_GETTER(saturation)
TAVELO_PERCENT_GETTER(contrast)
TAVELO_PERCENT_GETTER(brightness)
TAVELO_PERCENT_GETTER(sharpness)
TAVELO_PERCENT_GETTER(clarity)
TAVELO_PERCENT_GETTER(vibrance)
TAVELO_PERCENT_GETTER(brilliance)
TAVELO_PERCENT_GETTER(highlights)
TAVELO_PERCENT_GETTER(shadows)
TAVELO_PERCENT_GETTER(warmth)
TAVELO_PERCENT_GETTER(denoise)

#undef TAVELO_PERCENT_GETTER

double ImageEnhancementSettings::blacks() const { return look::blacks.at(look::blacks.neutral, blacksPercent); }
double ImageEnhancementSettings::whites() const { return look::whites.at(look::whites.neutral, whitesPercent); }

// Photo mode returns the stored gamma untouched. In graphic mode a gamma equal to the default is
// taken as one the user left alone, since fresh puts it there, and gives way to the neutral value;
// any other gamma is kept as a deliberate choice.
double ImageEnhancementSettings::effectiveGamma(const DefaultEnhancements& defaults) const
{
    // A gamma typed a thousandth away from the default (1.201 against 1.2)
    // is the user's own; the subtraction's rounding error must not make it
    // look closer than that.
    constexpr double rounding = 1e-12;
    // With a default of 1.2, a stored 1.2005 is 0.0005 away and becomes neutral, while 1.201 stays
    // 1.201. Without the margin, 1.201 - 1.2 could come out just under 0.001 and the user's value
    // would be lost.
    if (processingMode == ImageProcessingMode::graphic && std::abs(gamma - defaults.gamma) < 0.001 - rounding)
        return look::gamma.neutral;
    return gamma;
}

bool ImageEnhancementSettings::hasCustomSettings() const
{
    for (std::int64_t v : {saturationPercent, contrastPercent, brightnessPercent, sharpnessPercent, clarityPercent,
                           vibrancePercent, brilliancePercent, exposurePercent, tintPercent, skinIntensityPercent,
                           lipsIntensityPercent, skinLightPercent, subjectPercent, highlightsPercent, shadowsPercent,
                           warmthPercent, blacksPercent, whitesPercent, denoisePercent}) {
        if (v != 0)
            return true;
    }
    // Tests whether the values are present, not what they are: an editorsEye set to false, or a
    // shadow lift of 0, counts as a choice.
    if (depixelPercent || shadowLiftPercent || editorsEye)
        return true;
    if (ditheringAlgorithm != DitheringAlgorithm::jarvisJudiceNinke || processingMode != ImageProcessingMode::photo)
        return true;
    if (isAiEnhanced || portraitCrop || landscapeCrop || aiEnhancedPath || frameLook)
        return true;
    return anyNonZero(colorMixerHues) || anyNonZero(colorMixerSaturations) || anyNonZero(colorMixerLuminances);
}

EnhancementProcessingArguments ImageEnhancementSettings::processingArguments(bool isLandscape,
                                                                             const DefaultEnhancements& defaults) const
{
    // Every value is worked out on the spot from this object and the defaults passed in, so the
    // result has to be built anew after either changes. isLandscape affects nothing but the crop.
    const bool photo = processingMode == ImageProcessingMode::photo;
    EnhancementProcessingArguments a;
    a.saturation = saturation(defaults);
    a.contrast = contrast(defaults);
    a.brightness = brightness(defaults);
    a.sharpness = sharpness(defaults);
    a.clarity = clarity(defaults);
    a.vibrance = vibrance(defaults);
    a.brilliance = brilliance(defaults);
    a.shadows = shadows(defaults);
    a.highlights = highlights(defaults);
    a.warmth = warmth(defaults);
    a.blacks = blacks();
    a.whites = whites();
    a.denoise = denoise(defaults);
    a.gamma = effectiveGamma(defaults);
    a.dithering = processingName(ditheringAlgorithm);
    // The stored auto-levels choice has no effect in graphic mode; palette mapping and error
    // diffusion also switch to their own constants for that mode.
    a.applyAutoLevels = photo && applyAutoLevels;
    a.paletteMapping = photo ? look::photoPaletteMapping : look::graphicPaletteMapping;
    a.errorDiffusion = photo ? look::photoErrorDiffusion : look::graphicErrorDiffusion;
    a.customCrop = cropFor(isLandscape);
    a.colorMixerHues = fractions(colorMixerHues);
    a.colorMixerSaturations = fractions(colorMixerSaturations);
    a.colorMixerLuminances = fractions(colorMixerLuminances);
    return a;
}

QString ImageEnhancementSettings::toString() const
{
    // These are the stored percentages, not the values the getters work out, so the text needs no
    // defaults. Sliders at 0 are printed too.
    const std::pair<const char*, std::int64_t> sliders[] = {
        {"sat", saturationPercent}, {"vib", vibrancePercent},  {"con", contrastPercent}, {"brl", brilliancePercent},
        {"bri", brightnessPercent}, {"sha", sharpnessPercent}, {"cla", clarityPercent},  {"hi", highlightsPercent},
        {"shd", shadowsPercent},    {"wm", warmthPercent},     {"blk", blacksPercent},   {"wht", whitesPercent},
        {"dns", denoisePercent},
    };
    QString text = QStringLiteral("ImageEnhancementSettings(");
    for (const auto& [label, value] : sliders)
        text += QLatin1String(label) + QStringLiteral(": ") + QString::number(value) + QStringLiteral("%, ");
    text += QStringLiteral("mode: ") + QString::fromStdString(jsonName(processingMode)) + QStringLiteral(", dither: ")
            + QString::fromStdString(jsonName(ditheringAlgorithm));
    if (isAiEnhanced)
        text += QStringLiteral(", AI") + QString::fromUtf8("\u2728");
    return text + QLatin1Char(')');
}

} // namespace tavelo

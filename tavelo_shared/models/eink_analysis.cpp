/*
 * Reads the model's JSON answer into an EinkAnalysis and its optional parts, writes it back, and
 * builds a short label from it. Reading starts at EinkAnalysis::fromJson, which hands each nested
 * object to the fromJson of its own type. Missing values take defaults, and slider percentages,
 * colour numbers and the score are pulled into their ranges, so a slightly wild answer stays
 * usable. Writing mirrors this, with an absent part as null.
 */
#include "tavelo_shared/models/eink_analysis.h"

#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <algorithm>

namespace tavelo {
namespace {

// The fallback is put in before clamping, so it too ends inside lo..hi; lo must not exceed hi.
// With limits -100 and 100, 140 becomes 100. std::clamp returns a reference to one of its
// arguments, here possibly a temporary, so the result has to be copied out in the same statement.
std::int64_t clampedWhole(const Json& o, std::string_view key, std::int64_t fallback, std::int64_t lo, std::int64_t hi)
{
    return std::clamp(strictWhole(o, key).value_or(fallback), lo, hi);
}

double clampedReal(const Json& o, std::string_view key, double fallback, double lo, double hi)
{
    return std::clamp(strictReal(o, key).value_or(fallback), lo, hi);
}

// Returns no part when the key is not found, so a caller can tell "nothing recommended" from a
// part full of defaults, which is what an empty object gives. The quoted key is passed as the name
// of the value being checked.
template<typename T>
std::optional<T> readPart(const Json& o, std::string_view key)
{
    const Json* v = jsonFindExact(o, key);
    if (!v)
        return std::nullopt;
    return T::fromJson(requireJsonObject(*v, quotedKey(key)));
}

template<typename T>
Json partJson(const std::optional<T>& part)
{
    return part ? part->toJson() : Json(nullptr);
}

Json optText(const std::optional<QString>& value) { return value ? Json(value->toStdString()) : Json(nullptr); }

QString real(double v) { return formatRealQ(v); }

// The element as text: strings as they are, anything else in its JSON form.
QString elementText(const Json& element)
{
    if (element.is_string())
        return QString::fromStdString(element.get<std::string>());
    return QString::fromStdString(dumpJson(element));
}

} // namespace

Json RecommendedAdjustments::toJson() const
{
    Json out = Json::object();
    out["saturation"] = saturation;
    out["contrast"] = contrast;
    out["brightness"] = brightness;
    out["clarity"] = clarity;
    out["sharpness"] = sharpness;
    out["highlights"] = highlights;
    out["shadows"] = shadows;
    out["warmth"] = warmth;
    out["vibrance"] = vibrance;
    out["brilliance"] = brilliance;
    out["blacks"] = blacks;
    out["whites"] = whites;
    out["denoise"] = denoise;
    return out;
}

RecommendedAdjustments RecommendedAdjustments::fromJson(const Json& o)
{
    requireJsonObject(o, "recommended_adjustments");
    RecommendedAdjustments r;
    r.saturation = clampedWhole(o, "saturation", 0, -100, 100);
    r.contrast = clampedWhole(o, "contrast", 0, -100, 100);
    r.brightness = clampedWhole(o, "brightness", 0, -100, 100);
    r.clarity = clampedWhole(o, "clarity", 0, -100, 100);
    r.sharpness = clampedWhole(o, "sharpness", 0, -100, 100);
    r.highlights = clampedWhole(o, "highlights", 0, -100, 100);
    // Shadows alone falls back to 25 rather than 0, as in the struct's initialiser; the two must
    // be changed together.
    r.shadows = clampedWhole(o, "shadows", 25, -100, 100);
    r.warmth = clampedWhole(o, "warmth", 0, -100, 100);
    r.vibrance = clampedWhole(o, "vibrance", 0, -100, 100);
    r.brilliance = clampedWhole(o, "brilliance", 0, -100, 100);
    r.blacks = clampedWhole(o, "blacks", 0, -100, 100);
    r.whites = clampedWhole(o, "whites", 0, -100, 100);
    // Denoise has no negative side: -20 becomes 0.
    r.denoise = clampedWhole(o, "denoise", 0, 0, 100);
    return r;
}

QString RecommendedAdjustments::toString() const
{
    // Each arg call fills the lowest-numbered place still open, so the calls must follow the order
    // of the labels. The second literal is filled before the + joins it, which is why its
    // numbering starts again at %1.
    return QStringLiteral("RecommendedAdjustments(sat: %1, con: %2, bri: %3, cla: %4, sha: %5, hi: %6, shd: %7, ")
               .arg(saturation)
               .arg(contrast)
               .arg(brightness)
               .arg(clarity)
               .arg(sharpness)
               .arg(highlights)
               .arg(shadows)
           + QStringLiteral("wm: %1, vib: %2, brl: %3, blk: %4, wht: %5, dns: %6)")
                 .arg(warmth)
                 .arg(vibrance)
                 .arg(brilliance)
                 .arg(blacks)
                 .arg(whites)
                 .arg(denoise);
}

Json CropSuggestion::toJson() const
{
    Json out = Json::object();
    out["x_percent"] = xPercent;
    out["y_percent"] = yPercent;
    out["width_percent"] = widthPercent;
    out["height_percent"] = heightPercent;
    out["confidence"] = confidence;
    out["reason"] = reason.toStdString();
    return out;
}

CropSuggestion CropSuggestion::fromJson(const Json& o)
{
    requireJsonObject(o, "crop suggestion");
    // With every key missing the suggestion covers the whole photo: origin 0, 0 and size 100 by
    // 100 percent, at a confidence of 0.5.
    CropSuggestion c;
    c.xPercent = strictReal(o, "x_percent").value_or(0.0);
    c.yPercent = strictReal(o, "y_percent").value_or(0.0);
    c.widthPercent = strictReal(o, "width_percent").value_or(100.0);
    c.heightPercent = strictReal(o, "height_percent").value_or(100.0);
    c.confidence = strictReal(o, "confidence").value_or(0.5);
    c.reason = strictText(o, "reason").value_or(QStringLiteral("AI-suggested crop"));
    return c;
}

QString CropSuggestion::toString() const
{
    return QStringLiteral("CropSuggestion(x=") + real(xPercent) + QStringLiteral("%, y=") + real(yPercent)
           + QStringLiteral("%, ") + real(widthPercent) + QLatin1Char('x') + real(heightPercent)
           + QStringLiteral("%, conf=") + real(confidence) + QLatin1Char(')');
}

Json ColorAnalysis::toJson() const
{
    Json out = Json::object();
    out["detected_cast"] = optText(detectedCast);
    out["white_balance_r"] = whiteBalanceR;
    out["white_balance_g"] = whiteBalanceG;
    out["white_balance_b"] = whiteBalanceB;
    out["gamma"] = gamma;
    out["apply_auto_levels"] = applyAutoLevels;
    return out;
}

ColorAnalysis ColorAnalysis::fromJson(const Json& o)
{
    requireJsonObject(o, "color_analysis");
    ColorAnalysis c;
    c.detectedCast = strictText(o, "detected_cast");
    // A gain of 0.5 is raised to 0.8 and a gamma of 2.0 lowered to 1.5, so a bad answer can shift
    // the colours only by a limited amount.
    c.whiteBalanceR = clampedReal(o, "white_balance_r", 1.0, 0.8, 1.2);
    c.whiteBalanceG = clampedReal(o, "white_balance_g", 1.0, 0.8, 1.2);
    c.whiteBalanceB = clampedReal(o, "white_balance_b", 1.0, 0.8, 1.2);
    c.gamma = clampedReal(o, "gamma", 1.0, 0.8, 1.5);
    // Missing means true here, whereas ImageEnhancementSettings::fromJson reads a missing flag as
    // false.
    c.applyAutoLevels = strictBool(o, "apply_auto_levels").value_or(true);
    return c;
}

QString ColorAnalysis::toString() const
{
    // Exact comparison works because 1.0 is both the default and exactly representable; 1.01 on
    // one gain already gives the long form. applyAutoLevels does not count.
    if (!detectedCast && whiteBalanceR == 1.0 && whiteBalanceG == 1.0 && whiteBalanceB == 1.0 && gamma == 1.0)
        return QStringLiteral("ColorAnalysis(neutral)");
    return QStringLiteral("ColorAnalysis(cast: ") + detectedCast.value_or(QStringLiteral("null"))
           + QStringLiteral(", wb: R") + real(whiteBalanceR) + QStringLiteral(" G") + real(whiteBalanceG)
           + QStringLiteral(" B") + real(whiteBalanceB) + QStringLiteral(", gamma: ") + real(gamma) + QLatin1Char(')');
}

Json EinkAnalysis::toJson() const
{
    Json out = Json::object();
    out["suitability_score"] = suitabilityScore;
    out["scene_type"] = sceneType.toStdString();
    out["has_faces"] = hasFaces;
    out["lighting_issues"] = optText(lightingIssues);
    out["recommended_adjustments"] = partJson(recommendedAdjustments);
    Json suggestions = Json::array();
    for (const QString& s : enhancementSuggestions)
        suggestions.push_back(s.toStdString());
    out["enhancement_suggestions"] = std::move(suggestions);
    out["portrait_crop"] = partJson(portraitCrop);
    out["landscape_crop"] = partJson(landscapeCrop);
    out["color_analysis"] = partJson(colorAnalysis);
    return out;
}

EinkAnalysis EinkAnalysis::fromJson(const Json& o)
{
    requireJsonObject(o, "analysis");
    EinkAnalysis a;
    a.suitabilityScore = clampedWhole(o, "suitability_score", 5, 0, 10);
    a.sceneType = strictText(o, "scene_type").value_or(QStringLiteral("unknown"));
    a.hasFaces = strictBool(o, "has_faces").value_or(false);
    a.lightingIssues = strictText(o, "lighting_issues");
    a.recommendedAdjustments = readPart<RecommendedAdjustments>(o, "recommended_adjustments");
    // A missing list stays empty and a value that is no array throws, but the elements are taken
    // leniently: the number 3 becomes the text "3".
    if (const Json* list = jsonFindExact(o, "enhancement_suggestions")) {
        if (!list->is_array())
            throw JsonReadError("\"enhancement_suggestions\" must be an array, got " + std::string(list->type_name()));
        for (const Json& element : *list)
            a.enhancementSuggestions << elementText(element);
    }
    a.portraitCrop = readPart<CropSuggestion>(o, "portrait_crop");
    a.landscapeCrop = readPart<CropSuggestion>(o, "landscape_crop");
    a.colorAnalysis = readPart<ColorAnalysis>(o, "color_analysis");
    return a;
}

QString EinkAnalysis::displayLabel() const
{
    // The labels are UTF-8 text, hence fromUtf8 in the lookup; reading them as Latin-1 would
    // garble the emoji.
    static const std::pair<const char*, const char*> scenes[] = {
        {"portrait", "\U0001F464 Portrait"},
        {"group", "\U0001F465 Group"},
        {"landscape", "\U0001F3DE\uFE0F Landscape"},
        {"pet", "\U0001F43E Pet"},
        {"object", "\U0001F4E6 Object"},
        {"text", "\U0001F4DD Text"},
        {"art", "\U0001F3A8 Art"},
    };
    static const std::pair<const char*, const char*> lighting[] = {
        {"underexposed", "\U0001F4A1 Brightened"},
        {"overexposed", "\u2728 Balanced"},
        {"harsh_shadows", "\u2600\uFE0F Softened"},
        {"backlit", "\U0001F31F Rescued"},
    };
    auto lookup = [](const auto& table, const QString& key) {
        for (const auto& [name, label] : table) {
            if (key == QLatin1String(name))
                return QString::fromUtf8(label);
        }
        // A word without an entry is shown as it came, so a scene "street" yields "street" and no
        // error.
        return key;
    };

    QStringList parts;
    // "unknown" is what a missing scene reads as, so it adds nothing to the label.
    if (sceneType != QLatin1String("unknown"))
        parts << lookup(scenes, sceneType);
    if (lightingIssues)
        parts << lookup(lighting, *lightingIssues);
    // Scores 8 to 10, 5 to 7 and 0 to 4 form the three groups. One of them is always added, so the
    // label is never empty: a default analysis gives just "Enhanced".
    if (suitabilityScore >= 8)
        parts << QStringLiteral("Perfect!");
    else if (suitabilityScore < 5)
        parts << QStringLiteral("Optimized");
    else
        parts << QStringLiteral("Enhanced");
    return parts.join(QStringLiteral(" \u2022 "));
}

QString EinkAnalysis::toString() const
{
    return QStringLiteral("EinkAnalysis(score: ") + QString::number(suitabilityScore) + QStringLiteral(", scene: ")
           + sceneType + QStringLiteral(", faces: ") + (hasFaces ? QStringLiteral("true") : QStringLiteral("false"))
           + QStringLiteral(", lighting: ") + lightingIssues.value_or(QStringLiteral("null")) + QLatin1Char(')');
}

} // namespace tavelo

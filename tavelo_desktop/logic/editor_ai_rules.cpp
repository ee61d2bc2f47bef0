/*
 * Turns AI analysis results into badge texts, tones and slider settings. localSmartImportRecord
 * rewrites an entry of the cache file, with its camelCase keys, into the snake_case record that
 * readSmartImportBadge reads, so one reader serves both origins. Suggested values pass through
 * suggestedSliderValue both when the badge lists them and when withSmartImportSuggestions applies
 * them, so both see the same whole number. Nothing is kept between calls, and changed settings
 * come back as a new value.
 */
#include "tavelo_desktop/logic/editor_ai_rules.h"

#include "tavelo_shared/util/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavelo {

namespace {

QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// Treats a non-object, an absent key and a JSON null alike, so callers need a single check. The
// pointer leads into `object` and holds only while that JSON lives unchanged.
const Json* find(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::int64_t> wholeNumber(const Json* value)
{
    if (!value || !value->is_number())
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    // Fractions are cut toward zero, so 7.9 gives 7. The bound comes before the cast because
    // converting a double outside the 64-bit range is undefined behaviour; NaN and infinity have
    // no integer either.
    const double d = value->get<double>();
    if (!std::isfinite(d) || std::abs(d) > 1e15)
        return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
}

// Only a JSON true counts: 1, "true" and null all read as false.
bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Pairs a suggestion's JSON key with the change it fills. The pointer to member lets one loop
// write to different fields.
struct SuggestionKey {
    const char* key;
    std::optional<std::int64_t> ImageEnhancementChanges::*change;
};
// Keys outside this table, such as "warmth", still appear in the badge's list but change no
// setting. A new slider needs only a row here.
constexpr SuggestionKey kSmartImportSliders[] = {
    {"brightness", &ImageEnhancementChanges::brightnessPercent},
    {"contrast", &ImageEnhancementChanges::contrastPercent},
    {"shadows", &ImageEnhancementChanges::shadowsPercent},
    {"highlights", &ImageEnhancementChanges::highlightsPercent},
    {"saturation", &ImageEnhancementChanges::saturationPercent},
    {"clarity", &ImageEnhancementChanges::clarityPercent},
    {"sharpness", &ImageEnhancementChanges::sharpnessPercent},
};

} // namespace

ScoreTone analysisScoreTone(std::int64_t score)
{
    if (score >= 8)
        return ScoreTone::good;
    return score >= 5 ? ScoreTone::fair : ScoreTone::poor;
}

ScoreTone scoreChipTone(std::int64_t value, std::int64_t maximum)
{
    // The ratio puts different scales on one footing: 7 of 10 and 70 of 100 both give 0.7 and read
    // good. A maximum of 0 counts as ratio 0, hence poor, instead of dividing by zero.
    const double ratio = maximum != 0 ? static_cast<double>(value) / static_cast<double>(maximum) : 0.0;
    if (ratio >= 0.7)
        return ScoreTone::good;
    return ratio >= 0.4 ? ScoreTone::fair : ScoreTone::poor;
}

QString scoreChipText(const QString& label, std::int64_t value, std::int64_t maximum)
{
    if (maximum == 100)
        return QStringLiteral("%1: %2%").arg(label).arg(value);
    return QStringLiteral("%1: %2/%3").arg(label).arg(value).arg(maximum);
}

bool hasRecommendation(const std::optional<RecommendedAdjustments>& a)
{
    // No analysis at all and an analysis of nothing but zeros both mean there is nothing to offer.
    if (!a)
        return false;
    for (std::int64_t v : {a->saturation, a->contrast, a->brightness, a->clarity, a->sharpness, a->highlights,
                           a->shadows, a->warmth, a->vibrance, a->brilliance, a->blacks, a->whites, a->denoise})
        if (v != 0)
            return true;
    return false;
}

ImageEnhancementSettings withAnalysisSuggestions(const ImageEnhancementSettings& settings,
                                                 const RecommendedAdjustments& a)
{
    // These are absolute values, not offsets: a recommended 0 is assigned too and replaces what
    // the slider held. Designated initializers must follow the order in which
    // ImageEnhancementChanges declares its members.
    return settings.copyWith({
        .saturationPercent = a.saturation,
        .contrastPercent = a.contrast,
        .brightnessPercent = a.brightness,
        .sharpnessPercent = a.sharpness,
        .clarityPercent = a.clarity,
        .vibrancePercent = a.vibrance,
        .brilliancePercent = a.brilliance,
        .highlightsPercent = a.highlights,
        .shadowsPercent = a.shadows,
        .warmthPercent = a.warmth,
    });
}

QString formatLightingIssue(const QString& issue)
{
    static const std::pair<const char*, const char*> wording[] = {
        {"underexposed", "Too dark"}, {"overexposed", "Too bright"}, {"harsh_shadows", "Harsh shadows"},
        {"backlit", "Backlit"},       {"flat", "Flat/hazy"},
    };
    // The match is exact and case-sensitive. A code without a row is returned as it came, so it
    // still shows up in the editor.
    for (const auto& [key, words] : wording)
        if (issue == QLatin1String(key))
            return QString::fromLatin1(words);
    return issue;
}

QString formatAdjustmentName(const QString& key)
{
    if (key.isEmpty())
        return key;
    // Only the first character changes, so "saturation" becomes "Saturation" and any underscore
    // stays.
    return key.left(1).toUpper() + key.mid(1);
}

QString sceneEmoji(const QString& sceneType)
{
    static const std::pair<const char*, const char*> emoji[] = {
        {"portrait", "\U0001F464"}, {"group", "\U0001F465"},      {"landscape", "\U0001F3DE\uFE0F"},
        {"pet", "\U0001F43E"},      {"object", "\U0001F4E6"},     {"text", "\U0001F4DD"},
        {"art", "\U0001F3A8"},      {"food", "\U0001F37D\uFE0F"},
    };
    for (const auto& [key, symbol] : emoji)
        if (sceneType == QLatin1String(key))
            return QString::fromUtf8(symbol);
    return QString::fromUtf8("\U0001F4F7");
}

QString sceneTitle(const QString& sceneType)
{
    return sceneType.isEmpty() ? sceneType : sceneType.left(1).toUpper() + sceneType.mid(1);
}

std::optional<std::int64_t> suggestedSliderValue(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    // The sliders hold a 32-bit integer: a value beyond it would wrap.
    constexpr double kLimit = std::numeric_limits<std::int32_t>::max();
    // Integers are widened to double so that one range check serves both kinds; every 32-bit
    // integer is exact in a double.
    const double d = value.is_number_integer() ? static_cast<double>(value.get<std::int64_t>()) : value.get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    // The range is tested after truncation: 12.9 gives 12, -3.7 gives -3, and 2147483647.5 still
    // fits. The limits are symmetric, so -2147483648 is refused.
    const double whole = std::trunc(d);
    if (whole > kLimit || whole < -kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

QString suggestionValueText(std::int64_t value)
{
    return value >= 1 ? QStringLiteral("+%1").arg(value) : QString::number(value);
}

ImageEnhancementSettings withSmartImportSuggestions(const ImageEnhancementSettings& settings, const Json& suggestions)
{
    if (!suggestions.is_object())
        return settings;
    ImageEnhancementChanges changes;
    for (const SuggestionKey& slider : kSmartImportSliders) {
        const auto it = suggestions.find(slider.key);
        if (it == suggestions.end())
            continue;
        // An unreadable value leaves its change unset, just like an absent key: {"contrast": 12.7,
        // "clarity": "high"} sets contrast to 12 and leaves clarity alone.
        if (const std::optional<std::int64_t> value = suggestedSliderValue(*it))
            changes.*(slider.change) = *value;
    }
    return settings.copyWith(changes);
}

SmartImportBadge readSmartImportBadge(const Json& record)
{
    // Starts from the defaults and overwrites only what has the right type. A record that is not
    // an object therefore gives the plain defaults and no error.
    SmartImportBadge badge;
    if (const Json* scene = find(record, "scene_type"); scene && scene->is_string())
        badge.sceneType = text(*scene);
    badge.hasFaces = isTrue(find(record, "has_faces"));
    badge.qualityScore = wholeNumber(find(record, "quality_score")).value_or(50);
    badge.einkSuitability = wholeNumber(find(record, "eink_suitability")).value_or(5);
    if (const Json* description = find(record, "description"); description && description->is_string())
        badge.description = text(*description);
    badge.hasEmbedding = isTrue(find(record, "has_embedding"));
    if (const Json* lighting = find(record, "lighting_issues"); lighting && lighting->is_string())
        badge.lightingIssue = text(*lighting);
    badge.needsTouchup = isTrue(find(record, "needs_touchup"));
    if (const Json* map = find(record, "suggested_adjustments"); map && map->is_object() && !map->empty()) {
        // Set before the values are read, so a map whose values are all unreadable still opens the
        // suggestions box, with an empty list.
        badge.hasSuggestionMap = true;
        for (auto it = map->begin(); it != map->end(); ++it)
            if (const std::optional<std::int64_t> value = suggestedSliderValue(it.value()))
                badge.suggestions.append({QString::fromStdString(it.key()), *value});
    }
    return badge;
}

std::optional<Json> localSmartImportRecord(const QByteArray& cacheFileText, const QString& path)
{
    const Json root = Json::parse(cacheFileText.constData(), cacheFileText.constData() + cacheFileText.size());
    if (!root.is_object())
        throw std::runtime_error("The smart import cache is not a JSON object");
    const Json* photos = find(root, "photos");
    if (!photos)
        return std::nullopt;
    if (!photos->is_object())
        throw std::runtime_error("\"photos\" is not an object");
    // The lookup needs the path spelled exactly as the cache stored it, since nothing is
    // normalised. The temporary string lives to the end of this statement, long enough for the
    // search.
    const Json* entry = find(*photos, path.toStdString().c_str());
    if (!entry)
        return std::nullopt;
    if (!entry->is_object())
        throw std::runtime_error("The photo's entry is not an object");
    // An entry can be there before its analysis is done; without this check the fallbacks below
    // would pass for real results.
    if (!isTrue(find(*entry, "aiAnalysisDone")))
        return std::nullopt;
    // The fallback covers only an absent key. A stored null is passed on, and readSmartImportBadge
    // then reads it as absent and applies the same 50 and 5.
    const auto valueOr = [&](const char* key, const Json& fallback) {
        const auto it = entry->find(key);
        return it == entry->end() ? fallback : *it;
    };
    Json record = Json::object();
    record["found"] = true;
    record["path"] = path.toStdString();
    record["description"] = valueOr("description", nullptr);
    record["scene_type"] = valueOr("sceneType", nullptr);
    record["has_faces"] = valueOr("hasFaces", false);
    record["quality_score"] = valueOr("qualityScore", 50);
    record["eink_suitability"] = valueOr("einkSuitability", 5);
    // Only the presence of the embedding is passed on, not its data. The record gets no lighting,
    // touch-up or suggestion keys, so a badge read from it does not open the suggestions box.
    const auto embedding = entry->find("embedding");
    record["has_embedding"] = embedding != entry->end() && !embedding->is_null();
    return record;
}

QString aiSetupDialogTitle(const QString& provider) { return provider + QStringLiteral(" API Key Required"); }

QString aiSetupDialogText(const QString& provider)
{
    // Every provider other than the exact text "OpenAI" gets the enhancement wording.
    const QString purpose =
        provider == QLatin1String("OpenAI") ? QStringLiteral("analysis") : QStringLiteral("enhancement");
    // Passing both strings in one arg call fills the markers in a single pass, so a "%1" inside an
    // argument would not be replaced again.
    return QStringLiteral("To use AI %1, add your %2 API key in Settings → AI Settings.").arg(purpose, provider);
}

} // namespace tavelo

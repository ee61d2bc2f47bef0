#pragma once
// What the photo editor's AI tools decide, apart from the widgets: the
// colours and texts of scores, the wording of lighting problems and
// adjustment names, reading a smart-import analysis (from the photo server
// or from smart import's own cache file) and turning suggested or
// recommended values into settings.

#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tavelo {

enum class ScoreTone { good, fair, poor }; // green, orange, red

// The analysis badge "<score>/10": good from 8, fair from 5, poor below.
ScoreTone analysisScoreTone(std::int64_t score);
// A smart-import score chip by value / maximum: good from 0.7, fair from 0.4.
ScoreTone scoreChipTone(std::int64_t value, std::int64_t maximum);
// "<label>: <value>%" out of 100, else "<label>: <value>/<maximum>".
QString scoreChipText(const QString& label, std::int64_t value, std::int64_t maximum);

// "Apply AI Suggestions" shows only when one of the thirteen values is not 0.
bool hasRecommendation(const std::optional<RecommendedAdjustments>& adjustments);
// The ten slider percents set to the recommendation; blacks, whites and
// denoise are not applied.
ImageEnhancementSettings withAnalysisSuggestions(const ImageEnhancementSettings& settings,
                                                 const RecommendedAdjustments& adjustments);

QString formatLightingIssue(const QString& issue);
QString formatAdjustmentName(const QString& key);
QString sceneEmoji(const QString& sceneType);
// The scene type with its first character upper-cased.
QString sceneTitle(const QString& sceneType);

// A suggested value as a slider takes it: truncated toward zero; none when
// it is not a finite number or does not fit a slider's integer.
std::optional<std::int64_t> suggestedSliderValue(const Json& value);
// The chip text of a suggested value: "+12", "-3", "0".
QString suggestionValueText(std::int64_t value);
// The seven known sliders set to the suggestions the map names and can be
// read; the others, and other keys, stay as they are. No clamping.
ImageEnhancementSettings withSmartImportSuggestions(const ImageEnhancementSettings& settings, const Json& suggestions);

// What the badge reads from a record, with the defaults of absent keys.
struct SmartImportBadge {
    QString sceneType = QStringLiteral("unknown");
    bool hasFaces = false;
    std::int64_t qualityScore = 50;
    std::int64_t einkSuitability = 5;
    std::optional<QString> description;
    bool hasEmbedding = false;
    std::optional<QString> lightingIssue;
    bool needsTouchup = false;
    // Readable entries of "suggested_adjustments", in the map's order.
    QList<std::pair<QString, std::int64_t>> suggestions;
    bool hasSuggestionMap = false; // the map is not empty

    bool showsSuggestionsBox() const { return lightingIssue || needsTouchup || hasSuggestionMap; }
};
SmartImportBadge readSmartImportBadge(const Json& record);

// A description longer than this gets "Show more".
inline constexpr int kDescriptionPreviewChars = 80;

// The editor's record of `path` from the contents of smart import's cache
// file: none when the photo is not there or not analysed yet. Throws when
// the text is not JSON or a value has the wrong type.
std::optional<Json> localSmartImportRecord(const QByteArray& cacheFileText, const QString& path);

// The text of the key dialog of "OpenAI" (analysis) or "Gemini" (enhancement).
QString aiSetupDialogTitle(const QString& provider);
QString aiSetupDialogText(const QString& provider);

} // namespace tavelo

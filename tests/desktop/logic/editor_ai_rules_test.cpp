/*
 * Covers what the editor does with AI results: colours and wordings for scores, scenes and issues,
 * turning suggested numbers into slider values, and reading one photo's record out of a JSON file.
 * Two separate paths lead to the sliders. Smart import suggestions arrive as a JSON map and are
 * filtered value by value, while analysis suggestions arrive as a typed struct. Both take the
 * current settings and return a changed copy, so sliders without a suggestion keep their value.
 */
#include "tavelo_desktop/logic/editor_ai_rules.h"

#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(EditorAiRules, ScoreColours)
{
    // The cases sit on the edges: 4 is the last poor score, 5 to 7 are fair, and good starts at 8.
    const struct {
        std::int64_t score;
        ScoreTone tone;
    } analysis[] = {{4, ScoreTone::poor}, {5, ScoreTone::fair}, {7, ScoreTone::fair}, {8, ScoreTone::good}};
    for (const auto& c : analysis)
        EXPECT_EQ(analysisScoreTone(c.score), c.tone) << c.score;

    // Chips are judged by their share of the maximum, so one rule serves both scales: from 70
    // percent good, from 40 percent fair, below that poor. 7 of 10 is as good as 70 of 100.
    const struct {
        std::int64_t value, maximum;
        ScoreTone tone;
    } chips[] = {{70, 100, ScoreTone::good}, {69, 100, ScoreTone::fair}, {40, 100, ScoreTone::fair},
                 {39, 100, ScoreTone::poor}, {7, 10, ScoreTone::good},   {3, 10, ScoreTone::poor},
                 {50, 100, ScoreTone::fair}, {5, 10, ScoreTone::fair}};
    for (const auto& c : chips)
        EXPECT_EQ(scoreChipTone(c.value, c.maximum), c.tone) << c.value << "/" << c.maximum;
    // A maximum of 100 is written as a percentage, any other as value/maximum.
    EXPECT_EQ(scoreChipText(QStringLiteral("Quality"), 50, 100), QStringLiteral("Quality: 50%"));
    EXPECT_EQ(scoreChipText(QStringLiteral("E-ink"), 5, 10), QStringLiteral("E-ink: 5/10"));
}

TEST(EditorAiRules, Wordings)
{
    // An issue with no wording of its own, such as foggy, is shown unchanged.
    const std::pair<const char*, const char*> lighting[] = {
        {"underexposed", "Too dark"}, {"overexposed", "Too bright"}, {"harsh_shadows", "Harsh shadows"},
        {"backlit", "Backlit"},       {"flat", "Flat/hazy"},         {"foggy", "foggy"},
    };
    for (const auto& [issue, words] : lighting)
        EXPECT_EQ(formatLightingIssue(QString::fromLatin1(issue)), QString::fromLatin1(words));
    EXPECT_EQ(formatAdjustmentName(QStringLiteral("brightness")), QStringLiteral("Brightness"));
    EXPECT_EQ(formatAdjustmentName(QStringLiteral("warmth")), QStringLiteral("Warmth"));
    EXPECT_EQ(formatAdjustmentName(QString()), QString());
    EXPECT_EQ(sceneTitle(QStringLiteral("pet")), QStringLiteral("Pet"));
    EXPECT_EQ(sceneEmoji(QStringLiteral("landscape")), QString::fromUtf8("\U0001F3DE\uFE0F"));
    // An unknown scene gets the camera emoji instead of an empty text.
    EXPECT_EQ(sceneEmoji(QStringLiteral("spaceship")), QString::fromUtf8("\U0001F4F7"));
}

TEST(EditorAiRules, SuggestedValuesAreTruncatedAndWhatCannotBeASliderValueIsSkipped)
{
    // Fractions are cut toward zero, so -3.9 becomes -3 and -0.5 becomes 0. Text, null and numbers
    // too large for a 32-bit int, such as 1e12, give no value; 2147483647 is still accepted.
    const struct {
        Json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {12.7, 12},
        {-3.9, -3},
        {250, 250},
        {1e12, std::nullopt},
        {"12", std::nullopt},
        {nullptr, std::nullopt},
        {-0.5, 0},
        {2147483647.0, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggestedSliderValue(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(suggestionValueText(12), QStringLiteral("+12"));
    EXPECT_EQ(suggestionValueText(-3), QStringLiteral("-3"));
    EXPECT_EQ(suggestionValueText(0), QStringLiteral("0"));

    // Non-zero starting values show the difference between a slider that was left alone and one
    // that was reset to 0.
    ImageEnhancementSettings base;
    base.contrastPercent = 9;
    base.warmthPercent = 4;
    const Json map = Json::parse(R"({"brightness":12.7,"saturation":1e12,"warmth":50,"shadows":250,"clarity":"x"})");
    const ImageEnhancementSettings s = withSmartImportSuggestions(base, map);
    EXPECT_EQ(s.brightnessPercent, 12);
    EXPECT_EQ(s.saturationPercent, 0); // skipped
    EXPECT_EQ(s.contrastPercent, 9);   // absent: kept
    EXPECT_EQ(s.warmthPercent, 4);     // not one of the seven
    EXPECT_EQ(s.shadowsPercent, 250);  // no clamping
    EXPECT_EQ(s.clarityPercent, 0);
}

TEST(EditorAiRules, TheLocalRecordOfAPhoto)
{
    // Only a photo whose aiAnalysisDone is true has a record; false and missing both count as not
    // analysed, even when other fields are filled in.
    const QByteArray file = R"({"photos":{
        "/p/a.jpg":{"aiAnalysisDone":true,"description":"Sea","sceneType":"landscape","embedding":[0.1]},
        "/p/b.jpg":{"aiAnalysisDone":false,"sceneType":"pet"},
        "/p/c.jpg":{"sceneType":"pet"},
        "/p/d.jpg":{"aiAnalysisDone":true,"qualityScore":80,"einkSuitability":9,"hasFaces":true,"embedding":null}}})";
    const std::optional<Json> a = localSmartImportRecord(file, QStringLiteral("/p/a.jpg"));
    // Comparing the dumped text fixes the order of the fields as well as their values. Fields the
    // file lacks get defaults: no faces, quality 50 and e-ink suitability 5.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dump(), R"({"found":true,"path":"/p/a.jpg","description":"Sea","scene_type":"landscape",)"
                         R"("has_faces":false,"quality_score":50,"eink_suitability":5,"has_embedding":true})");
    EXPECT_FALSE(localSmartImportRecord(file, QStringLiteral("/p/b.jpg")));
    EXPECT_FALSE(localSmartImportRecord(file, QStringLiteral("/p/c.jpg")));
    EXPECT_FALSE(localSmartImportRecord(file, QStringLiteral("/p/none.jpg")));
    // Read back through the badge, an embedding of null counts as none and a missing scene type
    // becomes "unknown".
    const SmartImportBadge d = readSmartImportBadge(*localSmartImportRecord(file, QStringLiteral("/p/d.jpg")));
    EXPECT_EQ(d.qualityScore, 80);
    EXPECT_EQ(d.einkSuitability, 9);
    EXPECT_TRUE(d.hasFaces);
    EXPECT_FALSE(d.hasEmbedding);
    EXPECT_EQ(d.sceneType, QStringLiteral("unknown"));
    EXPECT_FALSE(d.showsSuggestionsBox());
    // A file without photos simply has no record, but broken JSON or a photos value that is not an
    // object throws, so callers must be ready for both outcomes.
    EXPECT_FALSE(localSmartImportRecord(R"({"version":1})", QStringLiteral("/p/a.jpg")));
    EXPECT_ANY_THROW(localSmartImportRecord("not json", QStringLiteral("/p/a.jpg")));
    EXPECT_ANY_THROW(localSmartImportRecord(R"({"photos":[1]})", QStringLiteral("/p/a.jpg")));
}

TEST(EditorAiRules, AnalysisSuggestionsSetTenSliders)
{
    EXPECT_FALSE(hasRecommendation(std::nullopt));
    RecommendedAdjustments zero;
    // A suggestion of 0 changes nothing and so does not count as a recommendation.
    zero.shadows = 0;
    EXPECT_FALSE(hasRecommendation(zero));
    RecommendedAdjustments denoiseOnly = zero;
    denoiseOnly.denoise = 5;
    EXPECT_TRUE(hasRecommendation(denoiseOnly));
    ImageEnhancementSettings base;
    base.denoisePercent = 3;
    // Denoise alone makes hasRecommendation true, yet it is not among the sliders set here, so the
    // 3 from base stays.
    const ImageEnhancementSettings s = withAnalysisSuggestions(base, denoiseOnly);
    EXPECT_EQ(s.denoisePercent, 3);
}

} // namespace
} // namespace tavelo

/*
 * Checks how an analysis answer in JSON becomes a record with bounded values, and how that record
 * is labelled, printed and written back. Missing or null values take defaults and numbers outside
 * a range are pulled into it, but a value of the wrong type fails the whole read with
 * JsonReadError. The display label is then put together from the scene, the lighting and the score
 * held in the record.
 */
#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

using namespace tavelo;

namespace {
EinkAnalysis read(const char* json) { return EinkAnalysis::fromJson(Json::parse(json)); }
} // namespace

TEST(EinkAnalysis, EmptyAnswerReadsDefaults)
{
    const EinkAnalysis a = read("{}");
    // A missing score reads as the middle value 5, not 0, which is why the label below says
    // "Enhanced".
    EXPECT_EQ(a.suitabilityScore, 5);
    EXPECT_EQ(a.sceneType, "unknown");
    EXPECT_FALSE(a.hasFaces);
    EXPECT_FALSE(a.lightingIssues);
    EXPECT_FALSE(a.recommendedAdjustments);
    EXPECT_TRUE(a.enhancementSuggestions.isEmpty());
    EXPECT_FALSE(a.portraitCrop);
    EXPECT_FALSE(a.landscapeCrop);
    EXPECT_FALSE(a.colorAnalysis);
    // An unknown scene and absent lighting add no part, so only the word for the score remains.
    EXPECT_EQ(a.displayLabel(), "Enhanced");
    EXPECT_EQ(a.toString(), "EinkAnalysis(score: 5, scene: unknown, faces: false, lighting: null)");
    EXPECT_EQ(dumpJson(a.toJson()),
              R"({"suitability_score":5,"scene_type":"unknown","has_faces":false,"lighting_issues":null,)"
              R"("recommended_adjustments":null,"enhancement_suggestions":[],"portrait_crop":null,)"
              R"("landscape_crop":null,"color_analysis":null})");
}

TEST(EinkAnalysis, ScoreIsTruncatedAndClamped)
{
    // The score is cut to a whole number before the label is chosen: 7.9 becomes 7 and stays
    // "Enhanced", while 8.0 reaches "Perfect!". In the same way 4.99 becomes 4 and falls to
    // "Optimized".
    const std::tuple<const char*, int, const char*> cases[] = {
        {"12", 10, "Perfect!"}, {"-3", 0, "Optimized"},   {"7.9", 7, "Enhanced"},
        {"8.0", 8, "Perfect!"}, {"4.99", 4, "Optimized"}, {"null", 5, "Enhanced"},
    };
    for (const auto& [score, expected, label] : cases) {
        // The score is pasted in as raw JSON text, so the "null" case tests a real null and not a
        // string.
        const EinkAnalysis a =
            EinkAnalysis::fromJson(Json::parse(std::string(R"({"suitability_score": )") + score + "}"));
        EXPECT_EQ(a.suitabilityScore, expected) << score;
        EXPECT_EQ(a.displayLabel(), label) << score;
    }
}

TEST(EinkAnalysis, NestedPartsClampAndDefault)
{
    const EinkAnalysis a = read(R"({"recommended_adjustments": {"saturation": 150, "denoise": -20, "warmth": -250.7,
        "clarity": 12.9}, "color_analysis": {"white_balance_r": 2, "gamma": 0.5},
        "portrait_crop": {"x_percent": 10, "confidence": 1.5}, "enhancement_suggestions": ["Brighten", 3, true]})");
    const RecommendedAdjustments& r = *a.recommendedAdjustments;
    // The range depends on the field. Saturation 150 is held at 100 and warmth -250.7 at -100, but
    // denoise cannot go negative, so -20 becomes 0.
    EXPECT_EQ(r.saturation, 100);
    EXPECT_EQ(r.denoise, 0);
    // Absent from the JSON, shadows still gets 25, unlike contrast below, which defaults to 0.
    EXPECT_EQ(r.shadows, 25);
    EXPECT_EQ(r.warmth, -100);
    EXPECT_EQ(r.clarity, 12);
    EXPECT_EQ(r.contrast, 0);

    const ColorAnalysis& c = *a.colorAnalysis;
    // White balance 2 is held at its upper limit of 1.2, and gamma 0.5 further down at its lower
    // limit of 0.8.
    EXPECT_DOUBLE_EQ(c.whiteBalanceR, 1.2);
    EXPECT_DOUBLE_EQ(c.whiteBalanceG, 1.0);
    EXPECT_DOUBLE_EQ(c.whiteBalanceB, 1.0);
    EXPECT_DOUBLE_EQ(c.gamma, 0.8);
    EXPECT_TRUE(c.applyAutoLevels);
    EXPECT_EQ(c.toString(), "ColorAnalysis(cast: null, wb: R1.2 G1.0 B1.0, gamma: 0.8)");
    EXPECT_EQ(ColorAnalysis{}.toString(), "ColorAnalysis(neutral)");

    const CropSuggestion& p = *a.portraitCrop;
    EXPECT_DOUBLE_EQ(p.xPercent, 10.0);
    EXPECT_DOUBLE_EQ(p.confidence, 1.5); // not clamped
    EXPECT_EQ(p.reason, "AI-suggested crop");
    EXPECT_EQ(p.toString(), "CropSuggestion(x=10.0%, y=0.0%, 100.0x100.0%, conf=1.5)");

    // Entries of this list that are not strings are turned into text instead of failing the read.
    EXPECT_EQ(a.enhancementSuggestions, (QStringList{"Brighten", "3", "true"}));

    // Written back: nested parts in their own key order, reals with a fraction.
    const Json j = a.toJson();
    EXPECT_EQ(dumpJson(j["color_analysis"]),
              R"({"detected_cast":null,"white_balance_r":1.2,"white_balance_g":1.0,"white_balance_b":1.0,)"
              R"("gamma":0.8,"apply_auto_levels":true})");
    EXPECT_EQ(dumpJson(j["portrait_crop"]),
              R"({"x_percent":10.0,"y_percent":0.0,"width_percent":100.0,"height_percent":100.0,)"
              R"("confidence":1.5,"reason":"AI-suggested crop"})");
    // The written values are already within their ranges, so a second reading changes nothing.
    EXPECT_EQ(dumpJson(EinkAnalysis::fromJson(j).toJson()), dumpJson(j));
}

TEST(EinkAnalysis, WrongTypesFailTheRead)
{
    // The strictness reaches into the nested parts. An empty array is not accepted as an object,
    // nor 0 as a boolean.
    for (const char* bad :
         {R"({"suitability_score": "9"})", R"({"scene_type": 1})", R"({"has_faces": "yes"})",
          R"({"lighting_issues": false})", R"({"recommended_adjustments": []})",
          R"({"recommended_adjustments": {"shadows": "a"}})", R"({"enhancement_suggestions": "brighten"})",
          R"({"portrait_crop": 1})", R"({"landscape_crop": {"reason": 2}})", R"({"color_analysis": {"gamma": "1"}})",
          R"({"color_analysis": {"apply_auto_levels": 0}})"}) {
        EXPECT_THROW(read(bad), JsonReadError) << bad;
    }
}

TEST(EinkAnalysis, DisplayLabelParts)
{
    // Names are matched exactly. "Portrait" with a capital is not a known scene, so it appears as
    // it stands without an emoji, and the lighting text "none" passes through in the same way.
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"portrait", "backlit", 9, "👤 Portrait • 🌟 Rescued • Perfect!"},
        {"unknown", "none", 3, "none • Optimized"},
        {"landscape", "harsh_shadows", 6, "🏞️ Landscape • ☀️ Softened • Enhanced"},
        {"group", "underexposed", 5, "👥 Group • 💡 Brightened • Enhanced"},
        {"pet", "overexposed", 8, "🐾 Pet • ✨ Balanced • Perfect!"},
        {"object", nullptr, 5, "📦 Object • Enhanced"},
        {"text", nullptr, 5, "📝 Text • Enhanced"},
        {"art", nullptr, 5, "🎨 Art • Enhanced"},
        {"Portrait", nullptr, 5, "Portrait • Enhanced"},
    };
    for (const auto& [scene, lighting, score, label] : cases) {
        EinkAnalysis a;
        a.sceneType = scene;
        // A null pointer leaves the optional unset, so the label gets no lighting part.
        if (lighting)
            a.lightingIssues = QString(lighting);
        a.suitabilityScore = score;
        EXPECT_EQ(a.displayLabel(), QString::fromUtf8(label)) << label;
    }
    // The variation selector follows the first character of these two labels.
    EinkAnalysis a;
    a.sceneType = "landscape";
    // QString counts UTF-16 units: the emoji takes two and the variation selector one, hence
    // three.
    EXPECT_EQ(a.displayLabel().left(3), QString::fromUtf8("\U0001F3DE\uFE0F"));
}

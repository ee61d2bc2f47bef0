#pragma once
// The answer of the AI photo analysis: how well a photo suits the panel, the
// scene, lighting problems, slider recommendations, suggestions, suggested
// crops and a colour analysis. Made by the analysis client from the model's
// JSON answer; copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tavelo {

// Slider recommendations in percent: −100..100, denoise 0..100.
struct RecommendedAdjustments {
    std::int64_t saturation = 0;
    std::int64_t contrast = 0;
    std::int64_t brightness = 0;
    std::int64_t clarity = 0;
    std::int64_t sharpness = 0;
    std::int64_t highlights = 0;
    std::int64_t shadows = 25;
    std::int64_t warmth = 0;
    std::int64_t vibrance = 0;
    std::int64_t brilliance = 0;
    std::int64_t blacks = 0;
    std::int64_t whites = 0;
    std::int64_t denoise = 0;

    Json toJson() const;
    // Truncated and clamped; throws JsonReadError on a non-number.
    static RecommendedAdjustments fromJson(const Json& object);
    QString toString() const;
};

// A suggested crop in percent of the photo's size.
struct CropSuggestion {
    double xPercent = 0.0;
    double yPercent = 0.0;
    double widthPercent = 100.0;
    double heightPercent = 100.0;
    double confidence = 0.5; // 0..1
    QString reason = QStringLiteral("AI-suggested crop");

    Json toJson() const;
    static CropSuggestion fromJson(const Json& object);
    QString toString() const;
};

struct ColorAnalysis {
    std::optional<QString> detectedCast{};
    double whiteBalanceR = 1.0; // 0.8..1.2
    double whiteBalanceG = 1.0; // 0.8..1.2
    double whiteBalanceB = 1.0; // 0.8..1.2
    double gamma = 1.0;         // 0.8..1.5
    bool applyAutoLevels = true;

    Json toJson() const;
    static ColorAnalysis fromJson(const Json& object);
    QString toString() const;
};

struct EinkAnalysis {
    std::int64_t suitabilityScore = 5; // 0..10
    QString sceneType = QStringLiteral("unknown");
    bool hasFaces = false;
    std::optional<QString> lightingIssues{};
    std::optional<RecommendedAdjustments> recommendedAdjustments{};
    QStringList enhancementSuggestions{};
    std::optional<CropSuggestion> portraitCrop{};
    std::optional<CropSuggestion> landscapeCrop{};
    std::optional<ColorAnalysis> colorAnalysis{};

    // All nine keys in order, absent parts as null.
    Json toJson() const;
    // Defaults for missing keys, clamps for out-of-range numbers; throws
    // JsonReadError when any value has the wrong type.
    static EinkAnalysis fromJson(const Json& object);

    // "👤 Portrait • 🌟 Rescued • Perfect!": scene, lighting, score.
    QString displayLabel() const;
    // "EinkAnalysis(score: 5, scene: unknown, faces: false, lighting: null)".
    QString toString() const;
};

} // namespace tavelo

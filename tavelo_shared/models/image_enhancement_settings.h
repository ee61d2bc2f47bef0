#pragma once
// The preparation record of one photo: percent sliders, ditherer, processing
// mode, white balance, gamma, a crop per frame orientation, the AI-enhanced
// copy and the colour mixer. Made by the settings stores (a fresh default for
// a photo without saved settings) and changed only through copyWith /
// withCropFor; copy freely. Its getters turn percents into processor values
// by adding the process-wide baselines that DefaultEnhancementsService sets.

#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo {

enum class DitheringAlgorithm { floydSteinberg, jarvisJudiceNinke, ostromoukhov, jarvisLinear };
enum class ImageProcessingMode { photo, graphic };

// "floyd_steinberg", "jarvis_judice_ninke", "ostromoukhov", "jarvis_linear".
std::string jsonName(DitheringAlgorithm algorithm);
// Exact match of the JSON names; every other text is jarvisJudiceNinke.
DitheringAlgorithm ditheringAlgorithmFromJsonName(std::string_view name);
// The dithering text handed to the processing service: "floyd-steinberg",
// "jarvis", "ostromoukhov", "jarvis_linear".
std::string processingName(DitheringAlgorithm algorithm);
// "DitheringAlgorithm.floydSteinberg".
QString toString(DitheringAlgorithm algorithm);

// "photo" or "graphic".
std::string jsonName(ImageProcessingMode mode);
// Exactly "graphic" is graphic; every other text is photo.
ImageProcessingMode imageProcessingModeFromJsonName(std::string_view name);
// "ImageProcessingMode.photo".
QString toString(ImageProcessingMode mode);

using WholeList = std::vector<std::int64_t>;
// Named quick fixes in the order they were read.
using QuickFixes = std::vector<std::pair<QString, std::int64_t>>;

inline WholeList zeroMixer() { return WholeList(8, 0); }

// The named arguments of copyWith: a given value replaces its field; a set
// clear flag empties its field and wins over a value given for it.
struct ImageEnhancementChanges {
    std::optional<std::int64_t> saturationPercent{};
    std::optional<std::int64_t> contrastPercent{};
    std::optional<std::int64_t> brightnessPercent{};
    std::optional<std::int64_t> sharpnessPercent{};
    std::optional<std::int64_t> clarityPercent{};
    std::optional<std::int64_t> vibrancePercent{};
    std::optional<std::int64_t> brilliancePercent{};
    std::optional<std::int64_t> highlightsPercent{};
    std::optional<std::int64_t> shadowsPercent{};
    std::optional<std::int64_t> warmthPercent{};
    std::optional<std::int64_t> blacksPercent{};
    std::optional<std::int64_t> whitesPercent{};
    std::optional<std::int64_t> denoisePercent{};
    std::optional<DitheringAlgorithm> ditheringAlgorithm{};
    std::optional<ImageProcessingMode> processingMode{};
    std::optional<bool> isAiEnhanced{};
    std::optional<CropParameters> portraitCrop{};
    std::optional<CropParameters> landscapeCrop{};
    std::optional<QString> aiEnhancedPath{};
    std::optional<WholeList> colorMixerHues{};
    std::optional<WholeList> colorMixerSaturations{};
    std::optional<WholeList> colorMixerLuminances{};
    bool clearPortraitCrop = false;
    bool clearLandscapeCrop = false;
    bool clearAiEnhancedPath = false;
};

// What a processing run started from a record takes, for one target
// orientation (the processing service builds its parameter record from it).
struct EnhancementProcessingArguments {
    double saturation = 1.0;
    double contrast = 1.0;
    double brightness = 1.0;
    double sharpness = 0.0;
    double clarity = 0.0;
    double vibrance = 0.0;
    double brilliance = 0.0;
    double shadows = 0.0;
    double highlights = 0.0;
    double warmth = 0.0;
    double blacks = 0.0;
    double whites = 0.0;
    double denoise = 0.0;
    double gamma = 1.0;
    std::string dithering{};      // processing name of the ditherer
    bool applyAutoLevels = false; // never in graphic mode
    double paletteMapping = 0.0;
    double errorDiffusion = 0.0;
    std::optional<CropParameters> customCrop{};
    std::vector<double> colorMixerHues{};        // percent / 100
    std::vector<double> colorMixerSaturations{}; // percent / 100
    std::vector<double> colorMixerLuminances{};  // percent / 100
};

struct ImageEnhancementSettings {
    // Process-wide baselines, written only on the event loop by the
    // processing defaults; the getters read them at call time.
    static inline double baseSaturation = 1.1;
    static inline double baseContrast = 1.1;
    static inline double baseBrightness = 1.0;
    static inline double baseSharpness = 0.05;
    static inline double baseClarity = 0.18;
    static inline double baseVibrance = 0.1;
    static inline double baseBrilliance = 0.0;
    static inline double baseShadows = 0.0;
    static inline double baseHighlights = 0.0;
    static inline double baseWarmth = 0.0;
    static inline double baseDenoise = 0.8;
    static inline double baseGamma = 1.2;
    static constexpr double baseBlacks = 0.0;
    static constexpr double baseWhites = 0.0;
    static constexpr double baseBlueNoise = 24.0;

    std::int64_t saturationPercent = 0;
    std::int64_t contrastPercent = 0;
    std::int64_t brightnessPercent = 0;
    std::int64_t sharpnessPercent = 0;
    std::int64_t clarityPercent = 0;
    std::int64_t vibrancePercent = 0;
    std::int64_t brilliancePercent = 0;
    // Carried fields: read, copied and written back; nothing processes them.
    std::optional<bool> pigmentLook{};
    std::int64_t exposurePercent = 0;
    std::int64_t tintPercent = 0;
    std::int64_t skinIntensityPercent = 0;
    std::int64_t lipsIntensityPercent = 0;
    std::optional<std::int64_t> depixelPercent{}; // never 0
    std::optional<std::int64_t> shadowLiftPercent{};
    std::optional<bool> editorsEye{};
    QuickFixes quickFixes{};
    std::int64_t skinLightPercent = 0;
    std::int64_t subjectPercent = 0;
    // Sliders again.
    std::int64_t highlightsPercent = 0;
    std::int64_t shadowsPercent = 0;
    std::int64_t warmthPercent = 0;
    std::int64_t blacksPercent = 0;
    std::int64_t whitesPercent = 0;
    std::int64_t denoisePercent = 0;
    DitheringAlgorithm ditheringAlgorithm = DitheringAlgorithm::jarvisJudiceNinke;
    ImageProcessingMode processingMode = ImageProcessingMode::photo;
    bool isAiEnhanced = false;
    double whiteBalanceR = 1.0;
    double whiteBalanceG = 1.0;
    double whiteBalanceB = 1.0;
    double gamma = baseGamma; // a default record takes the baseline of the moment
    std::optional<QString> frameLook{};
    bool applyAutoLevels = false;
    std::optional<CropParameters> portraitCrop{};
    std::optional<CropParameters> landscapeCrop{};
    std::optional<QString> aiEnhancedPath{};
    WholeList colorMixerHues = zeroMixer();
    WholeList colorMixerSaturations = zeroMixer();
    WholeList colorMixerLuminances = zeroMixer();

    // A fresh default record with isAiEnhanced set.
    static ImageEnhancementSettings aiEnhanced();

    // Snake_case keys in a fixed order; optional parts only when present.
    Json toJson() const;
    // Snake_case first, camelCase alias for the slider keys; throws
    // JsonReadError when a value has a type its field does not accept.
    static ImageEnhancementSettings fromJson(const Json& object);

    ImageEnhancementSettings copyWith(const ImageEnhancementChanges& changes = {}) const;
    ImageEnhancementSettings withCropFor(bool isLandscape, const CropParameters& crop) const;

    // Processor values: baseline (neutral in graphic mode) + percent/100 × factor.
    double saturation() const;
    double contrast() const;
    double brightness() const;
    double sharpness() const;
    double clarity() const;
    double vibrance() const;
    double brilliance() const;
    double highlights() const;
    double shadows() const;
    double warmth() const;
    double denoise() const;
    double blacks() const;
    double whites() const;
    // In graphic mode a gamma left at the baseline counts as neutral (1.0).
    double effectiveGamma() const;
    // Whether the record holds anything the user set; white balance, gamma,
    // auto levels, pigment look and quick fixes do not count.
    bool hasCustomSettings() const;

    const std::optional<CropParameters>& cropFor(bool isLandscape) const
    {
        return isLandscape ? landscapeCrop : portraitCrop;
    }
    EnhancementProcessingArguments processingArguments(bool isLandscape) const;

    // "ImageEnhancementSettings(sat: 0%, vib: 0%, …, mode: photo, dither: jarvis_judice_ninke)".
    QString toString() const;
};

} // namespace tavelo

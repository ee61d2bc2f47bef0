#pragma once
// The preparation record of one photo: percent sliders, ditherer, processing
// mode, white balance, gamma, a crop per frame orientation, the AI-enhanced
// copy and the colour mixer. Made by the settings stores (a fresh default for
// a photo without saved settings) and changed only through copyWith /
// withCropFor; copy freely. Its getters turn percents into processor values
// from the user's processing defaults, which the caller passes in.

#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/processing/look_parameters.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo {

struct DefaultEnhancements;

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
    // Read by the processing service for every run; nothing changes it.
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
    double gamma = look::gamma.builtIn; // fresh() gives the user's default gamma instead
    std::optional<QString> frameLook{};
    bool applyAutoLevels = false;
    std::optional<CropParameters> portraitCrop{};
    std::optional<CropParameters> landscapeCrop{};
    std::optional<QString> aiEnhancedPath{};
    WholeList colorMixerHues = zeroMixer();
    WholeList colorMixerSaturations = zeroMixer();
    WholeList colorMixerLuminances = zeroMixer();

    // The default record of a photo without settings: every slider at 0 and
    // the gamma of the user's processing defaults.
    static ImageEnhancementSettings fresh(const DefaultEnhancements& defaults);
    // fresh(defaults) with isAiEnhanced set.
    static ImageEnhancementSettings aiEnhanced(const DefaultEnhancements& defaults);

    // Snake_case keys in a fixed order; optional parts only when present.
    Json toJson() const;
    // Snake_case first, camelCase alias for the slider keys; throws
    // JsonReadError when a value has a type its field does not accept.
    static ImageEnhancementSettings fromJson(const Json& object);

    ImageEnhancementSettings copyWith(const ImageEnhancementChanges& changes = {}) const;
    ImageEnhancementSettings withCropFor(bool isLandscape, const CropParameters& crop) const;

    // Processor values: the user's default (neutral in graphic mode) +
    // percent/100 × the parameter's scale. Read on the event loop, where the
    // defaults service lives; workers get the numbers.
    double saturation(const DefaultEnhancements& defaults) const;
    double contrast(const DefaultEnhancements& defaults) const;
    double brightness(const DefaultEnhancements& defaults) const;
    double sharpness(const DefaultEnhancements& defaults) const;
    double clarity(const DefaultEnhancements& defaults) const;
    double vibrance(const DefaultEnhancements& defaults) const;
    double brilliance(const DefaultEnhancements& defaults) const;
    double highlights(const DefaultEnhancements& defaults) const;
    double shadows(const DefaultEnhancements& defaults) const;
    double warmth(const DefaultEnhancements& defaults) const;
    double denoise(const DefaultEnhancements& defaults) const;
    // No processing default moves these two.
    double blacks() const;
    double whites() const;
    // In graphic mode a gamma left at the user's default counts as neutral (1.0).
    double effectiveGamma(const DefaultEnhancements& defaults) const;
    // Whether the record holds anything the user set; white balance, gamma,
    // auto levels, pigment look and quick fixes do not count.
    bool hasCustomSettings() const;

    const std::optional<CropParameters>& cropFor(bool isLandscape) const
    {
        return isLandscape ? landscapeCrop : portraitCrop;
    }
    EnhancementProcessingArguments processingArguments(bool isLandscape, const DefaultEnhancements& defaults) const;

    // "ImageEnhancementSettings(sat: 0%, vib: 0%, …, mode: photo, dither: jarvis_judice_ninke)".
    QString toString() const;
};

} // namespace tavelo

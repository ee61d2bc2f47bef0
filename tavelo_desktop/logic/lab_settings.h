#pragma once
// One photo lab variant as absolute processor values (not percents): what the
// lab renders a photo with, and where the values came from (`note`). Made by
// the lab from the processing defaults, a measured tune, the model's sliders
// or a pigment look; immutable, copy freely.

#include "tavelo_shared/lab/pigment_look.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

// The slider percents fromPercents takes; the optional ones default to 0
// (white balance to 1.0).
struct LabPercents {
    int brightness = 0;
    int clarity = 0;
    int contrast = 0;
    int denoise = 0;
    int highlights = 0;
    int saturation = 0;
    int shadows = 0;
    int sharpness = 0;
    int warmth = 0;
    QString note;
    int vibrance = 0;
    int brilliance = 0;
    int blacks = 0;
    int whites = 0;
    double whiteBalanceR = 1.0;
    double whiteBalanceB = 1.0;
};

struct LabSettingsChanges {
    std::optional<double> hairGolden;
    std::optional<QString> note;
};

// A default-constructed value is the pipeline defaults ("defaults" in describe).
struct LabSettings {
    double saturation = 1.1;
    double vibrance = 0.1;
    double contrast = 1.1;
    double brightness = 1.0;
    double sharpness = 0.05;
    double clarity = 0.18;
    double brilliance = 0.0;
    double shadows = 0.0;
    double highlights = 0.0;
    double denoise = 0.8;
    double warmth = 0.0;
    double blacks = 0.0;
    double whites = 0.0;
    double whiteBalanceR = 1.0;
    double whiteBalanceB = 1.0;
    double gamma = 1.2;
    double paletteMapping = 0.3;
    double nearInkSnap = 64.8;
    double nearInkRamp = 0.0;
    // What a look asks for; travels with the record but the lab's render does
    // not hand these to the processor (nor the portrait and hue-depth values below).
    bool blackAndWhite = false;
    bool blackAndWhiteCurve = true;
    double blackAndWhiteGreyGamma = 1.4;
    double darkFieldMute = 0.0;
    double skinRose = 0.0;
    double hairGolden = 0.0; // 0..1
    double hairSaturation = 1.0;
    double skinLift = 0.0;
    double skinSaturation = 1.0;
    double eyeWhites = 0.0;
    double violetRedPull = 0.0;
    double blueDepth = 0.0;
    double tealDepth = 0.0;
    double orangeDepth = 0.0;
    double lumConserve = 0.0;
    std::optional<MixerList> mixerHues;
    std::optional<MixerList> mixerSaturations;
    std::optional<MixerList> mixerLuminances;
    QString note = QStringLiteral("the pipeline defaults");

    // The same in every variant; not fields, but written by toJson.
    static constexpr double whiteBalanceG = 1.0;
    static constexpr double mouthGamma = 1.2;
    static constexpr double errorDiffusion = 0.9;
    static constexpr bool warmToneV2 = false;

    static const LabSettings& pipelineDefaults();

    // Through a photo-mode ImageEnhancementSettings, so the thirteen values
    // are its getters', measured from the given processing defaults (the
    // user's current ones in the app) as the editor's sliders are.
    static LabSettings fromPercents(const LabPercents& percents, const DefaultEnhancements& defaults);
    static LabSettings fromLook(const PigmentLook& look);
    // Note: the tune's summary, then " · " and its notes joined with ", ".
    static LabSettings fromMeasured(const MeasuredTune& tune, const DefaultEnhancements& defaults);

    LabSettings copyWith(const LabSettingsChanges& changes) const;

    // Processor values in a fixed key order; the mixer lists only when present.
    Json toJson() const;

    // What differs from the pipeline defaults, as "sat 1.30 · wb 1.04/1.00/0.97 · …",
    // or "defaults".
    QString describe() const;
};

} // namespace tavelo

#pragma once
// The photo lab's "pigment" variant: a hand-made recipe for the six-ink
// panel, chosen by what kind of photo it is (portrait, line art, landscape or
// objects), with a black-and-white variant for photos without colour.
// PigmentLook::of picks it; LabSettings::fromLook turns it into a render
// variant. Immutable; copy freely.

#include "tavelo_shared/lab/photo_measure.h"

#include <QString>

#include <optional>
#include <vector>

namespace tavelo {

// One value per band of the processor's eight-band colour mixer.
using MixerList = std::vector<double>;

// Which recipe a photo gets, derived from what the lab knows of it.
struct PigmentSignals {
    bool portrait = false;
    bool landscape = false;
    bool lineArt = false;
    bool monochrome = false;
    double cast = 0.0; // (meanR - meanB) / meanG; below -0.06 is a cool cast

    // Without a measurement the measurement cues are false and the cast 0.
    // maskSkinShare: the skin share of masks in state mask (not skipped), when there are any.
    static PigmentSignals derive(const std::optional<PhotoMeasurement>& measurement, const PhotoClass& photoClass,
                                 std::optional<double> maskSkinShare = std::nullopt);
};

struct PigmentLook {
    double saturation = 1.1;
    double vibrance = 0.1;
    double contrast = 1.1;
    double highlights = 0.0;
    double denoise = 0.8;
    double warmth = 0.0;
    double blacks = 0.0;
    double whites = 0.0;
    double whiteBalanceR = 1.0;
    double whiteBalanceB = 1.0;
    double paletteMapping = 0.3;
    double nearInkSnap = 64.8;
    double nearInkRamp = 0.0;
    double skinRose = 0.0;
    double hairSaturation = 1.0;
    double skinLift = 0.0;
    double skinSaturation = 1.0;
    double eyeWhites = 0.0;
    double lumConserve = 0.0;
    bool blackAndWhite = false;
    bool blackAndWhiteCurve = true;
    double blackAndWhiteGreyGamma = 1.4;
    std::optional<MixerList> mixerHues;
    std::optional<MixerList> mixerSaturations;
    std::optional<MixerList> mixerLuminances;
    QString note;

    // First match wins: portrait, line art, landscape, objects; a monochrome
    // photo then gets the black-and-white variant of a colour recipe.
    static PigmentLook of(bool portrait, bool landscape, bool lineArt, const std::optional<MeasuredTune>& tune,
                          bool monochrome, double cast);
    static PigmentLook of(const PigmentSignals& cues, const std::optional<MeasuredTune>& tune)
    {
        return of(cues.portrait, cues.landscape, cues.lineArt, tune, cues.monochrome, cues.cast);
    }
};

} // namespace tavelo

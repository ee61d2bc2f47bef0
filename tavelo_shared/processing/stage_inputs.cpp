/*
 * Copies settings one by one from the processing record into the structs for enhancement and
 * dithering. Nothing is computed, clamped or checked on the way, and a struct field not assigned
 * here keeps its initial value, so a new setting reaches a stage only once it has a line here.
 */
#include "tavelo_shared/processing/stage_inputs.h"

namespace tavelo {

EnhanceArgs enhanceArgsFrom(const EinkProcessParams& p, std::optional<FaceRects> faceRectsInPixels)
{
    EnhanceArgs a;
    a.saturation = p.saturation;
    a.vibrance = p.vibrance;
    a.contrast = p.contrast;
    a.brightness = p.brightness;
    a.sharpness = p.sharpness;
    a.warmth = p.warmth;
    a.exposure = p.exposure;
    a.blacks = p.blacks;
    a.whites = p.whites;
    a.brilliance = p.brilliance;
    a.shadows = p.shadows;
    a.highlights = p.highlights;
    a.fieldHighlights = p.fieldHighlights;
    a.paletteMapping = p.paletteMapping;
    a.warmToneV2 = p.warmToneV2;
    a.darkFieldMute = p.darkFieldMute;
    a.sceneSaturation = p.sceneSaturation;
    a.sceneVibrance = p.sceneVibrance;
    a.skinShadowLift = p.skinShadowLift;
    a.skinShadowLiftGated = p.skinShadowLiftGated;
    a.violetRedPull = p.violetRedPull;
    a.blueDepth = p.blueDepth;
    a.tealDepth = p.tealDepth;
    a.orangeDepth = p.orangeDepth;
    a.skinLight = p.skinLight;
    // The rectangles come from the argument, not from the record; an empty optional stays empty.
    a.faceRects = std::move(faceRectsInPixels);
    a.skinChromaFloor = p.skinChromaFloor;
    a.colorMixerHues = p.colorMixerHues;
    a.colorMixerSaturations = p.colorMixerSaturations;
    a.colorMixerLuminances = p.colorMixerLuminances;
    return a;
}

DitherInputs ditherInputsFrom(const EinkProcessParams& p)
{
    DitherInputs in;
    in.blackAndWhite = p.blackAndWhite;
    in.linearLight = p.linearizeDither;
    in.darkFieldMute = p.darkFieldMute;
    in.errorDiffusion = p.errorDiffusion;
    in.hairGolden = p.hairGolden;
    in.linearLightExponent = p.gamma;
    in.nearInkRamp = p.nearInkRamp;
    in.nearInkSnap = p.nearInkSnap;
    in.skinRose = p.skinRose;
    // warmToneV2 also goes to the enhancement struct, as darkFieldMute does, so changing either in
    // the record reaches both stages.
    in.warmTone = p.warmToneV2;
    return in;
}

} // namespace tavelo

/*
 * Settles once per run which enhancement steps act and with what amounts, so that the pixel loop
 * only tests ready-made flags. The sliders and the per-picture globals go into one kernel, and the
 * last flags are derived from the values already stored there.
 */
#include "tavelo_shared/processing/enhance/enhancement_pixels.h"

#include <cmath>
#include <stdexcept>

namespace tavelo {

EnhanceKernel makeEnhanceKernel(const EnhanceArgs& a, const EnhanceGlobals& globals, bool snapshot)
{
    EnhanceKernel k;
    k.darkFieldMute = a.darkFieldMute;
    k.muteOn = a.darkFieldMute > 0;
    k.exposure = a.exposure;
    k.exposureOn = a.exposure != 1;

    if (a.colorMixerHues && (!a.colorMixerSaturations || !a.colorMixerLuminances)) {
        throw std::invalid_argument("colour mixer hues given without saturations and luminances");
    }
    k.mixerOn = colorMixerActive(a.colorMixerHues, a.colorMixerSaturations, a.colorMixerLuminances);
    if (k.mixerOn) {
        // Checked only for an active mixer: enhancePixel views each pointer as kColorMixerBands
        // values and would read past the end of a shorter list.
        if (a.colorMixerHues->size() < kColorMixerBands || a.colorMixerSaturations->size() < kColorMixerBands
            || a.colorMixerLuminances->size() < kColorMixerBands) {
            throw std::out_of_range("colour mixer lists need 8 values each");
        }
        k.hues = a.colorMixerHues->data();
        k.saturations = a.colorMixerSaturations->data();
        k.luminances = a.colorMixerLuminances->data();
    }

    k.saturation = a.saturation;
    k.sceneSaturation = a.sceneSaturation;
    k.sceneSaturationOn = a.sceneSaturation != 1;
    // Scene vibrance joins the amount for the whole picture; its own flag only lifts the 0.4
    // damping of skin-like colours on field pixels.
    k.vibranceOn = a.vibrance != 0 || a.sceneVibrance != 0;
    k.vibranceAmount = a.vibrance + a.sceneVibrance;
    k.sceneVibranceOn = a.sceneVibrance != 0;
    k.contrastSpread = a.contrast - 1;
    // Slider to channel steps: a brightness of 1.25 adds 32, and 1 adds 0.
    k.brightnessOffset = (a.brightness - 1) * 128;
    k.warmth = a.warmth;
    k.blacks = a.blacks;
    k.whites = a.whites;
    k.brilliance = a.brilliance;
    // Amounts within 0.01 of zero switch the step off, whichever their sign.
    k.brillianceOn = std::abs(a.brilliance) > 0.01;
    k.shadows = a.shadows;
    k.shadowsOn = std::abs(a.shadows) > 0.01;
    k.highlights = a.highlights;
    k.highlightsOn = std::abs(a.highlights) > 0.01;
    k.fieldHighlights = a.fieldHighlights;
    k.fieldHighlightsOn = std::abs(a.fieldHighlights) > 0.01;
    k.skinShadowLiftAmount = globals.skinShadowLiftAmount;
    k.skinLight = a.skinLight;
    k.skinTint = globals.skinTint ? &*globals.skinTint : nullptr;
    k.skinChromaFloor = a.skinChromaFloor;
    k.snapshot = snapshot;
    k.violetRedPull = a.violetRedPull;
    k.blueDepth = a.blueDepth;
    k.tealDepth = a.tealDepth;
    k.orangeDepth = a.orangeDepth;
    k.paletteMapping = a.paletteMapping;
    k.paletteOn = a.paletteMapping > 0.01;
    k.warmToneV2 = a.warmToneV2;

    // Steps 10, 15, 16, 17 and 22 tell several skin codes apart. Blue and teal depth only ask
    // whether the code is 2, so they do not count here. A new step that reads more of the site
    // must be added to these flags.
    k.readsSkinCode =
        k.blacks != 0 || k.skinShadowLiftAmount > 0 || k.skinLight != 0 || k.skinTint != nullptr || k.orangeDepth > 0;
    k.readsHair = k.orangeDepth > 0;
    k.readsField = k.sceneSaturationOn || k.sceneVibranceOn || k.fieldHighlightsOn;
    k.readsFaceLight = k.skinLight != 0;
    return k;
}

} // namespace tavelo

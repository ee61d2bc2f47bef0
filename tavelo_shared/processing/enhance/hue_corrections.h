#pragma once
// Per-pixel hue corrections of the enhancement pass: the warm-tone pair
// (magenta pastel, dark neutral desaturation), the brown exemption of the
// palette mapping, the teal depth and the weights of the depth corrections
// that act only for non-default tuning values. Pure functions; inputs are
// doubles on the 0..255 scale, outputs are not rounded.

#include "tavelo_shared/processing/enhance/color_mixer.h"

#include <algorithm>
#include <utility>

namespace tavelo {

// Mean relative deviation of each channel from luma over chromatic skin.
struct SkinTint {
    double r = 0;
    double g = 0;
    double b = 0;
};

// Lifts mid magentas and pinks toward a pastel (hue 300..350, red largest). Unclamped.
Rgbd magentaPastel(double r, double g, double b);
// Pulls dark near-greys and bright near-neutrals toward their luma; clamped when changed.
Rgbd darkNeutralDesat(double r, double g, double b);
// How much of the palette mapping's hue pull a brown or dull orange is spared,
// 0..1. Inline: the palette mapping asks for it on most pixels.
inline double brownSnapExempt(double hue, double chroma)
{
    if (hue < 5 || hue > 55)
        return 0;
    const double a = std::min(std::clamp((hue - 31) / 4, 0.0, 1.0), std::clamp((42 - hue) / 3, 0.0, 1.0));
    const double b = hue < 39 ? std::clamp(1 - (chroma - 30) / 25, 0.0, 1.0) : 0;
    return std::max(a, b);
}

// Light, fairly saturated teals and cyans, 0..1.
double tealDepthWeight(double r, double g, double b);
// 1 for colours of Oklab chroma up to 0.04, 0 from 0.06 on.
double paleCoolWeight(double r, double g, double b);
// (red scale, green-and-blue scale) of the teal depth. (r, g, b) is the pixel
// now, (b0, g0, r0) the pixel as it entered the pass (blue first).
std::pair<double, double> tealDepthScales(double r, double g, double b, double b0, double g0, double r0,
                                          double tealDepth = 1.0);

// Pushes near-grey skin toward the average skin colour.
Rgbd skinChromaFloorApply(const SkinTint& tint, double r, double g, double b, double skinChromaFloor);

double orangeDepthWeight(double r, double g, double b, bool cloth = false);
double blueDepthWeight(double r, double g, double b);
double violetWeight(double r, double g, double b);

} // namespace tavelo

#pragma once
// Portrait corrections of the segmentation planes (scalp and bare-skin folds)
// and the single-colour helpers the error-diffusion ditherers call per pixel.
// All free functions without state; colours are 0..255 doubles.

#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tavelo {

// A channel of a pixel index (y * width + x) as a 0..255 value.
using ChannelAccessor = std::function<double(std::size_t)>;

// Result of foldScalpFuzz: the hair plane (none after a fold), the line for
// the log (none when the planes were not examined) and the skin plane.
struct ScalpFold {
    std::optional<Bytes> hair;
    std::optional<std::string> report;
    Bytes skin;
};

// Result of foldBareSkin: the line for the log (or none) and the skin plane.
struct BareSkinFold {
    std::optional<std::string> report;
    Bytes skin;
};

// Folds a small hair mask in the face's own colour (a shaved or thin scalp)
// into the skin plane and drops the hair plane. The planes are taken by value
// so an unchanged plane goes back without a copy.
ScalpFold foldScalpFuzz(const EinkImage& picture, Bytes skin, Bytes hair);

// Turns clothes pixels (code 3) with the face's skin hue into skin (code 1).
BareSkinFold foldBareSkin(const EinkImage& picture, Bytes skin);

// Tints pale skin towards the red ink at unchanged luma. Without a gate weight
// the strength follows skinHueWeight; with one, a positive weight enables the
// luma, highlight and chroma ramps. useIdealInks picks the fixed white and red
// instead of the measured (relative) palette.
std::array<double, 3> paleRose(bool useIdealInks, std::optional<double> gateWeight, double r, double g, double b,
                               double strength);

// How much a colour looks like skin by hue and chroma, 0..1.
double skinHueWeight(double r, double g, double b);

// How golden a (mean) hair colour is, 0..1.
double hairGoldWeight(double r, double g, double b);

// Scales the colour's distance from its grey by factor, clamped to 0..255.
std::array<double, 3> scaleChroma(double r, double g, double b, double factor);

// Removes `amount` of the chroma and lifts bright / darkens dark pixels by lift.
std::array<double, 3> eyeNeutralTarget(double r, double g, double b, double amount, double lift);

// 1 for near-neutral colours (spread up to 25), 0 from a spread of 30.
double eyeLiftChromaGate(double r, double g, double b);

// How much a colour looks like a bright, bluish eye white, 0..1.
double scleraWeight(double r, double g, double b);

// Per-pixel eye-white weight (0..255) of the eye area (gate code 2): bright
// near-neutral pixels count only when connected to a large enough dark iris.
Bytes scleraLockMap(const Bytes& gate, int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                    const ChannelAccessor& blue);

} // namespace tavelo

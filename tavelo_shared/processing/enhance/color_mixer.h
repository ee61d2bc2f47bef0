#pragma once
// The eight-band colour mixer: per hue band, a hue turn, a saturation and a
// lightness shift, applied in HSL. Pure per-pixel functions; the enhancement
// pass decides once per run whether the mixer acts at all.

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace tavelo {

// A colour as three doubles on the 0..255 scale (not rounded, not clamped).
using Rgbd = std::array<double, 3>;

// Centre hue (degrees) of each mixer band, in list order.
inline constexpr std::array<double, 8> kColorMixerBandCentres{0, 30, 60, 120, 180, 240, 280, 320};

// True when the hue list is present and any entry of the hue, saturation or
// luminance list has a magnitude above 0.001.
bool colorMixerActive(const std::optional<std::vector<double>>& hues,
                      const std::optional<std::vector<double>>& saturations,
                      const std::optional<std::vector<double>>& luminances);

// One pixel through the mixer. Each list must hold at least eight values
// (std::out_of_range otherwise). A grey pixel comes back unchanged.
Rgbd colorMixerPixel(double r, double g, double b, std::span<const double> hues, std::span<const double> saturations,
                     std::span<const double> luminances);

// HSL (hue in degrees, saturation and lightness 0..1) to RGB on 0..255, unclamped.
Rgbd hslToRgb(double h, double s, double l);

} // namespace tavelo

#pragma once
// The simpler, alternative engine (useBasicProcessor): clarity, one tone
// stage (white balance, capped contrast stretch, gamma, saturation, gamut
// clip), optional denoise and a Jarvis-Judice-Ninke diffusion in linear light
// that picks inks by Oklab distance. Static only; reached through
// EinkProcessorCore's entry points.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavelo {

class EinkProcessorBasic
{
public:
    EinkProcessorBasic() = delete;

    using Triple = std::array<double, 3>;
    using InkTriples = std::array<Triple, 6>;

    // The 960,000-byte panel image. std::runtime_error "Invalid binary size: ..."
    // when the packed size is off.
    static Bytes processSync(const EinkProcessParams& params);
    // PNG of the 600 x 800 (landscape 800 x 600) preview painted in ink colours.
    static Bytes processPreviewSync(const EinkProcessParams& params);

    // Light denoise (when no denoise follows) and clarity, when |clarity| > 0.01.
    static EinkImage detail(const EinkImage& image, const EinkProcessParams& params);
    // White balance, capped stretch, gamma, saturation and gamut clip, in place.
    static EinkImage& tone(EinkImage& image, const EinkProcessParams& params);
    // One ink index per pixel, row-major (0 and 1 only in black-and-white).
    static std::vector<uint8_t> dither(const EinkImage& image, bool blackAndWhite, bool useSpectra6Palette,
                                       double errorDiffusion);

    // Linear luminance Y raised to Y^0.55 at constant channel ratios.
    static Triple lift(double r, double g, double b);
    // Oklab of linear RGB (0..1) with the unsigned cube root.
    static Triple oklab(double r, double g, double b);
    static double cbrt(double x) { return x <= 0.0 ? 0.0 : std::pow(x, 1.0 / 3.0); }

    // The sRGB decoding of each byte value.
    static const std::array<double, 256>& linLut();
    // Error tables (linear, lifted) and choice tables (Oklab) of the inks.
    static const InkTriples& palLinear();
    static const InkTriples& palLinearS6();
    static const InkTriples& palPickOklab();
    static const InkTriples& palPickOklabS6();
};

} // namespace tavelo

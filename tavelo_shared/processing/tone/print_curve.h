#pragma once
// Named 256-entry tone curves that move each pixel's luma to the curve's
// value while keeping its channel ratios. Static only; the table is constant.

#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavelo {

class PrintCurve
{
public:
    using Lut = std::array<int, 256>;

    PrintCurve() = delete;

    // The curve for "mild", "mid" or "strong"; nullptr for "off" or any other name.
    static const Lut* lutFor(std::string_view name);

    // Rewrites the first three bytes of each pixel in place (a fourth byte is
    // left alone); returns at once when the name has no curve.
    // std::invalid_argument when the buffer or the layout does not fit.
    static void applyInPlace(std::string_view name, std::span<uint8_t> pixels, int width, int height, int bytesPerPixel,
                             std::size_t bytesPerRow);
};

// The pipeline's print-curve step: the very image (same buffer) when the
// name has no curve, else the image with the curve applied.
EinkImage applyPrintCurve(const EinkImage& image, std::string_view name);

} // namespace tavelo

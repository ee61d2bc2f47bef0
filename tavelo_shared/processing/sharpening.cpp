/*
 * Sharpens by pushing each interior pixel away from the mean of its eight neighbours, on three
 * planes or on a whole image. Both forms turn the amount into a factor f = (amount - 1) / 2, share
 * one row routine and read unsharpened values while they write. The outermost rows and columns
 * keep their values, as they lack a full ring of neighbours.
 */
#include "tavelo_shared/processing/sharpening.h"

#include "tavelo_shared/processing/eink_processor_core.h"

#include <algorithm>

namespace tavelo {

// Turns the setting into an amount: 0.5 gives 1.45, hence f = 0.225. The 0 for small settings is
// not neutral in the functions below, where f would be -0.5 and soften the picture; 1 is neutral.
double sharpenAmount(double sharpness)
{
    if (sharpness > 1) return sharpness;
    if (sharpness - 0.05 > 0.01) return sharpness - 0.05 + 1;
    return 0;
}

namespace {

// One interior row of one channel: src rows above, at and below; dst gets
// the sharpened interior pixels, at stride `step` bytes per pixel.
inline void sharpenRow(const uint8_t* up, const uint8_t* mid, const uint8_t* down, uint8_t* dst, int width,
                       int step, double f)
{
    for (int x = 1; x < width - 1; ++x) {
        const int sum8 = up[x - 1] + up[x] + up[x + 1] + mid[x - 1] + mid[x + 1] + down[x - 1] + down[x] + down[x + 1];
        const double c = mid[x];
        // With c = 100, a neighbour mean of 80 and f = 0.225 this is 104.5, stored as 104.
        dst[x * step] = truncToByte(c + (c - sum8 / 8.0) * f);
    }
}

void sharpenPlane(const Bytes& src, Bytes& dst, int width, int height, double f)
{
    for (int y = 1; y < height - 1; ++y) {
        const uint8_t* mid = src.data() + static_cast<std::size_t>(y) * width;
        sharpenRow(mid - width, mid, mid + width, dst.data() + static_cast<std::size_t>(y) * width, width, 1, f);
    }
}

} // namespace

void sharpeningArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount)
{
    if (width < 3 || height < 3) return;
    const std::size_t n = checkedPixelCount(width, height, "sharpening");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "sharpening planes");
    const double f = (amount - 1) * 0.5;
    // Write into copies so every read sees the unsharpened picture.
    for (Bytes* plane : {&r, &g, &b}) {
        Bytes out = *plane;
        sharpenPlane(*plane, out, width, height, f);
        plane->swap(out);
    }
}

EinkImage applySharpening(const EinkImage& image, double amount)
{
    EinkImage out = asUint8Rgb(image);
    const int width = out.width();
    const int height = out.height();
    if (width < 3 || height < 3) return out;
    // Separate planes, so rows already written to out do not feed into the next ones.
    const RgbPlanes src = readRgbPlanes(out);
    const double f = (amount - 1) * 0.5;
    const int ch = out.channels();
    for (int y = 1; y < height - 1; ++y) {
        uint8_t* dst = out.mutableRow(y);
        const std::size_t base = static_cast<std::size_t>(y) * width;
        const Bytes* planes[3] = {&src.r, &src.g, &src.b};
        for (int c = 0; c < 3; ++c) {
            const uint8_t* mid = planes[c]->data() + base;
            sharpenRow(mid - width, mid, mid + width, dst + c, width, ch, f);
        }
    }
    return out;
}

} // namespace tavelo

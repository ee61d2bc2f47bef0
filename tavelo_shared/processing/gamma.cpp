/*
 * Brightens or darkens a picture by a power curve on luma, keeping hue by scaling the three
 * channels of a pixel by one factor. A weight of 0 to 255 per pixel blends in a second exponent.
 * Loose planes go through gammaArrays and interleaved images through applyGamma; both hand pixels
 * to gammaPixel, which asks gammaLuma for the new luma, so the two forms share their arithmetic.
 */
#include "tavelo_shared/processing/gamma.h"

#include <cmath>

namespace tavelo {

namespace {

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
inline double clamp255(double v) { return v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v); }

// Applies the new luma to one pixel, truncating.
inline void gammaPixel(uint8_t& r, uint8_t& g, uint8_t& b, const uint8_t* weight, double exponent,
                       double mouthExponent)
{
    const double l = luma(r, g, b);
    const double out = gammaLuma(l / 255.0, exponent, weight ? *weight : 0, mouthExponent);
    // Scaling by out / l keeps the channel ratios until one hits 255. Grey 64 with exponent 0.5
    // gives out = 127.75 and is stored as 127. The limit of 1 also keeps the division away from
    // zero.
    if (l >= 1.0) {
        r = truncToByte(clamp255(r * out / l));
        g = truncToByte(clamp255(g * out / l));
        b = truncToByte(clamp255(b * out / l));
    } else {
        r = g = b = truncToByte(clamp255(out));  // a near-black pixel has no hue to keep
    }
}

} // namespace

double gammaLuma(double t, double exponent, uint8_t weight, double mouthExponent)
{
    double out = std::pow(t, exponent) * 255.0;
    // Weight 255 yields the mouth curve alone, and 0 skips the second pow.
    if (weight != 0) out = out + (std::pow(t, mouthExponent) * 255.0 - out) * weight / 255.0;
    return out;
}

void gammaArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t pixelCount, const Bytes* weights, double exponent,
                 double mouthExponent)
{
    // The sizes are checked before the first write, so a throw leaves the planes untouched.
    requirePlaneSize(r.size(), pixelCount, "gamma R plane");
    requirePlaneSize(g.size(), pixelCount, "gamma G plane");
    requirePlaneSize(b.size(), pixelCount, "gamma B plane");
    if (weights) requirePlaneSize(weights->size(), pixelCount, "mouth-hold weights");
    const uint8_t* w = weights ? weights->data() : nullptr;
    for (std::size_t i = 0; i < pixelCount; ++i) gammaPixel(r[i], g[i], b[i], w ? w + i : nullptr, exponent, mouthExponent);
}

EinkImage applyGamma(EinkImage image, const Bytes* weights, double gamma, double mouthGamma)
{
    if (image.isNull()) return image;
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Weights of another size are ignored here, whereas gammaArrays throws when they are too
    // short.
    const uint8_t* w = weights && weights->size() == n ? weights->data() : nullptr;
    const double exponent = 1.0 / gamma;
    const double mouthExponent = mouthInverse(gamma, mouthGamma);
    const int channels = image.channels();
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image.mutableRow(y);
        const uint8_t* wr = w ? w + static_cast<std::size_t>(y) * width : nullptr;
        for (int x = 0; x < width; ++x, p += channels)
            gammaPixel(p[0], p[1], p[2], wr ? wr + x : nullptr, exponent, mouthExponent);
    }
    return image;
}

} // namespace tavelo

#include "tavelo_shared/processing/denoise.h"

#include "tavelo_shared/processing/filter_image_twins.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavelo {

namespace {

constexpr double kLumaThreshold = 30.0;  // neighbours at least this far in luma are edges

double planeStrengthFor(const Bytes* plane, double planeAmount)
{
    return plane ? std::clamp(planeAmount * 0.5, 0.0, 1.0) : 0.0;
}

} // namespace

void denoiseArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount,
                   const Bytes* plane, double planeAmount)
{
    const std::size_t n = checkedPixelCount(width, height, "denoise");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "denoise planes");
    const double planeStrength = planeStrengthFor(plane, planeAmount);
    if (amount < 0.01 && planeStrength <= 0.0) return;
    if (plane) requirePlaneSize(plane->size(), n, "denoise person plane");
    if (width < 3 || height < 3) return;  // no pixel has a full neighbourhood

    const double strength = std::clamp(amount * 0.5, 0.0, 1.0);
    const double personStrength = std::max(strength, planeStrength);

    std::vector<float> luma(n);
    for (std::size_t i = 0; i < n; ++i)
        luma[i] = static_cast<float>(0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i]);

    // Only the luma plane is read across pixels, so the channels can be
    // rewritten in place.
    const std::size_t w = static_cast<std::size_t>(width);
    for (int y = 1; y < height - 1; ++y) {
        const float* above = luma.data() + (y - 1) * w;
        const float* here = luma.data() + y * w;
        const float* below = luma.data() + (y + 1) * w;
        const uint8_t* planeRow = plane ? plane->data() + y * w : nullptr;
        for (int x = 1; x < width - 1; ++x) {
            const double c = here[x];
            double sum = c;
            int count = 1;
            const float neighbours[8] = {above[x - 1], above[x], above[x + 1], here[x - 1],
                                         here[x + 1], below[x - 1], below[x], below[x + 1]};
            for (float v : neighbours) {
                if (std::abs(v - c) < kLumaThreshold) {
                    sum += v;
                    ++count;
                }
            }
            const double s = (planeRow && planeRow[x] != 0) ? personStrength : strength;
            const double target = c + (sum / count - c) * s;
            const double ratio = c > 0 ? target / c : 1.0;
            const std::size_t i = y * w + x;
            r[i] = truncToByte(r[i] * ratio);
            g[i] = truncToByte(g[i] * ratio);
            b[i] = truncToByte(b[i] * ratio);
        }
    }
}

EinkImage applyDenoise(const EinkImage& image, double amount, const Bytes* plane,
                       double planeAmount)
{
    if (amount < 0.01 && planeStrengthFor(plane, planeAmount) <= 0.0) return image;
    Bytes r, g, b;
    readRgbPlanes(image, r, g, b);
    denoiseArrays(r, g, b, image.width(), image.height(), amount, plane, planeAmount);
    return imageWithPlanes(image, r, g, b);
}

} // namespace tavelo

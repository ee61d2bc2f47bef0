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

// In place: only the luma plane is read across pixels, so the channels can
// be rewritten as the pass goes.
void denoise(PixelView px, int width, int height, double amount, const uint8_t* plane, double planeStrength)
{
    const double strength = std::clamp(amount * 0.5, 0.0, 1.0);
    const double personStrength = std::max(strength, planeStrength);

    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<float> luma(w * height);
    for (int y = 0; y < height; ++y) {
        float* out = luma.data() + y * w;
        for (int x = 0; x < width; ++x) {
            const std::size_t p = px.at(x, y);
            out[x] = static_cast<float>(0.299 * px.r[p] + 0.587 * px.g[p] + 0.114 * px.b[p]);
        }
    }

    for (int y = 1; y < height - 1; ++y) {
        const float* above = luma.data() + (y - 1) * w;
        const float* here = luma.data() + y * w;
        const float* below = luma.data() + (y + 1) * w;
        const uint8_t* planeRow = plane ? plane + y * w : nullptr;
        for (int x = 1; x < width - 1; ++x) {
            const double c = here[x];
            const float neighbours[8] = {above[x - 1], above[x], above[x + 1], here[x - 1],
                                         here[x + 1], below[x - 1], below[x], below[x + 1]};
            double sum = c;
            int count = 1;
            for (float v : neighbours) {
                if (std::abs(v - c) < kLumaThreshold) {
                    sum += v;
                    ++count;
                }
            }
            const double s = (planeRow && planeRow[x] != 0) ? personStrength : strength;
            const double target = c + (sum / count - c) * s;
            const double ratio = c > 0 ? target / c : 1.0;
            const std::size_t p = px.at(x, y);
            px.r[p] = truncToByte(px.r[p] * ratio);
            px.g[p] = truncToByte(px.g[p] * ratio);
            px.b[p] = truncToByte(px.b[p] * ratio);
        }
    }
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
    denoise(planeView(r, g, b, width), width, height, amount, plane ? plane->data() : nullptr, planeStrength);
}

EinkImage applyDenoise(EinkImage image, double amount, const Bytes* plane,
                       double planeAmount)
{
    const double planeStrength = planeStrengthFor(plane, planeAmount);
    if (amount < 0.01 && planeStrength <= 0.0) return image;
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = checkedPixelCount(width, height, "denoise");
    if (plane) requirePlaneSize(plane->size(), n, "denoise person plane");
    if (width < 3 || height < 3) return image;
    // imageView copies bytes the image shares with another.
    denoise(imageView(image), width, height, amount, plane ? plane->data() : nullptr, planeStrength);
    return image;
}

} // namespace tavelo

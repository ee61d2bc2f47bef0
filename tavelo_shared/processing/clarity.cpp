#include "tavelo_shared/processing/clarity.h"

#include "tavelo_shared/processing/filter_image_twins.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavelo {

namespace {

constexpr double kBoostGain = 2.5;     // boost per unit of detail and amount
constexpr double kDampScale = 32.0;    // detail at which the boost falls to exp(-1)
constexpr uint8_t kUndampedCode = 2;   // skin-plane code boosted without damping

// Sparse row sums: for x in [r, width - r), the sum of row[x - r], row[x - r + 2],
// ..., row[x + r]. Slides separately over even and odd x.
void sparseRowSums(const uint8_t* row, int width, int r, int32_t* out)
{
    for (int start = r; start < std::min(width - r, r + 2); ++start) {
        int32_t sum = 0;
        for (int k = start - r; k <= start + r; k += 2) sum += row[k];
        out[start] = sum;
        for (int x = start + 2; x < width - r; x += 2) {
            sum += static_cast<int32_t>(row[x + r]) - static_cast<int32_t>(row[x - r - 2]);
            out[x] = sum;
        }
    }
}

} // namespace

int clarityRadius(int width)
{
    return std::max(3, static_cast<int>(std::lround(width / 150.0)));
}

void clarityArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* skinPlane,
                   double amount)
{
    const std::size_t n = checkedPixelCount(width, height, "clarity");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "clarity planes");
    const uint8_t* skin = (skinPlane && skinPlane->size() == n) ? skinPlane->data() : nullptr;
    if (std::abs(amount) < 0.01) return;

    const int rad = clarityRadius(width);
    if (height <= 2 * rad || width <= 2 * rad) return;

    // With an even radius the sparse grid holds the pixel itself, which is left out.
    const bool centreInGrid = rad % 2 == 0;
    const int count = (rad + 1) * (rad + 1) - (centreInGrid ? 1 : 0);
    const double gain = amount * kBoostGain;
    const int ringRows = 2 * rad + 1;
    const std::size_t w = static_cast<std::size_t>(width);

    Bytes* planes[3] = {&r, &g, &b};
    std::vector<int32_t> ring(static_cast<std::size_t>(ringRows) * w * 3, 0);
    std::vector<int32_t> columnSum(w);
    // Row y is summed into the ring before row y is rewritten and never read
    // raw again afterwards, so writing in place still reads the old values.

    auto ringRow = [&](int c, int y) {
        return ring.data() + (static_cast<std::size_t>(c) * ringRows + y % ringRows) * w;
    };
    auto sumRow = [&](int y) {
        for (int c = 0; c < 3; ++c)
            sparseRowSums(planes[c]->data() + y * w, width, rad, ringRow(c, y));
    };

    for (int y = 0; y <= 2 * rad; ++y) sumRow(y);
    for (int y = rad; y < height - rad; ++y) {
        if (y > rad) sumRow(y + rad);
        const uint8_t* skinRow = skin ? skin + y * w : nullptr;
        for (int c = 0; c < 3; ++c) {
            std::fill(columnSum.begin(), columnSum.end(), 0);
            for (int k = -rad; k <= rad; k += 2) {
                const int32_t* rs = ringRow(c, y + k);
                for (int x = rad; x < width - rad; ++x) columnSum[x] += rs[x];
            }
            uint8_t* row = planes[c]->data() + y * w;
            for (int x = rad; x < width - rad; ++x) {
                const int32_t v = row[x];
                const int32_t sum = centreInGrid ? columnSum[x] - v : columnSum[x];
                const double mean = static_cast<double>(sum) / count;
                const double d = v - mean;
                double boost = d * gain;
                if (!(skinRow && skinRow[x] == kUndampedCode)) {
                    const double q = d / kDampScale;
                    boost *= std::exp(-(q * q));
                }
                row[x] = truncToByte(v + boost);
            }
        }
    }
}

EinkImage applyClarity(const EinkImage& image, const Bytes* skinPlane, double amount)
{
    if (std::abs(amount) < 0.01) return image;
    Bytes r, g, b;
    readRgbPlanes(image, r, g, b);
    clarityArrays(r, g, b, image.width(), image.height(), skinPlane, amount);
    return imageWithPlanes(image, r, g, b);
}

} // namespace tavelo

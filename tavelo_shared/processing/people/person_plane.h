#pragma once
// Portrait masks and per-image values for the enhancement pass and the
// ditherers: the person plane (closed union of skin and hair), the dark-field
// map that mutes dark grey backgrounds, the skin tint and the face-light plane.
// Pixel accessors take an index i = y * width + x and return a 0..255 value.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/enhance/hue_corrections.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo {

// 1 where the skin plane (any non-zero code) or the hair plane is set, else 0.
Bytes personUnion(const Bytes* skin, const Bytes* hair, std::size_t n);

// Square (Chebyshev) dilation by radius r with linear-time distance sweeps;
// the result is 0/1. r = 0 copies the mask.
Bytes dilate(const Bytes& mask, int width, int height, int r);

// Morphological closing of the union of skin and hair at radius
// round(0.025 * max(width, height)); 1 = person. None when both planes are absent.
std::optional<Bytes> closedPersonPlane(const Bytes* skin, const Bytes* hair, int width, int height);

// How dark and grey the background is, on a grid of 16 x 16 pixel cells.
struct DarkFieldMap {
    std::vector<float> values; // gridWidth * gridHeight, 0..1
    int gridWidth = 0;
    int gridHeight = 0;
};

// 1 for cells of luma up to 100 and saturation up to 0.22; 0 from luma 150
// or saturation 0.32 on.
double darkFieldK(double r, double g, double b);

// Smooths the cell values (per-cell mean colours already turned into
// darkFieldK values) twice with a 3 x 3 in-grid mean.
void smoothDarkFieldMap(DarkFieldMap& map);

template<class RAt, class GAt, class BAt>
DarkFieldMap buildDarkFieldMap(int width, int height, RAt rAt, GAt gAt, BAt bAt)
{
    DarkFieldMap map;
    map.gridWidth = (width + 15) / 16;
    map.gridHeight = (height + 15) / 16;
    const std::size_t cells = static_cast<std::size_t>(map.gridWidth) * map.gridHeight;
    std::vector<double> sums(cells * 3, 0.0);
    std::vector<int> counts(cells, 0);
    for (int y = 0; y < height; ++y) {
        const std::size_t rowCell = static_cast<std::size_t>(map.gridWidth) * (y / 16);
        const std::size_t rowBase = static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::size_t cell = rowCell + x / 16;
            const std::size_t i = rowBase + x;
            sums[cell * 3] += rAt(i);
            sums[cell * 3 + 1] += gAt(i);
            sums[cell * 3 + 2] += bAt(i);
            ++counts[cell];
        }
    }
    map.values.assign(cells, 0.0f);
    for (std::size_t c = 0; c < cells; ++c) {
        if (counts[c] > 0) {
            const double n = counts[c];
            map.values[c] = static_cast<float>(darkFieldK(sums[c * 3] / n, sums[c * 3 + 1] / n, sums[c * 3 + 2] / n));
        }
    }
    smoothDarkFieldMap(map);
    return map;
}

// Bilinear sample with cell centres at 16 * cell + 7.5.
inline double sampleDarkFieldMap(const float* values, int gridWidth, int gridHeight, int x, int y)
{
    const double fx = (x + 0.5) / 16 - 0.5;
    const int x0 = std::clamp(static_cast<int>(std::floor(fx)), 0, gridWidth - 1);
    const int x1 = std::clamp(x0 + 1, 0, gridWidth - 1);
    const double tx = std::clamp(fx - x0, 0.0, 1.0);
    const double fy = (y + 0.5) / 16 - 0.5;
    const int y0 = std::clamp(static_cast<int>(std::floor(fy)), 0, gridHeight - 1);
    const int y1 = std::clamp(y0 + 1, 0, gridHeight - 1);
    const double ty = std::clamp(fy - y0, 0.0, 1.0);
    const double v00 = values[static_cast<std::size_t>(y0) * gridWidth + x0];
    const double v10 = values[static_cast<std::size_t>(y0) * gridWidth + x1];
    const double v01 = values[static_cast<std::size_t>(y1) * gridWidth + x0];
    const double v11 = values[static_cast<std::size_t>(y1) * gridWidth + x1];
    return (v00 * (1 - tx) + v10 * tx) * (1 - ty) + (v01 * (1 - tx) + v11 * tx) * ty;
}
inline double sampleDarkFieldMap(const DarkFieldMap& map, int x, int y)
{
    return sampleDarkFieldMap(map.values.data(), map.gridWidth, map.gridHeight, x, y);
}

// Skin tint of the chromatic skin pixels (code 1, max >= 20, saturation >= 0.2);
// none below 400 such pixels.
template<class RAt, class GAt, class BAt>
std::optional<SkinTint> skinTint(const Bytes& skin, std::size_t n, RAt rAt, GAt gAt, BAt bAt)
{
    constexpr int kMinPixels = 400;
    double sr = 0;
    double sg = 0;
    double sb = 0;
    int count = 0;
    n = std::min(n, skin.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (skin[i] != 1)
            continue;
        const double r = rAt(i);
        const double g = gAt(i);
        const double b = bAt(i);
        const double mx = std::max({r, g, b});
        if (mx < 20 || (mx - std::min({r, g, b})) / mx < 0.2)
            continue;
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        sr += (r - y) / y;
        sg += (g - y) / y;
        sb += (b - y) / y;
        ++count;
    }
    if (count < kMinPixels)
        return std::nullopt;
    return SkinTint{sr / count, sg / count, sb / count};
}

// 1 inside every face rectangle grown to 1.3 times its size about its centre;
// none without rectangles.
std::optional<Bytes> faceLightGate(const std::optional<FaceRects>& rects, int width, int height);

} // namespace tavelo

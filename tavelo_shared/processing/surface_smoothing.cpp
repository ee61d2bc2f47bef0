#include "tavelo_shared/processing/surface_smoothing.h"

#include "tavelo_shared/processing/box_mean.h"
#include "tavelo_shared/processing/filter_image_twins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace tavelo {

namespace {

constexpr int kLevels = 23;           // range levels 0..22, luma 12 k (22 = ceil(255 / 12))
constexpr double kLevelStep = 12.0;
constexpr double kRangeReach = 42.0;  // 3 range sigmas
constexpr double kRangeSigma = 14.0;
constexpr double kFlatStd = 5.0;      // local std at or below which an area is fully flat
constexpr double kTexturedStd = 12.0; // from which it is left alone
constexpr double kSpatialSigma = 40.0;
constexpr double kMinGridWeight = 0.0001;

int scaled(double length, double scale)
{
    return std::max(1, static_cast<int>(std::lround(length * scale)));
}

} // namespace

void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height,
                         const Bytes* hairPlane, const Bytes* skinPlane)
{
    const std::size_t n = checkedPixelCount(width, height, "surface smoothing");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "surface smoothing planes");
    if (hairPlane) requirePlaneSize(hairPlane->size(), n, "hair plane");
    if (skinPlane) requirePlaneSize(skinPlane->size(), n, "skin plane");

    const double scale = std::min(width, height) / 1200.0;

    // Four full-size float buffers serve every step; fresh pages are costly,
    // so nothing else of the picture's size is allocated, and as every step
    // writes a buffer whole before reading it, none is zero-filled.
    auto luma = std::make_unique_for_overwrite<float[]>(n);
    auto work = std::make_unique_for_overwrite<float[]>(n);
    auto scratch = std::make_unique_for_overwrite<float[]>(n);
    auto weight = std::make_unique_for_overwrite<float[]>(n);

    // 1. Luma and luma squared.
    for (std::size_t i = 0; i < n; ++i) {
        const float l = static_cast<float>(0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i]);
        luma[i] = l;
        work[i] = static_cast<float>(static_cast<double>(l) * l);
    }

    // 2. Flatness weight: smoothstep of the local standard deviation.
    const int flatRadius = scaled(7.0, scale);
    boxMeanInto(luma.get(), weight.get(), scratch.get(), width, height, flatRadius);
    boxMeanInto(work.get(), work.get(), scratch.get(), width, height, flatRadius);
    constexpr double kFlatSpan = kTexturedStd - kFlatStd;
    for (std::size_t i = 0; i < n; ++i) {
        const double mean = weight[i];
        const double variance = std::max(0.0, work[i] - mean * mean);
        const double v = std::clamp((kTexturedStd - std::sqrt(variance)) / kFlatSpan, 0.0, 1.0);
        weight[i] = static_cast<float>(v * v * (3.0 - 2.0 * v));
    }

    // 3. Keep a box around every person pixel untouched.
    if (hairPlane || skinPlane) {
        const uint8_t* skin = skinPlane ? skinPlane->data() : nullptr;
        const uint8_t* hair = hairPlane ? hairPlane->data() : nullptr;
        for (std::size_t i = 0; i < n; ++i)
            work[i] = ((skin && skin[i] != 0) || (hair && hair[i] != 0)) ? 1.0f : 0.0f;
        boxMeanInto(work.get(), work.get(), scratch.get(), width, height, scaled(8.0, scale));
        for (std::size_t i = 0; i < n; ++i)
            if (work[i] > 0.0f) weight[i] = 0.0f;
    }
    work.reset();
    scratch.reset();

    // 4. Bilateral grid, per cell the weight and the weighted luma sum of each
    // level side by side: cells[(c * kLevels + k) * 2 + {0 weight, 1 sum}].
    const int cell = scaled(8.0, scale);
    const int gridW = (width + cell - 1) / cell;
    const int gridH = (height + cell - 1) / cell;
    const std::size_t gridN = static_cast<std::size_t>(gridW) * gridH;
    constexpr std::size_t kStride = kLevels * 2;
    std::array<float, 256> rangeWeight{};
    for (int d = 0; d < 256; ++d) {
        const double q = d / kRangeSigma;
        rangeWeight[d] = d <= kRangeReach ? static_cast<float>(std::exp(-0.5 * q * q)) : 0.0f;
    }
    std::vector<float> cells(gridN * kStride, 0.0f);

    // 5. Splatting.
    const std::size_t w = static_cast<std::size_t>(width);
    for (int y = 0; y < height; ++y) {
        const std::size_t gridRow = static_cast<std::size_t>(y / cell) * gridW;
        const float* lumaRow = luma.get() + y * w;
        const float* weightRow = weight.get() + y * w;
        for (int x = 0; x < width; ++x) {
            const double wt = weightRow[x];
            if (!(wt > 0.0)) continue;
            const double l = lumaRow[x];
            float* at = cells.data() + (gridRow + x / cell) * kStride;
            // The levels within kRangeReach of l.
            const int kLo = std::max(0, static_cast<int>(std::ceil((l - kRangeReach) / kLevelStep)));
            const int kHi = std::min(kLevels - 1,
                                     static_cast<int>(std::floor((l + kRangeReach) / kLevelStep)));
            for (int k = kLo; k <= kHi; ++k) {
                const double dist = std::abs(l - kLevelStep * k);
                if (dist > kRangeReach) continue;  // guards the division's rounding
                // dist >= 0, so floor(dist + 0.5) rounds halves away from zero.
                const double sw = rangeWeight[static_cast<int>(dist + 0.5)] * wt;
                at[2 * k] = static_cast<float>(at[2 * k] + sw);
                at[2 * k + 1] = static_cast<float>(at[2 * k + 1] + sw * l);
            }
        }
    }

    // 6. Three box passes stand for a Gaussian of kSpatialSigma * scale pixels.
    const double sigmaCells = kSpatialSigma * scale / cell;
    const int blurRadius = std::max(
        1, static_cast<int>(std::lround(std::sqrt(4.0 * sigmaCells * sigmaCells + 1.0) / 2.0)));
    {
        std::vector<float> plane(gridN);
        std::vector<float> gridScratch(gridN);
        for (std::size_t j = 0; j < kStride; ++j) {
            for (std::size_t c = 0; c < gridN; ++c) plane[c] = cells[c * kStride + j];
            for (int pass = 0; pass < 3; ++pass)
                boxMeanInto(plane.data(), plane.data(), gridScratch.data(), gridW, gridH, blurRadius);
            for (std::size_t c = 0; c < gridN; ++c) cells[c * kStride + j] = plane[c];
        }
    }

    // 7. Slicing. The grid column of each picture column is the same on every row.
    std::vector<int> colX0(width), colX1(width);
    std::vector<double> colFx(width);
    for (int x = 0; x < width; ++x) {
        const double gx = std::clamp((x + 0.5) / cell - 0.5, 0.0, static_cast<double>(gridW - 1));
        colX0[x] = static_cast<int>(std::floor(gx));
        colX1[x] = std::min(gridW - 1, colX0[x] + 1);
        colFx[x] = gx - colX0[x];
    }
    for (int y = 0; y < height; ++y) {
        const double gy = std::clamp((y + 0.5) / cell - 0.5, 0.0, static_cast<double>(gridH - 1));
        const int y0 = static_cast<int>(std::floor(gy));
        const int y1 = std::min(gridH - 1, y0 + 1);
        const double fy = gy - y0;
        const float* row0 = cells.data() + static_cast<std::size_t>(y0) * gridW * kStride;
        const float* row1 = cells.data() + static_cast<std::size_t>(y1) * gridW * kStride;
        const float* lumaRow = luma.get() + y * w;
        const float* weightRow = weight.get() + y * w;
        for (int x = 0; x < width; ++x) {
            const double wt = weightRow[x];
            if (!(wt > 0.0)) continue;
            const int x0 = colX0[x];
            const int x1 = colX1[x];
            const double fx = colFx[x];
            const float* c00 = row0 + x0 * kStride;
            const float* c10 = row0 + x1 * kStride;
            const float* c01 = row1 + x0 * kStride;
            const float* c11 = row1 + x1 * kStride;
            // Bilinear sample of entry j (2 k for weights, 2 k + 1 for sums).
            auto sample = [&](int j) {
                return c00[j] * (1 - fx) * (1 - fy) + c10[j] * fx * (1 - fy) +
                       c01[j] * (1 - fx) * fy + c11[j] * fx * fy;
            };

            const double l = lumaRow[x];
            const int level = std::min(kLevels - 2, static_cast<int>(std::floor(l / kLevelStep)));
            const double f = std::clamp(l / kLevelStep - level, 0.0, 1.0);
            const double factors[2] = {1.0 - f, f};
            double factorSum = 0.0;
            double result = 0.0;
            for (int j = 0; j < 2; ++j) {
                if (!(factors[j] > 0.0)) continue;
                const int k = level + j;
                const double sw = sample(2 * k);
                if (sw < kMinGridWeight) continue;
                factorSum += factors[j];
                result += factors[j] * sample(2 * k + 1) / sw;
            }
            if (!(factorSum > 0.0)) continue;
            const std::size_t i = y * w + x;
            const double delta = wt * (result / factorSum - l);
            r[i] = roundToByte(r[i] + delta);
            g[i] = roundToByte(g[i] + delta);
            b[i] = roundToByte(b[i] + delta);
        }
    }
}

EinkImage applySurfaceSmooth(const EinkImage& image, const Bytes* hairPlane,
                             const Bytes* skinPlane)
{
    Bytes r, g, b;
    readRgbPlanes(image, r, g, b);
    surfaceSmoothArrays(r, g, b, image.width(), image.height(), hairPlane, skinPlane);
    return imageWithPlanes(image, r, g, b);
}

} // namespace tavelo

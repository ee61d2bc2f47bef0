#include "tavelo_shared/processing/surface_smoothing.h"

#include "tavelo_shared/processing/box_mean.h"
#include "tavelo_shared/processing/filter_image_twins.h"

#include <algorithm>
#include <array>
#include <barrier>
#include <cmath>
#include <memory>
#include <thread>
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
// Per grid cell the weight and the weighted luma sum of each level side by
// side: cells[(c * kLevels + k) * 2 + {0 weight, 1 sum}].
constexpr int kStride = kLevels * 2;

// Two doubles side by side (SSE2); each lane computes what a lone double would.
using Pair = double __attribute__((vector_size(16)));

int scaled(double length, double scale)
{
    return std::max(1, static_cast<int>(std::lround(length * scale)));
}

// [count * part / parts, count * (part + 1) / parts)
struct Share {
    int first;
    int end;
};
Share shareOf(int count, int part, int parts)
{
    return {static_cast<int>(static_cast<long long>(count) * part / parts),
            static_cast<int>(static_cast<long long>(count) * (part + 1) / parts)};
}

// One smoothing run. Every step is split into shares (of rows, grid rows or
// columns) that do not overlap, and each grid cell is filled by one share in
// picture order, so any number of threads computes the same floats.
class Smoother {
public:
    Smoother(PixelView px, int width, int height, const Bytes* hairPlane, const Bytes* skinPlane)
        : _px(px), _width(width), _height(height), _hair(hairPlane ? hairPlane->data() : nullptr),
          _skin(skinPlane ? skinPlane->data() : nullptr)
    {
        const std::size_t n = static_cast<std::size_t>(width) * height;
        const double scale = std::min(width, height) / 1200.0;
        _flatRadius = scaled(7.0, scale);
        _personRadius = scaled(8.0, scale);
        _cell = scaled(8.0, scale);
        _gridW = (width + _cell - 1) / _cell;
        _gridH = (height + _cell - 1) / _cell;
        const double sigmaCells = kSpatialSigma * scale / _cell;
        _blurRadius = std::max(
            1, static_cast<int>(std::lround(std::sqrt(4.0 * sigmaCells * sigmaCells + 1.0) / 2.0)));
        for (int d = 0; d < 256; ++d) {
            const double q = d / kRangeSigma;
            _rangeWeight[d] = d <= kRangeReach ? static_cast<float>(std::exp(-0.5 * q * q)) : 0.0f;
        }
        // Fresh pages are costly: three picture-size float buffers serve every
        // step (the box means work in place), and as each step writes a buffer
        // whole before reading it, none is zero-filled. The grid is, since
        // splatting adds into it.
        _luma = std::make_unique_for_overwrite<float[]>(n);
        _work = std::make_unique_for_overwrite<float[]>(n);
        _weight = std::make_unique_for_overwrite<float[]>(n);
        _cells.assign(static_cast<std::size_t>(_gridW) * _gridH * kStride, 0.0f);
        // The grid column of each picture column is the same on every row.
        _colX0.resize(width);
        _colX1.resize(width);
        _colFx.resize(width);
        for (int x = 0; x < width; ++x) {
            const double gx = std::clamp((x + 0.5) / _cell - 0.5, 0.0, static_cast<double>(_gridW - 1));
            _colX0[x] = static_cast<int>(std::floor(gx));
            _colX1[x] = std::min(_gridW - 1, _colX0[x] + 1);
            _colFx[x] = gx - _colX0[x];
        }
    }

    int gridHeight() const { return _gridH; }

    // The whole run as seen by share `part` of `parts`; sync() waits for
    // every share to reach the same point.
    template <class Sync>
    void run(int part, int parts, Sync&& sync)
    {
        const Share rows = shareOf(_height, part, parts);
        const Share columns = shareOf(_width, part, parts);
        const Share gridRows = shareOf(_gridH, part, parts);
        const Share gridColumns = shareOf(_gridW * kStride, part, parts);
        float* luma = _luma.get();
        float* work = _work.get();
        float* weight = _weight.get();

        // 1. Luma and luma squared.
        for (int y = rows.first; y < rows.end; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * _width;
            for (int x = 0; x < _width; ++x) {
                const std::size_t p = _px.at(x, y);
                const float l = static_cast<float>(0.299 * _px.r[p] + 0.587 * _px.g[p] + 0.114 * _px.b[p]);
                luma[row + x] = l;
                work[row + x] = static_cast<float>(static_cast<double>(l) * l);
            }
        }
        sync();

        // 2. Flatness weight: smoothstep of the local standard deviation.
        boxMeanRows(luma, weight, _width, 1, rows.first, rows.end, _flatRadius);
        sync();
        boxMeanColumns(weight, weight, _width, _height, columns.first, columns.end, _flatRadius);
        sync();
        boxMeanRows(work, work, _width, 1, rows.first, rows.end, _flatRadius);
        sync();
        boxMeanColumns(work, work, _width, _height, columns.first, columns.end, _flatRadius);
        sync();
        const bool person = _hair || _skin;
        constexpr double kFlatSpan = kTexturedStd - kFlatStd;
        for (std::size_t i = static_cast<std::size_t>(rows.first) * _width,
                         e = static_cast<std::size_t>(rows.end) * _width;
             i < e; ++i) {
            const double mean = weight[i];
            const double variance = std::max(0.0, work[i] - mean * mean);
            const double v = std::clamp((kTexturedStd - std::sqrt(variance)) / kFlatSpan, 0.0, 1.0);
            weight[i] = static_cast<float>(v * v * (3.0 - 2.0 * v));
            // 3. The person mask, for the box kept untouched around every person pixel.
            if (person) work[i] = ((_skin && _skin[i] != 0) || (_hair && _hair[i] != 0)) ? 1.0f : 0.0f;
        }
        if (person) {
            sync();
            boxMeanRows(work, work, _width, 1, rows.first, rows.end, _personRadius);
            sync();
            boxMeanColumns(work, work, _width, _height, columns.first, columns.end, _personRadius);
        }
        sync();

        // 4 and 5. Bilateral grid: splat each share's cell rows, person box cleared first.
        splat(gridRows, person);
        sync();

        // 6. Three box passes stand for a Gaussian of kSpatialSigma * scale pixels.
        for (int pass = 0; pass < 3; ++pass) {
            boxMeanRows(_cells.data(), _cells.data(), _gridW, kStride, gridRows.first, gridRows.end, _blurRadius);
            sync();
            boxMeanColumns(_cells.data(), _cells.data(), _gridW * kStride, _gridH, gridColumns.first,
                           gridColumns.end, _blurRadius);
            sync();
        }

        // 7. Slicing.
        for (int y = rows.first; y < rows.end; ++y) sliceRow(y);
    }

private:
    void splat(Share gridRows, bool person)
    {
        const int firstRow = gridRows.first * _cell;
        const int endRow = std::min(_height, gridRows.end * _cell);
        const std::size_t w = static_cast<std::size_t>(_width);
        for (int y = firstRow; y < endRow; ++y) {
            float* weightRow = _weight.get() + y * w;
            if (person) {
                const float* box = _work.get() + y * w;
                for (int x = 0; x < _width; ++x) {
                    if (box[x] > 0.0f) weightRow[x] = 0.0f;
                }
            }
            const float* lumaRow = _luma.get() + y * w;
            float* gridRow = _cells.data() + static_cast<std::size_t>(y / _cell) * _gridW * kStride;
            for (int x = 0; x < _width; ++x) {
                const double wt = weightRow[x];
                if (!(wt > 0.0)) continue;
                const double l = lumaRow[x];
                float* at = gridRow + static_cast<std::size_t>(x / _cell) * kStride;
                // The levels within kRangeReach of l.
                const int kLo = std::max(0, static_cast<int>(std::ceil((l - kRangeReach) / kLevelStep)));
                const int kHi =
                    std::min(kLevels - 1, static_cast<int>(std::floor((l + kRangeReach) / kLevelStep)));
                for (int k = kLo; k <= kHi; ++k) {
                    const double dist = std::abs(l - kLevelStep * k);
                    if (dist > kRangeReach) continue;  // guards the division's rounding
                    // dist >= 0, so floor(dist + 0.5) rounds halves away from zero.
                    const double sw = _rangeWeight[static_cast<int>(dist + 0.5)] * wt;
                    // The level's weight and sum as one pair of doubles.
                    const Pair sum = Pair{at[2 * k], at[2 * k + 1]} + Pair{sw, sw * l};
                    at[2 * k] = static_cast<float>(sum[0]);
                    at[2 * k + 1] = static_cast<float>(sum[1]);
                }
            }
        }
    }

    // Each pixel samples the weight and the sum of two neighbouring levels,
    // four floats side by side in every cell, so the bilinear sample runs on
    // pairs of doubles: lane by lane the same products and sums as one value
    // at a time.
    void sliceRow(int y)
    {
        const auto pairAt = [](const float* p) { return Pair{p[0], p[1]}; };
        const auto both = [](double v) { return Pair{v, v}; };

        const double gy = std::clamp((y + 0.5) / _cell - 0.5, 0.0, static_cast<double>(_gridH - 1));
        const int y0 = static_cast<int>(std::floor(gy));
        const int y1 = std::min(_gridH - 1, y0 + 1);
        const Pair fy = both(gy - y0);
        const Pair gy1 = both(1 - (gy - y0));
        const float* row0 = _cells.data() + static_cast<std::size_t>(y0) * _gridW * kStride;
        const float* row1 = _cells.data() + static_cast<std::size_t>(y1) * _gridW * kStride;
        const std::size_t base = static_cast<std::size_t>(y) * _width;
        const float* lumaRow = _luma.get() + base;
        const float* weightRow = _weight.get() + base;
        for (int x = 0; x < _width; ++x) {
            const double wt = weightRow[x];
            if (!(wt > 0.0)) continue;
            const Pair fx = both(_colFx[x]);
            const Pair gx1 = both(1 - _colFx[x]);
            const double l = lumaRow[x];
            const int level = std::min(kLevels - 2, static_cast<int>(std::floor(l / kLevelStep)));
            const double f = std::clamp(l / kLevelStep - level, 0.0, 1.0);
            // (weight, sum) of level `level` (j = 0) and of the next (j = 2).
            const int j0 = 2 * level;
            Pair samples[2];
            for (int j = 0; j < 2; ++j) {
                const float* c00 = row0 + _colX0[x] * kStride + j0 + 2 * j;
                const float* c10 = row0 + _colX1[x] * kStride + j0 + 2 * j;
                const float* c01 = row1 + _colX0[x] * kStride + j0 + 2 * j;
                const float* c11 = row1 + _colX1[x] * kStride + j0 + 2 * j;
                samples[j] = pairAt(c00) * gx1 * gy1 + pairAt(c10) * fx * gy1 + pairAt(c01) * gx1 * fy +
                             pairAt(c11) * fx * fy;
            }
            const double factors[2] = {1.0 - f, f};
            double factorSum = 0.0;
            double result = 0.0;
            for (int j = 0; j < 2; ++j) {
                if (!(factors[j] > 0.0)) continue;
                const double sw = samples[j][0];
                if (sw < kMinGridWeight) continue;
                factorSum += factors[j];
                result += factors[j] * samples[j][1] / sw;
            }
            if (!(factorSum > 0.0)) continue;
            const double delta = wt * (result / factorSum - l);
            const std::size_t p = _px.at(x, y);
            _px.r[p] = roundToByte(_px.r[p] + delta);
            _px.g[p] = roundToByte(_px.g[p] + delta);
            _px.b[p] = roundToByte(_px.b[p] + delta);
        }
    }

    PixelView _px;
    int _width;
    int _height;
    const uint8_t* _hair;
    const uint8_t* _skin;
    int _flatRadius = 1;
    int _personRadius = 1;
    int _cell = 1;
    int _gridW = 1;
    int _gridH = 1;
    int _blurRadius = 1;
    std::array<float, 256> _rangeWeight{};
    std::unique_ptr<float[]> _luma;
    std::unique_ptr<float[]> _work;
    std::unique_ptr<float[]> _weight;
    std::vector<float> _cells;
    std::vector<int> _colX0;
    std::vector<int> _colX1;
    std::vector<double> _colFx;
};

void smooth(PixelView px, int width, int height, const Bytes* hairPlane, const Bytes* skinPlane, int threads)
{
    Smoother smoother(px, width, height, hairPlane, skinPlane);
    // Every share holds at least one grid row.
    const int parts = std::clamp(threads, 1, smoother.gridHeight());
    if (parts == 1) {
        smoother.run(0, 1, [] {});
        return;
    }
    std::barrier sync(parts);
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (int part = 1; part < parts; ++part) {
        helpers.emplace_back(
            [&smoother, &sync, part, parts] { smoother.run(part, parts, [&] { sync.arrive_and_wait(); }); });
    }
    smoother.run(0, parts, [&] { sync.arrive_and_wait(); });
}

} // namespace

void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height,
                         const Bytes* hairPlane, const Bytes* skinPlane, int threads)
{
    const std::size_t n = checkedPixelCount(width, height, "surface smoothing");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "surface smoothing planes");
    if (hairPlane) requirePlaneSize(hairPlane->size(), n, "hair plane");
    if (skinPlane) requirePlaneSize(skinPlane->size(), n, "skin plane");
    smooth(planeView(r, g, b, width), width, height, hairPlane, skinPlane, threads);
}

EinkImage applySurfaceSmooth(EinkImage image, const Bytes* hairPlane,
                             const Bytes* skinPlane, int threads)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = checkedPixelCount(width, height, "surface smoothing");
    if (hairPlane) requirePlaneSize(hairPlane->size(), n, "hair plane");
    if (skinPlane) requirePlaneSize(skinPlane->size(), n, "skin plane");
    // Worked on in the image's own bytes (imageView copies shared ones): each
    // pixel's luma is read before any pixel is written, and a pixel's new
    // value reads only its own bytes.
    smooth(imageView(image), width, height, hairPlane, skinPlane, threads);
    return image;
}

} // namespace tavelo

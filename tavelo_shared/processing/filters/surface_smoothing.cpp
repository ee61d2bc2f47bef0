#include "tavelo_shared/processing/filters/surface_smoothing.h"

#include "tavelo_shared/processing/filters/box_mean.h"
#include "tavelo_shared/processing/filters/filter_image_twins.h"
#include "tavelo_shared/processing/lanes/double_pair.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"

#include <algorithm>
#include <array>
#include <barrier>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// x86-64 with GCC or Clang: splatting and slicing are also built for AVX2
// and picked at run time; the results are the same bits either way.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TAVELO_SMOOTH_WIDE 1
#include <immintrin.h>
#else
#define TAVELO_SMOOTH_WIDE 0
#endif

namespace tavelo {

namespace {

constexpr int kLevels = 23; // range levels 0..22, luma 12 k (22 = ceil(255 / 12))
constexpr double kLevelStep = 12.0;
constexpr double kRangeReach = 42.0; // 3 range sigmas
constexpr double kRangeSigma = 14.0;
constexpr double kFlatStd = 5.0;      // local std at or below which an area is fully flat
constexpr double kTexturedStd = 12.0; // from which it is left alone
constexpr double kSpatialSigma = 40.0;
constexpr double kMinGridWeight = 0.0001;
// Per grid cell the weight and the weighted luma sum of each level side by
// side: cells[(c * kLevels + k) * 2 + {0 weight, 1 sum}].
constexpr int kStride = kLevels * 2;
// A cell's accumulators while splatting: level k at slot k + kBelow, with
// spare slots for the levels a pixel's window reaches below 0 and above 22.
constexpr int kBelow = 3;
constexpr int kSlots = 32;

using namespace pairs;

// Doubles in lanes for splatting and slicing: two (SSE2) or four (AVX2).
// Lane by lane the same products and sums as one double at a time, the same
// float to double and double to float conversions as a lone value.
struct TwoLanes {
    using D = Pair;
    static constexpr int kCount = 2;
    static D all(double v) { return both(v); }
    static D load(const float* p) { return loadPair(p); }
    static void store(float* p, D v) { storePair(p, v); }
    static void store(double* p, D v) { storePair(p, v); }
};

#if TAVELO_SMOOTH_WIDE
struct FourLanes {
    using D = __m256d;
    static constexpr int kCount = 4;
    __attribute__((target("avx2"))) static D all(double v) { return _mm256_set1_pd(v); }
    __attribute__((target("avx2"))) static D load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    __attribute__((target("avx2"))) static void store(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    __attribute__((target("avx2"))) static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
};
// The four-lane values are only ever passed inside AVX2 code (everything is
// inlined there), so the warning about their calling convention is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

WideSwitch gWide;

bool useWide()
{
#if TAVELO_SMOOTH_WIDE
    return gWide.on();
#else
    return false;
#endif
}

int scaled(double length, double scale) { return std::max(1, static_cast<int>(std::lround(length * scale))); }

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

// Rows of a plane that a pass asks for in rising order: computed on first
// request into a ring that keeps the last `rows` of them.
template<class T>
class RowRing
{
public:
    RowRing(int rows, std::size_t rowSize) : _rows(rows), _rowSize(rowSize), _data(rows * rowSize) {}

    template<class Fill>
    const T* row(int y, Fill&& fill)
    {
        T* slot = _data.data() + static_cast<std::size_t>(y % _rows) * _rowSize;
        while (_next <= y) {
            T* to = _data.data() + static_cast<std::size_t>(_next % _rows) * _rowSize;
            fill(_next, to);
            ++_next;
        }
        return slot;
    }

private:
    int _rows;
    std::size_t _rowSize;
    std::vector<T> _data;
    int _next = 0;
};

// One smoothing run. Every step is split into shares (of rows, grid rows or
// columns) that do not overlap, and each grid cell is filled by one share in
// picture order, so any number of threads computes the same floats.
//
// Luma is not kept: each step that needs a pixel's luma computes it again
// from the pixel's bytes (the slicing reads them before it writes them).
// On one thread the box means stream down the picture through rings of rows,
// so the flatness weights are the only picture-size buffer; shared over
// threads, the horizontal passes are kept whole between two barriers.
class Smoother
{
public:
    Smoother(PixelView px, int width, int height, const Bytes* hairPlane, const Bytes* skinPlane, int parts)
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
        _blurRadius = std::max(1, static_cast<int>(std::lround(std::sqrt(4.0 * sigmaCells * sigmaCells + 1.0) / 2.0)));
        for (int v = 0; v < 256; ++v) {
            _lumaR[v] = 0.299 * v;
            _lumaG[v] = 0.587 * v;
            _lumaB[v] = 0.114 * v;
        }
        std::array<float, 256> rangeWeight{};
        for (int d = 0; d < 256; ++d) {
            const double q = d / kRangeSigma;
            rangeWeight[d] = d <= kRangeReach ? static_cast<float>(std::exp(-0.5 * q * q)) : 0.0f;
        }
        // Rows of range weights for splatPixel: a class (rounded remainder,
        // half or not, which edge level is in reach) and the shift of level
        // F - 3 from an aligned slot.
        for (int edge = 0; edge < 3; ++edge) {
            for (int a = 0; a <= 12; ++a) {
                for (int half = 0; half < 2; ++half) {
                    const int m = 12 - a + half; // floor(12.5 - r)
                    float lanes[8];
                    for (int j = 0; j < 4; ++j) {
                        lanes[j] = rangeWeight[12 * (3 - j) + a];
                        lanes[4 + j] = rangeWeight[std::min(255, 12 * j + m)];
                    }
                    if (edge == 2)
                        lanes[0] = 0.0f; // r > 6: level F - 3 is 36 + r away
                    if (edge == 0)
                        lanes[7] = 0.0f; // r < 6: level F + 4 is 48 - r away
                    for (int shift = 0; shift < 4; ++shift) {
                        for (int j = 0; j < 8; ++j)
                            _rangeRows[edge][2 * a + half][shift][shift + j] = lanes[j];
                    }
                }
            }
        }
        // The flatness weights are each written before they are read, and
        // splatting writes every grid cell whole, so neither is zero-filled
        // (fresh pages are costly).
        _weight = std::make_unique_for_overwrite<float[]>(n);
        _cells = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(_gridW) * _gridH * kStride);
        if (parts > 1) {
            _across = std::make_unique_for_overwrite<float[]>(2 * n);
            if (hasPerson())
                _near = std::make_unique_for_overwrite<uint8_t[]>(n);
        }
        // The grid column of each picture column is the same on every row.
        _colAt0.resize(width);
        _colAt1.resize(width);
        _colFx.resize(width);
        _colGx.resize(width);
        for (int x = 0; x < width; ++x) {
            const double gx = std::clamp((x + 0.5) / _cell - 0.5, 0.0, static_cast<double>(_gridW - 1));
            const int x0 = static_cast<int>(std::floor(gx));
            _colAt0[x] = x0 * kStride;
            _colAt1[x] = std::min(_gridW - 1, x0 + 1) * kStride;
            _colFx[x] = gx - x0;
            _colGx[x] = 1 - _colFx[x];
        }
    }

    int gridHeight() const { return _gridH; }

    // The whole run as seen by share `part` of `parts`; sync() waits for
    // every share to reach the same point.
    template<class Sync>
    void run(int part, int parts, Sync&& sync)
    {
        const Share rows = shareOf(_height, part, parts);
        const Share columns = shareOf(_width, part, parts);
        const Share gridRows = shareOf(_gridH, part, parts);
        const Share gridColumns = shareOf(_gridW * kStride, part, parts);
        const std::size_t w = static_cast<std::size_t>(_width);

        // 1 to 3. Flatness weights from the box means of luma and luma
        // squared, cleared around the person.
        if (parts == 1) {
            RowRing<float> across(2 * _flatRadius + 2, 2 * w);
            std::vector<float> scratch(2 * w);
            auto acrossRow = [&](int y) {
                return across.row(y, [&](int row, float* to) { lumaAcross(row, scratch.data(), to); });
            };
            if (hasPerson()) {
                RowRing<uint8_t> near(2 * _personRadius + 2, w);
                auto nearRow = [&](int y) { return near.row(y, [&](int row, uint8_t* to) { personNear(row, to); }); };
                flatness(0, _width, acrossRow, nearRow);
            } else {
                flatness(0, _width, acrossRow, [](int) { return static_cast<const uint8_t*>(nullptr); });
            }
        } else {
            std::vector<float> scratch(2 * w);
            for (int y = rows.first; y < rows.end; ++y) {
                lumaAcross(y, scratch.data(), _across.get() + y * 2 * w);
                if (_near)
                    personNear(y, _near.get() + y * w);
            }
            sync();
            auto acrossRow = [&](int y) { return static_cast<const float*>(_across.get() + y * 2 * w); };
            auto nearRow = [&](int y) { return static_cast<const uint8_t*>(_near ? _near.get() + y * w : nullptr); };
            flatness(columns.first, columns.end, acrossRow, nearRow);
        }
        sync();

        // 4 and 5. Bilateral grid: splat each share's cell rows.
        if (_wide)
            splatWide(gridRows);
        else
            splat<TwoLanes>(gridRows);
        sync();

        // 6. Three box passes stand for a Gaussian of kSpatialSigma * scale pixels.
        for (int pass = 0; pass < 3; ++pass) {
            boxMeanRows(_cells.get(), _cells.get(), _gridW, kStride, gridRows.first, gridRows.end, _blurRadius);
            sync();
            boxMeanColumns(_cells.get(), _cells.get(), _gridW * kStride, _gridH, gridColumns.first, gridColumns.end,
                           _blurRadius);
            sync();
        }

        // 7. Slicing.
        if (_wide)
            sliceWide(rows);
        else
            slice<TwoLanes>(rows);
    }

private:
    bool hasPerson() const { return _hair || _skin; }

    // 0.299 R + 0.587 G + 0.114 B as a float, the products read from tables.
    float lumaAt(std::size_t p) const
    {
        return static_cast<float>(_lumaR[_px.r[p]] + _lumaG[_px.g[p]] + _lumaB[_px.b[p]]);
    }

    // Row y's luma and luma squared side by side, then their horizontal box
    // means (the two lanes averaged apart, as two planes of their own).
    void lumaAcross(int y, float* scratch, float* to) const
    {
        for (int x = 0; x < _width; ++x) {
            const float l = lumaAt(_px.at(x, y));
            scratch[2 * x] = l;
            scratch[2 * x + 1] = static_cast<float>(static_cast<double>(l) * l);
        }
        boxMeanRows(scratch, to, _width, 2, 0, 1, _flatRadius);
    }

    // 1 where row y has a person pixel within the person radius across.
    void personNear(int y, uint8_t* to) const
    {
        const std::size_t row = static_cast<std::size_t>(y) * _width;
        auto person = [&](int x) {
            return static_cast<int>((_skin && _skin[row + x] != 0) || (_hair && _hair[row + x] != 0));
        };
        const int r = _personRadius;
        const int last = _width - 1;
        int count = 0;
        for (int x = 0, e = std::min(r, last); x <= e; ++x)
            count += person(x);
        for (int x = 0; x < _width; ++x) {
            to[x] = count > 0;
            if (x + r + 1 <= last)
                count += person(x + r + 1);
            if (x - r >= 0)
                count -= person(x - r);
        }
    }

    // The vertical pass of both box means over the picture columns
    // [firstColumn, endColumn), with the flatness weight of each pixel as its
    // means come out (the sums run exactly as in boxMeanColumns). Where a
    // person pixel lies within the person box the weight is 0: the box mean
    // of the 0/1 person mask is above 0 exactly there, since its sums of
    // floats k / count are exact in doubles (for any radius below 11,000),
    // so a count of the rows with a person pixel near stands for it.
    template<class AcrossRow, class NearRow>
    void flatness(int firstColumn, int endColumn, AcrossRow&& acrossRow, NearRow&& nearRow)
    {
        const int span = endColumn - firstColumn;
        if (span <= 0)
            return;
        const int r = _flatRadius;
        const int pr = _personRadius;
        const int lastY = _height - 1;
        const bool person = hasPerson();
        std::vector<double> sums(2 * static_cast<std::size_t>(span), 0.0);
        std::vector<int> near(person ? span : 0, 0);
        double* s = sums.data();
        const int f2 = 2 * firstColumn;
        for (int y = 0, e = std::min(r, lastY); y <= e; ++y) {
            const float* row = acrossRow(y) + f2;
            for (int i = 0; i < 2 * span; ++i)
                s[i] += row[i];
        }
        if (person) {
            for (int y = 0, e = std::min(pr, lastY); y <= e; ++y) {
                const uint8_t* row = nearRow(y) + firstColumn;
                for (int x = 0; x < span; ++x)
                    near[x] += row[x];
            }
        }
        constexpr double kFlatSpan = kTexturedStd - kFlatStd;
        for (int i = 0; i < _height; ++i) {
            const Pair count = both(std::min(lastY, i + r) - std::max(0, i - r) + 1);
            float* weightRow = _weight.get() + static_cast<std::size_t>(i) * _width + firstColumn;
            for (int x = 0; x < span; ++x) {
                alignas(16) float means[2];
                storePair(means, loadPair(s + 2 * x) / count);
                const double mean = means[0];
                const double variance = std::max(0.0, means[1] - mean * mean);
                // Up to kFlatStd squared the weight is 1, from kTexturedStd
                // squared it is 0 (the square roots are exact there).
                if (variance <= kFlatStd * kFlatStd) {
                    weightRow[x] = 1.0f;
                } else if (variance >= kTexturedStd * kTexturedStd) {
                    weightRow[x] = 0.0f;
                } else {
                    const double v = std::clamp((kTexturedStd - std::sqrt(variance)) / kFlatSpan, 0.0, 1.0);
                    weightRow[x] = static_cast<float>(v * v * (3.0 - 2.0 * v));
                }
            }
            const bool add = i + r + 1 <= lastY;
            const bool remove = i - r >= 0;
            const float* addRow = add ? acrossRow(i + r + 1) + f2 : nullptr;
            const float* removeRow = remove ? acrossRow(i - r) + f2 : nullptr;
            for (int x = 0; x < 2 * span; x += 2) {
                Pair sum = loadPair(s + x);
                if (add)
                    sum = sum + loadPair(addRow + x);
                if (remove)
                    sum = sum - loadPair(removeRow + x);
                storePair(s + x, sum);
            }
            if (person) {
                for (int x = 0; x < span; ++x) {
                    if (near[x] > 0)
                        weightRow[x] = 0.0f;
                }
                if (i + pr + 1 <= lastY) {
                    const uint8_t* row = nearRow(i + pr + 1) + firstColumn;
                    for (int x = 0; x < span; ++x)
                        near[x] += row[x];
                }
                if (i - pr >= 0) {
                    const uint8_t* row = nearRow(i - pr) + firstColumn;
                    for (int x = 0; x < span; ++x)
                        near[x] -= row[x];
                }
            }
        }
    }

    // Splatting walks the picture cell by cell: a cell's levels add up in a
    // local row of accumulators, in the order the cell's pixels come in
    // picture order (row by row), so each level sees the same float sums as
    // when whole picture rows add into the grid. Every cell is written whole.
#if TAVELO_SMOOTH_WIDE
    __attribute__((target("avx2"), flatten)) void splatWide(Share gridRows) { splat<FourLanes>(gridRows); }
    __attribute__((target("avx2"), flatten)) void sliceWide(Share rows) { slice<FourLanes>(rows); }
#else
    void splatWide(Share gridRows) { splat<TwoLanes>(gridRows); }
    void sliceWide(Share rows) { slice<TwoLanes>(rows); }
#endif

    template<class L>
    void splat(Share gridRows)
    {
        const std::size_t w = static_cast<std::size_t>(_width);
        for (int gy = gridRows.first; gy < gridRows.end; ++gy) {
            const int firstRow = gy * _cell;
            const int endRow = std::min(_height, firstRow + _cell);
            float* gridRow = _cells.get() + static_cast<std::size_t>(gy) * _gridW * kStride;
            // Two neighbouring cells at a time, a pixel of one then a pixel of
            // the other: each keeps its own order, and the two chains of
            // additions overlap.
            for (int gx = 0; gx < _gridW; gx += 2) {
                const int cells = std::min(2, _gridW - gx);
                alignas(16) float weights[2][kSlots] = {};
                alignas(16) float sums[2][kSlots] = {};
                int first[2];
                int end[2];
                for (int c = 0; c < cells; ++c) {
                    first[c] = (gx + c) * _cell;
                    end[c] = std::min(_width, first[c] + _cell);
                }
                for (int y = firstRow; y < endRow; ++y) {
                    const float* weightRow = _weight.get() + y * w;
                    for (int i = 0; i < _cell; ++i) {
                        for (int c = 0; c < cells; ++c) {
                            const int x = first[c] + i;
                            if (x >= end[c])
                                continue;
                            const double wt = weightRow[x];
                            if (!(wt > 0.0))
                                continue;
                            splatPixel<L>(lumaAt(_px.at(x, y)), wt, weights[c], sums[c]);
                        }
                    }
                }
                for (int c = 0; c < cells; ++c) {
                    float* at = gridRow + static_cast<std::size_t>(gx + c) * kStride;
                    for (int k = 0; k < kLevels; ++k) {
                        at[2 * k] = weights[c][k + kBelow];
                        at[2 * k + 1] = sums[c][k + kBelow];
                    }
                }
            }
        }
    }

    // Adds a pixel of luma l and weight wt to the levels within kRangeReach
    // of l. With F = floor(l / 12) and r = l - 12 F (both exact), the levels
    // F - 3 .. F + 4 hold every level in reach; the rounded distance of level
    // F - j is 12 j + floor(r + 0.5) and that of F + j is 12 j - 12 +
    // floor(12.5 - r), so the eight range weights depend on r's class only
    // and come from a row of precomputed ones. Levels out of reach get +0,
    // which leaves a float sum as it is; levels below 0 and above 22 land in
    // spare slots. The slots are added a lane group at a time from a slot
    // aligned to the group, the row shifted to match, so that a pixel reads
    // whole what the last one wrote.
    template<class L>
    void splatPixel(double l, double wt, float* weights, float* sums) const
    {
        const int level = static_cast<int>(l / kLevelStep); // l >= 0: floor
        const double r = l - kLevelStep * level;
        const double up = r + 0.5;
        const int a = static_cast<int>(up);
        const int edge = (r >= kRangeReach - 3 * kLevelStep) + (r > kRangeReach - 3 * kLevelStep);
        const int shift = level % L::kCount;
        const float* range = _rangeRows[edge][2 * a + (up == a)][shift];
        const int slot = level - shift;
        const typename L::D wts = L::all(wt);
        const typename L::D ls = L::all(l);
        // The row's lanes past shift + 7 are zero: two lanes need 10 slots, four 12.
        for (int i = 0; i < 8 + L::kCount; i += L::kCount) {
            const typename L::D sw = L::load(range + i) * wts;
            L::store(weights + slot + i, L::load(weights + slot + i) + sw);
            L::store(sums + slot + i, L::load(sums + slot + i) + sw * ls);
        }
    }

    // Each pixel samples the weight and the sum of two neighbouring levels,
    // four floats side by side in every cell, so the bilinear sample runs on
    // lanes of doubles: lane by lane the same products and sums as one value
    // at a time.
    template<class L>
    void slice(Share rows)
    {
        for (int y = rows.first; y < rows.end; ++y)
            sliceRow<L>(y);
    }

    template<class L>
    void sliceRow(int y)
    {
        using D = typename L::D;
        const double gy = std::clamp((y + 0.5) / _cell - 0.5, 0.0, static_cast<double>(_gridH - 1));
        const int y0 = static_cast<int>(std::floor(gy));
        const int y1 = std::min(_gridH - 1, y0 + 1);
        const D fy = L::all(gy - y0);
        const D gy1 = L::all(1 - (gy - y0));
        const float* row0 = _cells.get() + static_cast<std::size_t>(y0) * _gridW * kStride;
        const float* row1 = _cells.get() + static_cast<std::size_t>(y1) * _gridW * kStride;
        const float* weightRow = _weight.get() + static_cast<std::size_t>(y) * _width;
        for (int x = 0; x < _width; ++x) {
            const double wt = weightRow[x];
            if (!(wt > 0.0))
                continue;
            const std::size_t p = _px.at(x, y);
            const double l = lumaAt(p);
            const D fx = L::all(_colFx[x]);
            const D gx1 = L::all(_colGx[x]);
            const double q = l / kLevelStep;
            const int level = std::min(kLevels - 2, static_cast<int>(q)); // q >= 0: floor
            const double f = std::clamp(q - level, 0.0, 1.0);
            // Weight and sum of level `level`, then of the next.
            const float* c00 = row0 + _colAt0[x] + 2 * level;
            const float* c10 = row0 + _colAt1[x] + 2 * level;
            const float* c01 = row1 + _colAt0[x] + 2 * level;
            const float* c11 = row1 + _colAt1[x] + 2 * level;
            alignas(32) double samples[4];
            for (int j = 0; j < 4; j += L::kCount) {
                L::store(samples + j, L::load(c00 + j) * gx1 * gy1 + L::load(c10 + j) * fx * gy1
                                          + L::load(c01 + j) * gx1 * fy + L::load(c11 + j) * fx * fy);
            }
            const double factors[2] = {1.0 - f, f};
            // Both levels' factor * sum / weight in one division; a level
            // left out never adds its lane.
            const Pair terms = Pair{factors[0] * samples[1], factors[1] * samples[3]} / Pair{samples[0], samples[2]};
            double factorSum = 0.0;
            double result = 0.0;
            for (int j = 0; j < 2; ++j) {
                if (!(factors[j] > 0.0))
                    continue;
                if (samples[2 * j] < kMinGridWeight)
                    continue;
                factorSum += factors[j];
                result += terms[j];
            }
            if (!(factorSum > 0.0))
                continue;
            const double delta = wt * (result / factorSum - l);
            _px.r[p] = roundToByte(_px.r[p] + delta);
            _px.g[p] = roundToByte(_px.g[p] + delta);
            _px.b[p] = roundToByte(_px.b[p] + delta);
        }
    }

    // A row of range weights spans the 8 levels F - 3 .. F + 4 from an
    // aligned slot: lanes shift .. shift + 7, the others zero.
    static constexpr int kRowSlots = 12;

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
    bool _wide = useWide();
    double _lumaR[256];
    double _lumaG[256];
    double _lumaB[256];
    // [edge: r < 6, r == 6, r > 6][2 * round(r) + (r is a half)][F odd][slot]
    float _rangeRows[3][26][4][kRowSlots] = {};
    std::unique_ptr<float[]> _weight;
    std::unique_ptr<float[]> _cells;
    std::unique_ptr<float[]> _across; // shared over threads: horizontal means of luma, luma squared
    std::unique_ptr<uint8_t[]> _near; // shared over threads: person pixel within the radius across
    std::vector<int> _colAt0;
    std::vector<int> _colAt1;
    std::vector<double> _colFx;
    std::vector<double> _colGx;
};

void smooth(PixelView px, int width, int height, const Bytes* hairPlane, const Bytes* skinPlane, int threads,
            const SmoothingThreads* runParts = nullptr)
{
    // Every share holds at least one grid row.
    const int cell = scaled(8.0, std::min(width, height) / 1200.0);
    const int parts = std::clamp(threads, 1, (height + cell - 1) / cell);
    Smoother smoother(px, width, height, hairPlane, skinPlane, parts);
    if (parts == 1) {
        smoother.run(0, 1, [] {});
        return;
    }
    std::barrier sync(parts);
    const auto part = [&smoother, &sync, parts](int index) {
        smoother.run(index, parts, [&] { sync.arrive_and_wait(); });
    };
    if (runParts) {
        (*runParts)(parts, part);
        return;
    }
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (int index = 1; index < parts; ++index)
        helpers.emplace_back(part, index);
    part(0);
}

} // namespace

void allowWideSurfaceSmoothing(bool allowed) { gWide.allow(allowed); }

void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* hairPlane,
                         const Bytes* skinPlane, int threads)
{
    surfaceSmoothArrays(r, g, b, width, height, hairPlane, skinPlane, threads, nullptr);
}

void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* hairPlane,
                         const Bytes* skinPlane, int threads, const SmoothingThreads* runParts)
{
    const std::size_t n = checkedPixelCount(width, height, "surface smoothing");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "surface smoothing planes");
    if (hairPlane)
        requirePlaneSize(hairPlane->size(), n, "hair plane");
    if (skinPlane)
        requirePlaneSize(skinPlane->size(), n, "skin plane");
    smooth(planeView(r, g, b, width), width, height, hairPlane, skinPlane, threads, runParts);
}

namespace {

EinkImage smoothImage(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane, int threads,
                      const SmoothingThreads* runParts)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = checkedPixelCount(width, height, "surface smoothing");
    if (hairPlane)
        requirePlaneSize(hairPlane->size(), n, "hair plane");
    if (skinPlane)
        requirePlaneSize(skinPlane->size(), n, "skin plane");
    // Worked on in the image's own bytes (imageView copies shared ones): each
    // pixel's luma is read before any pixel is written, and a pixel's new
    // value reads only its own bytes.
    smooth(imageView(image), width, height, hairPlane, skinPlane, threads, runParts);
    return image;
}

} // namespace

EinkImage applySurfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane, int threads)
{
    return smoothImage(std::move(image), hairPlane, skinPlane, threads, nullptr);
}

EinkImage applySurfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane, int threads,
                             const SmoothingThreads& runParts)
{
    return smoothImage(std::move(image), hairPlane, skinPlane, threads, &runParts);
}

} // namespace tavelo

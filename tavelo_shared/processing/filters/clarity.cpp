#include "tavelo_shared/processing/filters/clarity.h"

#include "tavelo_shared/processing/filters/filter_image_twins.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavelo {

namespace {

constexpr double kBoostGain = 2.5;   // boost per unit of detail and amount
constexpr double kDampScale = 32.0;  // detail at which the boost falls to exp(-1)
constexpr uint8_t kUndampedCode = 2; // skin-plane code boosted without damping

// Sparse row sums: for x in [r, width - r), the sum of row[x - r], row[x - r + 2],
// ..., row[x + r] (pixels `step` bytes apart). Slides separately over even and odd x.
void sparseRowSums(const uint8_t* row, int step, int width, int r, int32_t* out)
{
    for (int start = r; start < std::min(width - r, r + 2); ++start) {
        int32_t sum = 0;
        for (int k = start - r; k <= start + r; k += 2)
            sum += row[k * step];
        out[start] = sum;
        for (int x = start + 2; x < width - r; x += 2) {
            sum += static_cast<int32_t>(row[(x + r) * step]) - static_cast<int32_t>(row[(x - r - 2) * step]);
            out[x] = sum;
        }
    }
}

// The damping factor exp(-(d / 32)^2) by the whole number D = v * count - sum,
// d being about D / count: the d the pass computes differs from D / count by
// rounding only, so the entry is within about 1e-13 of the exact factor.
class DampTable
{
public:
    explicit DampTable(int count) : _reach(255 * count), _factors(2 * static_cast<std::size_t>(_reach) + 1)
    {
        // -i gives -q and the same square, so each exp serves both signs.
        for (int i = 0; i <= _reach; ++i) {
            const double q = static_cast<double>(i) / count / kDampScale;
            _factors[_reach + i] = _factors[_reach - i] = std::exp(-(q * q));
        }
    }
    double operator()(int32_t scaledDetail) const { return _factors[scaledDetail + _reach]; }
    // The factor of detail 0; entry D lies D places from it.
    const double* centre() const { return _factors.data() + _reach; }

private:
    int _reach;
    std::vector<double> _factors;
};

// The boosted byte of value v with detail d: truncToByte(v + d * gain *
// exp(-(d / 32)^2)), or without the exp where undamped. std::exp per sample
// is slow, so the damped boost is first taken with the table's factor; that
// can only change the byte when v + boost lies within a hair of a whole
// number (or the boost is huge), and only then is the boost taken with
// std::exp itself. The byte is the one std::exp gives, always.
constexpr double kSettledMargin = 1e-6; // how far from a whole number the quick sum must lie
constexpr double kQuickLimit = 1e4;     // the quick sum is trusted for linear boosts below this

inline uint8_t exactBoostedByte(int32_t v, double d, double gain)
{
    const double q = d / kDampScale;
    double boost = d * gain;
    boost *= std::exp(-(q * q));
    return truncToByte(v + boost);
}

inline uint8_t boostedByte(int32_t v, double d, int32_t scaledDetail, double gain, bool undamped, const DampTable& damp)
{
    const double linear = d * gain;
    if (undamped)
        return truncToByte(v + linear);
    if (linear != 0.0 && linear < kQuickLimit && linear > -kQuickLimit) {
        const double near = v + linear * damp(scaledDetail);
        const double fraction = near - static_cast<double>(static_cast<int>(near)); // in (-1, 1)
        const double margin = fraction < 0 ? -fraction : fraction;
        if (margin > kSettledMargin && margin < 1.0 - kSettledMargin)
            return truncToByte(near);
    }
    return exactBoostedByte(v, d, gain);
}

#if defined(__SSE2__)
// Samples x .. x + 3 of a row at once: the same quick sums and checks as
// boostedByte, two lanes to a register (each operation rounds as its scalar
// twin; |linear| < limit stands for the two comparisons, NaN failing both).
// A sample whose quick sum is not settled takes boostedByte itself. None of
// the four may be undamped.
constexpr int kQuad = 4;

// The lane part of boostedBytesQuad: from the four values, their sums (the
// centre already left out) and detail keys, the quick bytes and which of them
// are settled (bit i for sample i); the details go to `d`.
inline int quickBytesQuad(__m128i v, __m128i sum, const int32_t scaled[kQuad], double gain, int count,
                          const DampTable& damp, int32_t bytes[kQuad], double d[kQuad])
{
    const __m128d countD = _mm_set1_pd(count);
    const __m128d gainD = _mm_set1_pd(gain);
    const __m128d signBit = _mm_set1_pd(-0.0);
    int settledBits = 0;
    __m128i n[2];
    for (int h = 0; h < 2; ++h) {
        const __m128d value = _mm_cvtepi32_pd(v);
        const __m128d mean = _mm_div_pd(_mm_cvtepi32_pd(sum), countD);
        const __m128d detail = _mm_sub_pd(value, mean);
        const __m128d linear = _mm_mul_pd(detail, gainD);
        const __m128d factor = _mm_set_pd(damp(scaled[2 * h + 1]), damp(scaled[2 * h]));
        const __m128d near = _mm_add_pd(value, _mm_mul_pd(linear, factor));
        const __m128d fraction = _mm_sub_pd(near, _mm_cvtepi32_pd(_mm_cvttpd_epi32(near)));
        const __m128d margin = _mm_andnot_pd(signBit, fraction);
        __m128d settled = _mm_and_pd(_mm_cmpgt_pd(margin, _mm_set1_pd(kSettledMargin)),
                                     _mm_cmplt_pd(margin, _mm_set1_pd(1.0 - kSettledMargin)));
        settled = _mm_and_pd(settled, _mm_cmpneq_pd(linear, _mm_setzero_pd()));
        settled = _mm_and_pd(settled, _mm_cmplt_pd(_mm_andnot_pd(signBit, linear), _mm_set1_pd(kQuickLimit)));
        settledBits |= _mm_movemask_pd(settled) << (2 * h);
        // truncToByte: (x > 0 ? x : 0), then (x < 255 ? x : 255), then truncation.
        n[h] = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(near, _mm_setzero_pd()), _mm_set1_pd(255.0)));
        _mm_storeu_pd(d + 2 * h, detail);
        v = _mm_srli_si128(v, 8);
        sum = _mm_srli_si128(sum, 8);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm_unpacklo_epi64(n[0], n[1]));
    return settledBits;
}

inline void boostedBytesQuad(uint8_t* row, int step, int x, const int32_t* sums, bool centreInGrid, int count,
                             double gain, const DampTable& damp)
{
    int32_t v[kQuad];
    int32_t sum[kQuad];
    int32_t scaled[kQuad];
    for (int i = 0; i < kQuad; ++i) {
        v[i] = row[(x + i) * step];
        sum[i] = centreInGrid ? sums[x + i] - v[i] : sums[x + i];
        scaled[i] = v[i] * count - sum[i];
    }
    int32_t bytes[kQuad];
    double d[kQuad];
    const int settledBits =
        quickBytesQuad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum)), scaled, gain, count, damp, bytes, d);
    for (int i = 0; i < kQuad; ++i) {
        row[(x + i) * step] = (settledBits >> i) & 1 ? static_cast<uint8_t>(bytes[i])
                                                     : boostedByte(v[i], d[i], scaled[i], gain, false, damp);
    }
}

// boostedBytesQuad on a plane (samples next to each other), the values,
// sums and detail keys taken in lanes: v * count by pmaddwd, the value in the
// low half of each 32-bit lane and the high half 0 (count < 2^15).
inline void boostedBytesQuadPlane(uint8_t* row, int x, const int32_t* sums, bool centreInGrid, int count, double gain,
                                  const DampTable& damp)
{
    int32_t packed;
    std::memcpy(&packed, row + x, sizeof packed);
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x));
    if (centreInGrid)
        sum = _mm_sub_epi32(sum, v);
    alignas(16) int32_t scaled[kQuad];
    _mm_store_si128(reinterpret_cast<__m128i*>(scaled), _mm_sub_epi32(_mm_madd_epi16(v, _mm_set1_epi32(count)), sum));
    int32_t bytes[kQuad];
    double d[kQuad];
    const int settledBits = quickBytesQuad(v, sum, scaled, gain, count, damp, bytes, d);
    if (settledBits == (1 << kQuad) - 1) {
        const __m128i words = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), zero);
        packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, zero));
        std::memcpy(row + x, &packed, sizeof packed);
        return;
    }
    for (int i = 0; i < kQuad; ++i) {
        const int32_t value = row[x + i];
        row[x + i] = (settledBits >> i) & 1 ? static_cast<uint8_t>(bytes[i])
                                            : boostedByte(value, d[i], scaled[i], gain, false, damp);
    }
}

// The quads once more in 256-bit registers, for processors with AVX2
// (wideLanes): the same quick sums and checks lane by lane (!= true for NaN,
// the others false). Samples `step` bytes apart (4 bytes read and written
// together on planes, step 1). Built for AVX2 and only called there.
__attribute__((target("avx2"))) inline void boostedBytesQuadWide(uint8_t* row, int step, int x, const int32_t* sums,
                                                                 bool centreInGrid, int count, double gain,
                                                                 const DampTable& damp)
{
    int32_t packed;
    __m128i v;
    if (step == 1) {
        std::memcpy(&packed, row + x, sizeof packed);
        v = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(packed));
    } else {
        v = _mm_setr_epi32(row[x * step], row[(x + 1) * step], row[(x + 2) * step], row[(x + 3) * step]);
    }
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x));
    if (centreInGrid)
        sum = _mm_sub_epi32(sum, v);
    const __m128i scaled = _mm_sub_epi32(_mm_mullo_epi32(v, _mm_set1_epi32(count)), sum);
    const __m256d value = _mm256_cvtepi32_pd(v);
    const __m256d mean = _mm256_div_pd(_mm256_cvtepi32_pd(sum), _mm256_set1_pd(count));
    const __m256d detail = _mm256_sub_pd(value, mean);
    const __m256d linear = _mm256_mul_pd(detail, _mm256_set1_pd(gain));
    alignas(16) int32_t keys[kQuad];
    _mm_store_si128(reinterpret_cast<__m128i*>(keys), scaled);
    const double* centre = damp.centre();
    const __m256d factor = _mm256_set_pd(centre[keys[3]], centre[keys[2]], centre[keys[1]], centre[keys[0]]);
    const __m256d near = _mm256_add_pd(value, _mm256_mul_pd(linear, factor));
    const __m256d fraction = _mm256_sub_pd(near, _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(near)));
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256d margin = _mm256_andnot_pd(signBit, fraction);
    __m256d settled = _mm256_and_pd(_mm256_cmp_pd(margin, _mm256_set1_pd(kSettledMargin), _CMP_GT_OQ),
                                    _mm256_cmp_pd(margin, _mm256_set1_pd(1.0 - kSettledMargin), _CMP_LT_OQ));
    settled = _mm256_and_pd(settled, _mm256_cmp_pd(linear, _mm256_setzero_pd(), _CMP_NEQ_UQ));
    settled = _mm256_and_pd(settled,
                            _mm256_cmp_pd(_mm256_andnot_pd(signBit, linear), _mm256_set1_pd(kQuickLimit), _CMP_LT_OQ));
    const int settledBits = _mm256_movemask_pd(settled);
    // truncToByte: (x > 0 ? x : 0), then (x < 255 ? x : 255), then truncation.
    const __m128i n =
        _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(near, _mm256_setzero_pd()), _mm256_set1_pd(255.0)));
    if (settledBits == (1 << kQuad) - 1 && step == 1) {
        packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(n, n), n));
        std::memcpy(row + x, &packed, sizeof packed);
        return;
    }
    int32_t bytes[kQuad];
    double d[kQuad];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), n);
    _mm256_storeu_pd(d, detail);
    for (int i = 0; i < kQuad; ++i) {
        uint8_t& at = row[(x + i) * step];
        at =
            (settledBits >> i) & 1 ? static_cast<uint8_t>(bytes[i]) : boostedByte(at, d[i], keys[i], gain, false, damp);
    }
}

// Samples x .. end - 1 of a row (`step` bytes apart), four at a time as far
// as whole quads go (a quad with an undamped sample one by one); returns the
// first x left.
__attribute__((target("avx2"), flatten)) int boostRowWide(uint8_t* row, int step, int x, int end, const int32_t* sums,
                                                          const uint8_t* skinRow, bool centreInGrid, int count,
                                                          double gain, const DampTable& damp)
{
    for (; x + kQuad <= end; x += kQuad) {
        bool undamped = false;
        if (skinRow) {
            for (int i = 0; i < kQuad; ++i)
                undamped |= skinRow[x + i] == kUndampedCode;
        }
        if (!undamped) {
            boostedBytesQuadWide(row, step, x, sums, centreInGrid, count, gain, damp);
            continue;
        }
        for (int i = x; i < x + kQuad; ++i) {
            uint8_t& at = row[i * step];
            const int32_t v = at;
            const int32_t sum = centreInGrid ? sums[i] - v : sums[i];
            const double mean = static_cast<double>(sum) / count;
            at = boostedByte(v, v - mean, v * count - sum, gain, skinRow[i] == kUndampedCode, damp);
        }
    }
    return x;
}
#endif

__attribute__((flatten)) void clarity(PixelView px, int width, int height, const uint8_t* skin, double amount)
{
    const int rad = clarityRadius(width);
    if (height <= 2 * rad || width <= 2 * rad)
        return;

    // With an even radius the sparse grid holds the pixel itself, which is left out.
    const bool wide = wideLanes();
    const bool centreInGrid = rad % 2 == 0;
    const int count = (rad + 1) * (rad + 1) - (centreInGrid ? 1 : 0);
    const double gain = amount * kBoostGain;
    const DampTable damp(count);
    const std::size_t w = static_cast<std::size_t>(width);

    // Per channel a ring of sparse row sums and, for rows of even and of odd
    // index, the running sum of the rows y - r, y - r + 2, ..., y + r: moving
    // to row y + 2 adds row y + r + 2 and drops row y - r. The ring keeps the
    // rows y - r - 2 .. y + r. Row y is summed into the ring before row y is
    // rewritten and never read raw again afterwards, so writing in place
    // still reads the old values.
    const int ringRows = 2 * rad + 3;
    uint8_t* base[3] = {px.r, px.g, px.b};
    std::vector<int32_t> ring(static_cast<std::size_t>(ringRows) * w * 3, 0);
    std::vector<int32_t> window(w * 6, 0); // [channel][parity][x]
    auto ringRow = [&](int c, int y) {
        return ring.data() + (static_cast<std::size_t>(c) * ringRows + y % ringRows) * w;
    };
    auto windowOf = [&](int c, int y) { return window.data() + (static_cast<std::size_t>(c) * 2 + (y & 1)) * w; };
    auto sumRow = [&](int y) {
        for (int c = 0; c < 3; ++c)
            sparseRowSums(base[c] + y * px.stride, px.step, width, rad, ringRow(c, y));
    };

    for (int y = 0; y <= std::min(2 * rad + 1, height - 1); ++y)
        sumRow(y);
    for (int c = 0; c < 3; ++c) {
        for (int first = 0; first <= 1 && first + 2 * rad < height; ++first) {
            int32_t* sums = windowOf(c, rad + first);
            for (int k = first; k <= first + 2 * rad; k += 2) {
                const int32_t* rs = ringRow(c, k);
                for (int x = rad; x < width - rad; ++x)
                    sums[x] += rs[x];
            }
        }
    }

    for (int y = rad; y < height - rad; ++y) {
        if (y >= rad + 2)
            sumRow(y + rad);
        const uint8_t* skinRow = skin ? skin + y * w : nullptr;
        for (int c = 0; c < 3; ++c) {
            int32_t* sums = windowOf(c, y);
            if (y >= rad + 2) {
                const int32_t* add = ringRow(c, y + rad);
                const int32_t* drop = ringRow(c, y - rad - 2);
                for (int x = rad; x < width - rad; ++x)
                    sums[x] += add[x] - drop[x];
            }
            uint8_t* row = base[c] + y * px.stride;
            const auto undampedAt = [&](int x) { return skinRow && skinRow[x] == kUndampedCode; };
            int x = rad;
            const auto boostOne = [&](int at) {
                uint8_t& byte = row[at * px.step];
                const int32_t v = byte;
                const int32_t sum = centreInGrid ? sums[at] - v : sums[at];
                const double mean = static_cast<double>(sum) / count;
                byte = boostedByte(v, v - mean, v * count - sum, gain, undampedAt(at), damp);
            };
#if defined(__SSE2__)
            if (wide)
                x = boostRowWide(row, px.step, x, width - rad, sums, skinRow, centreInGrid, count, gain, damp);
            for (; x + kQuad <= width - rad; x += kQuad) {
                if (skinRow && (undampedAt(x) || undampedAt(x + 1) || undampedAt(x + 2) || undampedAt(x + 3))) {
                    for (int i = 0; i < kQuad; ++i)
                        boostOne(x + i);
                } else {
                    if (px.step == 1 && count < (1 << 15))
                        boostedBytesQuadPlane(row, x, sums, centreInGrid, count, gain, damp);
                    else
                        boostedBytesQuad(row, px.step, x, sums, centreInGrid, count, gain, damp);
                }
            }
#endif
            for (; x < width - rad; ++x)
                boostOne(x);
        }
    }
}

} // namespace

int clarityRadius(int width) { return std::max(3, static_cast<int>(std::lround(width / 150.0))); }

void clarityArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* skinPlane, double amount)
{
    const std::size_t n = checkedPixelCount(width, height, "clarity");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "clarity planes");
    const uint8_t* skin = (skinPlane && skinPlane->size() == n) ? skinPlane->data() : nullptr;
    if (std::abs(amount) < 0.01)
        return;
    clarity(planeView(r, g, b, width), width, height, skin, amount);
}

EinkImage applyClarity(EinkImage image, const Bytes* skinPlane, double amount)
{
    if (std::abs(amount) < 0.01)
        return image;
    const std::size_t n = checkedPixelCount(image.width(), image.height(), "clarity");
    const uint8_t* skin = (skinPlane && skinPlane->size() == n) ? skinPlane->data() : nullptr;
    // imageView copies bytes the image shares with another.
    clarity(imageView(image), image.width(), image.height(), skin, amount);
    return image;
}

} // namespace tavelo

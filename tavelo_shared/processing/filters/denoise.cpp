#include "tavelo_shared/processing/filters/denoise.h"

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

constexpr double kLumaThreshold = 30.0; // neighbours at least this far in luma are edges

double planeStrengthFor(const Bytes* plane, double planeAmount)
{
    return plane ? std::clamp(planeAmount * 0.5, 0.0, 1.0) : 0.0;
}

// One interior pixel: its new luma ratio from the luma plane rows around it.
inline double lumaRatio(const float* above, const float* here, const float* below, int x, double s)
{
    const double c = here[x];
    const float neighbours[8] = {above[x - 1], above[x],     above[x + 1], here[x - 1],
                                 here[x + 1],  below[x - 1], below[x],     below[x + 1]};
    double sum = c;
    int count = 1;
    for (float v : neighbours) {
        if (std::abs(v - c) < kLumaThreshold) {
            sum += v;
            ++count;
        }
    }
    const double target = c + (sum / count - c) * s;
    return c > 0 ? target / c : 1.0;
}

#if defined(__SSE2__)
// Pixels x and x + 1 of a row at once, each lane rounding as lumaRatio does.
// A far neighbour adds 0.0 and counts 0: the sum starts at a luma >= 0, so
// adding +0.0 leaves it as it was, and the sum is the one of the near
// neighbours in the same order. The count is a small whole number either way.
inline __m128d lumaRatioPair(const float* above, const float* here, const float* below, int x, __m128d s)
{
    // Two floats need only float alignment: an unaligned 64-bit load, not a double read.
    const auto pair = [](const float* p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    };
    const __m128d c = pair(here + x);
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d threshold = _mm_set1_pd(kLumaThreshold);
    const __m128d one = _mm_set1_pd(1.0);
    const float* neighbours[8] = {above + x - 1, above + x,     above + x + 1, here + x - 1,
                                  here + x + 1,  below + x - 1, below + x,     below + x + 1};
    __m128d sum = c;
    __m128d count = one;
    for (const float* n : neighbours) {
        const __m128d v = pair(n);
        const __m128d near = _mm_cmplt_pd(_mm_andnot_pd(signBit, _mm_sub_pd(v, c)), threshold);
        sum = _mm_add_pd(sum, _mm_and_pd(near, v));
        count = _mm_add_pd(count, _mm_and_pd(near, one));
    }
    const __m128d target = _mm_add_pd(c, _mm_mul_pd(_mm_sub_pd(_mm_div_pd(sum, count), c), s));
    const __m128d positive = _mm_cmpgt_pd(c, _mm_setzero_pd());
    const __m128d ratio = _mm_div_pd(target, c); // lanes with c = 0 are replaced below
    return _mm_or_pd(_mm_and_pd(positive, ratio), _mm_andnot_pd(positive, one));
}

// truncToByte(v * ratio) for two channel bytes: (x > 0 ? x : 0), then
// (x < 255 ? x : 255), then truncation, as truncToByte does it.
inline void scaleByteChannelPair(uint8_t* a, uint8_t* b, __m128d ratio)
{
    const __m128d v = _mm_mul_pd(_mm_set_pd(*b, *a), ratio);
    const __m128d clamped = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(255.0));
    const __m128i n = _mm_cvttpd_epi32(clamped);
    *a = static_cast<uint8_t>(_mm_cvtsi128_si32(n));
    *b = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(n, 4)));
}

// The same pixel steps on four pixels at once in 256-bit registers, for
// processors with AVX2 (wideLanes): each lane rounds as lumaRatio and
// truncToByte do, as in the pairs above. Built for AVX2 and only called there.
constexpr int kQuad = 4;

__attribute__((target("avx2"))) inline __m256d lumaRatioQuad(const float* above, const float* here, const float* below,
                                                             int x, __m256d s)
{
    const __m256d c = _mm256_cvtps_pd(_mm_loadu_ps(here + x));
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256d threshold = _mm256_set1_pd(kLumaThreshold);
    const __m256d one = _mm256_set1_pd(1.0);
    const float* neighbours[8] = {above + x - 1, above + x,     above + x + 1, here + x - 1,
                                  here + x + 1,  below + x - 1, below + x,     below + x + 1};
    __m256d sum = c;
    __m256d count = one;
    for (const float* n : neighbours) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(n));
        const __m256d near = _mm256_cmp_pd(_mm256_andnot_pd(signBit, _mm256_sub_pd(v, c)), threshold, _CMP_LT_OQ);
        sum = _mm256_add_pd(sum, _mm256_and_pd(near, v));
        count = _mm256_add_pd(count, _mm256_and_pd(near, one));
    }
    const __m256d target = _mm256_add_pd(c, _mm256_mul_pd(_mm256_sub_pd(_mm256_div_pd(sum, count), c), s));
    const __m256d positive = _mm256_cmp_pd(c, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d ratio = _mm256_div_pd(target, c); // lanes with c = 0 are replaced below
    return _mm256_blendv_pd(one, ratio, positive);
}

// Four channel bytes as doubles, and back truncated: next to each other on
// planes (step 1), else one by one.
__attribute__((target("avx2"))) inline __m256d loadQuad(const uint8_t* channel, std::size_t p, int step)
{
    if (step == 1) {
        int32_t packed;
        std::memcpy(&packed, channel + p, sizeof packed);
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(packed)));
    }
    return _mm256_set_pd(channel[p + 3 * step], channel[p + 2 * step], channel[p + step], channel[p]);
}

// truncToByte of each lane: (v > 0 ? v : 0), then (v < 255 ? v : 255), then truncation.
__attribute__((target("avx2"))) inline void storeQuad(uint8_t* channel, std::size_t p, int step, __m256d v)
{
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    const __m128i n = _mm256_cvttpd_epi32(clamped);
    if (step == 1) {
        const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(n, n), n));
        std::memcpy(channel + p, &packed, sizeof packed);
        return;
    }
    channel[p] = static_cast<uint8_t>(_mm_cvtsi128_si32(n));
    channel[p + step] = static_cast<uint8_t>(_mm_extract_epi32(n, 1));
    channel[p + 2 * step] = static_cast<uint8_t>(_mm_extract_epi32(n, 2));
    channel[p + 3 * step] = static_cast<uint8_t>(_mm_extract_epi32(n, 3));
}

// The luma row of four pixels at a time (as takeLuma: (0.299 r + 0.587 g) +
// 0.114 b in doubles, rounded to float); returns the first x left over.
__attribute__((target("avx2"), flatten)) int lumaRowWide(PixelView px, int width, int y, float* out)
{
    int x = 0;
    for (; x + kQuad <= width; x += kQuad) {
        const std::size_t p = px.at(x, y);
        const __m256d luma =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.299), loadQuad(px.r, p, px.step)),
                                        _mm256_mul_pd(_mm256_set1_pd(0.587), loadQuad(px.g, p, px.step))),
                          _mm256_mul_pd(_mm256_set1_pd(0.114), loadQuad(px.b, p, px.step)));
        _mm_storeu_ps(out + x, _mm256_cvtpd_ps(luma));
    }
    return x;
}

// Interior pixels x = 1 .. of row y, four at a time, as far as whole groups
// go; returns the first x left over.
__attribute__((target("avx2"), flatten)) int denoiseRowWide(PixelView px, int width, int y, const float* above,
                                                            const float* here, const float* below,
                                                            const uint8_t* planeRow, double strength,
                                                            double personStrength)
{
    int x = 1;
    for (; x + kQuad - 1 < width - 1; x += kQuad) {
        __m256d s = _mm256_set1_pd(strength);
        if (planeRow) {
            double lanes[kQuad];
            for (int i = 0; i < kQuad; ++i)
                lanes[i] = planeRow[x + i] != 0 ? personStrength : strength;
            s = _mm256_loadu_pd(lanes);
        }
        const __m256d ratio = lumaRatioQuad(above, here, below, x, s);
        const std::size_t p = px.at(x, y);
        storeQuad(px.r, p, px.step, _mm256_mul_pd(loadQuad(px.r, p, px.step), ratio));
        storeQuad(px.g, p, px.step, _mm256_mul_pd(loadQuad(px.g, p, px.step), ratio));
        storeQuad(px.b, p, px.step, _mm256_mul_pd(loadQuad(px.b, p, px.step), ratio));
    }
    return x;
}
#endif

// In place: only the luma plane is read across pixels, so the channels can
// be rewritten as the pass goes.
void denoise(PixelView px, int width, int height, double amount, const uint8_t* plane, double planeStrength)
{
    const double strength = std::clamp(amount * 0.5, 0.0, 1.0);
    const double personStrength = std::max(strength, planeStrength);
    const bool wide = wideLanes();

    // Luma of three rows in a ring: row y + 1 is taken before row y is
    // rewritten, and row y before that, so every luma is of the old values.
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<float> ring(3 * w);
    const auto lumaRow = [&](int y) { return ring.data() + (y % 3) * w; };
    const auto takeLuma = [&](int y) {
        float* out = lumaRow(y);
        int x = 0;
#if defined(__SSE2__)
        if (wide)
            x = lumaRowWide(px, width, y, out);
#endif
        for (; x < width; ++x) {
            const std::size_t p = px.at(x, y);
            out[x] = static_cast<float>(0.299 * px.r[p] + 0.587 * px.g[p] + 0.114 * px.b[p]);
        }
    };
    takeLuma(0);
    takeLuma(1);

    for (int y = 1; y < height - 1; ++y) {
        takeLuma(y + 1);
        const float* above = lumaRow(y - 1);
        const float* here = lumaRow(y);
        const float* below = lumaRow(y + 1);
        const uint8_t* planeRow = plane ? plane + y * w : nullptr;
        const auto strengthAt = [&](int x) { return (planeRow && planeRow[x] != 0) ? personStrength : strength; };
        int x = 1;
#if defined(__SSE2__)
        if (wide)
            x = denoiseRowWide(px, width, y, above, here, below, planeRow, strength, personStrength);
        for (; x + 1 < width - 1; x += 2) {
            const __m128d ratio = lumaRatioPair(above, here, below, x, _mm_set_pd(strengthAt(x + 1), strengthAt(x)));
            const std::size_t p = px.at(x, y);
            const std::size_t q = p + px.step;
            scaleByteChannelPair(px.r + p, px.r + q, ratio);
            scaleByteChannelPair(px.g + p, px.g + q, ratio);
            scaleByteChannelPair(px.b + p, px.b + q, ratio);
        }
#endif
        for (; x < width - 1; ++x) {
            const double ratio = lumaRatio(above, here, below, x, strengthAt(x));
            const std::size_t p = px.at(x, y);
            px.r[p] = truncToByte(px.r[p] * ratio);
            px.g[p] = truncToByte(px.g[p] * ratio);
            px.b[p] = truncToByte(px.b[p] * ratio);
        }
    }
}

} // namespace

void denoiseArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount, const Bytes* plane,
                   double planeAmount)
{
    const std::size_t n = checkedPixelCount(width, height, "denoise");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "denoise planes");
    const double planeStrength = planeStrengthFor(plane, planeAmount);
    if (amount < 0.01 && planeStrength <= 0.0)
        return;
    if (plane)
        requirePlaneSize(plane->size(), n, "denoise person plane");
    if (width < 3 || height < 3)
        return; // no pixel has a full neighbourhood
    denoise(planeView(r, g, b, width), width, height, amount, plane ? plane->data() : nullptr, planeStrength);
}

EinkImage applyDenoise(EinkImage image, double amount, const Bytes* plane, double planeAmount)
{
    const double planeStrength = planeStrengthFor(plane, planeAmount);
    if (amount < 0.01 && planeStrength <= 0.0)
        return image;
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = checkedPixelCount(width, height, "denoise");
    if (plane)
        requirePlaneSize(plane->size(), n, "denoise person plane");
    if (width < 3 || height < 3)
        return image;
    // imageView copies bytes the image shares with another.
    denoise(imageView(image), width, height, amount, plane ? plane->data() : nullptr, planeStrength);
    return image;
}

} // namespace tavelo

#include "tavelo_shared/processing/denoise.h"

#include "tavelo_shared/processing/filter_image_twins.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavelo {

namespace {

constexpr double kLumaThreshold = 30.0;  // neighbours at least this far in luma are edges

double planeStrengthFor(const Bytes* plane, double planeAmount)
{
    return plane ? std::clamp(planeAmount * 0.5, 0.0, 1.0) : 0.0;
}

// One interior pixel: its new luma ratio from the luma plane rows around it.
inline double lumaRatio(const float* above, const float* here, const float* below, int x, double s)
{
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
    const auto pair = [](const float* p) { return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)))); };
    const __m128d c = pair(here + x);
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d threshold = _mm_set1_pd(kLumaThreshold);
    const __m128d one = _mm_set1_pd(1.0);
    const float* neighbours[8] = {above + x - 1, above + x, above + x + 1, here + x - 1,
                                  here + x + 1,  below + x - 1, below + x, below + x + 1};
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
    const __m128d ratio = _mm_div_pd(target, c);  // lanes with c = 0 are replaced below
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
#endif

// In place: only the luma plane is read across pixels, so the channels can
// be rewritten as the pass goes.
void denoise(PixelView px, int width, int height, double amount, const uint8_t* plane, double planeStrength)
{
    const double strength = std::clamp(amount * 0.5, 0.0, 1.0);
    const double personStrength = std::max(strength, planeStrength);

    // Luma of three rows in a ring: row y + 1 is taken before row y is
    // rewritten, and row y before that, so every luma is of the old values.
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<float> ring(3 * w);
    const auto lumaRow = [&](int y) { return ring.data() + (y % 3) * w; };
    const auto takeLuma = [&](int y) {
        float* out = lumaRow(y);
        for (int x = 0; x < width; ++x) {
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

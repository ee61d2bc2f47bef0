#include "tavelo_shared/processing/enhance/enhancement_lanes.h"

#include "tavelo_shared/processing/enhance/hue_corrections.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"

#if defined(TAVELO_ENHANCE_LANES)

#include <immintrin.h>

#include <cstdint>
#include <utility>

namespace tavelo {

namespace {

// Eight pixels as four SSE2 registers. The registers are independent
// chains, so the long runs of divisions of one overlap those of the others.
namespace narrow {

constexpr int kRegisters = 4;
constexpr int kWidth = 2 * kRegisters;
struct L {
    __m128d v[kRegisters];
};

// Written out register by register (no loop), so that every optimisation
// level keeps the registers apart.
template<__m128d (*Op)(__m128d, __m128d)>
inline L each(L a, L b)
{
    return {{Op(a.v[0], b.v[0]), Op(a.v[1], b.v[1]), Op(a.v[2], b.v[2]), Op(a.v[3], b.v[3])}};
}
inline L fill(__m128d x) { return {{x, x, x, x}}; }

inline L all(double x) { return fill(_mm_set1_pd(x)); }
// A constant in every lane, kept in memory: the instructions take it as an
// operand instead of rebuilding it from one double each time.
template<double X>
alignas(16) double kPool[2] = {X, X};
template<double X>
inline L cst()
{
    return fill(_mm_load_pd(kPool<X>));
}
inline L operator+(L a, L b) { return each<_mm_add_pd>(a, b); }
inline L operator-(L a, L b) { return each<_mm_sub_pd>(a, b); }
inline L operator*(L a, L b) { return each<_mm_mul_pd>(a, b); }
inline L operator/(L a, L b) { return each<_mm_div_pd>(a, b); }
inline L operator&(L a, L b) { return each<_mm_and_pd>(a, b); }
inline L operator|(L a, L b) { return each<_mm_or_pd>(a, b); }
inline L andNot(L a, L b) { return each<_mm_andnot_pd>(a, b); } // ~a & b
inline L operator<(L a, L b) { return each<_mm_cmplt_pd>(a, b); }
inline L operator<=(L a, L b) { return each<_mm_cmple_pd>(a, b); }
inline L operator>(L a, L b) { return each<_mm_cmpgt_pd>(a, b); }
inline L operator>=(L a, L b) { return each<_mm_cmpge_pd>(a, b); }
inline L operator==(L a, L b) { return each<_mm_cmpeq_pd>(a, b); }
inline L operator!=(L a, L b) { return each<_mm_cmpneq_pd>(a, b); }
inline int bitsOf(L mask)
{
    return _mm_movemask_pd(mask.v[0]) | _mm_movemask_pd(mask.v[1]) << 2 | _mm_movemask_pd(mask.v[2]) << 4
           | _mm_movemask_pd(mask.v[3]) << 6;
}
// std::max(a, b) is (a < b ? b : a) and std::min(a, b) is (b < a ? b : a):
// maxpd / minpd give their first operand only when the comparison holds.
inline L stdMax(L a, L b) { return each<_mm_max_pd>(b, a); }
inline L stdMin(L a, L b) { return each<_mm_min_pd>(b, a); }

inline L fromBytes(const uint8_t* b)
{
    return {{_mm_set_pd(b[1], b[0]), _mm_set_pd(b[3], b[2]), _mm_set_pd(b[5], b[4]), _mm_set_pd(b[7], b[6])}};
}
inline void toArray(L a, double out[kWidth])
{
    _mm_storeu_pd(out, a.v[0]);
    _mm_storeu_pd(out + 2, a.v[1]);
    _mm_storeu_pd(out + 4, a.v[2]);
    _mm_storeu_pd(out + 6, a.v[3]);
}
inline L fromArray(const double in[kWidth])
{
    return {{_mm_loadu_pd(in), _mm_loadu_pd(in + 2), _mm_loadu_pd(in + 4), _mm_loadu_pd(in + 6)}};
}
// Truncation toward zero of values already within 0..255.
inline void truncated(L a, int32_t out[kWidth])
{
    const __m128i low = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a.v[0]), _mm_cvttpd_epi32(a.v[1]));
    const __m128i high = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a.v[2]), _mm_cvttpd_epi32(a.v[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), high);
}

#include "tavelo_shared/processing/enhance/enhancement_lanes_body.inc"

} // namespace narrow

__attribute__((flatten)) bool enhanceLanesNarrow(const EnhanceKernel& k, const uint8_t r0[kEnhanceLanes],
                                                 const uint8_t g0[kEnhanceLanes], const uint8_t b0[kEnhanceLanes],
                                                 const bool code2[kEnhanceLanes], uint8_t out[kEnhanceLanes][3])
{
    return narrow::enhanceGroup(k, r0, g0, b0, code2, out);
}

} // namespace

} // namespace tavelo

// The same body for AVX2: eight pixels as two 256-bit registers. Everything
// from here to the closing pragma is built for AVX2, has internal linkage and
// runs only where the processor has AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tavelo {

namespace {

namespace wide {

constexpr int kRegisters = 2;
constexpr int kWidth = 4 * kRegisters;
struct L {
    __m256d v[kRegisters];
};

template<__m256d (*Op)(__m256d, __m256d)>
inline L each(L a, L b)
{
    return {{Op(a.v[0], b.v[0]), Op(a.v[1], b.v[1])}};
}
inline L fill(__m256d x) { return {{x, x}}; }
// The comparisons of the SSE2 build: ordered and quiet, but != (true for NaN).
template<int Predicate>
inline __m256d compare(__m256d a, __m256d b)
{
    return _mm256_cmp_pd(a, b, Predicate);
}

inline L all(double x) { return fill(_mm256_set1_pd(x)); }
template<double X>
alignas(32) double kPool[4] = {X, X, X, X};
template<double X>
inline L cst()
{
    return fill(_mm256_load_pd(kPool<X>));
}
inline L operator+(L a, L b) { return each<_mm256_add_pd>(a, b); }
inline L operator-(L a, L b) { return each<_mm256_sub_pd>(a, b); }
inline L operator*(L a, L b) { return each<_mm256_mul_pd>(a, b); }
inline L operator/(L a, L b) { return each<_mm256_div_pd>(a, b); }
inline L operator&(L a, L b) { return each<_mm256_and_pd>(a, b); }
inline L operator|(L a, L b) { return each<_mm256_or_pd>(a, b); }
inline L andNot(L a, L b) { return each<_mm256_andnot_pd>(a, b); } // ~a & b
inline L operator<(L a, L b) { return each<compare<_CMP_LT_OQ>>(a, b); }
inline L operator<=(L a, L b) { return each<compare<_CMP_LE_OQ>>(a, b); }
inline L operator>(L a, L b) { return each<compare<_CMP_GT_OQ>>(a, b); }
inline L operator>=(L a, L b) { return each<compare<_CMP_GE_OQ>>(a, b); }
inline L operator==(L a, L b) { return each<compare<_CMP_EQ_OQ>>(a, b); }
inline L operator!=(L a, L b) { return each<compare<_CMP_NEQ_UQ>>(a, b); }
inline int bitsOf(L mask) { return _mm256_movemask_pd(mask.v[0]) | _mm256_movemask_pd(mask.v[1]) << 4; }
inline L stdMax(L a, L b) { return each<_mm256_max_pd>(b, a); }
inline L stdMin(L a, L b) { return each<_mm256_min_pd>(b, a); }

inline L fromBytes(const uint8_t* b)
{
    return {{_mm256_set_pd(b[3], b[2], b[1], b[0]), _mm256_set_pd(b[7], b[6], b[5], b[4])}};
}
inline void toArray(L a, double out[kWidth])
{
    _mm256_storeu_pd(out, a.v[0]);
    _mm256_storeu_pd(out + 4, a.v[1]);
}
inline L fromArray(const double in[kWidth]) { return {{_mm256_loadu_pd(in), _mm256_loadu_pd(in + 4)}}; }
inline void truncated(L a, int32_t out[kWidth])
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvttpd_epi32(a.v[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm256_cvttpd_epi32(a.v[1]));
}

#include "tavelo_shared/processing/enhance/enhancement_lanes_body.inc"

} // namespace wide

// flatten: every lane operation inlined, whatever the optimisation level.
__attribute__((flatten)) bool enhanceLanesWide(const EnhanceKernel& k, const uint8_t r0[kEnhanceLanes],
                                               const uint8_t g0[kEnhanceLanes], const uint8_t b0[kEnhanceLanes],
                                               const bool code2[kEnhanceLanes], uint8_t out[kEnhanceLanes][3])
{
    return wide::enhanceGroup(k, r0, g0, b0, code2, out);
}

} // namespace

} // namespace tavelo

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tavelo {

static_assert(narrow::kWidth == kEnhanceLanes && wide::kWidth == kEnhanceLanes);

bool enhanceLanes(const EnhanceKernel& k, const uint8_t r0[kEnhanceLanes], const uint8_t g0[kEnhanceLanes],
                  const uint8_t b0[kEnhanceLanes], const bool code2[kEnhanceLanes], uint8_t out[kEnhanceLanes][3])
{
    if (wideLanes())
        return enhanceLanesWide(k, r0, g0, b0, code2, out);
    return enhanceLanesNarrow(k, r0, g0, b0, code2, out);
}

} // namespace tavelo

#endif

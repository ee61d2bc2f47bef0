#pragma once
// Two doubles handled as one value, for the ditherer's branch-free inner loop:
// SSE2 registers on x86-64, a plain pair elsewhere. Every operation rounds
// exactly like the scalar C++ expression it stands for, so a formula written
// with lanes gives the same bits as the same formula on doubles. Comparisons
// give masks (all bits set where true) that `select` and the logic operators take.

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define TAVELO_LANES_SSE2 1
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavelo::lanes {

#if defined(TAVELO_LANES_SSE2)

struct V {
    __m128d v;
};

inline V both(double x) { return {_mm_set1_pd(x)}; }
// A constant pair. The pool is not const, so the compiler takes the pair from
// memory as an operand instead of rebuilding it from one double every time.
template<double Lo, double Hi = Lo>
alignas(16) inline double kPool[2] = {Lo, Hi};
template<double Lo, double Hi = Lo>
inline V k()
{
    return {_mm_load_pd(kPool<Lo, Hi>)};
}
inline V two(double lo, double hi) { return {_mm_set_pd(hi, lo)}; }
inline V load(const double* p) { return {_mm_loadu_pd(p)}; }
inline V loadOne(const double* p) { return {_mm_load1_pd(p)}; }
inline void store(double* p, V a) { _mm_storeu_pd(p, a.v); }
inline double low(V a) { return _mm_cvtsd_f64(a.v); }
inline double high(V a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }

inline V operator+(V a, V b) { return {_mm_add_pd(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm_sub_pd(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm_mul_pd(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm_div_pd(a.v, b.v)}; }
inline V sqrt(V a) { return {_mm_sqrt_pd(a.v)}; }
inline V abs(V a) { return {_mm_andnot_pd(_mm_load_pd(kPool<-0.0>), a.v)}; }

// (a.lo, b.lo), (a.hi, b.hi), (a.lo, a.lo), (a.hi, a.hi), (a.hi, a.lo).
inline V pack(V a, V b) { return {_mm_unpacklo_pd(a.v, b.v)}; }
inline V packHigh(V a, V b) { return {_mm_unpackhi_pd(a.v, b.v)}; }
inline V lowBoth(V a) { return {_mm_unpacklo_pd(a.v, a.v)}; }
inline V highBoth(V a) { return {_mm_unpackhi_pd(a.v, a.v)}; }
inline V swapped(V a) { return {_mm_shuffle_pd(a.v, a.v, 1)}; }

inline V lt(V a, V b) { return {_mm_cmplt_pd(a.v, b.v)}; }
inline V le(V a, V b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline V gt(V a, V b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline V ge(V a, V b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline V eq(V a, V b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
inline V operator&(V a, V b) { return {_mm_and_pd(a.v, b.v)}; }
inline V operator|(V a, V b) { return {_mm_or_pd(a.v, b.v)}; }
inline V andNot(V a, V b) { return {_mm_andnot_pd(a.v, b.v)}; } // ~a & b
inline V select(V mask, V a, V b) { return {_mm_or_pd(_mm_and_pd(mask.v, a.v), _mm_andnot_pd(mask.v, b.v))}; }
inline V maskOf(bool lo, bool hi)
{
    return {_mm_castsi128_pd(_mm_set_epi64x(-static_cast<int64_t>(hi), -static_cast<int64_t>(lo)))};
}
inline int bits(V mask) { return _mm_movemask_pd(mask.v); }

// std::max(a, b) and std::min(a, b): (a < b ? b : a) and (b < a ? b : a).
inline V stdMax(V a, V b) { return {_mm_max_pd(b.v, a.v)}; }
inline V stdMin(V a, V b) { return {_mm_min_pd(b.v, a.v)}; }
// min(max(a, 0), 255) as the SSE instructions do it: (a > 0 ? a : 0), then (x < 255 ? x : 255).
inline V diffusionClamp(V a) { return {_mm_min_pd(_mm_max_pd(a.v, _mm_setzero_pd()), _mm_load_pd(kPool<255.0>))}; }

#else

struct V {
    double lo;
    double hi;
};

inline double maskBits(bool on)
{
    const uint64_t b = on ? ~uint64_t{0} : 0;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
inline uint64_t bitsOf(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}
inline double fromBits(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
template<class F>
inline V map2(V a, V b, F f)
{
    return {f(a.lo, b.lo), f(a.hi, b.hi)};
}

inline V both(double x) { return {x, x}; }
template<double Lo, double Hi = Lo>
inline V k()
{
    return {Lo, Hi};
}
inline V two(double lo, double hi) { return {lo, hi}; }
inline V load(const double* p) { return {p[0], p[1]}; }
inline V loadOne(const double* p) { return {p[0], p[0]}; }
inline void store(double* p, V a)
{
    p[0] = a.lo;
    p[1] = a.hi;
}
inline double low(V a) { return a.lo; }
inline double high(V a) { return a.hi; }

inline V operator+(V a, V b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline V operator-(V a, V b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline V operator*(V a, V b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline V operator/(V a, V b) { return {a.lo / b.lo, a.hi / b.hi}; }
inline V sqrt(V a) { return {std::sqrt(a.lo), std::sqrt(a.hi)}; }
inline V abs(V a) { return {std::fabs(a.lo), std::fabs(a.hi)}; }

inline V pack(V a, V b) { return {a.lo, b.lo}; }
inline V packHigh(V a, V b) { return {a.hi, b.hi}; }
inline V lowBoth(V a) { return {a.lo, a.lo}; }
inline V highBoth(V a) { return {a.hi, a.hi}; }
inline V swapped(V a) { return {a.hi, a.lo}; }

inline V lt(V a, V b) { return {maskBits(a.lo < b.lo), maskBits(a.hi < b.hi)}; }
inline V le(V a, V b) { return {maskBits(a.lo <= b.lo), maskBits(a.hi <= b.hi)}; }
inline V gt(V a, V b) { return {maskBits(a.lo > b.lo), maskBits(a.hi > b.hi)}; }
inline V ge(V a, V b) { return {maskBits(a.lo >= b.lo), maskBits(a.hi >= b.hi)}; }
inline V eq(V a, V b) { return {maskBits(a.lo == b.lo), maskBits(a.hi == b.hi)}; }
inline V operator&(V a, V b) { return {fromBits(bitsOf(a.lo) & bitsOf(b.lo)), fromBits(bitsOf(a.hi) & bitsOf(b.hi))}; }
inline V operator|(V a, V b) { return {fromBits(bitsOf(a.lo) | bitsOf(b.lo)), fromBits(bitsOf(a.hi) | bitsOf(b.hi))}; }
inline V andNot(V a, V b) { return {fromBits(~bitsOf(a.lo) & bitsOf(b.lo)), fromBits(~bitsOf(a.hi) & bitsOf(b.hi))}; }
inline V select(V mask, V a, V b) { return (mask & a) | andNot(mask, b); }
inline V maskOf(bool lo, bool hi) { return {maskBits(lo), maskBits(hi)}; }
inline int bits(V mask) { return static_cast<int>((bitsOf(mask.lo) >> 63) | ((bitsOf(mask.hi) >> 63) << 1)); }

inline V stdMax(V a, V b)
{
    return map2(a, b, [](double x, double y) { return x < y ? y : x; });
}
inline V stdMin(V a, V b)
{
    return map2(a, b, [](double x, double y) { return y < x ? y : x; });
}
inline V diffusionClamp(V a)
{
    auto c = [](double x) {
        const double m = x > 0.0 ? x : 0.0;
        return m < 255.0 ? m : 255.0;
    };
    return {c(a.lo), c(a.hi)};
}

#endif

// x < 0 ? 0 : (x > 1 ? 1 : x), as std::clamp(x, 0.0, 1.0).
inline V clamp01(V x) { return stdMin(stdMax(x, k<0.0>()), k<1.0>()); }
// std::min(std::max(x, 0.0), 255.0).
inline V clamp255(V x) { return stdMin(stdMax(x, k<0.0>()), k<255.0>()); }
// 0 for x <= 0, 1 for x >= 1, x * x * (3 - 2x) between.
inline V smoothstep(V x)
{
    const V curve = x * x * (k<3.0>() - k<2.0>() * x);
    return select(le(x, k<0.0>()), k<0.0>(), select(ge(x, k<1.0>()), k<1.0>(), curve));
}

} // namespace tavelo::lanes

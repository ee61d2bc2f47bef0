#pragma once

// Two doubles side by side (SSE2 on x86-64); each lane computes what a lone
// double would, with the same float to double and double to float
// conversions. Shared by the box mean and surface smoothing.

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavelo::pairs {

using Pair = double __attribute__((vector_size(16)));

inline Pair both(double v) { return Pair{v, v}; }

inline Pair loadPair(const double* p)
{
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storePair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// Two floats as two doubles, and two doubles rounded to floats as a float
// store rounds them.
inline Pair loadPair(const float* p)
{
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
    return Pair{p[0], p[1]};
#endif
}
inline void storePair(float* p, Pair v)
{
#if defined(__SSE2__)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
#else
    p[0] = static_cast<float>(v[0]);
    p[1] = static_cast<float>(v[1]);
#endif
}

} // namespace tavelo::pairs

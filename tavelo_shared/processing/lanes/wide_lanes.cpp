#include "tavelo_shared/processing/lanes/wide_lanes.h"

namespace tavelo {

namespace {

WideSwitch gLanes;

// The wide builds hand vector values between functions that are one function
// only once inlined; an unoptimised build keeps them apart, and the values
// then cross between AVX and non-AVX calling conventions as garbage. There the
// portable builds, which give the same bytes, are taken.
#if defined(__OPTIMIZE__)
constexpr bool kWideBuildsInlined = true;
#else
constexpr bool kWideBuildsInlined = false;
#endif

} // namespace

bool processorHasAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool hasAvx2 = kWideBuildsInlined && __builtin_cpu_supports("avx2");
    return hasAvx2;
#else
    return false;
#endif
}

bool processorHasAvx512()
{
#if defined(__x86_64__) || defined(__i386__)
    // libgcc also checks that the OS saves the AVX-512 registers (XCR0).
    static const bool hasAvx512 = kWideBuildsInlined && __builtin_cpu_supports("avx512f")
                                  && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return hasAvx512;
#else
    return false;
#endif
}

bool wideLanes() { return gLanes.on(); }

void allowWideLanes(bool allowed) { gLanes.allow(allowed); }

} // namespace tavelo

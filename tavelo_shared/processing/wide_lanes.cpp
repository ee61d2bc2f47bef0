/*
 * Holds the process-wide switch for the AVX2 pixel stages and the processor query behind it, which
 * answers false off x86.
 */
#include "tavelo_shared/processing/wide_lanes.h"

namespace tavelo {

namespace {

WideSwitch gLanes;

} // namespace

bool processorHasAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    return hasAvx2;
#else
    return false;
#endif
}

bool wideLanes() { return gLanes.on(); }

void allowWideLanes(bool allowed) { gLanes.allow(allowed); }

} // namespace tavelo

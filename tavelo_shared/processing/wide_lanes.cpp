#include "tavelo_shared/processing/wide_lanes.h"

#include <atomic>

namespace tavelo {

namespace {

std::atomic<bool> gAllowed{true};

bool processorHasAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

bool wideLanes()
{
    static const bool hasAvx2 = processorHasAvx2();
    return hasAvx2 && gAllowed.load(std::memory_order_relaxed);
}

void allowWideLanes(bool allowed) { gAllowed.store(allowed); }

} // namespace tavelo

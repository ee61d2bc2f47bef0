#pragma once
// The builds of the ditherer's loop the golden tests run through: the
// AVX-512 one, the AVX2 one and the portable one. Where the machine lacks
// AVX-512 (or AVX2) the next build down runs in its place.

#include "tavelo_shared/processing/dither/jjn_ditherer.h"

namespace tavelo::testing {

struct DitherLoopBuild {
    bool avx512;
    bool avx2;
    const char* label; // added to failure messages
};

inline constexpr DitherLoopBuild kDitherLoopBuilds[] = {
    {true, true, ""}, {false, true, ", AVX2 loop"}, {false, false, ", portable loop"}};

inline void useDitherLoop(const DitherLoopBuild& build)
{
    allowAvx512DitherLoop(build.avx512);
    allowWideDitherLoop(build.avx2);
}

// Back to the default: the widest build the machine has.
inline void useWidestDitherLoop() { useDitherLoop(kDitherLoopBuilds[0]); }

} // namespace tavelo::testing

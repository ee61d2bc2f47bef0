#pragma once

// Marsaglia's 32-bit xorshift: the same grain for a seed on every machine,
// for generated test pictures whose output hashes are pinned.

#include <cstdint>

namespace tavelo::testing {

struct XorShift32 {
    uint32_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

} // namespace tavelo::testing

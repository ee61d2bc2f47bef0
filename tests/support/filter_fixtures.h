/*
 * Builds RgbPlanes of a single colour or of repeatable noise, and gives the index of a pixel in
 * their planes.
 */
#pragma once
// Small picture generators shared by the filter tests.

#include "tavelo_shared/processing/image/eink_image.h"

#include <cstdint>

namespace tavelo::test {

inline RgbPlanes flatPlanes(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    RgbPlanes p(w, h);
    std::fill(p.r.begin(), p.r.end(), r);
    std::fill(p.g.begin(), p.g.end(), g);
    std::fill(p.b.begin(), p.b.end(), b);
    return p;
}

inline RgbPlanes greyPlanes(int w, int h, uint8_t v) { return flatPlanes(w, h, v, v, v); }

// Deterministic noise (xorshift) so failures reproduce.
inline RgbPlanes noisePlanes(int w, int h, uint32_t seed = 12345)
{
    RgbPlanes p(w, h);
    // The seed must not be 0: xorshift never leaves that state, and the picture would be all
    // black.
    uint32_t s = seed;
    auto next = [&]() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<uint8_t>(s >> 24);
    };
    for (std::size_t i = 0; i < p.pixelCount(); ++i) {
        p.r[i] = next();
        p.g[i] = next();
        p.b[i] = next();
    }
    return p;
}

// Rows lie one after another: at width 10, x 3 and y 2 give 2 * 10 + 3 = 23.
inline std::size_t at(const RgbPlanes& p, int x, int y) { return static_cast<std::size_t>(y) * p.width + x; }

} // namespace tavelo::test

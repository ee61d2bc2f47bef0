#pragma once
// How much of the skin shadow lift a portrait gets, from the median luma of
// its skin: full for skin of middle brightness, none for very dark or
// already bright skin.

#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavelo {

// 0 up to a median of 80, 1 from 100 to 120, 0 again from 155.
double skinShadowLiftGateForMedian(double median);

// The gate of a 256-bin luma histogram of `count` skin pixels (0 without
// skin); logs the median and the gate.
double skinShadowLiftGateFromHistogram(const std::array<uint32_t, 256>& histogram, std::size_t count);

// Gate over the skin pixels (code 1) among the first n; lumAt(i) gives a
// pixel's luma on 0..255.
template<class LumAt>
double skinShadowLiftGate(const Bytes& skin, std::size_t n, LumAt lumAt)
{
    std::array<uint32_t, 256> histogram{};
    std::size_t count = 0;
    if (n > skin.size())
        n = skin.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (skin[i] != 1)
            continue;
        const double v = std::round(static_cast<double>(lumAt(i)));
        const int bin = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v);
        ++histogram[bin];
        ++count;
    }
    return skinShadowLiftGateFromHistogram(histogram, count);
}

} // namespace tavelo

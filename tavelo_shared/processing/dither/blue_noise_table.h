#pragma once
// The panel ditherer's constant 64 x 64 blue-noise tile: 4096 distinct values
// spread evenly over -1..1 (mean 0), row-major. Generated source, see
// bench/tools/blue_noise_gen.cpp.

#include <array>

namespace tavelo {

inline constexpr int kBlueNoiseSize = 64;
inline constexpr int kBlueNoiseCells = kBlueNoiseSize * kBlueNoiseSize;

extern const std::array<double, kBlueNoiseCells> kBlueNoiseTable;

// The table value for pixel (x, y); the tile repeats in both directions.
inline double blueNoiseAt(int x, int y)
{
    return kBlueNoiseTable[static_cast<unsigned>((y & (kBlueNoiseSize - 1)) * kBlueNoiseSize
                                                 + (x & (kBlueNoiseSize - 1)))];
}

} // namespace tavelo

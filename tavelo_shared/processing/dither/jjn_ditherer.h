#pragma once
// The panel ditherer: the finished working picture (three byte planes) becomes
// one ink index (0 black, 1 white, 2 yellow, 3 red, 4 blue, 5 green) per pixel.
// Serpentine error diffusion with Floyd-Steinberg weights inside the person and
// Jarvis-Judice-Ninke weights elsewhere; deterministic (position hash and a
// constant blue-noise tile, no random generator).

#include "tavelo_shared/processing/dither/dither_inputs.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo {

// Per-pixel hue biases of the snapshot planes, as 32-bit floats.
struct BiasMaps {
    std::vector<float> yellow;
    std::vector<float> red;
    std::vector<float> blue;
    std::vector<float> chromaPenalty;
};

// The position hash of the ditherer's jitter (31 bits).
inline constexpr uint32_t kHashY = 668265263u;
inline constexpr uint32_t kHashX = 374761393u;
inline uint32_t ditherHash(int x, int y)
{
    const uint32_t c = static_cast<uint32_t>(y) * kHashY + static_cast<uint32_t>(x) * kHashX;
    return c & 2147483647u;
}

// The three jitters of a pixel in -1..1 (R, G, B); the ditherer adds 3 times them.
inline std::array<double, 3> ditherJitter(int x, int y)
{
    const uint32_t c = ditherHash(x, y);
    return {((c >> 8) & 0xFFFFu) / 32767.5 - 1.0, ((c >> 16) & 0x7FFFu) / 16383.5 - 1.0,
            ((c ^ (c >> 10)) & 0x3FFu) / 511.5 - 1.0};
}

// Writes (yellow bias, red bias, blue bias, chroma penalty) of one colour.
void hueBiasesInto(double* out, bool warmTone, double r, double g, double b);
// Share of a warm pixel's error turned grey, 0..0.65.
double warmErrorDampen(double r, double g, double b);
// Share by which a pink pixel's green and blue error is pulled to its red error, 0..0.7.
double pinkErrorDampen(bool warmTone, double r, double g, double b);

// Whether, without warm tone, the hue biases can move a yellow or red pick of
// this colour: false only where that ink's own bias is 0.
bool plainHueBiasCanMove(int ink, double r, double g, double b);

// hueBiasesInto (warm tone on) for every pixel, rounded to 32-bit floats.
BiasMaps buildBiasMaps(const uint8_t* r, const uint8_t* g, const uint8_t* b, std::size_t length);
inline BiasMaps buildBiasMaps(const Bytes& r, const Bytes& g, const Bytes& b, std::size_t length)
{
    requirePlaneSize(r.size(), length, "bias map R plane");
    requirePlaneSize(g.size(), length, "bias map G plane");
    requirePlaneSize(b.size(), length, "bias map B plane");
    return buildBiasMaps(r.data(), g.data(), b.data(), length);
}

// Dithers the picture. Every plane given must hold width * height entries
// (std::invalid_argument otherwise). The working colours and errors live in
// two rows each, so memory stays small.
// With linear light (previews only) each working colour c becomes
// 255 * (c / 255)^exponent at the end of its pre-pass, so inks are chosen and
// errors spread in linear light.
// With workers above 1 (the band-parallel preview) and a skin rose or linear
// light, the pre-pass is done first in bands of rows on that many threads;
// the rows below are then finished on a thread of their own beside the scan.
// The indices are the same. The scan itself is one thread's: a serpentine row
// starts where the row above ends and needs all of it.
std::vector<uint8_t> jjnDitherArrays(const RgbPlanes& picture, const DitherInputs& inputs);

// On x86-64 machines with AVX2 the loop runs a build of itself for AVX2, and
// where there is AVX-512 too one for AVX-512 (same indices). Tests switch
// them off to check the others: allowAvx512DitherLoop(false) leaves the AVX2
// build, allowWideDitherLoop(false) the portable one.
void allowWideDitherLoop(bool allowed);
void allowAvx512DitherLoop(bool allowed);

} // namespace tavelo

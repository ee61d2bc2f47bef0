#pragma once
// The steps of enhancePixel that a photo with default sliders takes
// (saturation, vibrance, contrast, brightness, warmth, teal depth, palette
// mapping, gamut clip), on kEnhanceLanes pixels at once in vector lanes, for
// the colour cache's misses: SSE2 on every x86-64 processor, AVX2 where the
// processor has it (wideLanes, picked at run time). Every lane operation rounds exactly
// as the scalar expression it stands for, in the same order; a branch becomes
// both arms and a select on the same comparison, and std::max / std::min /
// the clamps keep their operand order, so signed zeros and NaNs come out as
// in the scalar code. The bytes are enhancePixel's, bit for bit.

#include "tavelo_shared/processing/enhance/enhancement_pixels.h"

#include <cstdint>

#if defined(__SSE2__)
#define TAVELO_ENHANCE_LANES 1
#endif

namespace tavelo {

// Whether enhanceLanes covers a kernel: only the steps named above act.
inline bool enhanceLanesCover(const EnhanceKernel& k)
{
    return !k.exposureOn && !k.mixerOn && !k.sceneSaturationOn && !k.sceneVibranceOn && k.blacks == 0 && k.whites == 0
           && !k.brillianceOn && !k.shadowsOn && !k.highlightsOn && !k.fieldHighlightsOn
           && !(k.skinShadowLiftAmount > 0) && k.skinLight == 0 && !k.skinTint && !k.snapshot && !(k.violetRedPull > 0)
           && !(k.blueDepth > 0) && !(k.orangeDepth > 0) && !k.warmToneV2;
}

#if defined(TAVELO_ENHANCE_LANES)

// How many pixels enhanceLanes takes at once.
constexpr int kEnhanceLanes = 8;

// enhancePixel on kEnhanceLanes pixels for a kernel that enhanceLanesCover;
// lane i starts from bytes (r0[i], g0[i], b0[i]) and has skin code 2 when
// code2[i]. Writes the truncated bytes to out[i]; returns false (writing
// nothing) for a group it leaves to enhancePixel.
bool enhanceLanes(const EnhanceKernel& k, const uint8_t r0[kEnhanceLanes], const uint8_t g0[kEnhanceLanes],
                  const uint8_t b0[kEnhanceLanes], const bool code2[kEnhanceLanes], uint8_t out[kEnhanceLanes][3]);

#endif

} // namespace tavelo

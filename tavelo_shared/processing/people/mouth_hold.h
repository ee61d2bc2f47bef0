#pragma once
// Mouth hold: weights 0..255 per pixel saying how much of the milder mouth
// gamma a pixel keeps. Full on the mouth (skin code 4), fading out over a
// ring around each mouth region whose width grows with the region.

#include "tavelo_shared/processing/image/eink_image.h"

#include <optional>

namespace tavelo {

class EinkProcessParams;

// The mouth hold acts only for gammas this far above the mouth gamma; at or
// near it the whole picture already gets a gamma as mild as the mouth's.
inline constexpr double kMouthHoldMargin = 0.005;

// Weights of width * height, or nullopt when the sizes disagree or the plane
// holds no mouth pixel (codes 4 and 5).
std::optional<Bytes> mouthHoldWeights(const Bytes& skinPlane, int width, int height);

// The weights a run needs: only with a skin plane and a gamma above the mouth
// gamma by more than kMouthHoldMargin (and active at all).
std::optional<Bytes> mouthHoldFor(const EinkProcessParams& params, const Bytes* skinPlane, int width, int height);

} // namespace tavelo

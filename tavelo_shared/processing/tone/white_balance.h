#pragma once
// White balance: the user's red and blue gains, optionally multiplied by a
// grey-world estimate over the bright pixels. The panel pipeline applies the
// gains inside its first pixel loop; the image form serves the previews.

#include "tavelo_shared/processing/image/eink_image.h"

#include <utility>

namespace tavelo {

// Gains differ from neutral when they are more than this away from 1.
inline constexpr double kWhiteBalanceEpsilon = 0.01;

// (red gain, blue gain) from the bright pixels of a sample grid of at most
// about 200 x 200; (1.0, 1.0) when there is nothing trustworthy to correct.
std::pair<double, double> estimateAutoWhiteBalance(const EinkImage& image);

// Red times redGain, blue times blueGain, each clamped and truncated; green
// and alpha unchanged. Returns the image (its bytes detached when shared).
EinkImage applyWhiteBalance(EinkImage image, double redGain, double blueGain);

} // namespace tavelo

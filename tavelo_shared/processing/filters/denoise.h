#pragma once
// Denoise: edge-preserving smoothing of luma. Each pixel's luma moves toward
// the mean of its neighbours of similar luma; the channels follow in proportion.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// In place on the three planes. Pixels where `plane` (width * height bytes,
// optional) is non-zero get the stronger of amount * 0.5 and planeAmount * 0.5.
// Nothing happens when amount < 0.01 and there is no positive plane strength.
// The outermost pixel ring keeps its values.
void denoiseArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount, const Bytes* plane = nullptr,
                   double planeAmount = 0.0);

// Image form for the previews: the image denoised (in its own bytes when the
// caller hands them over), or the input itself when there is nothing to do.
EinkImage applyDenoise(EinkImage image, double amount, const Bytes* plane = nullptr, double planeAmount = 0.0);

} // namespace tavelo

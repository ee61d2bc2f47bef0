#pragma once
// Clarity: a local-contrast boost. Each channel is pushed away from the mean
// of a wide, sparse neighbourhood; large differences are damped.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// Neighbourhood radius for a picture width: max(3, round(width / 150)).
int clarityRadius(int width);

// In place on the three planes. A skin plane whose length is not
// width * height is ignored; code 2 there marks pixels boosted undamped.
// Negative amounts soften. Nothing happens for |amount| < 0.01 or a picture
// not larger than twice the radius. The outer `radius` rows and columns keep
// their values.
void clarityArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* skinPlane, double amount);

// Image forms for the previews: the image of the same format with clarity
// applied (in its own bytes when the caller hands them over), or the input
// itself when |amount| < 0.01.
EinkImage applyClarity(EinkImage image, const Bytes* skinPlane, double amount);
inline EinkImage applyClarity(EinkImage image, double amount)
{
    return applyClarity(std::move(image), nullptr, amount);
}

} // namespace tavelo

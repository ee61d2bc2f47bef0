#pragma once
// Auto levels: stretches the luma between its 1 % and 99 % points to the full
// range, keeping each pixel's hue and saturation ratios.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// The three planes of width * height bytes, changed in place. A picture
// whose 1 % and 99 % points share one level is left as it is.
void autoLevelsArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height);
// The image form of the previews; same arithmetic, pixel by pixel.
EinkImage applyAutoLevels(EinkImage image);

} // namespace tavelo

#pragma once
// The centred cover crop: cut a picture to the target's aspect so that it
// covers the target, the excess removed evenly on both sides, then resize.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// In source pixels.
struct CropRect {
    int height = 0;
    int width = 0;
    int x = 0;
    int y = 0;
    bool operator==(const CropRect&) const = default;
};

// std::invalid_argument for a size of 0 or below.
CropRect coverCropFor(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

// Cover crop, then copyResizeForPanel to width x height.
EinkImage resizeAndCrop(const EinkImage& image, int width, int height);

} // namespace tavelo

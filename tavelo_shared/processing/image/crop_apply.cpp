/*
 * Finds the largest centred rectangle of the source that has the target's aspect, then hands that
 * part to the panel resizer. The arithmetic lives in coverCropFor, so it can be used without
 * touching pixels.
 */
#include "tavelo_shared/processing/image/crop_apply.h"

#include "tavelo_shared/processing/image/fast_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavelo {

CropRect coverCropFor(int sw, int sh, int tw, int th)
{
    checkedPixelCount(sw, sh, "coverCropFor source");
    checkedPixelCount(tw, th, "coverCropFor target");
    const double a = static_cast<double>(sw) / sh;
    const double t = static_cast<double>(tw) / th;
    CropRect crop;
    if (a > t) {
        // std::round rounds halves away from zero. The source is wider.
        crop.width = std::clamp(static_cast<int>(std::round(sh * t)), 1, sw);
        crop.height = sh;
        crop.x = (sw - crop.width) / 2;
    } else {
        crop.width = sw;
        // A 1600x1200 source for an 800x480 target has t = 1.667, so the height becomes 960 and y
        // 120. The clamp keeps at least one row at extreme aspects.
        crop.height = std::clamp(static_cast<int>(std::round(sw / t)), 1, sh);
        crop.y = (sh - crop.height) / 2;
    }
    return crop;
}

EinkImage resizeAndCrop(const EinkImage& image, int width, int height)
{
    if (image.isNull())
        throw std::invalid_argument("resizeAndCrop of an empty image");
    checkedPixelCount(width, height, "resizeAndCrop target");
    const CropRect crop = coverCropFor(image.width(), image.height(), width, height);
    // A crop that covers the whole source would merely copy it, so that step is skipped.
    const bool whole = crop.x == 0 && crop.y == 0 && crop.width == image.width() && crop.height == image.height();
    if (whole)
        return copyResizeForPanel(image, width, height);
    return copyResizeForPanel(image.crop(crop.x, crop.y, crop.width, crop.height), width, height);
}

} // namespace tavelo

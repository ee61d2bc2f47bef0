#pragma once
// The previews' error-diffusion ditherer: the panel ditherer (jjn_ditherer)
// run on a preview picture, with one extra, optional step: linear light,
// where each working colour is raised to the run's gamma before inks are
// chosen and errors spread. Without it the inks equal the panel ditherer's.

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <cstdint>
#include <vector>

namespace tavelo {

// One ink index (0..5; 0 and 1 in black-and-white) per pixel, row-major.
// The picture's R, G, B are read (alpha ignored). A plane of the wrong size
// throws std::out_of_range.
std::vector<int32_t> previewJjnDither(const EinkImage& picture, const DitherInputs& inputs);
// The same over the picture already read into planes.
std::vector<int32_t> previewJjnDither(const RgbPlanes& picture, const DitherInputs& inputs);

} // namespace tavelo

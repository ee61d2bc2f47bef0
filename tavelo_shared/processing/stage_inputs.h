#pragma once
// The one place where the flat processing record becomes the small parameter
// structs its stages take. The record keeps its JSON form; a stage sees only
// its own struct.

#include "tavelo_shared/processing/dither/dither_inputs.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/enhance/enhancement_setup.h"

#include <optional>

namespace tavelo {

// The record's enhancement values, with the face rectangles already in
// working pixels.
EnhanceArgs enhanceArgsFrom(const EinkProcessParams& params, std::optional<FaceRects> faceRectsInPixels);

// The record's ditherer values; the planes and maps are the caller's to set.
// Linear light follows linearizeDither, its exponent the run's gamma.
DitherInputs ditherInputsFrom(const EinkProcessParams& params);

} // namespace tavelo

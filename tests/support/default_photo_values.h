#pragma once
// The processor values a photo gets when the user has changed nothing: the
// settings getters' baselines. Shared by the processing tests and benchmarks.

#include "tavelo_shared/processing/eink_process_params.h"

namespace tavelo {

inline void applyDefaultPhotoValues(EinkProcessParamsFields& f)
{
    f.saturation = 1.1;
    f.vibrance = 0.1;
    f.contrast = 1.1;
    f.sharpness = 0.05;
    f.clarity = 0.18;
    f.denoise = 0.8;
    f.warmth = -0.075; // a photo without a look is cooled slightly
    f.gamma = 1.2;
    f.paletteMapping = 0.3;
    f.errorDiffusion = 0.9;
    f.nearInkSnap = 64.8;
}

} // namespace tavelo

#pragma once
// The processor values a photo gets when the user has changed nothing: the
// built-in processing defaults. Shared by the processing tests and benchmarks.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/look_parameters.h"

namespace tavelo {

inline void applyDefaultPhotoValues(EinkProcessParamsFields& f)
{
    f.saturation = look::saturation.builtIn;
    f.vibrance = look::vibrance.builtIn;
    f.contrast = look::contrast.builtIn;
    f.sharpness = look::sharpness.builtIn;
    f.clarity = look::clarity.builtIn;
    f.denoise = look::denoise.builtIn;
    f.warmth = look::warmth.builtIn - look::warmthWithoutLook;
    f.gamma = look::gamma.builtIn;
    f.paletteMapping = look::photoPaletteMapping;
    f.errorDiffusion = look::photoErrorDiffusion;
    f.nearInkSnap = look::nearInkSnap;
}

} // namespace tavelo

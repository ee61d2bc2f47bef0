#pragma once
// What the ditherers receive besides the picture, for the panel and the
// previews alike. Optional planes are null when absent and must hold
// width * height bytes.

#include "tavelo_shared/processing/image/eink_image.h"

#include <vector>

namespace tavelo {

struct BiasMaps;

struct DitherInputs {
    const BiasMaps* biasMaps = nullptr;
    bool blackAndWhite = false;
    const Bytes* skinGate = nullptr;
    const Bytes* hairPlane = nullptr;
    bool linearLight = false; // linearizeDither; previews only
    double darkFieldMute = 0.0;
    double errorDiffusion = 1.0;
    double hairGolden = 0.0;
    double linearLightExponent = 1.0; // the run's gamma
    double nearInkRamp = 0.0;
    double nearInkSnap = 0.0;
    const Bytes* regionMap = nullptr;
    double skinRose = 0.0;
    bool warmTone = false;
    int workers = 1; // threads the band-parallel preview lends the pre-pass
};

} // namespace tavelo

#pragma once
// Bench helpers: a photo decoded (orientation applied) and fitted to the panel
// canvas as the application does, and the record a default photo gets.

#include "tavelo_shared/processing/eink_process_params.h"

#include <string>

namespace tavelo::bench {

struct FittedPhoto {
    Bytes rgba; // width * height * 4, premultiplied alpha
    int width = 0;
    int height = 0;
};

// Centre-crops the photo to the canvas aspect and scales it smoothly into
// 1200 x 1600 (1600 x 1200 when landscape). Throws std::runtime_error when
// the file cannot be decoded.
FittedPhoto fitPhoto(const std::string& path, bool landscape);

// The processing values of a photo with default settings.
EinkProcessParamsFields defaultPhotoFields(FittedPhoto photo, bool landscape);

} // namespace tavelo::bench

#pragma once
// What the photo editor hands to the crop page and what the page gives back
// on "Done". The opener of the crop page is given to the editor, so the
// editor never names the page itself.

#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavelo {

struct CropPageRequest {
    QByteArray imageBytes;   // the photo as fetched
    double imageWidth = 0.0; // decoded, orientation applied
    double imageHeight = 0.0;
    QString initialOrientation; // "portrait" or "landscape"
    bool lockOrientation = true;
};

// The crop as CropParameters, the cut photo as a JPEG of quality 95, the
// settings edited on the page and the orientation.
struct DesktopCropResult {
    CropParameters cropParameters;
    QByteArray croppedBytes;
    ImageEnhancementSettings settings;
    QString orientation;
};

// Pushes the crop page and gives its result; none when the user went back.
using CropPageOpener = std::function<QCoro::Task<std::optional<DesktopCropResult>>(CropPageRequest)>;

} // namespace tavelo

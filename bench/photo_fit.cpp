/*
 * Decodes a photo, crops it around its centre to the canvas aspect, scales it and packs the rows
 * into one buffer, which defaultPhotoFields then moves into a processing record.
 */
#include "photo_fit.h"

#include "tests/support/default_photo_values.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <cstring>
#include <stdexcept>

namespace tavelo::bench {

FittedPhoto fitPhoto(const std::string& path, bool landscape)
{
    const int width = landscape ? 1600 : 1200;
    const int height = landscape ? 1200 : 1600;
    QImageReader reader(QString::fromStdString(path));
    // Applies the stored orientation during read(), so the width and height below are those of the
    // upright picture.
    reader.setAutoTransform(true);
    const QImage decoded = reader.read();
    if (decoded.isNull())
        throw std::runtime_error("cannot decode " + path + ": " + reader.errorString().toStdString());

    // Centre the source rectangle on the canvas aspect.
    const double aspect = static_cast<double>(width) / height;
    double sw = decoded.width(), sh = decoded.height(), sx = 0, sy = 0;
    // Too wide: trim the sides. A 4000 x 3000 photo on the 1200 x 1600 canvas (aspect 0.75) keeps
    // w = 2250 from sx = 875.
    if (sw / sh > aspect) {
        const double w = aspect * sh;
        sx = (sw - w) / 2;
        sw = w;
    } else {
        // Too tall: 3000 x 5000 on that canvas keeps h = 4000 from sy = 500.
        const double h = sw / aspect;
        sy = (sh - h) / 2;
        sh = h;
    }
    const QRect rect(static_cast<int>(sx + 0.5), static_cast<int>(sy + 0.5), static_cast<int>(sw + 0.5),
                     static_cast<int>(sh + 0.5));
    // The crop already has the canvas aspect to within rounding, so ignoring it here only forces
    // the exact size the row copy relies on.
    const QImage canvas = decoded.copy(rect)
                              .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_RGBA8888_Premultiplied);

    FittedPhoto photo;
    photo.width = width;
    photo.height = height;
    photo.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        std::memcpy(photo.rgba.data() + static_cast<std::size_t>(y) * width * 4, canvas.constScanLine(y),
                    static_cast<std::size_t>(width) * 4);
    return photo;
}

EinkProcessParamsFields defaultPhotoFields(FittedPhoto photo, bool landscape)
{
    EinkProcessParamsFields f;
    f.isLandscape = landscape;
    applyDefaultPhotoValues(f);
    // Set after applyDefaultPhotoValues, so these values stand whatever it filled in.
    f.brightness = 1.0;
    f.whiteBalanceR = 1.0;
    f.whiteBalanceB = 1.0;
    f.blueNoise = 24.0;
    f.preDecodedRgba = std::move(photo.rgba);
    f.preDecodedWidth = photo.width;
    f.preDecodedHeight = photo.height;
    return f;
}

} // namespace tavelo::bench

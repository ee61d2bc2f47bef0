#pragma once
// One crop the user chose on the crop page: a rectangle in pixels, the size of
// the photo it was chosen on and the rotation applied before cropping.
// Held per orientation by ImageEnhancementSettings; copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstddef>
#include <functional>

namespace tavelo {

struct CropParameters {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double originalWidth = 0.0;
    double originalHeight = 0.0;
    double rotationDegrees = 0.0; // 0 for none

    // The seven keys in field order, each a real ("120.0").
    Json toJson() const;
    // Missing or null keys read 0.0; a non-number throws JsonReadError.
    static CropParameters fromJson(const Json& object);

    // NaN in any field never compares equal.
    bool operator==(const CropParameters& other) const = default;
    std::size_t hashCode() const;

    // "CropParameters(x: 10, y: 20, 300x400 of 1200x1600, rot: 2.3°)".
    QString toString() const;
};

} // namespace tavelo

template<>
struct std::hash<tavelo::CropParameters> {
    std::size_t operator()(const tavelo::CropParameters& c) const noexcept { return c.hashCode(); }
};

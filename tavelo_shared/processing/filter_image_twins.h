#pragma once
// Shared by the image forms of the plane filters: the preview paths read an
// image into planes, run the plane filter and write the planes back.

#include "tavelo_shared/processing/eink_image.h"

namespace tavelo {

// A copy of `like` (same channel count and metadata) whose R, G, B bytes are
// the planes; alpha is kept. The planes must hold width * height bytes.
EinkImage imageWithPlanes(const EinkImage& like, const Bytes& r, const Bytes& g, const Bytes& b);

} // namespace tavelo

#pragma once
// PNG encode and decode for the processor's images (libpng).

#include "tavelo_shared/processing/image/eink_image.h"

#include <cstdint>
#include <span>

namespace tavelo {

// 8-bit RGB or RGBA PNG of the image. std::invalid_argument for an empty image.
Bytes encodePng(const EinkImage& image);
// PNG of raw RGBA bytes (width * height * 4), as the previews produce.
Bytes encodePngRgba(std::span<const uint8_t> rgba, int width, int height);

// Decodes any PNG to 8-bit RGB (no alpha in the file) or RGBA.
// std::runtime_error when the data is not a readable PNG.
EinkImage decodePng(std::span<const uint8_t> data);

} // namespace tavelo

#pragma once
// Unsharp-style sharpening against the mean of the eight neighbours. Reads
// the unsharpened picture only; border pixels keep their values and pictures
// narrower or lower than 3 pixels are left as they are.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// The amount for a sharpness slider value: the value itself above 1, else
// value - 0.05 + 1 when value - 0.05 > 0.01, else 0 (no sharpening).
double sharpenAmount(double sharpness);

// Sharpens the three planes in place (values truncated toward zero).
void sharpeningArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount);
inline void sharpeningArrays(RgbPlanes& planes, double amount)
{
    sharpeningArrays(planes.r, planes.g, planes.b, planes.width, planes.height, amount);
}

// A sharpened copy of the image (alpha kept); the input is not changed.
EinkImage applySharpening(const EinkImage& image, double amount);

// Rows [firstRow, endRow) of applySharpening of an 8-bit RGB or RGBA
// `source`, written into the same rows of `target` (width * channels bytes a
// row); they read the source rows next to them.
void sharpenImageRows(const EinkImage& source, uint8_t* target, int firstRow, int endRow, double amount);

} // namespace tavelo

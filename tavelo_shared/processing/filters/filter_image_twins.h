#pragma once
// Shared by the image forms of the plane filters: the filters run on a view
// of the three channels, which is either the three planes or the interleaved
// bytes of an image, so the image forms need no planes of their own.

#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

// A copy of `like` (same channel count and metadata) whose R, G, B bytes are
// the planes; alpha is kept. The planes must hold width * height bytes.
EinkImage imageWithPlanes(const EinkImage& like, const Bytes& r, const Bytes& g, const Bytes& b);

// The R, G, B bytes of a picture, changed in place: pixel (x, y) of channel c
// at c[y * stride + x * step].
struct PixelView {
    uint8_t* r;
    uint8_t* g;
    uint8_t* b;
    int step;
    std::size_t stride;

    std::size_t at(int x, int y) const
    {
        return static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * step;
    }
};

// Three planes of `width` bytes a row.
inline PixelView planeView(Bytes& r, Bytes& g, Bytes& b, int width)
{
    return {r.data(), g.data(), b.data(), 1, static_cast<std::size_t>(width)};
}

// The interleaved bytes of an image (which gets bytes of its own first).
inline PixelView imageView(EinkImage& image)
{
    uint8_t* data = image.mutableData();
    return {data, data + 1, data + 2, image.channels(), static_cast<std::size_t>(image.rowStride())};
}

} // namespace tavelo

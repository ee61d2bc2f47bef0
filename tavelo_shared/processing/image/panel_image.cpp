/*
 * Turns landscape planes and face rectangles a quarter anticlockwise and packs ink indices into
 * the panel's half-byte codes. The plane functions check sizes and then share one unchecked loop,
 * which writes into new buffers. Rectangles follow the same mapping, so faces stay on their pixels
 * as long as both are turned with the same width. Packing does not look at the panel size;
 * requirePanelImageSize tests that separately.
 */
#include "tavelo_shared/processing/image/panel_image.h"

#include <stdexcept>
#include <string>

namespace tavelo {

Bytes packToBinary(std::span<const uint8_t> indices)
{
    const std::size_t n = indices.size();
    if (n % 2 != 0) {
        throw std::out_of_range("packToBinary needs an even number of indices (got " + std::to_string(n) + ")");
    }
    Bytes out(n / 2);
    const uint8_t* in = indices.data();
    for (std::size_t i = 0; i < n; i += 2) {
        const uint8_t hi = in[i];
        const uint8_t lo = in[i + 1];
        // Checked before the table lookup, which has no bounds check of its own. When both indices
        // are bad, the message names the first.
        if (hi > 5 || lo > 5) {
            throw std::out_of_range("ink index " + std::to_string(hi > 5 ? hi : lo) + " at "
                                    + std::to_string(hi > 5 ? i : i + 1) + " is outside 0..5");
        }
        // Indices 4 and 5 (blue, green) have codes 5 and 6 and give the byte 0x56.
        out[i / 2] = static_cast<uint8_t>((kInkPanelCodes[hi] << 4) | kInkPanelCodes[lo]);
    }
    return out;
}

void requirePanelImageSize(std::size_t byteCount)
{
    if (byteCount != kPanelImageBytes) {
        throw std::runtime_error("Invalid binary size: " + std::to_string(byteCount) + " (expected "
                                 + std::to_string(kPanelImageBytes) + ")");
    }
}

namespace {

// The buffers must not overlap, since source pixels would be overwritten before they are read. In
// a 3 x 2 plane the top right pixel (x 2, y 0) goes to index 0, and the bottom left one (x 0, y 1)
// to 2 * 2 + 1 = 5.
void rotatePlaneInto(const uint8_t* in, uint8_t* out, int width, int height)
{
    // Source column x becomes row width-1-x, source row y becomes column y.
    const std::size_t h = static_cast<std::size_t>(height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = in + static_cast<std::size_t>(y) * width;
        uint8_t* dst = out + y;
        for (int x = 0; x < width; ++x)
            dst[(width - 1 - x) * h] = src[x];
    }
}

} // namespace

RotatedPlanes rotateMinus90Arrays(std::span<const uint8_t> r, std::span<const uint8_t> g, std::span<const uint8_t> b,
                                  int width, int height)
{
    const std::size_t n = checkedPixelCount(width, height, "rotateMinus90Arrays");
    requirePlaneSize(r.size(), n, "red plane");
    requirePlaneSize(g.size(), n, "green plane");
    requirePlaneSize(b.size(), n, "blue plane");
    RotatedPlanes out{Bytes(n), Bytes(n), Bytes(n)};
    rotatePlaneInto(r.data(), out.r.data(), width, height);
    rotatePlaneInto(g.data(), out.g.data(), width, height);
    rotatePlaneInto(b.data(), out.b.data(), width, height);
    return out;
}

Bytes rotateMinus90Plane(std::span<const uint8_t> plane, int width, int height)
{
    const std::size_t n = checkedPixelCount(width, height, "rotateMinus90Plane");
    requirePlaneSize(plane.size(), n, "plane");
    Bytes out(n);
    rotatePlaneInto(plane.data(), out.data(), width, height);
    return out;
}

RgbPlanes rotateMinus90(const RgbPlanes& planes)
{
    RotatedPlanes turned = rotateMinus90Arrays(planes.r, planes.g, planes.b, planes.width, planes.height);
    RgbPlanes out;
    out.width = planes.height;
    out.height = planes.width;
    out.r = std::move(turned.r);
    out.g = std::move(turned.g);
    out.b = std::move(turned.b);
    return out;
}

FaceRects rotateRectsMinus90(const FaceRects& rects, double width)
{
    FaceRects out;
    out.reserve(rects.size());
    // The old right edge becomes the new top edge. With width 1600, [100, 200, 50, 60] becomes
    // [200, 1450, 60, 50].
    for (const FaceRect& rc : rects)
        out.push_back({rc[1], (width - rc[0]) - rc[2], rc[3], rc[2]});
    return out;
}

} // namespace tavelo

#pragma once
// The panel image (1200 x 1600, two pixels per byte, first pixel in the high
// nibble) and the quarter turn that puts a landscape picture into the panel's
// portrait layout.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <array>
#include <cstdint>
#include <span>

namespace tavelo {

inline constexpr int kPanelWidth = 1200;
inline constexpr int kPanelHeight = 1600;
inline constexpr std::size_t kPanelImageBytes = 960000;

// Panel code of each ink index (black, white, yellow, red, blue, green).
// Code 4 is not used.
inline constexpr std::array<uint8_t, 6> kInkPanelCodes = {0, 1, 2, 3, 5, 6};

// Packs ink indices (0..5), two per byte. std::out_of_range for an index
// above 5 or an odd count.
Bytes packToBinary(std::span<const uint8_t> indices);

// Throws std::runtime_error "Invalid binary size: N (expected 960000)" unless
// the panel image has the exact size.
void requirePanelImageSize(std::size_t byteCount);

struct RotatedPlanes {
    Bytes r;
    Bytes g;
    Bytes b;
};

// Quarter turn anticlockwise of three width x height planes: the result is
// height pixels wide and width high. Inputs are left unchanged.
// std::invalid_argument for a size of 0 or a plane shorter than width * height.
RotatedPlanes rotateMinus90Arrays(std::span<const uint8_t> r, std::span<const uint8_t> g, std::span<const uint8_t> b,
                                  int width, int height);
// The same turn for a single plane.
Bytes rotateMinus90Plane(std::span<const uint8_t> plane, int width, int height);
// The same turn for the working planes; width and height are swapped.
RgbPlanes rotateMinus90(const RgbPlanes& planes);

// Face rectangles turned with the picture; width is the picture's width
// before the turn: [x, y, w, h] -> [y, (width - x) - w, h, w].
FaceRects rotateRectsMinus90(const FaceRects& rects, double width);

} // namespace tavelo

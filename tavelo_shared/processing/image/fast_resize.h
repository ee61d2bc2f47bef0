#pragma once
// Resizers over 8-bit interleaved bytes: area averaging for large reductions
// and a Catmull-Rom cubic otherwise. Each also has a row-band form that reads
// only the source rows its target rows need, so bands can run in separate
// workers and stitch to the serial result byte for byte.

#include "tavelo_shared/processing/image/eink_image.h"

#include <cstdint>
#include <span>

namespace tavelo {

// A range of source rows [first, end).
struct SourceRows {
    int first = 0;
    int end = 0;
    bool operator==(const SourceRows&) const = default;
};

// True when copyResizeForPanel takes the area-averaging path: a reduction of
// 1.5x or more both ways on a plain 8-bit image without palette, turn or padding.
bool usesAreaResize(const EinkImage& image, int width, int height);

// Area averaging when usesAreaResize allows it, else copyResizeCubicFast.
EinkImage copyResizeForPanel(const EinkImage& image, int width, int height);

// The fast cubic resize (a copy when the size already matches); images
// outside the fast path (palette, EXIF-turned) go through EinkImage::resizeCubic.
EinkImage copyResizeCubicFast(const EinkImage& image, int width, int height);

// Cubic target rows [fromRow, toRow) written into `out`, row h at
// (h - outStartRow) * outRowStride. `src` holds source rows from srcFirstRow on.
void cubicRows(std::span<uint8_t> out, int outStartRow, std::size_t outRowStride, int targetHeight, int channels,
               std::span<const uint8_t> src, std::size_t srcRowStride, int srcFirstRow, int sourceHeight,
               int sourceWidth, int targetWidth, int fromRow, int toRow);

// Area-averaged target rows [fromRow, toRow): (toRow - fromRow) * targetWidth
// * channels bytes. `src` holds packed source rows from srcFirstRow on.
Bytes copyResizeAreaRows(int targetHeight, int channels, std::span<const uint8_t> src, int srcFirstRow,
                         int sourceHeight, int sourceWidth, int targetWidth, int fromRow, int toRow);

// Cubic target rows [fromRow, toRow), same arguments as copyResizeAreaRows.
Bytes copyResizeCubicFastRows(int targetHeight, int channels, std::span<const uint8_t> src, int srcFirstRow,
                              int sourceHeight, int sourceWidth, int targetWidth, int fromRow, int toRow);

// Source rows the cubic kernel reads for target rows [fromRow, toRow).
SourceRows cubicSourceRowsFor(int targetHeight, int sourceHeight, int fromRow, int toRow);
// Source rows area averaging reads for target rows [fromRow, toRow).
SourceRows areaSourceRowsFor(int targetHeight, int sourceHeight, int fromRow, int toRow);

} // namespace tavelo

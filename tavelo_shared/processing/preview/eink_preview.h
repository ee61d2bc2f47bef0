#pragma once
// The preview pipeline: the panel pipeline's stages in the same order on a
// smaller grid (image forms of the stages), dithered to the six inks and
// painted in ink colours, plus its band-parallel form. Reached through the
// static preview members of EinkProcessorCore; runs on the caller's thread.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tavelo {

class PreviewBands;

// A preview picture as raw RGBA bytes (alpha 255), rows top to bottom.
// Made by PreviewPixels::of; the receiver owns it.
struct PreviewPixels {
    Bytes rgba;
    int width = 0;
    int height = 0;

    // The image's pixels as RGBA (opaque alpha added for RGB).
    static PreviewPixels of(const EinkImage& image);
};

// The preview grid of a record: 600 x 800 times previewScale (800 x 600
// landscape), halves rounded away from zero. std::invalid_argument when the
// scale lies outside [1, 2].
struct PreviewGrid {
    int width = 0;
    int height = 0;
    bool operator==(const PreviewGrid&) const = default;
};
PreviewGrid previewGridFor(const EinkProcessParams& params);

// The colours the preview paints with, by ink index: the measured inks
// (as the calling thread sees them) with the Spectra palette, else the
// luminance-conserving palette.
InkTable previewPaintTable(bool useSpectra6Palette);
// Ink indices painted into a new width x height RGB image.
EinkImage paintInks(std::span<const int32_t> indices, int width, int height, const InkTable& paint);

// The processor the calling thread last ran on, or -1 when unknown.
int threadCore();
// The processor number (field 39) of a /proc/<pid>/stat text, or -1.
int threadCoreOf(std::string_view statText);

// The painted preview picture (grid size, the photo's orientation, RGB).
// With bands, the banded stages run in their threads; without, all serially.
EinkImage previewImage(const EinkProcessParams& params, const PreviewBands* bands = nullptr);

// PNG of the preview (the basic processor's PNG when useBasicProcessor).
Bytes processPreviewSync(const EinkProcessParams& params);
// The preview as raw pixels. std::runtime_error "the basic processor returned
// no preview" when the basic processor's PNG does not decode.
PreviewPixels processPreviewPixelsSync(const EinkProcessParams& params);
// The same picture, with the costly stages cut into row bands on up to
// `workers` threads. Blocks the calling thread (a background worker) until
// done; with workers <= 1 or the basic processor it is processPreviewPixelsSync.
PreviewPixels processPreviewPixelsParallel(const EinkProcessParams& params, int workers);

} // namespace tavelo

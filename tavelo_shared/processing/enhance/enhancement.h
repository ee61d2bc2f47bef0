#pragma once
// The enhancement pass: the per-pixel colour and tone stage through which the
// photo's sliders act (dark-field mute, colour mixer, saturation, vibrance,
// contrast, brightness, warmth, blacks, whites, brilliance, shadows,
// highlights, teal depth, palette mapping, warm-tone corrections, gamut clip).
// Two twins with the same arithmetic: over the panel's three planes, and over
// a row range of a preview image. Values are carried as doubles and stored
// once, truncated toward zero.

#include "tavelo_shared/processing/enhance/enhancement_setup.h"
#include "tavelo_shared/processing/image/eink_image.h"

namespace tavelo {

class PanelBands;

// The panel pass over the working planes, in place, ending with the plane
// sharpening. Fills `snapshot` (width x height planes) when given. Skin and
// hair planes, when given, hold width * height bytes.
void enhancementsArrays(RgbPlanes& planes, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                        RgbPlanes* snapshot);
// The same with its rows and its sharpening in row bands (same bytes).
void enhancementsArrays(RgbPlanes& planes, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                        RgbPlanes* snapshot, const PanelBands& bands);

// The preview pass over rows [firstRow, endRow) of an 8-bit RGB or RGBA
// image, in place (alpha untouched). `rowOffset` is the row of the whole
// picture that row 0 of this image stands for. The skin, hair and snapshot
// planes and the globals' planes cover exactly the rows of `image`. Builds
// the dark-field map into `globals` when the first field pixel needs it.
// Does not sharpen.
void enhanceRows(EinkImage& image, int firstRow, int endRow, EnhanceGlobals& globals, const EnhanceArgs& args,
                 const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot, int rowOffset);

// enhanceRows for a band of a larger picture: a band never builds a
// dark-field map of its own (it would be sampled at picture rows), so a
// band pixel that needs a missing map throws std::logic_error.
void enhanceRowsNoMapBuild(EinkImage& image, int firstRow, int endRow, EnhanceGlobals& globals, const EnhanceArgs& args,
                           const Bytes* skin, const Bytes* hair, RgbPlanes* snapshot, int rowOffset);

// The serial preview stage: set-up, every row, then sharpening by
// sharpenAmount(args.sharpness). Works in the image's own bytes when the
// caller hands them over; bytes shared with another image are copied first.
EinkImage applyEnhancementsAdvanced(EinkImage image, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                                    RgbPlanes* snapshot);

} // namespace tavelo

#pragma once
// The enhancement pass cut into row bands for background workers. A band
// job carries copies of its rows, its plane rows and the per-picture values;
// enhanceBandRun runs the pass on it and returns the enhanced rows. Cut the
// bands after enhanceSetup and after the serial prefix rows (which build the
// dark-field map on the whole picture), run the jobs anywhere, then stitch
// the outs back in band order: the picture equals the serial pass byte for
// byte.

#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/enhance/enhancement_setup.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <optional>

namespace tavelo {

// One band of rows [firstRow, firstRow + rows) of a picture.
struct EnhanceBandJob {
    Bytes bandBytes; // the band's rows, tightly packed, channels bytes a pixel
    int width = 0;
    int rows = 0;
    int channels = 3;
    int firstRow = 0;
    int height = 0;         // of the whole picture
    EnhanceGlobals globals; // person and face-light planes cut to the band
    EnhanceArgs args;
    std::optional<Bytes> skinRows;
    std::optional<Bytes> hairRows;
    std::optional<Bytes> snapshotR;
    std::optional<Bytes> snapshotG;
    std::optional<Bytes> snapshotB;
};

struct EnhanceBandOut {
    int firstRow = 0;
    Bytes bytes; // the band's enhanced rows
    std::optional<Bytes> snapshotR;
    std::optional<Bytes> snapshotG;
    std::optional<Bytes> snapshotB;
};

// Rows to enhance serially (row offset 0, whole picture) before any band: up
// to and including the row of the first field pixel when the mute acts, so
// the dark-field map exists before the bands start; 0 when nothing needs it.
int enhanceSerialPrefixRows(const EnhanceGlobals& globals, int width, int height, double darkFieldMute);

// Copies rows [firstRow, firstRow + rows) of an unpadded 8-bit RGB or RGBA
// picture and of its planes into a job. The globals (with the map when
// built) must be the whole picture's.
EnhanceBandJob cutEnhanceBandJob(const EinkImage& image, const EnhanceGlobals& globals, const EnhanceArgs& args,
                                 const Bytes* skin, const Bytes* hair, const RgbPlanes* snapshot, int firstRow,
                                 int rows);

// The worker body. Throws std::logic_error when a band pixel needs a
// dark-field map the job does not carry (the serial prefix was skipped).
EnhanceBandOut enhanceBandRun(EnhanceBandJob job);

// Writes a band's rows (and snapshot rows) back into the picture.
void stitchEnhanceBandOut(EinkImage& image, RgbPlanes* snapshot, const EnhanceBandOut& out);

} // namespace tavelo

#pragma once
// The steps the panel pipeline (processSync) and the preview (previewImage)
// share: one stage timer, the gates that decide whether a filter runs, the
// prologue (masks through the crop, resize, folds, print curve) and the
// assembly of the ditherer's inputs.

#include "tavelo_shared/processing/dither/dither_inputs.h"
#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo {

class PreviewBands;

// Milliseconds per pipeline step, in order (for the panel tool's --times).
using StageTimes = std::vector<std::pair<std::string, double>>;

// Below this a clarity or denoise amount changes too little to be worth its pass.
inline constexpr double kFilterActiveThreshold = 0.01;
// Clarity also sharpens noise: a photo without a denoise of its own gets this light one first.
inline constexpr double kPreClarityDenoise = 0.3;

// Times each step of a run: mark(stage) closes the lap since the last mark.
class StageTimer
{
public:
    // A null stage adds no entry; its time goes to the next one.
    void mark(const char* stage);
    const StageTimes& laps() const { return _laps; }
    // Whole milliseconds since the timer was made.
    long long elapsedMs() const;
    // "<stage> <whole ms> · " per lap, as the preview's log line gives them.
    std::string text() const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point _start = Clock::now();
    Clock::time_point _last = _start;
    StageTimes _laps;
};

// Where the prologue closes laps (null: no lap there) and whether it logs the resize.
struct PrologueMarks {
    const char* resize = nullptr;
    const char* folds = nullptr;
    const char* printCurve = nullptr;
    bool logResize = false;
};

// The photo on the working grid with the person planes and face rectangles
// (working pixels) that follow it.
struct Prologue {
    EinkImage photo;
    std::optional<FaceRects> faceRects;
    std::optional<Bytes> skin;
    std::optional<Bytes> hair;
};

// The masks through the photo's centred cover crop to width x height, the
// photo resized (in bands when given), the scalp and bare-skin folds, then
// the print curve.
Prologue runPrologue(const EinkProcessParams& params, EinkImage photo, int width, int height, const PreviewBands* bands,
                     StageTimer& timer, const PrologueMarks& marks);

// What the ditherer reads besides the record's values.
struct DitherMaps {
    std::optional<BiasMaps> biasMaps;
    std::optional<Bytes> regionMap;
    std::optional<Bytes> skinGate;
};

// Bias maps and the skin-region lift of `planes` from the warm-tone snapshot
// (when there is one), then the skin gate over the planes as lifted.
DitherMaps assembleDitherMaps(const EinkProcessParams& params, RgbPlanes& planes, const RgbPlanes* snapshot,
                              const Bytes* skin, const FaceRects* faceRects);

// The ditherer's inputs: the record's values with the maps and the hair plane
// (pointers into `maps`, which must outlive them).
DitherInputs ditherInputsWith(const EinkProcessParams& params, const DitherMaps& maps, const Bytes* hair);

} // namespace tavelo

#pragma once
// The e-paper processor's entry points: one decoded photo and its
// EinkProcessParams become the 960,000-byte panel image. Static only; every
// run owns its planes and keeps nothing. Stages are free functions in their
// own files; this class forwards to them and runs them in order.

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/pipeline_steps.h"
#include "tavelo_shared/processing/preview/eink_preview.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelo {

class PanelBands;

// The skin and hair planes with their sizes and the face rectangles as the
// record gives them, after the shape check against the photo.
struct MaskInputs {
    std::optional<FaceRects> faceRects;
    std::optional<Bytes> hairPlane;
    int hairHeight = 0;
    int hairWidth = 0;
    std::optional<Bytes> skinPlane;
    int skinHeight = 0;
    int skinWidth = 0;
};

// Raw interleaved 8-bit storage of an image: channels * width bytes a row.
struct RgbStorage {
    const uint8_t* bytes = nullptr;
    int channels = 0;
    int rowStride = 0;
};

// What the pipeline's first pixel loop applies: white-balance gains (when
// active) and, when auto levels is off, the luminance gamma with the mouth
// hold (weights: planes.width * planes.height, or null).
struct ToneSetup {
    bool whiteBalance = false;
    double gainR = 1.0;
    double gainG = 1.0;
    double gainB = 1.0;
    bool inlineGamma = false;
    double invGamma = 1.0;
    double mouthInv = 1.0;
    const uint8_t* weights = nullptr;
};

// Fills the planes (already sized) from the photo's pixels through `tone`,
// rounding once to the nearest byte; pixels the photo lacks read as black.
void fillToneArrays(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone);
// The same for rows [firstRow, endRow) of the planes only.
void fillToneRows(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, int firstRow, int endRow);
// The same in row bands, sharing one table of gamma factors.
void fillToneArrays(const EinkImage& photo, RgbPlanes& planes, const ToneSetup& tone, const PanelBands& bands);

// Pipeline helpers shared with the previews and the basic processor.
// A per-pixel plane through the centred cover crop and resize, by nearest
// sampling; `name` starts the error when the plane is not width * height.
Bytes skinPlaneAfterResize(const Bytes& plane, int width, int height, int targetWidth, int targetHeight,
                           std::string_view name = "skin plane");
FaceRects faceRectsAfterResize(const FaceRects& rects, int width, int height, int targetWidth, int targetHeight);
void checkPlaneSpace(std::string_view name, int planeWidth, int planeHeight, int photoWidth, int photoHeight);
MaskInputs maskInputsThroughCrop(const EinkProcessParams& params, int photoWidth, int photoHeight);
// The record's photo as an image over its bytes (no copy): RGB or RGBA by length.
EinkImage preDecodedImage(const EinkProcessParams& params);
// The photo cover-cropped and resized to width x height (unchanged when it fits).
EinkImage prepareSourceImage(const EinkProcessParams& params, int width, int height);
std::optional<RgbStorage> rgbStorage(const EinkImage& image);
EinkImage asUint8Rgb(const EinkImage& image);

class EinkProcessorCore
{
public:
    EinkProcessorCore() = delete;

    // Where the "[EinkCore] ..." lines go; stderr by default, null drops them.
    using LogSink = void (*)(std::string_view line);
    static void setLogSink(LogSink sink);
    static void log(std::string_view line);

    // The panel image of the record. Throws std::invalid_argument on a
    // malformed photo or plane, std::runtime_error when the packed size is off.
    // With `times`, each step's milliseconds are appended. The stages
    // around the ditherer run in row bands for `workers` (0: as many as the
    // process's pool has cores, 1: all on the calling thread), on the free
    // threads of the process's pool; the bytes are the same for any count.
    static Bytes processSync(const EinkProcessParams& params, StageTimes* times = nullptr, int workers = 0);

    // Previews (eink_preview.h): PNG bytes, raw pixels, and raw pixels with
    // the costly stages in row bands on up to `workers` threads (blocks the
    // calling worker until done).
    static Bytes processPreviewSync(const EinkProcessParams& params) { return tavelo::processPreviewSync(params); }
    static PreviewPixels processPreviewPixelsSync(const EinkProcessParams& params)
    {
        return tavelo::processPreviewPixelsSync(params);
    }
    static PreviewPixels processPreviewPixelsParallel(const EinkProcessParams& params, int workers)
    {
        return tavelo::processPreviewPixelsParallel(params, workers);
    }
    // Band stages named here run whole on the calling thread (per thread).
    static std::set<std::string>& debugSerialStages();

    static Bytes skinPlaneAfterResize(const Bytes& plane, int width, int height, int targetWidth, int targetHeight)
    {
        return tavelo::skinPlaneAfterResize(plane, width, height, targetWidth, targetHeight);
    }
    static FaceRects faceRectsAfterResize(const FaceRects& rects, int width, int height, int targetWidth,
                                          int targetHeight)
    {
        return tavelo::faceRectsAfterResize(rects, width, height, targetWidth, targetHeight);
    }
    static EinkImage prepareSourceImage(const EinkProcessParams& params, int width, int height)
    {
        return tavelo::prepareSourceImage(params, width, height);
    }
    static std::pair<double, double> estimateAutoWhiteBalance(const EinkImage& image);
    static std::optional<Bytes> mouthHoldWeights(const Bytes& skinPlane, int width, int height);
    static double mouthInverse(double gamma);
    static BiasMaps buildBiasMaps(const Bytes& r, const Bytes& g, const Bytes& b, std::size_t length)
    {
        return tavelo::buildBiasMaps(r, g, b, length);
    }
};

} // namespace tavelo

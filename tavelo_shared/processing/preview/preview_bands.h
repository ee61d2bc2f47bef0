#pragma once
// The band executor of one band-parallel preview: a stage is cut into
// horizontal bands of rows (each with a halo of neighbour rows), the bands
// run on the calling thread and the free helpers of the process's pool and
// write their own rows into one fresh output image, handed back only when
// every band succeeded. The result equals the serial stage byte for byte.
// Make one per preview on the thread that runs it; it holds the worker
// count, the run's pinned inks and that thread's seat in the pool.

#include "tavelo_shared/processing/enhance/enhancement_setup.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/processing_pool.h"
#include "tavelo_shared/processing/tone/gamma.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tavelo {

// Stage names that run whole on the calling thread instead of in bands
// ("resize", "gamma", "denoise", "clarity", "enhance", "sharpen"). Each
// thread has its own set, empty at start; a debugging aid only.
std::set<std::string>& debugSerialStages();

class PreviewBands
{
public:
    // Rows [first, end) of a band and its slice [sliceFirst, sliceEnd), the
    // band plus up to `halo` rows on either side.
    struct Band {
        int first = 0;
        int end = 0;
        int sliceFirst = 0;
        int sliceEnd = 0;
        bool operator==(const Band&) const = default;
    };
    // Rows enhanced on the calling thread first, then the band count of the rest.
    struct EnhancePlan {
        int serialRows = 0;
        int bands = 1;
        bool operator==(const EnhancePlan&) const = default;
    };
    // A band stage: the band's slice (its own bytes) and its plane slices (null when absent).
    using Stage = std::function<EinkImage(EinkImage slice, const std::vector<const Bytes*>& planes)>;

    explicit PreviewBands(int previewWorkers, InkCalibration calibration = currentInkCalibration());
    ~PreviewBands();
    PreviewBands(const PreviewBands&) = delete;
    PreviewBands& operator=(const PreviewBands&) = delete;

    int previewWorkers() const { return _previewWorkers; }

    // 1 when height < 2 * minRows, else max(1, min(workers, height / minRows)).
    static int bandsFor(int height, int workers, int minRows);
    // `count` bands of `height` rows (bounds by integer division) with their slices.
    static std::vector<Band> bandsOf(int height, int count, int halo);
    // Halo (the clarity radius) and minimum rows of a clarity band.
    static int clarityHalo(int width);
    static int clarityMinRows(int width) { return 2 * clarityHalo(width) + 2; }

    // Runs `stage` on the image (converted to unpadded 8-bit RGB/RGBA) in bands:
    // each on a copy of its slice, keeping its own rows of the result. Every
    // plane given must hold at least width * height bytes (std::out_of_range
    // otherwise). A failing band fails the whole call after all bands have
    // finished, with the first error raised; no output is handed back.
    EinkImage map(const EinkImage& image, int halo, int minRows, const Stage& stage,
                  const std::vector<const Bytes*>& planes = {}) const;

    EinkImage gamma(const EinkImage& image, const Bytes* mouthHold, double gamma,
                    double mouthGamma = kMouthGamma) const;
    EinkImage denoise(const EinkImage& image, double amount, const Bytes* plane = nullptr,
                      double planeAmount = 0.0) const;
    EinkImage clarity(const EinkImage& image, const Bytes* skinPlane, double amount) const;
    EinkImage sharpen(const EinkImage& image, double amount) const;

    // Surface smoothing with its steps shared over the run's threads.
    EinkImage surfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane) const;

    // The enhancement pass with its sharpening, as applyEnhancementsAdvanced.
    // Fills `snapshot` (width x height planes) when given.
    EinkImage enhance(const EinkImage& image, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                      RgbPlanes* snapshot) const;
    EnhancePlan enhancePlan(const EnhanceGlobals& globals, int width, int height, double darkFieldMute) const;

    // The centred cover crop and resize of resizeAndCrop, in bands of target rows.
    EinkImage resizeAndCrop(const EinkImage& image, int width, int height) const;
    int resizeBandCount(int targetHeight) const;

    // Runs job(0) .. job(count - 1) on the calling thread and free helpers
    // of the pool, and returns when all are done. At most previewWorkers
    // jobs run at a time; jobs must not wait for each other. When jobs
    // throw, rethrows the first error raised, after every job has finished.
    void runBands(int count, const std::function<void(int)>& job) const;

private:
    bool _serial(const char* stage) const;

    int _previewWorkers;
    InkCalibration _calibration;
    ProcessingPool& _pool;
    ProcessingPool::Seat _seat;
};

} // namespace tavelo

/*
 * Cuts the costly preview stages into row bands, runs them on a shared pool and joins the rows
 * into one picture. Per-pixel and small-neighbourhood stages use bandsFor to choose a count,
 * bandsOf to place the bands and runBands to run them; map adds slices with extra rows for filters
 * that look up and down. Enhancement first runs a serial prefix, and surface smoothing needs a
 * gang of threads because its parts wait for each other. Bands write disjoint rows of a fresh
 * output, so they need no lock there. Small, padded or debug-listed work falls back to the
 * whole-picture functions.
 */
#include "tavelo_shared/processing/preview/preview_bands.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/enhance/enhancement_bands.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/sharpening.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/image/fast_resize.h"
#include "tavelo_shared/processing/processing_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavelo {

namespace {

// Rows a band of the per-pixel stages keeps at least.
constexpr int kMinBandRows = 8;
// The enhancement: at least this many rows left before it is banded.
constexpr int kEnhanceMinRemaining = 16;
// Resize bands: at least this many target rows each; fewer target rows stay whole.
constexpr int kResizeRowsPerBand = 4;
constexpr int kResizeMinRows = 8;
// Area averaging for reductions of this much or more both ways.
constexpr double kAreaMinReduction = 1.5;

// Runs before any band cuts a plane, because copyRows does not check its range and would read past
// the end. A plane larger than the picture passes.
void requireBandPlane(const Bytes& plane, std::size_t pixels)
{
    if (plane.size() < pixels) {
        throw std::out_of_range("a band plane holds " + std::to_string(plane.size()) + " bytes, the picture "
                                + std::to_string(pixels) + " pixels");
    }
}

// A plane holds one byte per pixel, so row r starts at r * width; end is exclusive.
Bytes copyRows(const Bytes& plane, std::size_t width, int first, int end)
{
    return Bytes(plane.begin() + static_cast<std::ptrdiff_t>(first * width),
                 plane.begin() + static_cast<std::ptrdiff_t>(end * width));
}

} // namespace

// The set is thread-local: a stage name added on one thread has no effect on previews started from
// another.
std::set<std::string>& debugSerialStages()
{
    thread_local std::set<std::string> stages;
    return stages;
}

// _seat is built from _pool, so the class must declare _pool first: members are initialised in
// declaration order, not in the order written here.
PreviewBands::PreviewBands(int previewWorkers, InkCalibration calibration)
    : _previewWorkers(previewWorkers), _calibration(std::move(calibration)), _pool(ProcessingPool::shared()),
      _seat(_pool)
{
}

PreviewBands::~PreviewBands() = default;

// Runs job(0) to job(count - 1) under this object's ink calibration. Jobs capture their caller's
// locals by reference, so all of them must have ended before this returns.
void PreviewBands::runBands(int count, const std::function<void(int)>& job) const
{
    if (count <= 0)
        return;
    const PinnedInkCalibration pin(_calibration);
    // One band or one worker stays on the calling thread. A failing band does not stop the later
    // ones.
    if (count == 1 || _previewWorkers <= 1) {
        // Every job runs, then the first error raised comes back.
        std::exception_ptr first;
        for (int band = 0; band < count; ++band) {
            try {
                job(band);
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
        return;
    }
    _pool.forEach(count, _previewWorkers, [&](int band) {
        // The pin above covers the calling thread; a pool thread needs its own for the length of
        // the job.
        const PinnedInkCalibration helperPin(_calibration);
        job(band);
    });
}

// Must be asked on the thread that called the stage, before runBands, since a pool thread would
// look in its own set.
bool PreviewBands::_serial(const char* stage) const { return debugSerialStages().count(stage) > 0; }

// Two bands of minRows must fit, otherwise the picture stays whole: with minRows 8, 15 rows give 1
// band and 20 rows give 2 bands of 10. Because the count is at most height / minRows, bandsOf
// cannot produce a band shorter than minRows.
int PreviewBands::bandsFor(int height, int workers, int minRows)
{
    if (minRows < 1)
        minRows = 1;
    if (height < 2 * minRows)
        return 1;
    return std::max(1, std::min(workers, height / minRows));
}

// Each band ends where the next begins, and the last ends at height, so no row is missed or
// doubled. Height 10, count 3 and halo 1 give bounds 0, 3, 6, 10; the middle band owns rows 3 to 5
// and reads 2 to 6. The product is taken in long long so that it cannot overflow int.
std::vector<PreviewBands::Band> PreviewBands::bandsOf(int height, int count, int halo)
{
    std::vector<Band> bands;
    if (count < 1 || height < 1)
        return bands;
    bands.reserve(count);
    for (int i = 0; i < count; ++i) {
        Band band;
        band.first = static_cast<int>(static_cast<long long>(height) * i / count);
        band.end = static_cast<int>(static_cast<long long>(height) * (i + 1) / count);
        band.sliceFirst = std::max(0, band.first - halo);
        band.sliceEnd = std::min(height, band.end + halo);
        bands.push_back(band);
    }
    return bands;
}

int PreviewBands::clarityHalo(int width) { return clarityRadius(width); }

// Runs a stage on slices that carry halo extra rows on both sides and keeps just the rows each
// band owns. The stage treats a slice's edge like a picture edge, so rows near a cut come out
// wrong and are thrown away. This equals the whole-picture result only if the stage reaches no
// further than halo rows and needs no figure taken over the full height.
EinkImage PreviewBands::map(const EinkImage& input, int halo, int minRows, const Stage& stage,
                            const std::vector<const Bytes*>& planes) const
{
    const EinkImage image = asUint8Rgb(input);
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = w * channels;
    // A band is kept longer than its two halos together, or most of the work would go into rows
    // that are discarded.
    const int count = bandsFor(height, _previewWorkers, std::max(minRows, 2 * halo + 1));
    // The copies below step by width * channels, which is wrong for padded rows, so a padded
    // picture goes through whole.
    if (count <= 1 || image.hasPadding())
        return stage(image, planes);

    const std::size_t pixels = w * static_cast<std::size_t>(height);
    for (const Bytes* plane : planes) {
        if (plane)
            requireBandPlane(*plane, pixels);
    }

    const std::vector<Band> bands = bandsOf(height, count, halo);
    // Every row belongs to exactly one band, which writes it straight here.
    EinkImage output = EinkImage::unsetLike(image, width, height);
    uint8_t* dst = output.mutableData();
    runBands(count, [&](int i) {
        const Band band = bands[static_cast<std::size_t>(i)];
        const int sliceRows = band.sliceEnd - band.sliceFirst;
        const uint8_t* src = image.row(band.sliceFirst);
        EinkImage slice = EinkImage::fromBytes(Bytes(src, src + rowBytes * sliceRows), width, sliceRows, channels);
        std::vector<Bytes> cut;
        // The reserve is needed: slicePlanes points into cut, and a reallocation would leave those
        // pointers dangling.
        cut.reserve(planes.size());
        std::vector<const Bytes*> slicePlanes;
        for (const Bytes* plane : planes) {
            if (plane)
                cut.push_back(copyRows(*plane, w, band.sliceFirst, band.sliceEnd));
            // A missing plane keeps its place as null, so the stage finds the others at the same
            // index.
            slicePlanes.push_back(plane ? &cut.back() : nullptr);
        }
        const EinkImage result = stage(std::move(slice), slicePlanes);
        // The row copy below assumes the slice's layout; another size would make it read outside
        // the result.
        if (result.width() != width || result.height() != sliceRows || result.channels() != channels) {
            throw std::logic_error("a band stage changed the slice's size or channels");
        }
        for (int y = band.first; y < band.end; ++y) {
            std::memcpy(dst + rowBytes * y, result.row(y - band.sliceFirst), rowBytes);
        }
    });
    return output;
}

EinkImage PreviewBands::gamma(const EinkImage& input, const Bytes* mouthHold, double gammaValue,
                              double mouthGamma) const
{
    if (_serial("gamma"))
        return applyGamma(input, mouthHold, gammaValue, mouthGamma);
    const EinkImage image = asUint8Rgb(input);
    const int height = image.height();
    const int count = bandsFor(height, _previewWorkers, kMinBandRows);
    if (count <= 1 || image.hasPadding())
        return applyGamma(image, mouthHold, gammaValue, mouthGamma);
    const std::size_t pixels = static_cast<std::size_t>(image.width()) * height;
    if (mouthHold)
        requireBandPlane(*mouthHold, pixels);

    // Pixel by pixel: no halo, each band maps its rows straight into the output.
    GammaBands bands(mouthHold ? mouthHold->data() : nullptr, gammaValue, mouthGamma);
    // The keys are filled in disjoint ranges first. The rows use a second runBands call, so they
    // start only after every key is ready.
    const std::vector<Band> keys = bandsOf(GammaBands::kKeys, count, 0);
    runBands(count, [&](int i) { bands.fill(keys[i].first, keys[i].end); });
    EinkImage output = EinkImage::unsetLike(image, image.width(), height);
    uint8_t* dst = output.mutableData();
    const std::vector<Band> rows = bandsOf(height, count, 0);
    runBands(count, [&](int i) { bands.rows(image, dst, rows[i].first, rows[i].end); });
    return output;
}

EinkImage PreviewBands::denoise(const EinkImage& image, double amount, const Bytes* plane, double planeAmount) const
{
    if (_serial("denoise"))
        return applyDenoise(image, amount, plane, planeAmount);
    // A halo of 1 is enough while the denoise filter looks no further than the adjacent rows; a
    // wider filter would need a larger value here.
    return map(image, 1, kMinBandRows,
               [amount, planeAmount](EinkImage slice, const std::vector<const Bytes*>& planes) {
                   return applyDenoise(std::move(slice), amount, planes.empty() ? nullptr : planes[0], planeAmount);
               },
               {plane});
}

EinkImage PreviewBands::clarity(const EinkImage& image, const Bytes* skinPlane, double amount) const
{
    if (_serial("clarity"))
        return applyClarity(image, skinPlane, amount);
    // The radius depends on the width alone, and slices keep the full width, so a band works with
    // the same radius as the whole picture. A halo of 20 asks for at least 42 rows per band.
    const int halo = clarityHalo(image.width());
    return map(image, halo, 2 * halo + 2,
               [amount](EinkImage slice, const std::vector<const Bytes*>& planes) {
                   return applyClarity(std::move(slice), planes.empty() ? nullptr : planes[0], amount);
               },
               {skinPlane});
}

EinkImage PreviewBands::sharpen(const EinkImage& input, double amount) const
{
    if (_serial("sharpen"))
        return applySharpening(input, amount);
    const EinkImage image = asUint8Rgb(input);
    const int height = image.height();
    const int count = bandsFor(height, _previewWorkers, std::max(kMinBandRows, 3));
    if (count <= 1 || image.hasPadding() || image.width() < 3)
        return applySharpening(image, amount);
    // Each band reads the input rows next to its own and writes its rows straight into the output.
    EinkImage output = EinkImage::unsetLike(image, image.width(), height);
    uint8_t* dst = output.mutableData();
    const std::vector<Band> rows = bandsOf(height, count, 1);
    // No slices are cut here: the bands read the shared input, which stays unchanged, so a
    // neighbour's finished rows cannot leak into the result.
    runBands(count, [&](int i) { sharpenImageRows(image, dst, rows[i].first, rows[i].end, amount); });
    return output;
}

EinkImage PreviewBands::surfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane) const
{
    if (_previewWorkers <= 1)
        return applySurfaceSmooth(std::move(image), hairPlane, skinPlane, 1);
    // Its parts wait for each other, so each needs a thread of its own: as
    // many parts as helpers are free now (the bytes are the same for any count).
    ProcessingPool::Gang gang(_pool, _previewWorkers);
    // The parts go to the gang and not to runBands, which may run several jobs in turn on one
    // thread; a part waiting for a later one would then never end.
    return applySurfaceSmooth(std::move(image), hairPlane, skinPlane, gang.size(),
                              [&](int parts, const std::function<void(int)>& part) {
                                  gang.run(parts, [&](int i) {
                                      const PinnedInkCalibration pin(_calibration);
                                      part(i);
                                  });
                              });
}

// Splits the height into a serial prefix and bands for the rest. With 800 rows, a prefix of 100
// and 4 workers, 700 / 8 = 87 is more than the workers, so 4 bands follow; with just 16 rows left
// there are at most 2.
PreviewBands::EnhancePlan PreviewBands::enhancePlan(const EnhanceGlobals& globals, int width, int height,
                                                    double darkFieldMute) const
{
    EnhancePlan plan;
    plan.serialRows = enhanceSerialPrefixRows(globals, width, height, darkFieldMute);
    const int remaining = height - plan.serialRows;
    if (_serial("enhance") || remaining < kEnhanceMinRemaining) {
        plan.bands = 1;
    } else {
        plan.bands = std::max(1, std::min(_previewWorkers, remaining / kMinBandRows));
    }
    return plan;
}

// Setup sees the whole picture, then the prefix runs, then the bands, and sharpening comes last.
// All bands share the one globals object, so the work that fills it has to be over before they
// start.
EinkImage PreviewBands::enhance(const EinkImage& input, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                                RgbPlanes* snapshot) const
{
    const EinkImage image = asUint8Rgb(input);
    const int width = image.width();
    const int height = image.height();
    EnhanceGlobals globals = enhanceSetup(image, args, hair, skin);
    const EnhancePlan plan = enhancePlan(globals, width, height, args.darkFieldMute);
    // A fresh output (the caller's image is never half-enhanced), enhanced in place.
    EinkImage out = image;

    if (plan.bands > 1 && !image.hasPadding()) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * image.channels();
        const int remaining = height - plan.serialRows;
        // Places the bands below the prefix: a prefix of 100 in 800 rows with 4 bands starts them
        // at 100, 275, 450 and 625, and bandFirst(4) is 800.
        const auto bandFirst = [&](int i) {
            return plan.serialRows + static_cast<int>(static_cast<long long>(remaining) * i / plan.bands);
        };
        // Replaces the copy with an unset picture, so every row must be copied in before it is
        // enhanced in place.
        out = EinkImage::unsetLike(image, width, height);
        uint8_t* dst = out.mutableData();
        const auto copyRowsOut = [&](int first, int end) {
            std::memcpy(dst + rowBytes * first, image.row(first), rowBytes * (end - first));
        };
        // The prefix reaches the first field pixel, so the dark-field map exists
        // (built on the whole picture) before any band starts.
        if (plan.serialRows > 0) {
            // All rows are copied, not just the prefix, because the map built during the prefix
            // reads the whole of out.
            const std::vector<Band> copies = bandsOf(height, plan.bands, 0);
            runBands(plan.bands, [&](int i) { copyRowsOut(copies[i].first, copies[i].end); });
            enhanceRows(out, 0, plan.serialRows, globals, args, skin, hair, snapshot, 0);
        }
        // Bands touch their own rows of the picture and the snapshot only.
        runBands(plan.bands, [&](int i) {
            const int first = bandFirst(i);
            const int end = bandFirst(i + 1);
            // Without a prefix nothing has been copied yet, so the band brings in its own rows
            // first.
            if (plan.serialRows == 0)
                copyRowsOut(first, end);
            enhanceRowsNoMapBuild(out, first, end, globals, args, skin, hair, snapshot, 0);
        });
    } else {
        // The same split into prefix and rest, on the calling thread; out already holds a copy of
        // the picture.
        if (plan.serialRows > 0)
            enhanceRows(out, 0, plan.serialRows, globals, args, skin, hair, snapshot, 0);
        enhanceRows(out, plan.serialRows, height, globals, args, skin, hair, snapshot, 0);
    }

    // Sharpening reads neighbouring rows, so it has to wait until all bands are enhanced. It picks
    // its own bands and has its own debug name.
    const double amount = sharpenAmount(args.sharpness);
    return amount > 0 ? sharpen(out, amount) : out;
}

// Counts target rows, not source rows: 800 rows with 4 workers give 4 bands, 8 rows give 2.
int PreviewBands::resizeBandCount(int targetHeight) const
{
    if (_serial("resize") || targetHeight < kResizeMinRows)
        return 1;
    return std::max(1, std::min(_previewWorkers, targetHeight / kResizeRowsPerBand));
}

// Cuts the target into bands, and each band resizes from just the source rows it needs. Pictures
// outside the plain 8-bit case, single bands and crops that already have the target size go to the
// serial function.
EinkImage PreviewBands::resizeAndCrop(const EinkImage& image, int width, int height) const
{
    if (image.isNull())
        throw std::invalid_argument("resizeAndCrop of an empty image");
    checkedPixelCount(width, height, "resizeAndCrop target");
    const CropRect crop = coverCropFor(image.width(), image.height(), width, height);
    const bool whole = crop.x == 0 && crop.y == 0 && crop.width == image.width() && crop.height == image.height();
    const int count = resizeBandCount(height);
    const bool fastPath = image.isEightBit() && !image.hasPalette() && !image.isTurned();
    if (!fastPath || count <= 1 || (crop.width == width && crop.height == height)) {
        // The qualifier is needed: inside this method the bare name means the method itself, which
        // would call itself without end.
        return tavelo::resizeAndCrop(image, width, height);
    }

    // The serial path crops into a new, unpadded image; only an uncropped,
    // padded source keeps the cubic resize however large the reduction.
    const bool area = crop.width >= kAreaMinReduction * width && crop.height >= kAreaMinReduction * height
                      && (!whole || !image.hasPadding());
    const int channels = image.channels();
    const std::size_t srcRowBytes = static_cast<std::size_t>(crop.width) * channels;
    const int sourceWidth = crop.width;
    const int sourceHeight = crop.height;

    EinkImage result = EinkImage::unsetLike(image, width, height);
    uint8_t* dst = result.mutableData();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    runBands(count, [&](int b) {
        const int start = static_cast<int>(static_cast<long long>(b) * height / count);
        const int end = static_cast<int>(static_cast<long long>(b + 1) * height / count);
        // The row range is worked out from the full target and source heights, so sampling
        // positions do not depend on where the bands are cut. Neighbouring bands may need the same
        // source rows, and each copies its own.
        const SourceRows rows = area ? areaSourceRowsFor(height, sourceHeight, start, end)
                                     : cubicSourceRowsFor(height, sourceHeight, start, end);
        // The band's source rows of the crop rectangle, packed.
        Bytes source(srcRowBytes * (rows.end - rows.first));
        for (int j = rows.first; j < rows.end; ++j) {
            std::memcpy(source.data() + srcRowBytes * (j - rows.first),
                        image.row(crop.y + j) + static_cast<std::size_t>(crop.x) * channels, srcRowBytes);
        }
        // source begins at crop row rows.first, which is passed along so that the resize can turn
        // crop rows into buffer rows.
        const Bytes out = area ? copyResizeAreaRows(height, channels, source, rows.first, sourceHeight, sourceWidth,
                                                    width, start, end)
                               : copyResizeCubicFastRows(height, channels, source, rows.first, sourceHeight,
                                                         sourceWidth, width, start, end);
        // Checked before the copy, because a longer result would run into the next band's rows
        // while that band may be writing them.
        if (out.size() != rowBytes * (end - start))
            throw std::logic_error("a resize band gave the wrong row count");
        std::memcpy(dst + rowBytes * start, out.data(), out.size());
    });
    return result;
}

} // namespace tavelo

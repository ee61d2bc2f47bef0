/*
 * Runs preview stages on horizontal bands of rows and joins the results into one picture. map()
 * carries gamma, denoise, clarity and sharpen: it cuts the slices on the calling thread, gives
 * each to a BandRunner thread and copies the kept rows into a new image once finish() has
 * returned. enhance() and resizeAndCrop() cut their own jobs, since one starts with a serial
 * prefix and the other has different source and target rows. Work that comes to a single band, or
 * whose stage is named in debugSerialStages(), runs whole on the calling thread.
 */
#include "tavelo_shared/processing/preview_bands.h"

#include "tavelo_shared/processing/clarity.h"
#include "tavelo_shared/processing/crop_apply.h"
#include "tavelo_shared/processing/denoise.h"
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhancement.h"
#include "tavelo_shared/processing/enhancement_bands.h"
#include "tavelo_shared/processing/fast_resize.h"
#include "tavelo_shared/processing/sharpening.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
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

// Starts one thread per band, each with the run's inks pinned, and collects
// the results in band order. Every thread is joined before finish() returns
// or throws, and before the runner is destroyed.
template <class T>
class BandRunner {
public:
    // Both result vectors get their full size here and never grow, so a running thread can write
    // its own slot without a lock while later bands are still being started.
    BandRunner(std::size_t count, const InkCalibration& calibration)
        : _results(count), _errors(count), _calibration(calibration)
    {
        _threads.reserve(count);
    }
    ~BandRunner() { joinAll(); }
    BandRunner(const BandRunner&) = delete;
    BandRunner& operator=(const BandRunner&) = delete;

    // `job` owns its inputs; it runs on a new thread.
    template <class Job>
    void start(std::size_t band, Job job)
    {
        // The inks are copied into the thread's closure and pinned inside the new thread, before
        // the job runs.
        _threads.emplace_back([this, band, job = std::move(job), calibration = _calibration]() mutable {
            try {
                PinnedInkCalibration pin(calibration);
                _results[band].emplace(job());
            } catch (...) {
                // The number records the order in which failures were caught, not the band order.
                // If band 3 fails before band 1, band 3 gets 0 and band 1 gets 1, and finish()
                // rethrows band 3's error.
                _errors[band] = Failure{_sequence.fetch_add(1), std::current_exception()};
            }
        });
    }

    // Waits for every band; rethrows the error raised first, else the results in band order.
    std::vector<T> finish()
    {
        // Joining comes first: it makes the threads' writes visible here, so the slots can be read
        // without a lock.
        joinAll();
        const Failure* first = nullptr;
        for (const auto& error : _errors) {
            if (error && (!first || error->sequence < first->sequence)) first = &*error;
        }
        if (first) std::rethrow_exception(first->error);
        std::vector<T> out;
        out.reserve(_results.size());
        // With no error recorded, every slot was filled by its job, so the dereference holds. The
        // values are moved out, which makes finish() a call for once per runner.
        for (auto& result : _results) out.push_back(std::move(*result));
        return out;
    }

private:
    struct Failure {
        int sequence = 0;
        std::exception_ptr error;
    };
    void joinAll()
    {
        // The joinable() test lets the destructor run this again after finish() has already joined
        // the threads.
        for (auto& thread : _threads) {
            if (thread.joinable()) thread.join();
        }
    }

    std::vector<std::optional<T>> _results;
    std::vector<std::optional<Failure>> _errors;
    std::atomic<int> _sequence{0};
    InkCalibration _calibration;
    std::vector<std::thread> _threads;
};

// A band's own rows of a processed slice.
struct BandRows {
    int first = 0;
    int rows = 0;
    Bytes bytes;
};

// Copies rows [first, end) of a plane with one byte per pixel. The plane must hold at least end *
// width bytes; map() checks that before it cuts.
Bytes copyRows(const Bytes& plane, std::size_t width, int first, int end)
{
    return Bytes(plane.begin() + static_cast<std::ptrdiff_t>(first * width),
                 plane.begin() + static_cast<std::ptrdiff_t>(end * width));
}

} // namespace

std::set<std::string>& debugSerialStages()
{
    thread_local std::set<std::string> stages;
    return stages;
}

PreviewBands::PreviewBands(int previewWorkers, InkCalibration calibration)
    : _previewWorkers(previewWorkers), _calibration(std::move(calibration))
{
}

// Looks in the calling thread's set, so it has to be asked before the work moves to band threads,
// whose own sets start empty.
bool PreviewBands::_serial(const char* stage) const { return debugSerialStages().count(stage) > 0; }

int PreviewBands::bandsFor(int height, int workers, int minRows)
{
    // Keeps the division below from dividing by zero.
    if (minRows < 1) minRows = 1;
    if (height < 2 * minRows) return 1;
    // With 4 workers and minRows 8, a height of 100 gives min(4, 12) = 4 bands, 20 gives min(4, 2)
    // = 2, and 15 has already returned 1.
    return std::max(1, std::min(workers, height / minRows));
}

std::vector<PreviewBands::Band> PreviewBands::bandsOf(int height, int count, int halo)
{
    std::vector<Band> bands;
    if (count < 1 || height < 1) return bands;
    bands.reserve(count);
    for (int i = 0; i < count; ++i) {
        Band band;
        // Each band's end is computed by the same formula as the next band's first, so the bands
        // leave no gap and no overlap. Height 10 in 3 bands gives 0-3, 3-6 and 6-10; with halo 1
        // the slices are 0-4, 2-7 and 5-10. The product is taken in long long so that it can't
        // overflow an int.
        band.first = static_cast<int>(static_cast<long long>(height) * i / count);
        band.end = static_cast<int>(static_cast<long long>(height) * (i + 1) / count);
        // Halos are cut off at the picture's edges, so the outer bands have the same border there
        // as the whole picture.
        band.sliceFirst = std::max(0, band.first - halo);
        band.sliceEnd = std::min(height, band.end + halo);
        bands.push_back(band);
    }
    return bands;
}

int PreviewBands::clarityHalo(int width) { return clarityRadius(width); }

EinkImage PreviewBands::map(const EinkImage& input, int halo, int minRows, const Stage& stage,
                            const std::vector<const Bytes*>& planes) const
{
    const EinkImage image = asUint8Rgb(input);
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = w * channels;
    // A band is kept taller than both its halos together, whatever minimum the stage asks for:
    // halo 1 with minRows 8 stays at 8, while halo 10 needs at least 21 rows.
    const int count = bandsFor(height, _previewWorkers, std::max(minRows, 2 * halo + 1));
    // A single band needs no cutting, and the copies below read several rows in one run, which
    // only works when rows follow each other without padding. In both cases the stage gets the
    // whole picture and the caller's planes.
    if (count <= 1 || image.hasPadding()) return stage(image, planes);

    const std::size_t pixels = w * static_cast<std::size_t>(height);
    for (const Bytes* plane : planes) {
        // Checked before any thread starts, because copyRows does no bounds check of its own. A
        // plane with spare bytes at its end is accepted.
        if (plane && plane->size() < pixels) {
            throw std::out_of_range("a band plane holds " + std::to_string(plane->size()) + " bytes, the picture "
                                    + std::to_string(pixels) + " pixels");
        }
    }

    const std::vector<Band> bands = bandsOf(height, count, halo);
    BandRunner<BandRows> runner(bands.size(), _calibration);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const Band band = bands[i];
        const uint8_t* src = image.row(band.sliceFirst);
        // One copy takes all the slice's rows from the first row's pointer, relying on the padding
        // test above.
        Bytes rows(src, src + rowBytes * (band.sliceEnd - band.sliceFirst));
        // An absent plane keeps an empty slot, so the stage finds each plane at the index where
        // the caller put it.
        std::vector<std::optional<Bytes>> slices;
        slices.reserve(planes.size());
        for (const Bytes* plane : planes) {
            if (plane) slices.emplace_back(copyRows(*plane, w, band.sliceFirst, band.sliceEnd));
            else slices.emplace_back(std::nullopt);
        }
        // The job takes its rows and plane slices by move and its own copy of the stage, so it
        // holds no reference to this call's locals.
        runner.start(i, [rows = std::move(rows), slices = std::move(slices), stage, band, width,
                         channels]() mutable {
            const int sliceRows = band.sliceEnd - band.sliceFirst;
            EinkImage slice = EinkImage::fromBytes(std::move(rows), width, sliceRows, channels);
            std::vector<const Bytes*> slicePlanes;
            // These pointers lead into the job's own slices, which stay in place until the stage
            // has returned.
            for (const auto& plane : slices) slicePlanes.push_back(plane ? &*plane : nullptr);
            const EinkImage result = stage(std::move(slice), slicePlanes);
            // The copy below takes its offsets from the slice's size, so a stage that changed it
            // would have rows read from the wrong place or past the end.
            if (result.width() != width || result.height() != sliceRows || result.channels() != channels) {
                throw std::logic_error("a band stage changed the slice's size or channels");
            }
            BandRows out{band.first, band.end - band.first, {}};
            const std::size_t bytes = static_cast<std::size_t>(width) * channels;
            out.bytes.resize(bytes * out.rows);
            for (int r = 0; r < out.rows; ++r) {
                // Skips the upper halo: band 3-6 with slice 2-7 keeps result rows 1, 2 and 3. The
                // halo rows only served as neighbours and are dropped.
                std::memcpy(out.bytes.data() + bytes * r, result.row(band.first - band.sliceFirst + r), bytes);
            }
            return out;
        });
    }
    // Throws here if a band failed, before the output image is even made.
    const std::vector<BandRows> done = runner.finish();

    // Every row belongs to exactly one band, so the output needs no copy of the input first.
    EinkImage output = EinkImage::blankLike(image, width, height);
    uint8_t* dst = output.mutableData();
    for (const BandRows& band : done) {
        std::memcpy(dst + rowBytes * band.first, band.bytes.data(), band.bytes.size());
    }
    return output;
}

EinkImage PreviewBands::gamma(const EinkImage& image, const Bytes* mouthHold, double gammaValue,
                              double mouthGamma) const
{
    if (_serial("gamma")) return applyGamma(image, mouthHold, gammaValue, mouthGamma);
    // A halo of 0 gives each band exactly its own rows. The plane list always has one entry, null
    // when there is no mouthHold, and map() hands that null on to the stage.
    return map(
        image, 0, kMinBandRows,
        [gammaValue, mouthGamma](EinkImage slice, const std::vector<const Bytes*>& planes) {
            return applyGamma(std::move(slice), planes.empty() ? nullptr : planes[0], gammaValue, mouthGamma);
        },
        {mouthHold});
}

EinkImage PreviewBands::denoise(const EinkImage& image, double amount, const Bytes* plane, double planeAmount) const
{
    if (_serial("denoise")) return applyDenoise(image, amount, plane, planeAmount);
    // One halo row on either side gives the band's edge rows their direct neighbours from the
    // adjoining bands.
    return map(
        image, 1, kMinBandRows,
        [amount, planeAmount](EinkImage slice, const std::vector<const Bytes*>& planes) {
            return applyDenoise(std::move(slice), amount, planes.empty() ? nullptr : planes[0], planeAmount);
        },
        {plane});
}

EinkImage PreviewBands::clarity(const EinkImage& image, const Bytes* skinPlane, double amount) const
{
    if (_serial("clarity")) return applyClarity(image, skinPlane, amount);
    // The halo depends on the width alone, and a slice keeps the full width. A halo of 10 asks for
    // 22 rows a band, so pictures under 44 rows run whole.
    const int halo = clarityHalo(image.width());
    return map(
        image, halo, 2 * halo + 2,
        [amount](EinkImage slice, const std::vector<const Bytes*>& planes) {
            return applyClarity(std::move(slice), planes.empty() ? nullptr : planes[0], amount);
        },
        {skinPlane});
}

EinkImage PreviewBands::sharpen(const EinkImage& image, double amount) const
{
    if (_serial("sharpen")) return applySharpening(image, amount);
    return map(image, 1, kMinBandRows, [amount](const EinkImage& slice, const std::vector<const Bytes*>&) {
        return applySharpening(slice, amount);
    });
}

PreviewBands::EnhancePlan PreviewBands::enhancePlan(const EnhanceGlobals& globals, int width, int height,
                                                    double darkFieldMute) const
{
    EnhancePlan plan;
    // Only the rows below the serial prefix are shared out. With 4 workers, height 100 and a
    // prefix of 30, the remaining 70 rows give min(4, 70 / 8) = 4 bands; a remainder of 15 stays
    // in one.
    plan.serialRows = enhanceSerialPrefixRows(globals, width, height, darkFieldMute);
    const int remaining = height - plan.serialRows;
    if (_serial("enhance") || remaining < kEnhanceMinRemaining) {
        plan.bands = 1;
    } else {
        plan.bands = std::max(1, std::min(_previewWorkers, remaining / kMinBandRows));
    }
    return plan;
}

EinkImage PreviewBands::enhance(const EinkImage& input, const EnhanceArgs& args, const Bytes* skin, const Bytes* hair,
                                RgbPlanes* snapshot) const
{
    // Worked on in place; the caller's image is not changed (copy on write).
    EinkImage image = asUint8Rgb(input);
    const int width = image.width();
    const int height = image.height();
    // Set up once from the whole picture, before any row is enhanced, so that all bands work from
    // the same globals.
    EnhanceGlobals globals = enhanceSetup(image, args, hair, skin);
    const EnhancePlan plan = enhancePlan(globals, width, height, args.darkFieldMute);
    // The prefix reaches the first field pixel, so the dark-field map exists
    // (built on the whole picture) before any band starts.
    if (plan.serialRows > 0) enhanceRows(image, 0, plan.serialRows, globals, args, skin, hair, snapshot, 0);

    if (plan.bands > 1 && !image.hasPadding()) {
        const int remaining = height - plan.serialRows;
        BandRunner<EnhanceBandOut> runner(plan.bands, _calibration);
        for (int i = 0; i < plan.bands; ++i) {
            // Bounds are counted from the end of the prefix: 70 rows after a prefix of 30 in 4
            // bands begin at 30, 47, 65 and 82, and the last ends at 100.
            const int first = plan.serialRows + static_cast<int>(static_cast<long long>(remaining) * i / plan.bands);
            const int end =
                plan.serialRows + static_cast<int>(static_cast<long long>(remaining) * (i + 1) / plan.bands);
            EnhanceBandJob job = cutEnhanceBandJob(image, globals, args, skin, hair, snapshot, first, end - first);
            runner.start(static_cast<std::size_t>(i),
                         [job = std::move(job)]() mutable { return enhanceBandRun(std::move(job)); });
        }
        // finish() returns only when all bands have succeeded, so no band's output is stitched in
        // if one of them failed.
        for (const EnhanceBandOut& out : runner.finish()) stitchEnhanceBandOut(image, snapshot, out);
    } else {
        enhanceRows(image, plan.serialRows, height, globals, args, skin, hair, snapshot, 0);
    }

    // Sharpening waits for the stitched picture because its halo rows must already be enhanced. It
    // checks its own stage name, so it may run in bands even when "enhance" is set to run whole.
    const double amount = sharpenAmount(args.sharpness);
    return amount > 0 ? sharpen(image, amount) : image;
}

int PreviewBands::resizeBandCount(int targetHeight) const
{
    if (_serial("resize") || targetHeight < kResizeMinRows) return 1;
    // With 4 workers, 10 target rows give min(4, 10 / 4) = 2 bands and 7 rows stay whole.
    return std::max(1, std::min(_previewWorkers, targetHeight / kResizeRowsPerBand));
}

EinkImage PreviewBands::resizeAndCrop(const EinkImage& image, int width, int height) const
{
    if (image.isNull()) throw std::invalid_argument("resizeAndCrop of an empty image");
    // Called for its check alone; the count it returns is not needed.
    checkedPixelCount(width, height, "resizeAndCrop target");
    const CropRect crop = coverCropFor(image.width(), image.height(), width, height);
    const bool whole = crop.x == 0 && crop.y == 0 && crop.width == image.width() && crop.height == image.height();
    const int count = resizeBandCount(height);
    const bool fastPath = image.isEightBit() && !image.hasPalette() && !image.isTurned();
    // The band copies below work on plain 8-bit rows. Other formats, a single band and a crop that
    // already has the target size go to the whole-picture function.
    if (!fastPath || count <= 1 || (crop.width == width && crop.height == height)) {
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

    BandRunner<std::pair<int, Bytes>> runner(static_cast<std::size_t>(count), _calibration);
    for (int b = 0; b < count; ++b) {
        // Bands divide the target rows; the source rows each one needs are worked out from them,
        // and neighbouring bands may need some of the same ones.
        const int start = static_cast<int>(static_cast<long long>(b) * height / count);
        const int end = static_cast<int>(static_cast<long long>(b + 1) * height / count);
        const SourceRows rows = area ? areaSourceRowsFor(height, sourceHeight, start, end)
                                     : cubicSourceRowsFor(height, sourceHeight, start, end);
        // The band's source rows of the crop rectangle, packed.
        Bytes source(srcRowBytes * (rows.end - rows.first));
        // j counts from the top of the crop, not of the image: with crop.y 20 and source rows 5-9,
        // image rows 25 to 28 are copied.
        for (int j = rows.first; j < rows.end; ++j) {
            std::memcpy(source.data() + srcRowBytes * (j - rows.first),
                        image.row(crop.y + j) + static_cast<std::size_t>(crop.x) * channels, srcRowBytes);
        }
        runner.start(static_cast<std::size_t>(b), [source = std::move(source), area, rows, start, end, height,
                                                   width, channels, sourceWidth, sourceHeight]() {
            // The full source and target heights are passed along with rows.first, so a band is
            // sampled at its position in the whole picture rather than as a small picture of its
            // own.
            Bytes out = area ? copyResizeAreaRows(height, channels, source, rows.first, sourceHeight, sourceWidth,
                                                  width, start, end)
                             : copyResizeCubicFastRows(height, channels, source, rows.first, sourceHeight,
                                                       sourceWidth, width, start, end);
            return std::pair<int, Bytes>(start, std::move(out));
        });
    }
    const auto done = runner.finish();
    EinkImage result = EinkImage::blankLike(image, width, height);
    uint8_t* dst = result.mutableData();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    // Each band carries its first target row, which fixes where its bytes go.
    for (const auto& [start, bytes] : done) std::memcpy(dst + rowBytes * start, bytes.data(), bytes.size());
    return result;
}

} // namespace tavelo

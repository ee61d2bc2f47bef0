/*
 * Renders a photo as the panel's inks would show it, at 600 x 800 up to twice that size.
 * previewImage runs the whole chain: prologue, tone, enhancement, smoothing, dithering to ink
 * indices, and painting those indices in colour. The process functions wrap it, pin one ink
 * calibration for the run and choose the output form; with PreviewBands some stages are shared
 * among workers. Masks and face rectangles must follow each change of the picture's geometry,
 * since later stages index them by the same pixels. threadCore serves only the closing log line.
 */
#include "tavelo_shared/processing/preview/eink_preview.h"

#include "tavelo_shared/processing/dither/ostromoukhov_ditherer.h"
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/filters/black_and_white.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tavelo_shared/processing/image/png_codec.h"
#include "tavelo_shared/processing/people/mouth_hold.h"
#include "tavelo_shared/processing/people/portrait_folds.h"
#include "tavelo_shared/processing/people/skin_regions.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"
#include "tavelo_shared/processing/preview/preview_bands.h"
#include "tavelo_shared/processing/preview/preview_ditherer.h"
#include "tavelo_shared/processing/stage_inputs.h"
#include "tavelo_shared/processing/tone/auto_levels.h"
#include "tavelo_shared/processing/tone/gamma.h"
#include "tavelo_shared/processing/tone/print_curve.h"
#include "tavelo_shared/processing/tone/white_balance.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo {

namespace {

// Portrait size at scale 1; the upper limit of 2 gives 1200 x 1600.
constexpr int kPreviewBaseWidth = 600;
constexpr int kPreviewBaseHeight = 800;
// Below 1 the grid is smaller than the 600 x 800 preview; above 2 larger than the panel.
constexpr double kMinPreviewScale = 1.0;
constexpr double kMaxPreviewScale = 2.0;

// The pointer is valid only while the optional keeps its value; resetting or reassigning the
// optional ends that.
const Bytes* ptr(const std::optional<Bytes>& plane) { return plane ? &*plane : nullptr; }

// The stages that the band-parallel preview cuts into bands; the others run
// the same way in both forms.
EinkImage gammaStage(const PreviewBands* bands, const EinkImage& image, const Bytes* mouth, double gamma,
                     double mouthGamma)
{
    return bands ? bands->gamma(image, mouth, gamma, mouthGamma) : applyGamma(image, mouth, gamma, mouthGamma);
}

// Takes the image by value: the plain path moves it on into applyDenoise, while the band path
// reads it from here and returns a new one.
EinkImage denoiseStage(const PreviewBands* bands, EinkImage image, double amount, const Bytes* plane = nullptr,
                       double planeAmount = 0.0)
{
    return bands ? bands->denoise(image, amount, plane, planeAmount)
                 : applyDenoise(std::move(image), amount, plane, planeAmount);
}

} // namespace

PreviewPixels PreviewPixels::of(const EinkImage& image)
{
    return PreviewPixels{image.toRgbaBytes(), image.width(), image.height()};
}

PreviewGrid previewGridFor(const EinkProcessParams& p)
{
    const double s = p.previewScale;
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(s >= kMinPreviewScale && s <= kMaxPreviewScale)) {
        throw std::invalid_argument("previewScale must be between 1 (600x800) and 2 (the full 1200x1600 panel grid)");
    }
    // Scale 1.5 gives a short side of 900 and a long side of 1200: 900 x 1200 in portrait, 1200 x
    // 900 in landscape.
    const int shortSide = static_cast<int>(std::lround(kPreviewBaseWidth * s));
    const int longSide = static_cast<int>(std::lround(kPreviewBaseHeight * s));
    return p.isLandscape ? PreviewGrid{longSide, shortSide} : PreviewGrid{shortSide, longSide};
}

InkTable previewPaintTable(bool useSpectra6Palette)
{
    return useSpectra6Palette ? measuredInks() : kLumConservePalette;
}

EinkImage paintInks(std::span<const int32_t> indices, int width, int height, const InkTable& paint)
{
    const std::size_t n = checkedPixelCount(width, height, "painted preview");
    // The loop below reads one index per pixel, so a shorter list would be read past its end.
    if (indices.size() != n) {
        throw std::invalid_argument("painting " + std::to_string(indices.size()) + " inks into " + std::to_string(width)
                                    + "x" + std::to_string(height) + " pixels");
    }
    // Clamping each ink once here keeps the cast to a byte from wrapping, and the pixel loop only
    // has to copy.
    uint8_t colours[kInkCount][3];
    for (int k = 0; k < kInkCount; ++k) {
        for (int c = 0; c < 3; ++c)
            colours[k][c] = static_cast<uint8_t>(std::clamp(paint[k][c], 0, 255));
    }
    EinkImage painted(width, height, 3);
    uint8_t* dst = painted.mutableData();
    for (std::size_t i = 0; i < n; ++i, dst += 3) {
        const int32_t ink = indices[i];
        // Checked before the table lookup, as an index outside the table would read foreign
        // memory.
        if (ink < 0 || ink >= kInkCount)
            throw std::out_of_range("ink index " + std::to_string(ink) + " is outside 0..5");
        dst[0] = colours[ink][0];
        dst[1] = colours[ink][1];
        dst[2] = colours[ink][2];
    }
    return painted;
}

int threadCore()
{
    // The path exists only on Linux-like systems; elsewhere the open fails and the core is
    // reported as -1.
    std::ifstream file("/proc/thread-self/stat");
    if (!file)
        return -1;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return threadCoreOf(text);
}

int threadCoreOf(std::string_view text)
{
    // The command name may hold blanks and ')': the fields start after the last one.
    const std::size_t paren = text.rfind(')');
    // Also covers a text that ends at the parenthesis, where substr would throw for a start beyond
    // the end.
    if (paren == std::string_view::npos || paren + 2 > text.size())
        return -1;
    // Fields after the command name, split at single blanks; the 37th is the processor.
    const std::string_view rest = text.substr(paren + 2);
    // The first entry is the state, field 3 of the stat line, so fields[36] is field 39. Two
    // blanks in a row would yield an empty entry and shift the count.
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (true) {
        const std::size_t blank = rest.find(' ', from);
        fields.push_back(rest.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
        if (blank == std::string_view::npos)
            break;
        from = blank + 1;
    }
    if (fields.size() < 37)
        return -1;
    std::string field(fields[36]);
    // When the processor is the last field of the text, it still carries the line end.
    while (!field.empty() && (field.back() == '\n' || field.back() == '\r'))
        field.pop_back();
    if (field.empty())
        return -1;
    try {
        std::size_t used = 0;
        const int core = std::stoi(field, &used);
        // stoi stops at the first character that is not a digit, so "3x" would pass as 3 without
        // this comparison.
        return used == field.size() ? core : -1;
    } catch (const std::exception&) {
        // stoi throws when there is no number or it does not fit an int; both mean the core is
        // unknown.
        return -1;
    }
}

EinkImage previewImage(const EinkProcessParams& p, const PreviewBands* bands)
{
    StageTimer timer;
    const int coreAtStart = threadCore();

    EinkImage decoded = preDecodedImage(p);
    timer.mark("decode+crop");

    const PreviewGrid grid = previewGridFor(p);
    int W = grid.width;
    int H = grid.height;
    // With no mark for the folds, their time is counted in the "fuzz+analyze" lap.
    Prologue prologue = runPrologue(p, std::move(decoded), W, H, bands, timer,
                                    {.resize = "resize", .folds = nullptr, .printCurve = "fuzz+analyze"});
    EinkImage image = std::move(prologue.photo);
    std::optional<FaceRects> faceRects = std::move(prologue.faceRects);
    std::optional<Bytes> skin = std::move(prologue.skin);
    std::optional<Bytes> hair = std::move(prologue.hair);

    double gainR = p.whiteBalanceR;
    double gainB = p.whiteBalanceB;
    if (p.autoWhiteBalance) {
        const auto [autoR, autoB] = estimateAutoWhiteBalance(image);
        // The estimate multiplies the record's own gain instead of replacing it: 1.10 with an
        // estimate of 0.90 gives 0.99.
        gainR *= autoR;
        gainB *= autoB;
    }
    if (std::fabs(gainR - 1.0) > kWhiteBalanceEpsilon || std::fabs(p.whiteBalanceG - 1.0) > kWhiteBalanceEpsilon
        || std::fabs(gainB - 1.0) > kWhiteBalanceEpsilon) {
        image = applyWhiteBalance(std::move(image), gainR, gainB);
    }
    if (p.applyAutoLevels)
        image = applyAutoLevels(std::move(image));
    if (std::fabs(p.gamma - 1.0) > kGammaEpsilon) {
        // Built only when gamma runs, from the skin plane in the photo's orientation, which still
        // matches the image here.
        const std::optional<Bytes> mouth = mouthHoldFor(p, ptr(skin), W, H);
        image = gammaStage(bands, image, ptr(mouth), p.gamma, p.mouthGamma);
    }
    if (std::fabs(p.clarity) > kFilterActiveThreshold) {
        // Only the light denoise runs ahead of clarity. An amount set in the record is applied
        // further down, after surface smoothing.
        if (!(p.denoise > kFilterActiveThreshold))
            image = denoiseStage(bands, std::move(image), kPreClarityDenoise);
        image =
            bands ? bands->clarity(image, ptr(skin), p.clarity) : applyClarity(std::move(image), ptr(skin), p.clarity);
    }
    // Ostromoukhov reads neither bias maps nor skin regions, so it needs no snapshot.
    std::optional<RgbPlanes> snapshot;
    // Sized before the landscape turn, like the image that enhancement works on. Without a
    // snapshot, assembleDitherMaps makes no bias maps and no region lift.
    if (p.warmToneV2 && !p.blackAndWhite && !p.useOstro)
        snapshot.emplace(W, H);
    timer.mark("wb+gamma+denoise+clarity");

    // The arguments take the face rectangles before they are turned, in the same orientation as
    // the image being enhanced.
    const EnhanceArgs args = enhanceArgsFrom(p, faceRects);
    RgbPlanes* snap = snapshot ? &*snapshot : nullptr;
    image = bands ? bands->enhance(image, args, ptr(skin), ptr(hair), snap)
                  : applyEnhancementsAdvanced(std::move(image), args, ptr(skin), ptr(hair), snap);
    timer.mark("enhance");

    // Changes the image in place and needs at least one person plane to know where to act.
    if (p.depixel > 0 && (skin || hair))
        depixelContrastImage(image, ptr(skin), ptr(hair), p.depixel);

    if (p.isLandscape) {
        // Dithering always sees the panel's portrait layout.
        if (snapshot)
            snapshot = rotateMinus90(*snapshot);
        if (skin)
            skin = rotateMinus90Plane(*skin, W, H);
        if (hair)
            hair = rotateMinus90Plane(*hair, W, H);
        if (faceRects)
            faceRects = rotateRectsMinus90(*faceRects, W);
        image = image.rotateMinus90();
        // Swapped last, because the plane and rectangle rotations above need the size from before
        // the turn. From here on W is the short side.
        std::swap(W, H);
    }

    // Not cut into bands (its grid and box means span the picture), but its
    // steps are shared out over the preview's workers, with the same bytes.
    if (p.surfaceSmooth > 0.0) {
        image = bands ? bands->surfaceSmooth(std::move(image), ptr(hair), ptr(skin))
                      : applySurfaceSmooth(std::move(image), ptr(hair), ptr(skin));
    }
    std::optional<Bytes> depixelPlane;
    if (p.depixel > 0)
        depixelPlane = depixelDenoisePlane(ptr(skin), ptr(hair), static_cast<std::size_t>(W) * H);
    // A depixel plane alone is enough to start this pass, even when the record's denoise amount is
    // below the threshold.
    if (p.denoise > kFilterActiveThreshold || depixelPlane)
        image = denoiseStage(bands, std::move(image), p.denoise, ptr(depixelPlane), p.depixel);
    depixelPlane.reset();
    // Comes after all colour filters, so the ditherer receives the grey picture.
    if (p.blackAndWhite)
        image = toLuminanceImage(std::move(image));

    std::vector<int32_t> indices;
    if (p.useOstro) {
        // Only the previews read useOstro: the panel always takes the
        // error-diffusion ditherer.
        indices = ostromoukhovDither(image, ditherInputsFrom(p));
    } else {
        // The ditherer works on these separate planes, which the skin-region lift changes; image
        // itself is not read again.
        RgbPlanes planes = readRgbPlanes(image);
        const DitherMaps maps = assembleDitherMaps(p, planes, snapshot ? &*snapshot : nullptr, ptr(skin),
                                                   faceRects ? &*faceRects : nullptr);
        // Frees the snapshot before the dither, as nothing below reads it. maps, in contrast, has
        // to stay alive until previewJjnDither returns, because inputs points into it.
        snapshot.reset();
        timer.mark("finalDenoise+lift+gate");

        DitherInputs inputs = ditherInputsWith(p, maps, ptr(hair));
        inputs.workers = bands ? bands->previewWorkers() : 1;
        indices = previewJjnDither(planes, inputs);
    }
    timer.mark("dither");

    // W and H are still the portrait layout the indices were made in, so painting has to come
    // before the turn back.
    EinkImage painted = paintInks(indices, W, H, previewPaintTable(p.useSpectra6Palette));
    indices = {};
    timer.mark("paint");

    if (p.isLandscape)
        painted = painted.rotatePlus90(); // back to the photo's orientation
    // Read after the turn but before the log text is built. The mark that follows closes the last
    // lap, so text() includes it.
    const long long total = timer.elapsedMs();
    timer.mark("rotate");
    // The size logged is that of the dithered grid, which for landscape is portrait. Two different
    // core numbers show that the thread was moved during the run.
    EinkProcessorCore::log("[EinkCore] ⚡ Preview complete in " + std::to_string(total) + "ms · stages: " + timer.text()
                           + std::to_string(W) + "x" + std::to_string(H) + " · core " + std::to_string(coreAtStart)
                           + "→" + std::to_string(threadCore()));
    return painted;
}

Bytes processPreviewSync(const EinkProcessParams& params)
{
    if (params.useBasicProcessor)
        return EinkProcessorBasic::processPreviewSync(params);
    // Has to live until previewImage returns, since both dithering and painting look up inks. The
    // basic processor above runs without this pin.
    const PinnedInkCalibration pin; // one set of inks for the whole run
    return encodePng(previewImage(params));
}

PreviewPixels processPreviewPixelsSync(const EinkProcessParams& params)
{
    if (params.useBasicProcessor) {
        const Bytes png = EinkProcessorBasic::processPreviewSync(params);
        EinkImage decoded;
        try {
            decoded = decodePng(png);
        } catch (const std::runtime_error&) {
            // A PNG that cannot be decoded becomes a null image, so it ends in the same error as
            // an empty result. Exceptions of other types pass through.
            decoded = EinkImage();
        }
        if (decoded.isNull())
            throw std::runtime_error("the basic processor returned no preview");
        return PreviewPixels::of(decoded);
    }
    const PinnedInkCalibration pin;
    return PreviewPixels::of(previewImage(params));
}

PreviewPixels processPreviewPixelsParallel(const EinkProcessParams& params, int workers)
{
    // A single worker gains nothing from bands, and the basic processor has no band form, so both
    // take the serial path.
    if (workers <= 1 || params.useBasicProcessor)
        return processPreviewPixelsSync(params);
    const PinnedInkCalibration pin;
    // The bands receive the calibration pinned by this thread, so their work uses the same inks.
    // Declared after pin, they are destroyed before it is released.
    const PreviewBands bands(workers, pin.calibration());
    return PreviewPixels::of(previewImage(params, &bands));
}

} // namespace tavelo

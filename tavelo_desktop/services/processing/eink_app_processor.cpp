/*
 * Turns a photo's encoded bytes into a panel image or a fast PNG preview, and paints a panel image
 * back into a PNG. Both photo runs take the same path: a worker sizes the memory need, the
 * coroutine waits for room in the shared budget, a second worker decodes and fits, the planes are
 * checked against the decoded photo, and a third worker runs the processor core. Failures inside
 * workers travel back as outcomes and are thrown again in the awaiting coroutine. The reserved
 * room sits in a local of that coroutine, so it covers decoding and processing alike. The RAW and
 * HEIF conversions share the worker scheme but reserve no room.
 */
#include "tavelo_desktop/services/processing/eink_app_processor.h"

#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/image/fast_resize.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tavelo_shared/processing/preview/eink_preview.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

// PNG levels: the fast preview favours speed, the panel picture the codec's default.
constexpr int kFastPngLevel = 1;
// A negative level makes encodePngQt leave the writer's quality unset.
constexpr int kDefaultPngLevel = -1;

// Either a result or an error: a null `error` means the work finished. T must be
// default-constructible, because `value` exists before the work has run.
template<typename T>
struct Outcome {
    T value{};
    std::exception_ptr error;
};

// Starts `work` in a new background worker. Its exception, if any, travels
// in the outcome and is thrown again by `take` on the caller's side. Callers
// keep the future in a local before awaiting it: no temporary lives across
// the suspension.
template<typename T, typename Work>
QFuture<Outcome<T>> startWorker(Work work)
{
    // The lambda is mutable so that `work` may consume its own captures, as the processing steps
    // do when they move their record out. Such work can run once.
    return QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome<T> result;
        try {
            result.value = work();
        } catch (...) {
            // QtConcurrent hands exceptions that do not derive from QException to the waiting side
            // as QUnhandledException. Keeping the exception_ptr preserves the original type, so
            // callers can still catch std::invalid_argument or ImageDecodeError.
            result.error = std::current_exception();
        }
        return result;
    });
}

// Unpacks an outcome in the awaiting coroutine. It takes the outcome by value so that a large
// result, such as a canvas, is moved through instead of copied.
template<typename T>
T take(Outcome<T> outcome)
{
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    // The explicit move is needed: a member of a local is not moved implicitly on return.
    return std::move(outcome.value);
}

// The bytes' kind, told once, and the room reserved for the run.
struct Room {
    // Optional so that a Room can exist before the kind is known. roomFor fills it before
    // returning, which is why callers dereference it without a test.
    std::optional<PhotoKind> kind;
    // Lives as long as the Room, so a caller has to keep the Room in a local until its last worker
    // is done.
    PictureMemoryBudget::Grant grant;
};

// What the sizing worker brings back. The kind is optional because Outcome default-constructs its
// value.
struct Sizing {
    std::optional<PhotoKind> kind;
    qint64 needed = 0;
};

// Waits for room in the process's picture memory budget for one run of these
// bytes on a width x height canvas, sized in a worker from the photo's headers;
// the bytes' kind is told there unless the caller `told` it already.
// `held` (the caller's room for these bytes) counts toward it.
QCoro::Task<Room> roomFor(QByteArray encoded, std::optional<PhotoKind> told, int width, int height,
                          std::optional<CustomCrop> crop, PictureMemoryBudget::Grant held)
{
    // Captured by value because the worker runs while this coroutine is suspended. Copying a
    // QByteArray shares its data, so the photo's bytes are not duplicated.
    auto sizing = startWorker<Sizing>([encoded, told, width, height, crop] {
        Sizing result;
        result.kind = told ? *told : PhotoKind::of(encoded);
        result.needed = EinkAppProcessor::memoryNeeded(encoded, *result.kind, width, height, crop);
        return result;
    });
    const Sizing sized = take(co_await sizing);
    Room room;
    room.kind = sized.kind;
    // Room already held is passed on whole, even when it is larger than needed: 80 MB held for a
    // need of 60 MB stays 80 MB.
    if (held.bytes() >= sized.needed) {
        room.grant = std::move(held);
        co_return room;
    }
    // Asks for the shortfall when something is held: with 50 MB held and 80 MB needed, 30 MB more.
    // With nothing held, the full amount goes through a plain reservation.
    PictureMemoryBudget::Reservation reserving =
        held.bytes() > 0 ? PictureMemoryBudget::shared().reserveMore(held, sized.needed - held.bytes())
                         : PictureMemoryBudget::shared().reserve(sized.needed);
    room.grant = co_await std::move(reserving);
    // Joins the earlier room to the new one, so a single grant stands for the full need (30 + 50 =
    // 80 MB in the example above).
    room.grant.add(std::move(held));
    co_return room;
}

std::string text(long long value) { return std::to_string(value); }

// Throws std::invalid_argument at the first rule a plane breaks: both sizes given, one byte per
// pixel, no crop, and the same size as the decoded photo. A missing plane passes if its sizes are
// missing too.
void checkPlane(const char* name, const std::optional<Bytes>& plane, const std::optional<int>& width,
                const std::optional<int>& height, bool hasCrop, int srcW, int srcH)
{
    const std::string n(name);
    if (!plane) {
        if (width || height)
            throw std::invalid_argument(n + "PlaneWidth/Height without a " + n + "Plane");
        return;
    }
    if (!width || !height)
        throw std::invalid_argument(n + " plane needs " + n + "PlaneWidth and " + n + "PlaneHeight");
    // Widened before multiplying, since 50000 x 50000 is 2.5 billion and does not fit an int.
    const long long needed = static_cast<long long>(*width) * *height;
    // The sides are tested one by one as well as by product: -2 x -3 would otherwise match a
    // six-byte plane.
    if (*width < 1 || *height < 1 || needed != static_cast<long long>(plane->size()))
        throw std::invalid_argument(n + " plane is " + text(static_cast<long long>(plane->size())) + " bytes but "
                                    + text(*width) + "x" + text(*height) + " needs " + text(needed));
    if (hasCrop)
        throw std::invalid_argument(n
                                    + " plane is not supported with customCrop — build the plane on the cropped "
                                      "canvas, or drop one of the two");
    // Width and height each: a plane built on the photo before its turn has
    // the right pixel count but labels the wrong pixels.
    if (*width != srcW || *height != srcH)
        throw std::invalid_argument(n + " plane is " + text(*width) + "x" + text(*height) + " but the decoded photo is "
                                    + text(srcW) + "x" + text(srcH)
                                    + " — build the plane on the photo as decoded (EXIF baked in), which is what the "
                                      "mask tool writes");
}

// Encodes to PNG in memory and throws std::runtime_error with the writer's own message on failure.
// The quality formula rounds up so that Qt's truncating division lands on the wanted level: level
// 1 gives (91 + 8) / 9 = 11, quality 89, and Qt computes 11 * 9 / 91 = 1. Level 9 gives quality 9,
// and 91 * 9 / 91 = 9.
QByteArray encodePngQt(const QImage& image, int level)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Qt's PNG writer maps quality q to zlib level (100 - q) * 9 / 91.
    if (level >= 0)
        writer.setQuality(100 - (level * 91 + 8) / 9);
    if (!writer.write(image))
        throw std::runtime_error("PNG encoding failed: " + writer.errorString().toStdString());
    return png;
}

// Fits `rect` of a frameW x frameH picture into a canvasW x canvasH canvas;
// `image` is that picture, possibly decoded at a reduced size. The canvas
// names the frame's size as the photo's (callers put the full size there).
DecodedCanvas fitImage(const QImage& image, int frameW, int frameH, const QRectF& rect, int canvasW, int canvasH)
{
    // Factors from frame coordinates to pixels of `image`: a 4000-wide frame held in a 1000-pixel
    // image gives 0.25, so a left edge at 400 becomes column 100. decodeAndFit passes the image's
    // own size as the frame, which makes both factors 1.
    const double sx = static_cast<double>(image.width()) / frameW;
    const double sy = static_cast<double>(image.height()) / frameH;
    // The near edges stop one pixel short of the image's end and the far edges start at least one
    // pixel later, so rounding can't produce an empty part. The image itself must have at least
    // one pixel each way.
    const int x0 = std::clamp(static_cast<int>(std::lround(rect.left() * sx)), 0, image.width() - 1);
    const int y0 = std::clamp(static_cast<int>(std::lround(rect.top() * sy)), 0, image.height() - 1);
    const int x1 = std::clamp(static_cast<int>(std::lround(rect.right() * sx)), x0 + 1, image.width());
    const int y1 = std::clamp(static_cast<int>(std::lround(rect.bottom() * sy)), y0 + 1, image.height());

    // A part that covers the whole image needs no cutting, which spares a copy below.
    const bool whole = x0 == 0 && y0 == 0 && x1 == image.width() && y1 == image.height();
    DecodedCanvas canvas;
    canvas.width = canvasW;
    canvas.height = canvasH;
    canvas.srcW = frameW;
    canvas.srcH = frameH;
    // Canvas rows are tightly packed, four bytes per pixel without padding. Both branches below
    // fill them with premultiplied RGBA.
    const std::size_t rowBytes = static_cast<std::size_t>(canvasW) * 4;

    // Premultiplied before filtering, so transparent pixels do not bleed colour.
    if (x1 - x0 < canvasW || y1 - y0 < canvasH) {
        // Enlarging: the processor's Catmull-Rom cubic (Qt's smooth scaling
        // is bilinear when it enlarges).
        const QImage piece = (whole ? image : image.copy(x0, y0, x1 - x0, y1 - y0))
                                 .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        // One short side is enough to come here: a 500x2000 part for a 600x800 canvas grows in
        // width and shrinks in height, both through the cubic. The row stride is passed along
        // rather than derived from the width.
        const EinkImage source =
            EinkImage::wrap(piece.constBits(), static_cast<std::size_t>(piece.sizeInBytes()), piece.width(),
                            piece.height(), 4, static_cast<int>(piece.bytesPerLine()));
        const EinkImage resized = copyResizeCubicFast(source, canvasW, canvasH);
        // Copied row by row through row(y), so the result does not depend on how the resized image
        // spaces its rows.
        canvas.rgba.resize(rowBytes * canvasH);
        for (int y = 0; y < canvasH; ++y)
            std::memcpy(canvas.rgba.data() + y * rowBytes, resized.row(y), rowBytes);
        return canvas;
    }
    // Reducing: Qt's smooth scaling averages every source pixel it covers.
    const QImage::Format words = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    // When the format already matches, this shares the image's data instead of converting.
    // `source` also keeps the rows alive for the view taken next, which does not own them.
    const QImage source = image.format() == words ? image : image.convertToFormat(words);
    // The part as a view over the source's rows: no copy before the scaling.
    const QImage part = whole ? source
                              : QImage(source.constScanLine(y0) + static_cast<std::size_t>(x0) * 4, x1 - x0, y1 - y0,
                                       source.bytesPerLine(), words);
    // A part that already has the canvas size is used pixel for pixel without resampling. In that
    // case `scaled` may still point into the rows of `source`, so `source` has to stay in scope
    // until the loop below ends.
    const QImage scaled = part.size() == QSize(canvasW, canvasH)
                              ? part
                              : part.scaled(canvasW, canvasH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // 32-bit words (0xAARRGGBB, premultiplied) to RGBA bytes, straight into the canvas.
    canvas.rgba.resize(rowBytes * canvasH);
    // qRed and its siblings work on the word's value, so the output order is R, G, B, A whatever
    // the machine's byte order. Format_RGB32 keeps 0xff in the top byte, so a photo without an
    // alpha channel yields alpha 255.
    for (int y = 0; y < canvasH; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(scaled.constScanLine(y));
        uint8_t* out = canvas.rgba.data() + y * rowBytes;
        for (int x = 0; x < canvasW; ++x, out += 4) {
            const QRgb p = line[x];
            out[0] = static_cast<uint8_t>(qRed(p));
            out[1] = static_cast<uint8_t>(qGreen(p));
            out[2] = static_cast<uint8_t>(qBlue(p));
            out[3] = static_cast<uint8_t>(qAlpha(p));
        }
    }
    return canvas;
}

// The panel image painted with `inks`, turned a quarter clockwise with `rotate`.
QImage paintPanelImage(const QByteArray& panelImage, bool rotate, const InkTable& inks)
{
    // Panel code -> ink row; codes without an ink (4, 7..15) paint black.
    constexpr std::array<int, 16> kCodeToInk = {kInkBlack, kInkWhite, kInkYellow, kInkRed,   kInkBlack, kInkBlue,
                                                kInkGreen, kInkBlack, kInkBlack,  kInkBlack, kInkBlack, kInkBlack,
                                                kInkBlack, kInkBlack, kInkBlack,  kInkBlack};
    constexpr int w = kPanelWidth, h = kPanelHeight;
    // A quarter turn swaps the picture's sides.
    QImage picture(rotate ? h : w, rotate ? w : h, QImage::Format_RGB888);
    uchar* pixels = picture.bits();
    // QImage pads rows to four bytes and RGB888 uses three per pixel, so a row may be longer than
    // width * 3 and offsets must use the stride.
    const qsizetype stride = picture.bytesPerLine();
    const auto* bytes = reinterpret_cast<const uint8_t*>(panelImage.constData());
    for (int p = 0; p < w * h; ++p) {
        // Two pixels share a byte, the even one in the high half: pixels 0 and 1 come from byte 0,
        // pixel 2 from the high half of byte 1. The loop reads w * h / 2 bytes without a bounds
        // check, so the caller must have verified the size.
        const uint8_t byte = bytes[p / 2];
        // Half a byte is 0 to 15, so it can't run past the 16-entry table.
        const InkRow& ink = inks[kCodeToInk[p % 2 == 0 ? byte >> 4 : byte & 0x0F]];
        // With the turn, the top left pixel (0, 0) lands in the top right corner at (h - 1, 0).
        const int x = p % w, y = p / w;
        // A quarter turn clockwise: (x, y) goes to (h - 1 - y, x).
        uchar* out = rotate ? pixels + x * stride + (h - 1 - y) * 3 : pixels + y * stride + x * 3;
        out[0] = static_cast<uchar>(ink[0]);
        out[1] = static_cast<uchar>(ink[1]);
        out[2] = static_cast<uchar>(ink[2]);
    }
    return picture;
}

} // namespace

// Origin and size become edges: x 10 with width 30 gives a right edge of 40. sourceRectFor
// subtracts the edges again to get the size.
CustomCrop CustomCrop::fromCropParameters(const CropParameters& crop)
{
    return {crop.x, crop.y, crop.x + crop.width, crop.y + crop.height};
}

// ---- panel run ---------------------------------------------------------------

QCoro::Task<QByteArray> EinkAppProcessor::process(QByteArray encoded, bool isLandscape, EinkProcessOptions options,
                                                  PictureMemoryBudget::Grant held, std::optional<PhotoKind> kind)
{
    // Read before the options are moved into the worker record further down.
    const DitheringFlags flags = ditheringFlags(options.dithering);
    const int width = isLandscape ? kPanelCanvasLong : kPanelCanvasShort;
    const int height = isLandscape ? kPanelCanvasShort : kPanelCanvasLong;
    const std::optional<CustomCrop> crop = options.customCrop;
    QCoro::Task<Room> making = roomFor(encoded, std::move(kind), width, height, crop, std::move(held));
    // Must stay a named local to the end of the coroutine: its grant covers both the decoding and
    // the processing worker.
    const Room room = co_await std::move(making);
    const PhotoKind told = *room.kind;
    auto decoding = startWorker<DecodedCanvas>(
        [encoded, told, width, height, crop] { return decodeAndFit(encoded, told, width, height, crop); });
    DecodedCanvas canvas = take(co_await decoding);
    // The planes can be checked no earlier, because the size they must match is known after
    // decoding. It also has to happen before the options are moved away.
    checkPlanes(options, canvas.srcW, canvas.srcH);

    // The canvas and options are moved to avoid copying the pixels. The last two values are the
    // preview scale and preview worker count: a panel run is full size, and processInWorker does
    // not read the count.
    EinkWorkerRecord record{
        std::move(canvas), isLandscape, std::move(options), flags.linearizeDither, flags.useOstro, 1.0, 0};
    auto processing =
        startWorker<QByteArray>([record = std::move(record)]() mutable { return processInWorker(std::move(record)); });
    co_return take(co_await processing);
}

// Copies the settings field by field. Options not named here keep the defaults of
// EinkProcessOptions, so a new setting takes effect only once it is added here and in the overload
// that fills EinkSettingsValues from EnhancementProcessingArguments.
EinkProcessOptions EinkAppProcessor::optionsFromSettings(std::optional<CustomCrop> customCrop,
                                                         std::optional<std::string> dithering,
                                                         const EinkSettingsValues& v)
{
    EinkProcessOptions o;
    o.saturation = v.saturation;
    o.vibrance = v.vibrance;
    o.contrast = v.contrast;
    o.brightness = v.brightness;
    o.sharpness = v.sharpness;
    o.clarity = v.clarity;
    o.brilliance = v.brilliance;
    o.shadows = v.shadows;
    o.highlights = v.highlights;
    o.warmth = v.warmth;
    o.blacks = v.blacks;
    o.whites = v.whites;
    o.denoise = v.denoise;
    o.gamma = v.gamma;
    o.dithering = std::move(dithering);
    o.customCrop = customCrop;
    o.applyAutoLevels = v.applyAutoLevels;
    o.blackAndWhite = v.blackAndWhite;
    o.paletteMapping = v.paletteMapping;
    o.errorDiffusion = v.errorDiffusion;
    // Fixed for settings runs: neutral white balance, the default near-ink
    // snap, no portrait tuning, planes, faces or colour mixer.
    o.whiteBalanceR = 1.0;
    o.whiteBalanceB = 1.0;
    o.nearInkSnap = look::nearInkSnap;
    return o;
}

// A plain function that returns the task of process(). The arguments are moved into that
// coroutine's frame, so nothing here needs to outlive the call.
QCoro::Task<QByteArray>
EinkAppProcessor::processWithSettings(QByteArray encoded, bool isLandscape, std::optional<CustomCrop> customCrop,
                                      std::optional<std::string> dithering, EinkSettingsValues values,
                                      PictureMemoryBudget::Grant held, std::optional<PhotoKind> kind)
{
    return process(std::move(encoded), isLandscape, optionsFromSettings(customCrop, std::move(dithering), values),
                   std::move(held), std::move(kind));
}

// Reads `a` completely before it returns the task, so the caller may drop the arguments while the
// run is still going. As a coroutine it would hold that reference across a suspension.
QCoro::Task<QByteArray> EinkAppProcessor::processWithSettings(QByteArray encoded, bool isLandscape,
                                                              const EnhancementProcessingArguments& a,
                                                              bool blackAndWhite, PictureMemoryBudget::Grant held,
                                                              std::optional<PhotoKind> kind)
{
    EinkSettingsValues v;
    v.contrast = a.contrast;
    v.brightness = a.brightness;
    v.saturation = a.saturation;
    v.vibrance = a.vibrance;
    v.sharpness = a.sharpness;
    v.clarity = a.clarity;
    v.brilliance = a.brilliance;
    v.shadows = a.shadows;
    v.highlights = a.highlights;
    v.denoise = a.denoise;
    v.warmth = a.warmth;
    v.blacks = a.blacks;
    v.whites = a.whites;
    v.gamma = a.gamma;
    v.applyAutoLevels = a.applyAutoLevels;
    v.paletteMapping = a.paletteMapping;
    v.errorDiffusion = a.errorDiffusion;
    v.blackAndWhite = blackAndWhite;
    std::optional<CustomCrop> crop;
    if (a.customCrop)
        crop = CustomCrop::fromCropParameters(*a.customCrop);
    std::optional<std::string> dithering;
    // An empty name becomes no choice at all, which sets neither flag in ditheringFlags.
    if (!a.dithering.empty())
        dithering = a.dithering;
    return processWithSettings(std::move(encoded), isLandscape, crop, std::move(dithering), v, std::move(held),
                               std::move(kind));
}

// An empty optional compares unequal to a string, so no choice and unlisted names both leave the
// flags at their defaults. The two names exclude each other, so a call sets at most one flag.
EinkAppProcessor::DitheringFlags EinkAppProcessor::ditheringFlags(const std::optional<std::string>& dithering)
{
    DitheringFlags flags;
    if (dithering == "ostromoukhov")
        flags.useOstro = true;
    if (dithering == "jarvis_linear")
        flags.linearizeDither = true;
    return flags;
}

// ---- decode and fit ------------------------------------------------------------

QRectF EinkAppProcessor::sourceRectFor(int srcW, int srcH, const std::optional<CustomCrop>& crop, int canvasW,
                                       int canvasH)
{
    // Works in two stages, in the photo's pixels. The crop, if usable, is first shrunk and shifted
    // to lie within the photo; the area is then trimmed around its centre to the canvas's shape.
    // The photo's and canvas's sides must be positive, since they are divided by.
    double x = 0.0, y = 0.0, w = srcW, h = srcH;
    if (crop) {
        const double cw = crop->right - crop->left;
        const double ch = crop->bottom - crop->top;
        // A crop without area (a record read from "{}") would divide by zero: the photo is used whole.
        if (std::isfinite(crop->left) && std::isfinite(crop->top) && std::isfinite(cw) && std::isfinite(ch) && cw > 0.0
            && ch > 0.0) {
            x = crop->left;
            y = crop->top;
            w = cw;
            h = ch;
            // Finds the largest area of the crop's shape that the photo can hold. For a 4000x3000
            // photo and a 5000x2500 crop, the crop's 2.0 exceeds the photo's 1.33, so the full
            // width counts and the height is 4000 / 2 = 2000.
            const double aspect = w / h;
            double largestW = srcW, largestH = srcH;
            if (static_cast<double>(srcW) / srcH > aspect)
                largestW = aspect * srcH;
            else
                largestH = srcW / aspect;
            if (w > largestW || h > largestH) {
                // One factor for both sides keeps the crop's shape: 5000x2500 against 4000x2000
                // gives 0.8 and thus 4000x2000.
                const double f = std::min(largestW / w, largestH / h);
                w *= f;
                h *= f;
            }
            // A crop that sticks out is moved, not cut: in a 4000-wide photo, a 1000-wide crop at
            // 3500 starts at 3000. The outer max also catches a slightly negative srcW - w left by
            // rounding.
            x = std::max(0.0, std::min(x, srcW - w));
            y = std::max(0.0, std::min(y, srcH - h));
        }
    }
    const double aspect = static_cast<double>(canvasW) / canvasH;
    // Too wide: an area of 4000x2000 for an 800x600 canvas narrows to 1.333 * 2000 = 2667, and x
    // moves right by half of the 1333 removed.
    if (w / h > aspect) {
        const double nw = aspect * h;
        x += (w - nw) / 2.0;
        w = nw;
    } else {
        // Too tall: 3000x4000 for the same canvas is cut to a height of 2250, with y moved down by
        // 875. As the result has the canvas's shape, fitImage can scale both sides independently
        // without visible distortion.
        const double nh = w / aspect;
        y += (h - nh) / 2.0;
        h = nh;
    }
    return QRectF(x, y, w, h);
}

// For callers that don't know the kind yet; it is told from the bytes here.
DecodedCanvas EinkAppProcessor::decodeAndFit(const QByteArray& encoded, int canvasW, int canvasH,
                                             const std::optional<CustomCrop>& crop)
{
    return decodeAndFit(encoded, PhotoKind::of(encoded), canvasW, canvasH, crop);
}

// Decodes the photo and fits the wanted area onto the canvas, timing both steps. Runs wholly on
// the calling thread, so the coroutines call it inside a worker.
DecodedCanvas EinkAppProcessor::decodeAndFit(const QByteArray& encoded, const PhotoKind& kind, int canvasW, int canvasH,
                                             const std::optional<CustomCrop>& crop)
{
    // memoryNeeded builds the same request, so that the room reserved matches the decode made
    // here. Change the two together. The region callback captures by reference and is valid during
    // this call alone.
    IntakeRequest request;
    request.region = [&](QSize upright) {
        return sourceRectFor(upright.width(), upright.height(), crop, canvasW, canvasH);
    };
    request.drawnSize = QSize(canvasW, canvasH);
    QElapsedTimer clock;
    clock.start();
    const IntakePicture picture = PhotoIntake::read(encoded, kind, request);
    const qint64 decoded = clock.nsecsElapsed();
    // The region is taken in the pixels of the decoded image, so that image's own size is the
    // frame here.
    DecodedCanvas canvas =
        fitImage(picture.image, picture.image.width(), picture.image.height(), picture.region, canvasW, canvasH);
    // Replaces the decoded size with the photo's full size, which checkPlanes compares against: a
    // 4000x3000 photo decoded at 1000x750 must still report 4000x3000.
    canvas.srcW = picture.fullSize.width();
    canvas.srcH = picture.fullSize.height();
    canvas.decodeMs = static_cast<double>(decoded) / 1e6;
    // The clock runs on from the decode, so its share is subtracted; nanoseconds become
    // milliseconds.
    canvas.fitMs = static_cast<double>(clock.nsecsElapsed() - decoded) / 1e6;
    return canvas;
}

qint64 EinkAppProcessor::memoryNeeded(const QByteArray& encoded, int canvasW, int canvasH,
                                      const std::optional<CustomCrop>& crop)
{
    return memoryNeeded(encoded, PhotoKind::of(encoded), canvasW, canvasH, crop);
}

// Estimates the peak number of bytes for one run. roomFor reserves this amount before the decode
// starts.
qint64 EinkAppProcessor::memoryNeeded(const QByteArray& encoded, const PhotoKind& kind, int canvasW, int canvasH,
                                      const std::optional<CustomCrop>& crop)
{
    IntakeRequest request;
    request.region = [&](QSize upright) {
        return sourceRectFor(upright.width(), upright.height(), crop, canvasW, canvasH);
    };
    request.drawnSize = QSize(canvasW, canvasH);
    // The photo's bytes throughout; first its decode beside the scaled
    // picture and the canvas, then, the decode gone, the canvas beside what
    // the processor works in.
    const qint64 canvas = 4 * qint64(canvasW) * canvasH;
    // An 800x600 canvas takes 1,920,000 bytes, so this adds 3,840,000 to what the intake asks for.
    const qint64 decoding = PhotoIntake::memoryNeeded(encoded, kind, request) + 2 * canvas;
    const qint64 processing = canvas + kProcessorWorkingBytes;
    // The larger of the two phases counts, not their sum, because they follow one another; the
    // encoded bytes are present in both.
    return encoded.size() + std::max(decoding, processing);
}

// The skin plane is checked first, so its error hides one in the hair plane. The mere presence of
// a crop rules planes out, even a crop without area that sourceRectFor would ignore.
void EinkAppProcessor::checkPlanes(const EinkProcessOptions& o, int srcW, int srcH)
{
    const bool hasCrop = o.customCrop.has_value();
    checkPlane("skin", o.skinPlane, o.skinPlaneWidth, o.skinPlaneHeight, hasCrop, srcW, srcH);
    checkPlane("hair", o.hairPlane, o.hairPlaneWidth, o.hairPlaneHeight, hasCrop, srcW, srcH);
}

// ---- worker side -----------------------------------------------------------------

EinkProcessParams EinkAppProcessor::paramsToCore(EinkWorkerRecord record, bool isPreview)
{
    // The record is this function's own copy, so faces, planes, pixels and mixer lists can be
    // moved out of it through this reference.
    EinkProcessOptions& o = record.options;
    const int width = record.canvas.width;
    const int height = record.canvas.height;
    EinkProcessParamsFields f;
    f.isLandscape = record.isLandscape;
    f.saturation = o.saturation;
    f.vibrance = o.vibrance;
    f.contrast = o.contrast;
    f.brightness = o.brightness;
    f.sharpness = o.sharpness;
    f.clarity = o.clarity;
    f.brilliance = o.brilliance;
    f.shadows = o.shadows;
    f.highlights = o.highlights;
    f.denoise = o.denoise;
    f.blacks = o.blacks;
    f.whites = o.whites;
    // Warmth that does not come from a look has a fixed offset taken out, so a value equal to
    // look::warmthWithoutLook reaches the core as zero.
    f.warmth = o.warmthFromLook ? o.warmth : o.warmth - look::warmthWithoutLook;
    f.whiteBalanceR = o.whiteBalanceR;
    f.whiteBalanceB = o.whiteBalanceB;
    f.gamma = o.gamma;
    f.blackAndWhite = o.blackAndWhite;
    f.applyAutoLevels = o.applyAutoLevels;
    f.autoWhiteBalance = o.autoWhiteBalance;
    f.paletteMapping = o.paletteMapping;
    f.errorDiffusion = o.errorDiffusion;
    f.nearInkSnap = o.nearInkSnap;
    f.nearInkRamp = o.nearInkRamp;
    f.darkFieldMute = o.darkFieldMute;
    f.skinRose = o.skinRose;
    f.hairGolden = o.hairGolden;
    f.faceRects = std::move(o.faceRects);
    // Planes label the photo as decoded; take them through the same crop onto the canvas.
    auto carryPlane = [width, height](std::optional<Bytes>& plane, std::optional<int>& planeWidth,
                                      std::optional<int>& planeHeight, std::optional<Bytes> in,
                                      std::optional<int> inWidth, std::optional<int> inHeight, std::string_view name) {
        // A plane with both sizes is resampled to the canvas and then carries the canvas's size.
        // Otherwise everything passes through unchanged; after checkPlanes that means there is no
        // plane.
        if (in && inWidth && inHeight) {
            plane = skinPlaneAfterResize(*in, *inWidth, *inHeight, width, height, name);
            planeWidth = width;
            planeHeight = height;
        } else {
            plane = std::move(in);
            planeWidth = inWidth;
            planeHeight = inHeight;
        }
    };
    carryPlane(f.skinPlane, f.skinPlaneWidth, f.skinPlaneHeight, std::move(o.skinPlane), o.skinPlaneWidth,
               o.skinPlaneHeight, "skin plane");
    carryPlane(f.hairPlane, f.hairPlaneWidth, f.hairPlaneHeight, std::move(o.hairPlane), o.hairPlaneWidth,
               o.hairPlaneHeight, "hair plane");
    // Comes from the shared settings constant rather than from the options, so a caller can't vary
    // it per run.
    f.blueNoise = ImageEnhancementSettings::baseBlueNoise;
    f.linearizeDither = record.linearizeDither;
    f.useOstro = record.useOstro;
    f.isWideGamut = o.isWideGamut;
    f.warmToneV2 = o.warmToneV2;
    f.useBasicProcessor = o.useBasicProcessor;
    f.useSpectra6Palette = o.useSpectra6Palette;
    f.isPreview = isPreview;
    f.previewScale = record.previewScale;
    // The core receives finished canvas pixels along with their size instead of a photo to decode.
    f.preDecodedRgba = std::move(record.canvas.rgba);
    f.preDecodedWidth = width;
    f.preDecodedHeight = height;
    f.colorMixerHues = std::move(o.colorMixerHues);
    f.colorMixerSaturations = std::move(o.colorMixerSaturations);
    f.colorMixerLuminances = std::move(o.colorMixerLuminances);
    return EinkProcessParams(std::move(f));
}

// Runs the core to completion on the calling thread and copies its bytes into a QByteArray, since
// the core's buffer ends with this function.
QByteArray EinkAppProcessor::processInWorker(EinkWorkerRecord record)
{
    const Bytes panel = EinkProcessorCore::processSync(paramsToCore(std::move(record), false));
    return QByteArray(reinterpret_cast<const char*>(panel.data()), static_cast<qsizetype>(panel.size()));
}

// ---- previews ----------------------------------------------------------------------

int EinkAppProcessor::defaultPreviewWorkers(int logicalProcessors)
{
    if (logicalProcessors <= 0)
        return 0;
    // Leaves two processors free and stops at six workers: 4 processors give 2, 8 give 6, 16 still
    // give 6, and 2 give 0. An unknown count of zero or less was answered above.
    return std::clamp(logicalProcessors - 2, 0, 6);
}

int EinkAppProcessor::previewWorkers()
{
    // Computed on the first call and kept for the rest of the process.
    static const int workers = defaultPreviewWorkers(QThread::idealThreadCount());
    return workers;
}

// The panel run's path on a smaller canvas, with the preview's own defaults. It takes neither held
// room nor a known kind, so the sizing worker tells the kind and the full need is reserved afresh.
QCoro::Task<QByteArray> EinkAppProcessor::processPreviewFast(QByteArray encoded, bool isLandscape,
                                                             EinkProcessOptions options, bool linearizeDither)
{
    if (!options.dithering)
        options.dithering = "jarvis";
    // Overrides whatever the caller set: the fast preview is made in colour.
    options.blackAndWhite = false;
    // The canvas is scaled down and rounded to whole pixels; a scale of 0.5 would turn 800x600
    // into 400x300.
    const int width = static_cast<int>(std::lround((isLandscape ? 800 : 600) * kPreviewScale));
    const int height = static_cast<int>(std::lround((isLandscape ? 600 : 800) * kPreviewScale));
    const std::optional<CustomCrop> crop = options.customCrop;
    QCoro::Task<Room> making = roomFor(encoded, std::nullopt, width, height, crop, PictureMemoryBudget::Grant());
    const Room room = co_await std::move(making);
    const PhotoKind told = *room.kind;
    auto decoding = startWorker<DecodedCanvas>(
        [encoded, told, width, height, crop] { return decodeAndFit(encoded, told, width, height, crop); });
    DecodedCanvas canvas = take(co_await decoding);
    checkPlanes(options, canvas.srcW, canvas.srcH);

    // Has to come before the options are moved into the record. Linear dithering applies when
    // either the caller's argument or the dithering name asks for it.
    const DitheringFlags flags = ditheringFlags(options.dithering);
    EinkWorkerRecord record{
        std::move(canvas), isLandscape,   std::move(options), linearizeDither || flags.linearizeDither,
        flags.useOstro,    kPreviewScale, previewWorkers()};
    auto previewing = startWorker<QByteArray>(
        [record = std::move(record)]() mutable { return processPreviewInWorker(std::move(record)); });
    co_return take(co_await previewing);
}

QByteArray EinkAppProcessor::processPreviewInWorker(EinkWorkerRecord record)
{
    // Saved first, because the record is moved away on the next line.
    const int workers = record.previewWorkers;
    const EinkProcessParams params = paramsToCore(std::move(record), true);
    // With zero or one worker there is nothing to split, and the core renders and encodes the PNG
    // itself. A machine with three processors also ends up here, as it gets one worker.
    if (workers <= 1) {
        const Bytes png = EinkProcessorCore::processPreviewSync(params);
        return QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
    }
    const PreviewPixels pixels = EinkProcessorCore::processPreviewPixelsParallel(params, workers);
    // This QImage is a view over the pixel buffer, not a copy, so `pixels` must outlive it.
    // Encoding finishes before either goes out of scope.
    const QImage picture(pixels.rgba.data(), pixels.width, pixels.height, pixels.width * 4, QImage::Format_RGBA8888);
    return encodePngQt(picture, kFastPngLevel);
}

// ---- panel image to picture -------------------------------------------------------

QCoro::Task<QByteArray> EinkAppProcessor::binaryToPreviewPng(QByteArray panelImage, bool rotate, bool useMeasuredInks)
{
    // The standard inks are the processor's preview paint; measured inks are
    // read here, on the caller's side, so a calibration made in this run shows.
    const InkTable inks = useMeasuredInks ? measuredInks() : kLumConservePalette;
    // The worker gets its own copy of the inks, so a calibration during the painting can't mix two
    // tables in one picture.
    auto painting = startWorker<QByteArray>(
        [panelImage, rotate, inks] { return binaryToPreviewInWorker(panelImage, rotate, inks); });
    co_return take(co_await painting);
}

QByteArray EinkAppProcessor::binaryToPreviewInWorker(const QByteArray& panelImage, bool rotate,
                                                     const std::array<std::array<int, 3>, 6>& inks)
{
    // Must come before painting, which trusts the size and reads the bytes unchecked.
    requirePanelImageSize(static_cast<std::size_t>(panelImage.size()));
    return encodePngQt(paintPanelImage(panelImage, rotate, inks), kDefaultPngLevel);
}

// ---- RAW and HEIF -------------------------------------------------------------------

bool EinkAppProcessor::isRawFile(const QString& path) { return RawHeicIntake::isRawFile(path); }

// Judges by the content of the bytes, not by a file name.
bool EinkAppProcessor::isHeicBytes(const QByteArray& bytes)
{
    return PhotoKind::of(bytes).format() == PhotoFormat::heif;
}

QCoro::Task<QByteArray> EinkAppProcessor::convertRawFileToJpeg(QString path)
{
    auto converting = startWorker<QByteArray>([path] { return RawHeicIntake::convertRawFileToJpeg(path); });
    co_return take(co_await converting);
}

QCoro::Task<QByteArray> EinkAppProcessor::convertRawBytesToJpeg(QByteArray bytes)
{
    auto converting = startWorker<QByteArray>([bytes] { return RawHeicIntake::convertRawBytesToJpeg(bytes); });
    co_return take(co_await converting);
}

// Gives back bytes the application's codec can read: unchanged where it already reads them,
// otherwise converted to JPEG in a worker. The kind is told on the caller's thread, before a
// worker starts.
QCoro::Task<QByteArray> EinkAppProcessor::decodableForApp(QByteArray bytes)
{
    const PhotoKind kind = PhotoKind::of(bytes);
    // A DNG or CR2 too: the codec reads it as the TIFF it is.
    if (kind.codecReads())
        co_return bytes;
    if (kind.format() == PhotoFormat::heif) {
        auto converting = startWorker<QByteArray>([bytes] { return RawHeicIntake::heifToJpeg(bytes); });
        co_return take(co_await converting);
    }
    if (kind.format() == PhotoFormat::raw) {
        auto converting = startWorker<QByteArray>([bytes] { return RawHeicIntake::convertRawBytesToJpeg(bytes); });
        co_return take(co_await converting);
    }
    // A recognised photo that has no conversion gets the general message; bytes that are not a
    // photo get the reason found while telling their kind. The exception reaches the caller when
    // it awaits the task.
    const QString why = kind.isPhoto() ? QStringLiteral("Unsupported image format") : kind.reason();
    throw ImageDecodeError("Cannot decode photo: " + why.toStdString());
}

} // namespace tavelo

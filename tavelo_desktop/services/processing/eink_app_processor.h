#pragma once
// The app's driver of the e-paper processor: an encoded photo and its
// processing values become the 960,000-byte panel image or a preview PNG.
// Static only; every call decodes and fits the photo in one background worker
// and runs the processor in another, each taking its inputs by copy. A panel
// run or preview first waits for room in the process's picture memory budget.

#include "tavelo_desktop/services/processing/picture_memory_budget.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/look_parameters.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {

struct CropParameters;
struct EnhancementProcessingArguments;

// A custom crop in pixels of the photo as decoded (orientation applied).
struct CustomCrop {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;

    // The stored crop's rectangle as it is: (x, y) to (x + width, y + height).
    static CustomCrop fromCropParameters(const CropParameters& crop);
    bool operator==(const CustomCrop&) const = default;
};

// Values of one panel run, absolute processor values (not slider percents).
// Designated initialisers work: `{.saturation = 1.3, .dithering = "jarvis"}`.
struct EinkProcessOptions {
    double saturation = look::saturation.builtIn;
    double vibrance = look::vibrance.builtIn;
    double contrast = look::contrast.builtIn;
    double brightness = look::brightness.builtIn;
    double sharpness = look::sharpness.builtIn;
    double clarity = look::clarity.builtIn;
    double brilliance = look::brilliance.builtIn;
    double shadows = look::shadows.builtIn;
    double highlights = look::highlights.builtIn;
    double warmth = look::warmth.builtIn;
    double blacks = look::blacks.builtIn;
    double whites = look::whites.builtIn;
    double denoise = look::denoise.builtIn;
    bool warmthFromLook = false;
    double whiteBalanceR = 1.0;
    double whiteBalanceB = 1.0;
    double gamma = look::gamma.builtIn;
    std::optional<std::string> dithering{}; // "floyd-steinberg", "jarvis", "ostromoukhov", "jarvis_linear"
    std::optional<CustomCrop> customCrop{};
    bool applyAutoLevels = false;
    bool autoWhiteBalance = false;
    bool blackAndWhite = false;
    double paletteMapping = look::photoPaletteMapping;
    double errorDiffusion = look::photoErrorDiffusion;
    double nearInkSnap = look::nearInkSnap;
    double nearInkRamp = 0.0;
    double darkFieldMute = 0.0;
    double skinRose = 0.0;
    double hairGolden = 0.0;
    std::optional<FaceRects> faceRects{};
    std::optional<Bytes> skinPlane{}; // one byte a pixel of the photo as decoded
    std::optional<int> skinPlaneWidth{};
    std::optional<int> skinPlaneHeight{};
    std::optional<Bytes> hairPlane{};
    std::optional<int> hairPlaneWidth{};
    std::optional<int> hairPlaneHeight{};
    bool isWideGamut = false;
    bool warmToneV2 = false;
    bool useBasicProcessor = false;
    bool useSpectra6Palette = false;
    std::optional<std::vector<double>> colorMixerHues{};
    std::optional<std::vector<double>> colorMixerSaturations{};
    std::optional<std::vector<double>> colorMixerLuminances{};
};

// The values processWithSettings takes from a photo's settings (the rest of
// the run is fixed: neutral white balance, no planes, faces or colour mixer).
struct EinkSettingsValues {
    double contrast = look::contrast.builtIn;
    double brightness = look::brightness.builtIn;
    double saturation = look::saturation.builtIn;
    double vibrance = look::vibrance.builtIn;
    double sharpness = look::sharpness.builtIn;
    double clarity = look::clarity.builtIn;
    double brilliance = look::brilliance.builtIn;
    double shadows = look::shadows.builtIn;
    double highlights = look::highlights.builtIn;
    double denoise = look::denoise.builtIn;
    double warmth = look::warmth.builtIn;
    double blacks = look::blacks.builtIn;
    double whites = look::whites.builtIn;
    double gamma = look::gamma.builtIn;
    bool applyAutoLevels = false;
    double paletteMapping = look::photoPaletteMapping;
    double errorDiffusion = look::photoErrorDiffusion;
    bool blackAndWhite = false;
};

// A photo decoded and fitted to a canvas: RGBA bytes with premultiplied
// alpha (width * height * 4), and the decoded photo's size before any crop.
struct DecodedCanvas {
    Bytes rgba;
    int width = 0;
    int height = 0;
    int srcW = 0;
    int srcH = 0;
    // How long decoding and fitting took (diagnostics; tavelo-panel prints them).
    double decodeMs = 0.0;
    double fitMs = 0.0;
};

// What a worker receives: the canvas and every value of the run, by copy.
struct EinkWorkerRecord {
    DecodedCanvas canvas;
    bool isLandscape = false;
    EinkProcessOptions options;
    bool linearizeDither = false;
    bool useOstro = false;
    double previewScale = 1.0;
    int previewWorkers = 0;
};

class EinkAppProcessor
{
public:
    EinkAppProcessor() = delete;

    static constexpr int kPanelCanvasLong = 1600;
    static constexpr int kPanelCanvasShort = 1200;
    static constexpr double kPreviewScale = 2.0;

    // The panel image (960,000 bytes). Fails with ImageDecodeError (also a
    // RawConversionError) when the photo cannot be read, std::invalid_argument
    // for a plane that does not fit the photo, and the processor's own errors.
    // `held`: room the caller reserved already for these bytes (before it read
    // them), counted toward what the run reserves. `kind`: the bytes' kind
    // where the caller told it already; else it is told once here, and the
    // memory estimate and the decode both go by it.
    static QCoro::Task<QByteArray> process(QByteArray encoded, bool isLandscape, EinkProcessOptions options = {},
                                           PictureMemoryBudget::Grant held = {},
                                           std::optional<PhotoKind> kind = std::nullopt);

    // `process` with the values of a photo's settings; everything else fixed.
    static QCoro::Task<QByteArray>
    processWithSettings(QByteArray encoded, bool isLandscape, std::optional<CustomCrop> customCrop,
                        std::optional<std::string> dithering, EinkSettingsValues values = {},
                        PictureMemoryBudget::Grant held = {}, std::optional<PhotoKind> kind = std::nullopt);
    // The same from the processing arguments of a settings record.
    static QCoro::Task<QByteArray> processWithSettings(QByteArray encoded, bool isLandscape,
                                                       const EnhancementProcessingArguments& arguments,
                                                       bool blackAndWhite, PictureMemoryBudget::Grant held = {},
                                                       std::optional<PhotoKind> kind = std::nullopt);
    static EinkProcessOptions optionsFromSettings(std::optional<CustomCrop> customCrop,
                                                  std::optional<std::string> dithering,
                                                  const EinkSettingsValues& values);

    // A PNG of how the photo will look on the panel, 1600 x 1200 (landscape)
    // or 1200 x 1600 (the basic processor paints its own size). Runs the
    // processor's preview in row bands on previewWorkers() threads when there
    // are two or more. Never black and white (options.blackAndWhite is
    // ignored); no dithering name counts as "jarvis". Fails like `process`.
    static QCoro::Task<QByteArray> processPreviewFast(QByteArray encoded, bool isLandscape, EinkProcessOptions options,
                                                      bool linearizeDither = false);

    // A panel image painted with its inks as a PNG: 1200 x 1600, or turned a
    // quarter clockwise to 1600 x 1200 with `rotate`. With `useMeasuredInks`
    // the processor's measured inks of the moment, else the standard inks.
    // std::runtime_error "Invalid binary size: N (expected 960000)" for another length.
    static QCoro::Task<QByteArray> binaryToPreviewPng(QByteArray panelImage, bool rotate, bool useMeasuredInks);

    // Band workers of the preview: logical processors minus 2, 0 ... 6; fixed
    // on first use.
    static int previewWorkers();
    static int defaultPreviewWorkers(int logicalProcessors);

    // Camera RAW and HEIF (see RawHeicIntake); the conversions run in a worker.
    static bool isRawFile(const QString& path);
    // Whether the bytes' kind is HEIF (PhotoKind).
    static bool isHeicBytes(const QByteArray& bytes);
    static QCoro::Task<QByteArray> convertRawFileToJpeg(QString path);
    static QCoro::Task<QByteArray> convertRawBytesToJpeg(QByteArray bytes);
    // The bytes themselves when the codec knows their format by signature;
    // HEIF converted to JPEG; RAW converted to JPEG; else ImageDecodeError.
    static QCoro::Task<QByteArray> decodableForApp(QByteArray bytes);

    // ---- The steps, synchronous (the calls above run them in workers) ----

    // "ostromoukhov" sets useOstro, "jarvis_linear" linearizeDither; other
    // names and none set neither.
    struct DitheringFlags {
        bool useOstro = false;
        bool linearizeDither = false;
        bool operator==(const DitheringFlags&) const = default;
    };
    static DitheringFlags ditheringFlags(const std::optional<std::string>& dithering);

    // The part of a srcW x srcH photo that fills a canvasW x canvasH canvas:
    // the custom crop kept inside the photo (shrunk at its aspect, moved back
    // in), then centre-cropped to the canvas aspect. A crop without area is ignored.
    static QRectF sourceRectFor(int srcW, int srcH, const std::optional<CustomCrop>& crop, int canvasW, int canvasH);

    // Decodes the photo (stored orientation applied; RAW and HEIF through their
    // intake, by the bytes' kind) and fits it to the canvas. Throws ImageDecodeError.
    static DecodedCanvas decodeAndFit(const QByteArray& encoded, const PhotoKind& kind, int canvasW, int canvasH,
                                      const std::optional<CustomCrop>& crop);
    // The same, the kind told here.
    static DecodedCanvas decodeAndFit(const QByteArray& encoded, int canvasW, int canvasH,
                                      const std::optional<CustomCrop>& crop);

    // What one run of these bytes on a canvasW x canvasH canvas holds at
    // most at once, from the photo's headers: what process and
    // processPreviewFast reserve in PictureMemoryBudget::shared() before
    // they decode, waiting while it does not fit.
    static qint64 memoryNeeded(const QByteArray& encoded, const PhotoKind& kind, int canvasW, int canvasH,
                               const std::optional<CustomCrop>& crop);
    // The same, the kind told here.
    static qint64 memoryNeeded(const QByteArray& encoded, int canvasW, int canvasH,
                               const std::optional<CustomCrop>& crop);
    // The processor's own working planes for one panel-sized canvas (a
    // default photo's panel run on eight workers peaks at 44 MB).
    static constexpr qint64 kProcessorWorkingBytes = 48LL * 1024 * 1024;

    // std::invalid_argument when a skin or hair plane does not fit the photo.
    static void checkPlanes(const EinkProcessOptions& options, int srcW, int srcH);

    // The processor's record for a worker record; planes resampled to the canvas.
    static EinkProcessParams paramsToCore(EinkWorkerRecord record, bool isPreview);

    // The worker bodies.
    static QByteArray processInWorker(EinkWorkerRecord record);
    static QByteArray processPreviewInWorker(EinkWorkerRecord record);
    static QByteArray binaryToPreviewInWorker(const QByteArray& panelImage, bool rotate,
                                              const std::array<std::array<int, 3>, 6>& inks);
};

} // namespace tavelo

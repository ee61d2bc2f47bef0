#pragma once
// The parameter record of one processing run. Built once in the worker that
// runs it (from the photo's settings) and read by every stage; never changed
// afterwards. Fill an EinkProcessParamsFields (designated initialisers work,
// fields are in declaration order) and construct the record from it.

#include "tavelo_shared/processing/image/eink_image.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {

// [x, y, width, height]: fractions of the photo in the record, working
// pixels inside the pipeline.
using FaceRect = std::array<double, 4>;
using FaceRects = std::vector<FaceRect>;

// Number of bands of the colour mixer lists.
inline constexpr std::size_t kColorMixerBands = 8;

// Settings-fed fields default to a neutral run; the others hold the fixed
// tuning values the app never changes.
struct EinkProcessParamsFields {
    bool autoWhiteBalance = false;
    bool useBasicProcessor = false;
    bool useSpectra6Palette = false;
    bool previewPaintWhiteNormalized = false;
    bool isLandscape = false;
    double saturation = 1.0;
    double vibrance = 0.0;
    double contrast = 1.0;
    double brightness = 1.0; // multiplicative
    double sharpness = 0.0;
    double clarity = 0.0;
    double brilliance = 0.0;
    double shadows = 0.0;
    double highlights = 0.0;
    double fieldHighlights = 0.0;
    double denoise = 0.0;
    double warmth = 0.0;
    double exposure = 1.0;
    double blacks = 0.0;
    double whites = 0.0;
    double whiteBalanceR = 1.0;
    double whiteBalanceG = 1.0;
    double whiteBalanceB = 1.0;
    double gamma = 1.0;
    double mouthGamma = 1.2;
    bool useJarvisDithering = true;
    bool fsSpread = true;
    bool fieldSpreadWide = true;
    bool blueNoiseField = true;
    double blueNoisePerson = 12.0;
    double blueNoise = 24.0;
    std::string printCurve = "off";
    bool blackAndWhite = false;
    bool blackAndWhiteCurve = true;
    double blackAndWhiteGreyGamma = 1.4;
    std::optional<FaceRect> customCrop;         // carried, never read
    std::optional<std::string> customCropSpace; // carried, never read
    double customCropRotation = 0.0;
    std::optional<std::string> customCropFill; // carried, never read
    bool isPreview = false;
    double previewScale = 1.0;
    bool useAdaptiveEnhancement = false;
    bool applyAutoLevels = false;
    double paletteMapping = 0.0;
    double errorDiffusion = 1.0;
    double nearInkSnap = 0.0;
    double nearInkRamp = 0.0;
    double darkFieldMute = 0.0;
    double sceneSaturation = 1.0;
    double sceneVibrance = 0.0;
    bool skinRegions = false;
    double skinRose = 0.0;
    bool panelPalette = false;
    std::optional<FaceRects> faceRects;
    double subjectBurn = 0.0;
    double lumConserve = 0.0;
    double surfaceSmooth = 1.0;
    std::optional<Bytes> skinPlane;
    std::optional<int> skinPlaneWidth;
    std::optional<int> skinPlaneHeight;
    std::optional<Bytes> hairPlane;
    std::optional<int> hairPlaneWidth;
    std::optional<int> hairPlaneHeight;
    double hairGolden = 0.0; // 0..1
    double skinShadowLift = 0.0;
    bool skinShadowLiftGated = true;
    double violetRedPull = 0.0;
    double blueDepth = 0.0;
    double tealDepth = 1.0;
    double orangeDepth = 0.0;
    double skinLight = 0.0;
    double hairSaturation = 1.0;
    double skinChromaFloor = 0.0;
    double skinSaturation = 1.0;
    double eyeWhites = 0.0;
    double lipsSaturation = 1.0;
    double depixel = 0.0;
    bool useClahe = false;
    bool linearizeDither = false;
    bool linearLightDither = false;
    double linearLightN = 2.0;
    bool useOstro = false;
    bool isWideGamut = false;
    Bytes preDecodedRgba; // RGB or RGBA, told apart by its length
    int preDecodedWidth = 0;
    int preDecodedHeight = 0;
    bool warmToneV2 = false;
    std::optional<std::vector<double>> colorMixerHues;        // 8 bands, -1..1
    std::optional<std::vector<double>> colorMixerSaturations; // 8 bands, -1..1
    std::optional<std::vector<double>> colorMixerLuminances;  // 8 bands, -1..1
    std::optional<int> outputWidth;
    std::optional<int> outputHeight;
};

// The validated record. Throws std::invalid_argument from the constructor
// when the planes, hairGolden, gamma or the mixer lists are malformed.
class EinkProcessParams : public EinkProcessParamsFields
{
public:
    EinkProcessParams() : EinkProcessParams(EinkProcessParamsFields{}) {}
    explicit EinkProcessParams(EinkProcessParamsFields fields);

    // The record as ordered JSON (76 keys, 77 with faceRects). Throws
    // std::logic_error when a plane is present: JSON would drop it.
    nlohmann::ordered_json toJson() const;

    // Gold ramp of the ditherers' hue bias: 0 up to 42 degrees, 1 from 47 on.
    static double goldRampIn(double hue);
};

// A double as the runtime writes it: shortest round-trip form, whole values
// with ".0" (2.0), "NaN", "Infinity", "-Infinity".
std::string processNumberText(double value);

} // namespace tavelo

/*
 * Validates the settings of a render and writes them out as JSON. The constructor takes over a
 * plain bundle of fields and throws std::invalid_argument on an inconsistent plane, an
 * out-of-range value or a short mixer list, so no object comes into being from them. Serialising
 * is refused while the object carries a plane; otherwise absent optional values become null,
 * except the face rectangles, whose key is left out.
 */
#include "tavelo_shared/processing/eink_process_params.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tavelo {

// Formats a double for the error messages below, always recognisable as a floating-point value: 1
// becomes "1.0", while 0.25 and 1e+30 stay as they are.
std::string processNumberText(double value)
{
    // Handled before the conversion, because the ".0" rule would otherwise add a suffix to the
    // text for NaN and infinity.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    // The shortest form that reads back to the same double needs far fewer than 64 characters, so
    // the conversion cannot run out of room.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // std::to_chars writes no terminating zero, so the end pointer has to mark the length.
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

namespace {

std::string intText(long long v) { return std::to_string(v); }

// Accepts just two states: no plane and no dimensions, or a plane with both dimensions whose
// product equals its byte count. The name is used to build the field names in the messages.
void checkPlane(const char* name, const std::optional<Bytes>& plane, const std::optional<int>& width,
                const std::optional<int>& height)
{
    const std::string n(name);
    if (plane) {
        if (!width || !height) {
            throw std::invalid_argument(n + " needs " + n + "Width and " + n
                                        + "Height — the plane is a bare byte array, its shape cannot be guessed");
        }
        // Must come before the size test: -2 x -3 multiplies to 6 and would match a plane of 6
        // bytes.
        if (*width < 1 || *height < 1) {
            throw std::invalid_argument(n + " dimensions must be positive (got " + intText(*width) + "x"
                                        + intText(*height) + ")");
        }
        // Widened before multiplying, since a product such as 65536 x 65536 does not fit a 32-bit
        // int.
        const long long needed = static_cast<long long>(*width) * *height;
        if (needed != static_cast<long long>(plane->size())) {
            throw std::invalid_argument(n + " is " + intText(static_cast<long long>(plane->size())) + " bytes but "
                                        + intText(*width) + "x" + intText(*height) + " needs " + intText(needed));
        }
    } else if (width || height) {
        // A single leftover dimension is enough to fail, so a plane dropped by mistake is noticed
        // instead of ignored.
        throw std::invalid_argument(n + "Width/" + n + "Height without a " + n);
    }
}

void checkMixer(const char* name, const std::optional<std::vector<double>>& list)
{
    // An absent list passes, and so does one longer than the band count; only a short one is
    // rejected.
    if (list && list->size() < kColorMixerBands) {
        throw std::invalid_argument(std::string(name) + " needs " + intText(kColorMixerBands) + " bands (got "
                                    + intText(static_cast<long long>(list->size())) + ")");
    }
}

nlohmann::ordered_json optionalJson(const std::optional<std::string>& v)
{
    // Null instead of a missing key lets a reader tell "not set" from an empty string.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optionalJson(const std::optional<int>& v)
{
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optionalJson(const std::optional<FaceRect>& v)
{
    if (!v)
        return nullptr;
    // Becomes a plain array in the stored order, so a reader has to rely on position.
    auto list = nlohmann::ordered_json::array();
    for (double d : *v)
        list.push_back(d);
    return list;
}

} // namespace

// The argument is moved into the base first, so the checks below read the inherited members and
// not the emptied parameter. The first failing check throws, and later problems stay unreported
// until it is resolved.
EinkProcessParams::EinkProcessParams(EinkProcessParamsFields fields) : EinkProcessParamsFields(std::move(fields))
{
    checkPlane("skinPlane", skinPlane, skinPlaneWidth, skinPlaneHeight);
    checkPlane("hairPlane", hairPlane, hairPlaneWidth, hairPlaneHeight);
    // Written as "not within" so NaN is rejected too.
    if (!(hairGolden >= 0.0 && hairGolden <= 1.0)) {
        // Both ends are allowed; 1.5 is reported as "got 1.5" and NaN as "got NaN".
        throw std::invalid_argument("hairGolden is 0..1 (got " + processNumberText(hairGolden) + ")");
    }
    // A zero, negative or non-finite gamma would turn the inverse gamma into
    // infinity or NaN and poison every pixel.
    if (!(std::isfinite(gamma) && gamma > 0.0)) {
        throw std::invalid_argument("gamma must be a finite positive number (got " + processNumberText(gamma) + ")");
    }
    checkMixer("colorMixerHues", colorMixerHues);
    checkMixer("colorMixerSaturations", colorMixerSaturations);
    checkMixer("colorMixerLuminances", colorMixerLuminances);
}

nlohmann::ordered_json EinkProcessParams::toJson() const
{
    // With both planes set, only the skin plane is named in the message.
    const char* planeName = skinPlane ? "skinPlane" : hairPlane ? "hairPlane" : nullptr;
    if (planeName) {
        // A logic_error, unlike the constructor's invalid_argument: the object itself is valid,
        // but this call is the wrong way to hand it over.
        throw std::logic_error(std::string("EinkProcessParams.toJson cannot carry ") + planeName
                               + " — a per-pixel plane is millions of bytes and JSON would drop it silently, "
                                 "reverting the render to the colour heuristic. Pass the EinkProcessParams object "
                                 "itself to the background worker, as the worker path does, and carry the plane "
                                 "separately.");
    }
    // The ordered type keeps keys in insertion order, so moving an assignment below changes the
    // resulting text.
    nlohmann::ordered_json j;
    j["isLandscape"] = isLandscape;
    j["saturation"] = saturation;
    j["vibrance"] = vibrance;
    j["contrast"] = contrast;
    j["brightness"] = brightness;
    j["sharpness"] = sharpness;
    j["clarity"] = clarity;
    j["brilliance"] = brilliance;
    j["shadows"] = shadows;
    j["highlights"] = highlights;
    j["fieldHighlights"] = fieldHighlights;
    j["denoise"] = denoise;
    j["warmth"] = warmth;
    j["exposure"] = exposure;
    j["blacks"] = blacks;
    j["whites"] = whites;
    j["whiteBalanceR"] = whiteBalanceR;
    j["whiteBalanceG"] = whiteBalanceG;
    j["whiteBalanceB"] = whiteBalanceB;
    j["gamma"] = gamma;
    j["mouthGamma"] = mouthGamma;
    j["useJarvisDithering"] = useJarvisDithering;
    j["fsSpread"] = fsSpread;
    j["fieldSpreadWide"] = fieldSpreadWide;
    j["blueNoiseField"] = blueNoiseField;
    j["blueNoisePerson"] = blueNoisePerson;
    j["blueNoise"] = blueNoise;
    j["printCurve"] = printCurve;
    j["blackAndWhite"] = blackAndWhite;
    j["blackAndWhiteCurve"] = blackAndWhiteCurve;
    j["blackAndWhiteGreyGamma"] = blackAndWhiteGreyGamma;
    // Overload choice follows the type of the optional; the key is written even when no value is
    // set.
    j["customCrop"] = optionalJson(customCrop);
    j["customCropSpace"] = optionalJson(customCropSpace);
    j["customCropRotation"] = customCropRotation;
    j["customCropFill"] = optionalJson(customCropFill);
    j["isPreview"] = isPreview;
    j["previewScale"] = previewScale;
    j["useAdaptiveEnhancement"] = useAdaptiveEnhancement;
    j["applyAutoLevels"] = applyAutoLevels;
    j["paletteMapping"] = paletteMapping;
    j["errorDiffusion"] = errorDiffusion;
    j["nearInkSnap"] = nearInkSnap;
    j["nearInkRamp"] = nearInkRamp;
    j["darkFieldMute"] = darkFieldMute;
    j["sceneSaturation"] = sceneSaturation;
    j["sceneVibrance"] = sceneVibrance;
    j["skinShadowLift"] = skinShadowLift;
    j["skinShadowLiftGated"] = skinShadowLiftGated;
    j["violetRedPull"] = violetRedPull;
    j["blueDepth"] = blueDepth;
    j["tealDepth"] = tealDepth;
    j["orangeDepth"] = orangeDepth;
    j["skinLight"] = skinLight;
    j["hairSaturation"] = hairSaturation;
    j["skinChromaFloor"] = skinChromaFloor;
    j["skinSaturation"] = skinSaturation;
    j["eyeWhites"] = eyeWhites;
    j["lipsSaturation"] = lipsSaturation;
    j["depixel"] = depixel;
    j["skinRegions"] = skinRegions;
    j["skinRose"] = skinRose;
    j["panelPalette"] = panelPalette;
    // Unlike the other optional values, an absent list writes no key at all, while a present but
    // empty one writes an empty array. Readers therefore need to test for the key, not for null.
    if (faceRects) {
        auto list = nlohmann::ordered_json::array();
        for (const FaceRect& rect : *faceRects) {
            // Each rectangle becomes its own nested array of four numbers, in stored order.
            list.push_back(nlohmann::ordered_json::array({rect[0], rect[1], rect[2], rect[3]}));
        }
        // Moved because the local list is not needed again, which avoids copying every rectangle.
        j["faceRects"] = std::move(list);
    }
    j["subjectBurn"] = subjectBurn;
    j["lumConserve"] = lumConserve;
    j["surfaceSmooth"] = surfaceSmooth;
    j["useClahe"] = useClahe;
    j["isWideGamut"] = isWideGamut;
    j["linearLightDither"] = linearLightDither;
    j["linearLightN"] = linearLightN;
    j["warmToneV2"] = warmToneV2;
    j["autoWhiteBalance"] = autoWhiteBalance;
    j["useBasicProcessor"] = useBasicProcessor;
    j["useSpectra6Palette"] = useSpectra6Palette;
    j["previewPaintWhiteNormalized"] = previewPaintWhiteNormalized;
    // Null here means that no output size was set; width and height are written independently, so
    // one can be null without the other.
    j["outputWidth"] = optionalJson(outputWidth);
    j["outputHeight"] = optionalJson(outputHeight);
    return j;
}

// Linear ramp over hues 42 to 47, held at 0 below and 1 above: 44.5 gives 0.5. The clamp keeps the
// result usable as a blend factor for hues outside that span.
double EinkProcessParams::goldRampIn(double hue) { return std::clamp((hue - 42.0) / 5.0, 0.0, 1.0); }

} // namespace tavelo

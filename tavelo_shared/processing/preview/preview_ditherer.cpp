#include "tavelo_shared/processing/preview/preview_ditherer.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace tavelo {

namespace {

void requirePlane(const Bytes* plane, std::size_t n, const char* what)
{
    if (plane && plane->size() != n) {
        throw std::out_of_range(std::string(what) + " holds " + std::to_string(plane->size()) + " bytes, the picture "
                                + std::to_string(n) + " pixels");
    }
}

} // namespace

std::vector<int32_t> previewJjnDither(const RgbPlanes& picture, const PreviewDitherInputs& in)
{
    const std::size_t n = checkedPixelCount(picture.width, picture.height, "preview ditherer picture");
    requirePlane(in.skinGate, n, "skin gate");
    requirePlane(in.hairPlane, n, "hair plane");
    requirePlane(in.regionMap, n, "skin-region class map");
    const std::optional<double> linear = in.linearLight ? std::optional<double>(in.linearLightExponent) : std::nullopt;
    const std::vector<uint8_t> inks =
        jjnDitherArrays(picture.r, picture.g, picture.b, picture.width, picture.height, in.biasMaps, in.darkFieldMute,
                        in.errorDiffusion, in.hairGolden, in.nearInkRamp, in.nearInkSnap, in.skinRose, in.blackAndWhite,
                        in.skinGate, in.hairPlane, in.regionMap, in.warmTone, linear, in.workers);
    return std::vector<int32_t>(inks.begin(), inks.end());
}

std::vector<int32_t> previewJjnDither(const EinkImage& picture, const PreviewDitherInputs& inputs)
{
    return previewJjnDither(readRgbPlanes(picture), inputs);
}

} // namespace tavelo

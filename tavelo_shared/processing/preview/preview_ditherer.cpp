/*
 * Dithers a preview picture by checking the optional planes against its pixel count, then passing
 * everything to jjnDitherArrays and widening the byte inks to int32_t. The EinkImage overload
 * reads the picture into planes first and goes through the same checks.
 */
#include "tavelo_shared/processing/preview/preview_ditherer.h"

#include <stdexcept>
#include <string>

namespace tavelo {

namespace {

void requirePlane(const Bytes* plane, std::size_t n, const char* what)
{
    // A null plane passes as absent; any other must match exactly, so a larger one throws too.
    if (plane && plane->size() != n) {
        throw std::out_of_range(std::string(what) + " holds " + std::to_string(plane->size()) + " bytes, the picture "
                                + std::to_string(n) + " pixels");
    }
}

} // namespace

std::vector<int32_t> previewJjnDither(const RgbPlanes& picture, const DitherInputs& in)
{
    const std::size_t n = checkedPixelCount(picture.width, picture.height, "preview ditherer picture");
    requirePlane(in.skinGate, n, "skin gate");
    requirePlane(in.hairPlane, n, "hair plane");
    requirePlane(in.regionMap, n, "skin-region class map");
    const std::vector<uint8_t> inks = jjnDitherArrays(picture, in);
    return std::vector<int32_t>(inks.begin(), inks.end());
}

std::vector<int32_t> previewJjnDither(const EinkImage& picture, const DitherInputs& inputs)
{
    return previewJjnDither(readRgbPlanes(picture), inputs);
}

} // namespace tavelo

/*
 * Feeds a preview image to the shared set-up template through three channel accessors that turn a
 * flat pixel index back into row and column.
 */
#include "tavelo_shared/processing/enhance/enhancement_setup.h"

namespace tavelo {

EnhanceGlobals enhanceSetup(const EinkImage& image, const EnhanceArgs& args, const Bytes* hair, const Bytes* skin)
{
    const int width = image.width();
    const int ch = image.channels();
    const int stride = image.rowStride();
    const uint8_t* data = image.data();
    auto at = [=](std::size_t p, int c) -> double {
        const std::size_t y = p / static_cast<std::size_t>(width);
        const std::size_t x = p % static_cast<std::size_t>(width);
        // Rows advance by the stride, not width * ch, so row padding is skipped.
        return data[y * stride + x * ch + c];
    };
    return enhanceSetupWith(
        width, image.height(), args, hair, skin, [&](std::size_t p) { return at(p, 0); },
        [&](std::size_t p) { return at(p, 1); }, [&](std::size_t p) { return at(p, 2); });
}

} // namespace tavelo

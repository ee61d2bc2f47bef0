/*
 * Interleaves three separate channel planes into a copy of an existing image, which supplies the
 * size and channel count.
 */
#include "tavelo_shared/processing/filters/filter_image_twins.h"

#include <algorithm>

namespace tavelo {

EinkImage imageWithPlanes(const EinkImage& like, const Bytes& r, const Bytes& g, const Bytes& b)
{
    const std::size_t n = checkedPixelCount(like.width(), like.height(), "image");
    // Checking the shortest plane covers all three.
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "RGB planes");
    EinkImage out = like.copy();
    const int w = out.width();
    const int ch = out.channels();
    for (int y = 0; y < out.height(); ++y) {
        uint8_t* dst = out.mutableRow(y);
        // Planes have no row padding; widening y first keeps the product out of int range limits.
        const std::size_t base = static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            // Bytes beyond the third channel stay as copy() left them.
            dst[x * ch] = r[base + x];
            dst[x * ch + 1] = g[base + x];
            dst[x * ch + 2] = b[base + x];
        }
    }
    return out;
}

} // namespace tavelo

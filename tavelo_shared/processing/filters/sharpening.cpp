/*
 * Sharpens by pushing each interior pixel away from the mean of its eight neighbours, in
 * proportion to f = (amount - 1) * 0.5, so amount 1 changes nothing. Separate planes and
 * interleaved images take different routes to the same row kernel: planes are filtered into a
 * copy, while images pass through a small ring of planar rows. Both keep the kernel reading
 * unsharpened values only.
 */
#include "tavelo_shared/processing/filters/sharpening.h"

#include "tavelo_shared/processing/eink_processor_core.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavelo {

double sharpenAmount(double sharpness)
{
    if (sharpness > 1)
        return sharpness;
    // A sharpness of 0.5 gives 1.45, hence f = 0.225 in the filters.
    if (sharpness - 0.05 > 0.01)
        return sharpness - 0.05 + 1;
    return 0;
}

namespace {

// One interior row of one channel: src rows above, at and below; dst gets
// the sharpened interior pixels, at stride `step` bytes per pixel.
inline void sharpenRow(const uint8_t* up, const uint8_t* mid, const uint8_t* down, uint8_t* dst, int width, int step,
                       double f)
{
    // With c = 100, a neighbour sum of 720 (mean 90) and f = 0.5, the result is 105.
    for (int x = 1; x < width - 1; ++x) {
        const int sum8 = up[x - 1] + up[x] + up[x + 1] + mid[x - 1] + mid[x + 1] + down[x - 1] + down[x] + down[x + 1];
        const double c = mid[x];
        dst[x * step] = truncToByte(c + (c - sum8 / 8.0) * f);
    }
}

void sharpenPlane(const Bytes& src, Bytes& dst, int width, int height, double f)
{
    for (int y = 1; y < height - 1; ++y) {
        const uint8_t* mid = src.data() + static_cast<std::size_t>(y) * width;
        sharpenRow(mid - width, mid, mid + width, dst.data() + static_cast<std::size_t>(y) * width, width, 1, f);
    }
}

} // namespace

void sharpeningArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, double amount)
{
    if (width < 3 || height < 3)
        return;
    const std::size_t n = checkedPixelCount(width, height, "sharpening");
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "sharpening planes");
    const double f = (amount - 1) * 0.5;
    // Write into copies so every read sees the unsharpened picture.
    for (Bytes* plane : {&r, &g, &b}) {
        // The copy also supplies the border pixels, which sharpenPlane never writes.
        Bytes out = *plane;
        sharpenPlane(*plane, out, width, height, f);
        plane->swap(out);
    }
}

EinkImage applySharpening(const EinkImage& image, double amount)
{
    const EinkImage source = asUint8Rgb(image);
    if (source.width() < 3 || source.height() < 3)
        return source;
    // The new image needs no initial fill, because sharpenImageRows writes every row whole.
    EinkImage out = EinkImage::unsetLike(source, source.width(), source.height());
    sharpenImageRows(source, out.mutableData(), 0, source.height(), amount);
    return out;
}

void sharpenImageRows(const EinkImage& source, uint8_t* target, int firstRow, int endRow, double amount)
{
    const int width = source.width();
    const int height = source.height();
    const int ch = source.channels();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = w * ch;
    const double f = (amount - 1) * 0.5;
    const bool sharpens = width >= 3 && height >= 3;
    // The R, G and B planes of rows y - 1, y and y + 1 in a ring of three rows.
    std::vector<uint8_t> ring(sharpens ? 9 * w : 0);
    const auto planeRow = [&](int y, int c) { return ring.data() + (static_cast<std::size_t>(y % 3) * 3 + c) * w; };
    int split = -1; // the last row in the ring
    // `target` is the start of row 0, not of firstRow, so calls for separate row ranges can share
    // one buffer.
    for (int y = std::max(0, firstRow); y < std::min(height, endRow); ++y) {
        uint8_t* dst = target + rowBytes * y;
        std::memcpy(dst, source.row(y), rowBytes); // border pixels and alpha
        if (!sharpens || y == 0 || y == height - 1)
            continue;
        // Only rows not yet in the ring are loaded. Starting at y = 5 loads rows 4, 5 and 6; y = 6
        // then loads just row 7, over row 4 (both are slot 1).
        for (int k = std::max(split + 1, y - 1); k <= y + 1; ++k) {
            const uint8_t* src = source.row(k);
            for (int c = 0; c < 3; ++c) {
                uint8_t* plane = planeRow(k, c);
                for (int x = 0; x < width; ++x)
                    plane[x] = src[x * ch + c];
            }
        }
        split = y + 1;
        for (int c = 0; c < 3; ++c) {
            sharpenRow(planeRow(y - 1, c), planeRow(y, c), planeRow(y + 1, c), dst + c, width, ch, f);
        }
    }
}

} // namespace tavelo

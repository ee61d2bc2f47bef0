/*
 * Replaces each pixel by the mean of the square window around it, cut off at the image edges. Rows
 * are averaged into a scratch plane, then the columns of that plane into the result. Both passes
 * slide a running sum, so the work per pixel does not grow with the radius.
 */
#include "tavelo_shared/processing/box_mean.h"

#include "tavelo_shared/processing/eink_image.h"

#include <algorithm>

namespace tavelo {

std::vector<float> boxMean(const std::vector<float>& plane, int width, int height, int radius)
{
    const std::size_t n = checkedPixelCount(width, height, "boxMean");
    requirePlaneSize(plane.size(), n, "boxMean plane");
    std::vector<float> result(n);
    std::vector<float> scratch(n);
    boxMeanInto(plane.data(), result.data(), scratch.data(), width, height, radius);
    return result;
}

// Checks no sizes: each buffer must hold width * height floats, and across must be separate from
// the other two, because both passes still read values behind the one being written.
void boxMeanInto(const float* plane, float* result, float* across, int width, int height, int radius)
{
    const int r = std::max(0, radius);

    // Horizontal pass, one row at a time.
    const int lastX = width - 1;
    for (int y = 0; y < height; ++y) {
        const float* in = plane + static_cast<std::size_t>(y) * width;
        float* out = across + static_cast<std::size_t>(y) * width;
        double sum = 0.0;
        // Seeds the window of pixel 0. For 1 2 3 4 5 with r = 1 the sum is 3 over 2 pixels, giving
        // 1.5; adding 3 then gives 6 / 3 = 2.
        for (int i = 0, e = std::min(r, lastX); i <= e; ++i) sum += in[i];
        for (int i = 0; i < width; ++i) {
            const int count = std::min(lastX, i + r) - std::max(0, i - r) + 1;
            out[i] = static_cast<float>(sum / count);
            if (i + r + 1 <= lastX) sum += in[i + r + 1];
            if (i - r >= 0) sum -= in[i - r];
        }
    }

    // Vertical pass: one running sum per column, walked row by row so the
    // reads stay contiguous.
    std::vector<double> sums(static_cast<std::size_t>(width), 0.0);
    const int lastY = height - 1;
    auto rowOf = [&](int y) { return across + static_cast<std::size_t>(y) * width; };
    for (int y = 0, e = std::min(r, lastY); y <= e; ++y) {
        const float* row = rowOf(y);
        for (int x = 0; x < width; ++x) sums[x] += row[x];
    }
    for (int i = 0; i < height; ++i) {
        // Row means can be averaged evenly because the horizontal count at a given x is the same
        // in every row.
        const double count = std::min(lastY, i + r) - std::max(0, i - r) + 1;
        float* out = result + static_cast<std::size_t>(i) * width;
        for (int x = 0; x < width; ++x) out[x] = static_cast<float>(sums[x] / count);
        const bool add = i + r + 1 <= lastY;
        const bool remove = i - r >= 0;
        const float* addRow = add ? rowOf(i + r + 1) : nullptr;
        const float* removeRow = remove ? rowOf(i - r) : nullptr;
        for (int x = 0; x < width; ++x) {
            double s = sums[x];
            if (add) s += addRow[x];
            if (remove) s -= removeRow[x];
            sums[x] = s;
        }
    }
}

} // namespace tavelo

#include "tavelo_shared/processing/filters/box_mean.h"

#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/lanes/double_pair.h"

#include <algorithm>
#include <cstring>

namespace tavelo {

namespace {

using namespace pairs;

// sum[j] += add[j] (or -=), and to[j] = float(sum[j] / count), lane by lane,
// two lanes at a time.
void addLanes(double* sum, const float* add, int lanes)
{
    int j = 0;
    for (; j + 2 <= lanes; j += 2)
        storePair(sum + j, loadPair(sum + j) + loadPair(add + j));
    for (; j < lanes; ++j)
        sum[j] += add[j];
}
void dropLanes(double* sum, const float* drop, int lanes)
{
    int j = 0;
    for (; j + 2 <= lanes; j += 2)
        storePair(sum + j, loadPair(sum + j) - loadPair(drop + j));
    for (; j < lanes; ++j)
        sum[j] -= drop[j];
}
void meanLanes(const double* sum, float* to, int lanes, double count)
{
    const Pair counts = {count, count};
    int j = 0;
    for (; j + 2 <= lanes; j += 2)
        storePair(to + j, loadPair(sum + j) / counts);
    for (; j < lanes; ++j)
        to[j] = static_cast<float>(sum[j] / count);
}

// The horizontal pass of K rows side by side: each row's running sum is a
// chain of dependent additions, so walking several rows at once lets them
// overlap. Every row sees exactly the additions of a pass of its own.
template<int K>
void slideRows(const float* plane, float* across, int width, int firstRow, int r)
{
    const float* in[K];
    float* out[K];
    double sum[K];
    for (int k = 0; k < K; ++k) {
        in[k] = plane + static_cast<std::size_t>(firstRow + k) * width;
        out[k] = across + static_cast<std::size_t>(firstRow + k) * width;
        sum[k] = 0.0;
    }
    const int last = width - 1;
    for (int i = 0, e = std::min(r, last); i <= e; ++i) {
        for (int k = 0; k < K; ++k)
            sum[k] += in[k][i];
    }
    auto edge = [&](int i) {
        const int count = std::min(last, i + r) - std::max(0, i - r) + 1;
        for (int k = 0; k < K; ++k)
            out[k][i] = static_cast<float>(sum[k] / count);
        if (i + r + 1 <= last) {
            for (int k = 0; k < K; ++k)
                sum[k] += in[k][i + r + 1];
        }
        if (i - r >= 0) {
            for (int k = 0; k < K; ++k)
                sum[k] -= in[k][i - r];
        }
    };
    // Inside [r, last - r) the window is whole: it adds and drops one sample each step.
    int i = 0;
    for (const int e = std::min(r, width); i < e; ++i)
        edge(i);
    const double whole = 2 * r + 1;
    for (const int e = last - r; i < e; ++i) {
        for (int k = 0; k < K; ++k) {
            out[k][i] = static_cast<float>(sum[k] / whole);
            sum[k] += in[k][i + r + 1];
            sum[k] -= in[k][i - r];
        }
    }
    for (; i < width; ++i)
        edge(i);
}

// The horizontal pass of one row of two interleaved planes, both lanes in
// one pair of doubles.
void slidePairs(const float* in, float* out, int width, int r)
{
    const int last = width - 1;
    Pair sum = {0.0, 0.0};
    for (int i = 0, e = std::min(r, last); i <= e; ++i)
        sum = sum + loadPair(in + 2 * i);
    int i = 0;
    auto edge = [&] {
        storePair(out + 2 * i, sum / both(std::min(last, i + r) - std::max(0, i - r) + 1));
        if (i + r + 1 <= last)
            sum = sum + loadPair(in + 2 * (i + r + 1));
        if (i - r >= 0)
            sum = sum - loadPair(in + 2 * (i - r));
    };
    for (const int e = std::min(r, width); i < e; ++i)
        edge();
    // Inside [r, last - r) the window is whole: it adds and drops one sample each step.
    const Pair whole = both(2 * r + 1);
    for (const int e = last - r; i < e; ++i) {
        storePair(out + 2 * i, sum / whole);
        sum = sum + loadPair(in + 2 * (i + r + 1));
        sum = sum - loadPair(in + 2 * (i - r));
    }
    for (; i < width; ++i)
        edge();
}

// The horizontal pass of one row of `lanes` interleaved planes.
void slideLanes(const float* in, float* out, int width, int lanes, int r, double* sum)
{
    const int last = width - 1;
    std::fill(sum, sum + lanes, 0.0);
    for (int i = 0, e = std::min(r, last); i <= e; ++i)
        addLanes(sum, in + static_cast<std::size_t>(i) * lanes, lanes);
    for (int i = 0; i < width; ++i) {
        const int count = std::min(last, i + r) - std::max(0, i - r) + 1;
        meanLanes(sum, out + static_cast<std::size_t>(i) * lanes, lanes, count);
        if (i + r + 1 <= last)
            addLanes(sum, in + static_cast<std::size_t>(i + r + 1) * lanes, lanes);
        if (i - r >= 0)
            dropLanes(sum, in + static_cast<std::size_t>(i - r) * lanes, lanes);
    }
}

} // namespace

std::vector<float> boxMean(const std::vector<float>& plane, int width, int height, int radius)
{
    const std::size_t n = checkedPixelCount(width, height, "boxMean");
    requirePlaneSize(plane.size(), n, "boxMean plane");
    std::vector<float> result(n);
    std::vector<float> scratch(n);
    boxMeanInto(plane.data(), result.data(), scratch.data(), width, height, radius);
    return result;
}

void boxMeanInto(const float* plane, float* result, float* across, int width, int height, int radius)
{
    boxMeanRows(plane, across, width, 1, 0, height, radius);
    boxMeanColumns(across, result, width, height, 0, width, radius);
}

void boxMeanRows(const float* plane, float* across, int width, int lanes, int firstRow, int endRow, int radius)
{
    const int r = std::max(0, radius);
    const std::size_t rowFloats = static_cast<std::size_t>(width) * lanes;
    // In place, each group of rows is copied aside first, as a row's window
    // reads samples the pass has already rewritten.
    const bool inPlace = plane == across;
    constexpr int kGroup = 4;
    std::vector<float> copy(inPlace ? rowFloats * (lanes == 1 ? kGroup : 1) : 0);
    auto source = [&](int y, int rows) {
        const float* from = plane + y * rowFloats;
        if (!inPlace)
            return from;
        std::copy(from, from + rows * rowFloats, copy.begin());
        return static_cast<const float*>(copy.data());
    };
    if (lanes == 1) {
        int y = firstRow;
        for (; y + kGroup <= endRow; y += kGroup)
            slideRows<kGroup>(source(y, kGroup), across + y * rowFloats, width, 0, r);
        for (; y < endRow; ++y)
            slideRows<1>(source(y, 1), across + y * rowFloats, width, 0, r);
        return;
    }
    if (lanes == 2) {
        for (int y = firstRow; y < endRow; ++y)
            slidePairs(source(y, 1), across + y * rowFloats, width, r);
        return;
    }
    std::vector<double> sum(static_cast<std::size_t>(lanes));
    for (int y = firstRow; y < endRow; ++y)
        slideLanes(source(y, 1), across + y * rowFloats, width, lanes, r, sum.data());
}

void boxMeanColumns(const float* across, float* result, int rowFloats, int height, int firstColumn, int endColumn,
                    int radius)
{
    const int r = std::max(0, radius);
    const int span = endColumn - firstColumn;
    if (span <= 0 || height <= 0)
        return;
    // In place, each row is kept aside before it is rewritten, until the
    // window has dropped it: a ring of the rows i - r .. i.
    const bool inPlace = across == result;
    const int ringRows = std::min(r + 1, height);
    std::vector<float> ring(inPlace ? static_cast<std::size_t>(ringRows) * span : 0);
    auto rowOf = [&](int y) { return across + static_cast<std::size_t>(y) * rowFloats + firstColumn; };
    auto ringOf = [&](int y) { return ring.data() + static_cast<std::size_t>(y % ringRows) * span; };
    // One running sum per column, walked row by row so the reads stay contiguous.
    std::vector<double> sums(static_cast<std::size_t>(span), 0.0);
    double* s = sums.data();
    const int lastY = height - 1;
    for (int y = 0, e = std::min(r, lastY); y <= e; ++y)
        addLanes(s, rowOf(y), span);
    for (int i = 0; i < height; ++i) {
        const double count = std::min(lastY, i + r) - std::max(0, i - r) + 1;
        float* out = result + static_cast<std::size_t>(i) * rowFloats + firstColumn;
        if (inPlace)
            std::copy(out, out + span, ringOf(i));
        meanLanes(s, out, span, count);
        const bool add = i + r + 1 <= lastY;
        const bool remove = i - r >= 0;
        const float* addRow = add ? rowOf(i + r + 1) : nullptr;
        const float* removeRow = remove ? (inPlace ? ringOf(i - r) : rowOf(i - r)) : nullptr;
        // s + add - remove is (s + add) - remove: the same as two passes.
        if (add)
            addLanes(s, addRow, span);
        if (remove)
            dropLanes(s, removeRow, span);
    }
}

} // namespace tavelo

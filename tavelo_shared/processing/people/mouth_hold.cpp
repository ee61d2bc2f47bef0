/*
 * Turns the mouth codes of a skin plane into weights in three passes. A flood fill labels each
 * mouth region and records its bounding box, two chamfer sweeps give the other pixels their
 * distance to the nearest region together with its label, and that region's size then decides how
 * the distance becomes a weight. The label array links the passes: after the first it marks mouth
 * pixels, after the second it names the nearest region. mouthHoldFor decides beforehand whether a
 * run needs weights at all.
 */
#include "tavelo_shared/processing/people/mouth_hold.h"

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/tone/gamma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavelo {

namespace {

constexpr uint8_t kMouthHeld = 4;
// Edge pixels belong to a region for its extent and for distances, but their own weight stays 0.
constexpr uint8_t kMouthEdge = 5;
// Chamfer steps: 3 per edge step, 4 per diagonal step.
constexpr int32_t kStraight = 3;
// 4/3 approximates the square root of 2, which keeps distances in integers.
constexpr int32_t kDiagonal = 4;
// Leaves room for adding a step to an unreached pixel's distance without overflowing int32_t.
constexpr int32_t kFar = 1 << 29;
// Full hold within 0.4 of the region's half-extent, none beyond 0.8.
constexpr double kInnerShare = 0.4;
constexpr double kOuterShare = 0.8;

inline bool isMouth(uint8_t code) { return code == kMouthHeld || code == kMouthEdge; }

struct Extent {
    int minX, maxX, minY, maxY;
};

} // namespace

std::optional<Bytes> mouthHoldWeights(const Bytes& skin, int width, int height)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (skin.size() != n)
        return std::nullopt;

    // Label 4-connected mouth regions.
    std::vector<int32_t> label(n, 0);
    // An explicit stack, so a large region does not deepen the call stack.
    std::vector<int32_t> stack;
    std::vector<Extent> extents;
    for (std::size_t start = 0; start < n; ++start) {
        if (label[start] || !isMouth(skin[start]))
            continue;
        // Labels start at 1 because 0 means unlabelled; region k in extents has label k + 1.
        const int32_t id = static_cast<int32_t>(extents.size()) + 1;
        // Starts inverted, so the first pixel sets all four bounds.
        Extent e{width, -1, height, -1};
        if (stack.capacity() == 0)
            stack.reserve(1024);
        stack.push_back(static_cast<int32_t>(start));
        // Pixels are labelled when pushed, not when popped, so none enters the stack twice.
        label[start] = id;
        while (!stack.empty()) {
            const std::size_t i = static_cast<std::size_t>(stack.back());
            stack.pop_back();
            const int x = static_cast<int>(i % width);
            const int y = static_cast<int>(i / width);
            e.minX = std::min(e.minX, x);
            e.maxX = std::max(e.maxX, x);
            e.minY = std::min(e.minY, y);
            e.maxY = std::max(e.maxY, y);
            auto visit = [&](std::size_t j) {
                if (!label[j] && isMouth(skin[j])) {
                    label[j] = id;
                    stack.push_back(static_cast<int32_t>(j));
                }
            };
            // The column tests keep a step left or right from wrapping into the neighbouring row.
            if (x > 0)
                visit(i - 1);
            if (x + 1 < width)
                visit(i + 1);
            if (y > 0)
                visit(i - width);
            if (y + 1 < height)
                visit(i + width);
        }
        extents.push_back(e);
    }
    if (extents.empty())
        return std::nullopt;

    // Chamfer distance to the nearest region, carrying that region's label.
    std::vector<int32_t> dist(n);
    for (std::size_t i = 0; i < n; ++i)
        dist[i] = label[i] ? 0 : kFar;
    // Label and distance move together. On a tie the pixel keeps the label it already has.
    auto relax = [&](std::size_t i, std::size_t j, int32_t step) {
        const int32_t candidate = dist[j] + step;
        if (candidate < dist[i]) {
            dist[i] = candidate;
            label[i] = label[j];
        }
    };
    // This sweep carries distances rightwards and downwards from neighbours it has already
    // visited; the reverse sweep below covers regions lying to the right or below. Both are
    // needed, in full, before dist is read.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            if (x > 0)
                relax(i, i - 1, kStraight);
            if (y > 0) {
                relax(i, i - width, kStraight);
                if (x > 0)
                    relax(i, i - width - 1, kDiagonal);
                if (x + 1 < width)
                    relax(i, i - width + 1, kDiagonal);
            }
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        for (int x = width - 1; x >= 0; --x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            if (x + 1 < width)
                relax(i, i + 1, kStraight);
            if (y + 1 < height) {
                relax(i, i + width, kStraight);
                if (x + 1 < width)
                    relax(i, i + width + 1, kDiagonal);
                if (x > 0)
                    relax(i, i + width - 1, kDiagonal);
            }
        }
    }

    std::vector<double> inner(extents.size());
    std::vector<double> outer(extents.size());
    for (std::size_t k = 0; k < extents.size(); ++k) {
        const Extent& e = extents[k];
        // A region of 40 x 16 pixels has half = 20, so inner is 24 and outer 48 in chamfer units,
        // or 8 and 16 pixels along a straight line.
        const double half = std::max(e.maxX - e.minX + 1, e.maxY - e.minY + 1) / 2.0;
        inner[k] = half * kInnerShare * kStraight;
        outer[k] = half * kOuterShare * kStraight;
    }

    Bytes weights(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Edge pixels have distance 0 and would otherwise get full weight.
        if (skin[i] == kMouthEdge || label[i] == 0)
            continue;
        const std::size_t k = static_cast<std::size_t>(label[i] - 1);
        const double d = dist[i];
        if (d <= inner[k]) {
            weights[i] = 255;
        } else if (d < outer[k]) {
            // Linear fade; with the limits 24 and 48, a distance of 36 gives 12 * 255 / 24 =
            // 127.5, rounded to 128. The divisor is positive, as a region is at least one pixel
            // wide.
            weights[i] = static_cast<uint8_t>(std::round((outer[k] - d) * 255.0 / (outer[k] - inner[k])));
        }
    }
    return weights;
}

std::optional<Bytes> mouthHoldFor(const EinkProcessParams& params, const Bytes* skinPlane, int width, int height)
{
    if (!skinPlane || std::fabs(params.gamma - 1.0) <= kGammaEpsilon)
        return std::nullopt;
    // Written as a negated comparison so that a NaN gamma also ends here without weights.
    if (!(params.gamma - params.mouthGamma > kMouthHoldMargin))
        return std::nullopt;
    return mouthHoldWeights(*skinPlane, width, height);
}

} // namespace tavelo

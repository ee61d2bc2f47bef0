/*
 * Finds skin in RGB pictures on a grid of 8 by 8 pixel blocks and evens out and lightens it. One
 * path turns a snapshot into labelled regions with mean colours and pixel classes; the lift then
 * needs those regions together with the same snapshot and writes into separate working planes. The
 * other path starts from face rectangles, grows over smooth skin-coloured blocks and yields a 0/1
 * pixel mask, which the gate functions build only when no ready plane is given. The first path
 * judges colour by the strict gamut, the second by the loose one.
 */
#include "tavelo_shared/processing/people/skin_regions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavelo {

namespace {

// Pixel x lies in block x / kBlock throughout, and blocks at the right and bottom edge may be
// partial.
constexpr int kBlock = 8;
constexpr double kSkinBlockShare = 0.45; // passing samples needed for a skin block
constexpr int kMinRegionBlocks = 24;
constexpr double kMinRegionShare = 0.005; // of all blocks
// Region ids are stored in one byte per pixel, with 0 for no region; regions beyond this number
// share the last id.
constexpr int kMaxRegionId = 254;
constexpr double kDarkLuma = 90.0;
constexpr double kOutlierLuma = 50.0;
constexpr double kMaskTextureStd = 11.0; // face mask: luma std above which a block is textured

inline double lumaOf(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Hue of a colour with red the largest channel, from the hexcone rule.
inline double redHue(double g, double b, double diff)
{
    // diff must not be zero. When blue exceeds green the angle is negative and wraps: -30 becomes
    // 330. With red largest the result lies in 0..60 or 300..360.
    double h = 60.0 * (g - b) / diff;
    if (h < 0)
        h += 360.0;
    return h;
}

// The hue h is meaningful only when redLargest is true, which is why both gamut tests check that
// first.
struct GamutFacts {
    bool redLargest;
    double diff;
    double s;
    double y;
    double h;
};

inline GamutFacts gamutFacts(int r, int g, int b)
{
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    GamutFacts f{};
    // Ties count as red, so greys pass this test and are turned away later by their small diff.
    f.redLargest = r == mx;
    f.diff = mx - mn;
    // The floor of 1 gives black a saturation of 0 instead of dividing by zero.
    f.s = f.diff / std::max(mx, 1);
    f.y = lumaOf(r, g, b);
    f.h = f.diff > 0 ? redHue(g, b, f.diff) : 0.0;
    return f;
}

// Rounds up so that a partial block at the edge is counted: a length of 17 gives 3 blocks.
inline std::size_t blocksOf(int length) { return static_cast<std::size_t>((length + kBlock - 1) / kBlock); }

// Channel reads for the face skin mask: the planes directly or accessors.
struct PlaneReader {
    // Bare pointers without a length: the planes must outlive the reader and hold every index
    // asked for.
    const uint8_t* r;
    const uint8_t* g;
    const uint8_t* b;
    double red(std::size_t i) const { return r[i]; }
    double green(std::size_t i) const { return g[i]; }
    double blue(std::size_t i) const { return b[i]; }
};
struct AccessorReader {
    // References, not copies, so the reader must not outlive the accessors it was made from.
    const ChannelAccessor& r;
    const ChannelAccessor& g;
    const ChannelAccessor& b;
    double red(std::size_t i) const { return r(i); }
    double green(std::size_t i) const { return g(i); }
    double blue(std::size_t i) const { return b(i); }
};

enum BlockKind : uint8_t { kNotSkin = 0, kSmoothSkin = 1, kTexturedSkin = 2 };

// Surveys the blocks, seeds from the face boxes, grows over smooth skin up to a budget, adds a
// border and expands the blocks to pixels. Reader is a template parameter so that plane reads need
// no std::function call per pixel. No seed at all gives nullopt instead of an empty mask.
template<typename Reader>
std::optional<Bytes> faceSkinMask(int width, int height, const Reader& px, const FaceRects& faceRects)
{
    const std::size_t n = checkedPixelCount(width, height, "face skin mask");
    const int across = static_cast<int>(blocksOf(width));
    const int down = static_cast<int>(blocksOf(height));
    const std::size_t blockCount = static_cast<std::size_t>(across) * down;

    // 1. Block survey.
    std::vector<uint8_t> kind(blockCount, kNotSkin);
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            int pixels = 0;
            int passing = 0;
            double sumY = 0.0;
            double sumY2 = 0.0;
            const int yEnd = std::min(height, (by + 1) * kBlock);
            const int xEnd = std::min(width, (bx + 1) * kBlock);
            for (int y = by * kBlock; y < yEnd; ++y) {
                for (int x = bx * kBlock; x < xEnd; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    const double r = px.red(i), g = px.green(i), b = px.blue(i);
                    ++pixels;
                    // The gamut test sees the channels with their fractions cut off, while the
                    // luma sums below use the full values.
                    if (isSkinGamutLoose(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)))
                        ++passing;
                    const double l = lumaOf(r, g, b);
                    sumY += l;
                    sumY2 += l * l;
                }
            }
            // At least half of the pixels must pass, 32 in a full block; partial edge blocks are
            // judged by their own pixel count.
            if (pixels == 0 || 2 * passing < pixels)
                continue;
            const double mean = sumY / pixels;
            // On a flat block rounding can push the variance slightly below zero, and the square
            // root would then be NaN.
            const double sd = std::sqrt(std::max(0.0, sumY2 / pixels - mean * mean));
            kind[static_cast<std::size_t>(by) * across + bx] = sd > kMaskTextureStd ? kTexturedSkin : kSmoothSkin;
        }
    }

    // 2. Seeds: smooth skin blocks inside each face box grown by 40 % a side.
    std::vector<uint8_t> taken(blockCount, 0);
    std::vector<int> growth;
    // Clamps before converting, since casting a double outside the int range is undefined. NaN
    // would pass through the clamp, so the check below has to come first.
    auto clampTo = [](double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); };
    double budgetArea = 0.0;
    for (const FaceRect& rect : faceRects) {
        const double x = rect[0], y = rect[1], w = rect[2], h = rect[3];
        // A rectangle with a NaN in it (or one whose box works out to NaN,
        // as infinity minus infinity) names no blocks.
        const double left = x - 0.4 * w, right = x + w + 0.4 * w;
        const double top = y - 0.4 * h, bottom = y + h + 0.4 * h;
        if (std::isnan(left) || std::isnan(right) || std::isnan(top) || std::isnan(bottom))
            continue;
        const int bx0 = clampTo(std::floor(left / kBlock), across - 1);
        const int bx1 = clampTo(std::ceil(right / kBlock), across - 1);
        const int by0 = clampTo(std::floor(top / kBlock), down - 1);
        const int by1 = clampTo(std::ceil(bottom / kBlock), down - 1);
        for (int by = by0; by <= by1; ++by) {
            for (int bx = bx0; bx <= bx1; ++bx) {
                const int idx = by * across + bx;
                // The taken flag keeps blocks shared by overlapping face boxes from entering the
                // list twice.
                if (kind[idx] == kSmoothSkin && !taken[idx]) {
                    taken[idx] = 1;
                    growth.push_back(idx);
                }
            }
        }
        // Area of the grown box in blocks. Overlapping faces each add their full area, and
        // rectangles skipped for NaN add nothing.
        budgetArea += (1.8 * w / kBlock) * (1.8 * h / kBlock);
    }
    // 3.
    if (growth.empty())
        return std::nullopt;

    // 4. and 5. Breadth-first growth over smooth skin up to the budget.
    // A budget past the grid (an infinite face, say) cannot be reached anyway.
    const double wanted = 14.0 * budgetArea;
    // The negated comparison also sends a NaN budget to the whole grid. An 80 by 80 face gives 18
    // * 18 = 324 blocks, times 14 a budget of 4536; small faces get at least 64.
    const std::size_t budget = !(wanted < static_cast<double>(blockCount))
                                   ? blockCount
                                   : static_cast<std::size_t>(std::max<long long>(64, std::llround(wanted)));
    // The list is queue and result in one, read by index because push_back may move its storage.
    // The budget is checked once per block taken from the queue, so its neighbours can carry the
    // list up to three past it. Seeds that already fill the budget do not grow.
    for (std::size_t at = 0; at < growth.size() && growth.size() < budget; ++at) {
        const int idx = growth[at];
        const int bx = idx % across;
        const int by = idx / across;
        const int nx[4] = {bx + 1, bx - 1, bx, bx};
        const int ny[4] = {by, by, by + 1, by - 1};
        for (int k = 0; k < 4; ++k) {
            if (nx[k] < 0 || ny[k] < 0 || nx[k] >= across || ny[k] >= down)
                continue;
            const int nIdx = ny[k] * across + nx[k];
            if (kind[nIdx] == kSmoothSkin && !taken[nIdx]) {
                taken[nIdx] = 1;
                growth.push_back(nIdx);
            }
        }
    }

    // 6. Block mask: taken blocks and a one-block border, never textured skin.
    std::vector<uint8_t> blockMask(blockCount, 0);
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            const int idx = by * across + bx;
            // Textured blocks stay out even beside taken ones, whereas blocks that failed the skin
            // survey do enter as border.
            if (kind[idx] == kTexturedSkin && !taken[idx])
                continue;
            bool near = false;
            // Looks at all eight neighbours and the block itself, so the border also covers
            // diagonals, unlike the growth, which moves in four directions.
            for (int dy = -1; dy <= 1 && !near; ++dy) {
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    const int x = bx + dx, y = by + dy;
                    if (x >= 0 && y >= 0 && x < across && y < down && taken[y * across + x])
                        near = true;
                }
            }
            blockMask[idx] = near ? 1 : 0;
        }
    }

    // 7. Pixel mask.
    Bytes mask(n);
    for (int y = 0; y < height; ++y) {
        const uint8_t* blockRow = blockMask.data() + static_cast<std::size_t>(y / kBlock) * across;
        uint8_t* out = mask.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            out[x] = blockRow[x / kBlock];
    }
    return mask;
}

} // namespace

// Strict test used for the regions and the lift. For (200, 150, 120) the diff is 80, the
// saturation 0.4, the luma about 161 and the hue 22.5, so it passes.
bool isSkinGamut(int r, int g, int b)
{
    const GamutFacts f = gamutFacts(r, g, b);
    if (!f.redLargest)
        return false;
    if (f.diff < 8)
        return false;
    if (f.s < 0.12 || f.s > 0.65)
        return false;
    if (f.y < 35 || f.y > 235)
        return false;
    // Hues on the pink side need a saturation of at most 0.5: (200, 100, 110) at hue 354 passes,
    // while (200, 80, 90) with 0.6 fails.
    return f.h <= 50 || (f.h >= 300 && f.s <= 0.5);
}

bool isSkinGamutLoose(int r, int g, int b)
{
    const GamutFacts f = gamutFacts(r, g, b);
    if (!f.redLargest)
        return false;
    if (f.diff < 5)
        return false;
    // The lower bound is above the strict test's 0.12, so this gamut does not contain the strict
    // one: (200, 172, 176) with 0.14 passes there and fails here.
    if (f.s < 0.15 || f.s > 0.85)
        return false;
    if (f.y < 25 || f.y > 245)
        return false;
    return f.h <= 55 || f.h >= 300;
}

// Works down from blocks to components to pixels, reading only the snapshot planes. Returns
// nullopt when no component is large enough, so a result has at least one region.
std::optional<SkinRegions> buildSkinRegions(const Bytes& sR, const Bytes& sG, const Bytes& sB, int width, int height)
{
    const std::size_t n = checkedPixelCount(width, height, "skin regions");
    // Checking the shortest plane covers all three.
    requirePlaneSize(std::min({sR.size(), sG.size(), sB.size()}), n, "snapshot planes");
    const int across = static_cast<int>(blocksOf(width));
    const int down = static_cast<int>(blocksOf(height));
    const std::size_t blockCount = static_cast<std::size_t>(across) * down;

    // 1. Skin blocks from up to 16 samples (every second row and column).
    std::vector<uint8_t> skinBlock(blockCount, 0);
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            int samples = 0;
            int passing = 0;
            for (int dy = 0; dy < kBlock; dy += 2) {
                const int y = by * kBlock + dy;
                // Samples beyond the picture are not counted, so a partial block is judged by the
                // share of the samples it has.
                if (y >= height)
                    break;
                for (int dx = 0; dx < kBlock; dx += 2) {
                    const int x = bx * kBlock + dx;
                    if (x >= width)
                        break;
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    ++samples;
                    if (isSkinGamut(sR[i], sG[i], sB[i]))
                        ++passing;
                }
            }
            // With 16 samples 7 give 0.4375 and fail, so a full block needs 8.
            if (samples > 0 && static_cast<double>(passing) / samples > kSkinBlockShare)
                skinBlock[static_cast<std::size_t>(by) * across + bx] = 1;
        }
    }

    // 2. 4-connected components, labelled in scan order.
    std::vector<int> label(blockCount, 0);
    // The entry at 0 is a placeholder, which makes label 0 mean unlabelled and lets the next label
    // be the vector's size.
    std::vector<int> componentSize(1, 0);
    std::vector<int> stack;
    for (std::size_t start = 0; start < blockCount; ++start) {
        if (!skinBlock[start] || label[start])
            continue;
        const int id = static_cast<int>(componentSize.size());
        int size = 0;
        label[start] = id;
        stack.assign(1, static_cast<int>(start));
        while (!stack.empty()) {
            const int idx = stack.back();
            stack.pop_back();
            ++size;
            const int bx = idx % across;
            const int by = idx / across;
            const int nx[4] = {bx - 1, bx + 1, bx, bx};
            const int ny[4] = {by, by, by - 1, by + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= across || ny[k] >= down)
                    continue;
                const int nIdx = ny[k] * across + nx[k];
                // Labelled when pushed, not when popped, so each block is stacked and counted
                // once.
                if (skinBlock[nIdx] && !label[nIdx]) {
                    label[nIdx] = id;
                    stack.push_back(nIdx);
                }
            }
        }
        componentSize.push_back(size);
    }

    // 3. Minimum size.
    const long long minBlocks = std::max<long long>(kMinRegionBlocks, std::llround(kMinRegionShare * across * down));
    std::vector<uint8_t> keptComponent(componentSize.size(), 0);
    bool anyKept = false;
    for (std::size_t c = 1; c < componentSize.size(); ++c) {
        if (componentSize[c] >= minBlocks) {
            keptComponent[c] = 1;
            anyKept = true;
        }
    }
    if (!anyKept)
        return std::nullopt;

    // 4. Region blocks: kept blocks dilated by one block.
    auto kept = [&](int idx) { return label[idx] != 0 && keptComponent[label[idx]]; };
    std::vector<uint8_t> regionBlock(blockCount, 0);
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            const int idx = by * across + bx;
            // Tests the labels, not regionBlock, so blocks added by the dilation do not spread
            // further in the same pass.
            if (!kept(idx))
                continue;
            regionBlock[idx] = 1;
            if (bx > 0)
                regionBlock[idx - 1] = 1;
            if (bx + 1 < across)
                regionBlock[idx + 1] = 1;
            if (by > 0)
                regionBlock[idx - across] = 1;
            if (by + 1 < down)
                regionBlock[idx + across] = 1;
        }
    }

    // 5. Region ids: kept components numbered in order of first meeting, then
    // the border blocks take a neighbour's id (or 1).
    std::vector<int> componentId(componentSize.size(), 0);
    std::vector<int> blockId(blockCount, 0);
    int idsHandedOut = 0;
    for (std::size_t idx = 0; idx < blockCount; ++idx) {
        if (!kept(static_cast<int>(idx)))
            continue;
        // Renumbering closes the gaps left by dropped components: if the second of three is
        // dropped, the other two get ids 1 and 2.
        int& cid = componentId[label[idx]];
        if (cid == 0)
            cid = ++idsHandedOut;
        blockId[idx] = cid;
    }
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            const int idx = by * across + bx;
            if (!regionBlock[idx] || blockId[idx] != 0)
                continue;
            int id = 0;
            // The first neighbour with an id wins, in the order left, right, above, below. Ids
            // given earlier in this pass count too, so a border block between two regions usually
            // goes with the one on its left.
            if (bx > 0 && blockId[idx - 1])
                id = blockId[idx - 1];
            else if (bx + 1 < across && blockId[idx + 1])
                id = blockId[idx + 1];
            else if (by > 0 && blockId[idx - across])
                id = blockId[idx - across];
            else if (by + 1 < down && blockId[idx + across])
                id = blockId[idx + across];
            blockId[idx] = id ? id : 1;
        }
    }
    const int regionCount = std::min(idsHandedOut, kMaxRegionId);

    // 6. Pixels of the region blocks: ids, colour sums and classes.
    SkinRegions out;
    out.classMap.assign(n, kSkinRegionOutside);
    out.regionIds.assign(n, 0);
    // Index 0 stays unused so that region ids index the sums and means directly.
    std::vector<double> sumR(regionCount + 1, 0.0), sumG(regionCount + 1, 0.0), sumB(regionCount + 1, 0.0);
    std::vector<long long> samples(regionCount + 1, 0);
    for (int y = 0; y < height; ++y) {
        const std::size_t blockRow = static_cast<std::size_t>(y / kBlock) * across;
        for (int x = 0; x < width; ++x) {
            const std::size_t b = blockRow + x / kBlock;
            if (!regionBlock[b])
                continue;
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // With 300 regions the numbers 254 to 300 all become 254, and their pixels share one
            // mean.
            const int id = std::min(blockId[b], kMaxRegionId);
            out.regionIds[i] = static_cast<uint8_t>(id);
            const int r = sR[i], g = sG[i], bl = sB[i];
            // Only strict skin pixels feed the mean, so hair or background inside the border
            // blocks does not tint it. This comes before the dark test, so dark skin tones
            // contribute as well.
            if (isSkinGamut(r, g, bl)) {
                sumR[id] += r;
                sumG[id] += g;
                sumB[id] += bl;
                ++samples[id];
            }
            // The dark class takes precedence: a deep red below this luma is not classed as
            // saturated red.
            if (lumaOf(r, g, bl) < kDarkLuma) {
                out.classMap[i] = kSkinRegionDark;
                continue;
            }
            const int mx = std::max({r, g, bl});
            const int mn = std::min({r, g, bl});
            const double diff = mx - mn;
            const double s = mx > 1 ? diff / mx : 0.0;
            double h = diff > 0.5 ? 60.0 * (g - bl) / diff : 0.0;
            if (h < 0)
                h += 360.0;
            // A pixel (200, 90, 80) has a saturation of 0.6 and a hue of 5, so it counts as
            // saturated red. The skin class takes everything else in the region blocks,
            // skin-coloured or not; the lift tests the colour again.
            out.classMap[i] = (s > 0.4 && (h < 20 || h > 340)) ? kSkinRegionSaturatedRed : kSkinRegionSkin;
        }
    }

    // 7. Region means.
    out.meanR.assign(regionCount + 1, 0.0);
    out.meanG.assign(regionCount + 1, 0.0);
    out.meanB.assign(regionCount + 1, 0.0);
    std::vector<double> meanLuma(regionCount + 1, 0.0);
    for (int id = 1; id <= regionCount; ++id) {
        // The mean stays 0 for a region without skin samples, and the lift reads a zero meanR as
        // no mean.
        if (samples[id] == 0)
            continue;
        out.meanR[id] = sumR[id] / samples[id];
        out.meanG[id] = sumG[id] / samples[id];
        out.meanB[id] = sumB[id] / samples[id];
        meanLuma[id] = lumaOf(out.meanR[id], out.meanG[id], out.meanB[id]);
    }

    // 8. Outliers: far from their region's mean luma.
    for (std::size_t i = 0; i < n; ++i) {
        const int id = out.regionIds[i];
        if (out.classMap[i] == kSkinRegionOutside || id == 0 || samples[id] == 0)
            continue;
        if (std::abs(lumaOf(sR[i], sG[i], sB[i]) - meanLuma[id]) > kOutlierLuma)
            out.classMap[i] = kSkinRegionOutside;
    }
    return out;
}

// Which pixels change is decided from the snapshot and the classes, while the colours come from
// the working planes, so earlier edits to those do not alter the selection. Each pixel first moves
// towards its region's tint and is then calmed or lifted according to its class.
void applySkinRegionLift(Bytes& r, Bytes& g, Bytes& b, const Bytes& sR, const Bytes& sG, const Bytes& sB,
                         const SkinRegions& regions, std::size_t pixelCount)
{
    const std::size_t n = pixelCount;
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "working planes");
    requirePlaneSize(std::min({sR.size(), sG.size(), sB.size()}), n, "snapshot planes");
    requirePlaneSize(std::min(regions.classMap.size(), regions.regionIds.size()), n, "skin region maps");
    const int regionCount = regions.regionCount();

    constexpr double kBlend = 0.45; // pull of the colour offset towards the region mean
    constexpr double kBlendLumaSpan = 55.0;
    constexpr double kLiftMax = 0.18; // plain skin: share of the way to the lift target
    constexpr double kLiftTowardWhite = 0.3;
    constexpr double kLiftRamp = 50.0; // luma span over which the lift fades in above 90

    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t cls = regions.classMap[i];
        if (cls == kSkinRegionOutside)
            continue;

        // Weight factor from the snapshot: 0 for in-gamut skin, falling with
        // over-saturation for warm tones just past the gamut.
        double d = 0.0;
        const int s0 = sR[i], s1 = sG[i], s2 = sB[i];
        if (!isSkinGamut(s0, s1, s2)) {
            const int mx = std::max({s0, s1, s2});
            const int mn = std::min({s0, s1, s2});
            const double diff = mx - mn;
            // Beyond the gamut only colours with red largest and a real hue go on; the diff test
            // also keeps redHue from dividing by zero.
            if (!(s0 >= s1 && s0 >= s2) || !(diff > 0.5))
                continue;
            const double h = redHue(s1, s2, diff);
            if (!(h <= 50 || (h >= 300 && h <= 360)))
                continue;
            const double s = mx > 1 ? diff / mx : 0.0;
            // Pixels outside the gamut for another reason, such as too little saturation or an
            // extreme luma, stop here unchanged.
            if (!(s > 0.65 && s <= 0.8))
                continue;
            // Falls from 1 at a saturation of 0.65 to 0 at 0.8; 0.725 gives 0.5.
            d = 1.0 - (s - 0.65) / 0.15;
        }
        if (cls == kSkinRegionDark)
            continue;

        double c[3] = {static_cast<double>(r[i]), static_cast<double>(g[i]), static_cast<double>(b[i])};
        double y = lumaOf(c[0], c[1], c[2]);
        const int id = regions.regionIds[i];
        // The id check keeps the index inside the mean arrays, and a positive meanR shows that the
        // region had skin samples.
        if (id != 0 && id <= regionCount && regions.meanR[id] > 0) {
            const double mean[3] = {regions.meanR[id], regions.meanG[id], regions.meanB[id]};
            const double u = lumaOf(mean[0], mean[1], mean[2]);
            // The pull fades with distance from the region's luma: 27.5 away gives v = 0.5 and,
            // for skin within the gamut, w = 0.225. From 55 on nothing is blended.
            const double v = std::min(std::abs(y - u) / kBlendLumaSpan, 1.0);
            // Tones just past the gamut are pulled less: d = 0.5 multiplies the weight by 0.8.
            const double w = d > 0 ? kBlend * (1.0 - v) * (0.6 + 0.4 * d) : kBlend * (1.0 - v);
            // Mixes only the offsets from luma and adds the pixel's own y back, so the blend
            // changes tint but not brightness.
            for (int k = 0; k < 3; ++k)
                c[k] = std::clamp((c[k] - y) * (1.0 - w) + (mean[k] - u) * w + y, 0.0, 255.0);
            // Clamping a channel can shift the luma, and the steps below need the current value.
            y = lumaOf(c[0], c[1], c[2]);
        }

        // Saturated reds lose half of their chroma at constant luma and get no lift.
        if (cls == kSkinRegionSaturatedRed) {
            for (int k = 0; k < 3; ++k)
                c[k] = c[k] + (y - c[k]) * 0.5;
        } else {
            // At y = 115 the ramp is 0.5 and a = 0.09; the target is 115 + 140 * 0.3 = 157, so the
            // luma rises to about 118.8. The target is grey, so the lift also takes off the share
            // a of the chroma.
            const double a = std::clamp((y - kDarkLuma) / kLiftRamp, 0.0, 1.0) * kLiftMax;
            const double target = y + (255.0 - y) * kLiftTowardWhite;
            for (int k = 0; k < 3; ++k)
                c[k] = c[k] + (target - c[k]) * a;
        }
        r[i] = roundToByte(c[0]);
        g[i] = roundToByte(c[1]);
        b[i] = roundToByte(c[2]);
    }
}

std::optional<Bytes> buildFaceSkinMask(int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                                       const ChannelAccessor& blue, const FaceRects& faceRects)
{
    // The reader is a temporary that lives until the call returns, and the resulting mask keeps no
    // link to the accessors.
    return faceSkinMask(width, height, AccessorReader{red, green, blue}, faceRects);
}

std::optional<Bytes> buildFaceSkinMask(int width, int height, const Bytes& r, const Bytes& g, const Bytes& b,
                                       const FaceRects& faceRects)
{
    const std::size_t n = checkedPixelCount(width, height, "face skin mask");
    // Has to come before the reader is made, since its pointers carry no size to check against.
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "face skin mask planes");
    return faceSkinMask(width, height, PlaneReader{r.data(), g.data(), b.data()}, faceRects);
}

// A ready skin plane takes precedence and is copied out with its own codes, whereas a mask built
// here holds only 0 and 1. Without a plane the face rectangles must be both enabled in the
// parameters and passed in; otherwise there is no gate.
std::optional<Bytes> skinRegionGate(const EinkProcessParams& params, const Bytes* skinPlane, const FaceRects* faceRects,
                                    int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                                    const ChannelAccessor& blue)
{
    if (skinPlane)
        return *skinPlane;
    // nullopt means no gate at all, and the same value comes back from the build below when no
    // face box holds smooth skin, so callers cannot tell the two apart.
    if (!params.faceRects || !faceRects)
        return std::nullopt;
    return buildFaceSkinMask(width, height, red, green, blue, *faceRects);
}

// Same order of choices as the accessor overload, but the mask is built from planes, whose sizes
// are checked only if the build is reached.
std::optional<Bytes> skinRegionGate(const EinkProcessParams& params, const Bytes* skinPlane, const FaceRects* faceRects,
                                    int width, int height, const Bytes& r, const Bytes& g, const Bytes& b)
{
    if (skinPlane)
        return *skinPlane;
    if (!params.faceRects || !faceRects)
        return std::nullopt;
    return buildFaceSkinMask(width, height, r, g, b, *faceRects);
}

} // namespace tavelo

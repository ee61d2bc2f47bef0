/*
 * Builds the portrait masks and scores the dark grey background. closedPersonPlane chains
 * personUnion and two calls of dilate, inverting the mask in between, so that small gaps between
 * skin and hair close. For the dark-field map, darkFieldK turns a mean colour into a value and
 * smoothDarkFieldMap blurs the finished grid in place. faceLightGate works apart from these and
 * paints grown face rectangles into a plane of its own.
 */
#include "tavelo_shared/processing/people/person_plane.h"

#include <cmath>
#include <limits>

namespace tavelo {

// Either plane may be null and then adds nothing; with both null the result is all zeros.
Bytes personUnion(const Bytes* skin, const Bytes* hair, std::size_t n)
{
    if (skin)
        requirePlaneSize(skin->size(), n, "skin plane");
    if (hair)
        requirePlaneSize(hair->size(), n, "hair plane");
    Bytes out(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ((skin && (*skin)[i] != 0) || (hair && (*hair)[i] != 0)) ? 1 : 0;
    }
    return out;
}

namespace {

// Distance to the nearest set entry along one line (both sweeps), written
// into dist. `none` is the start value before any set entry was seen.
template<class IsSet>
void lineDistances(int n, int none, IsSet isSet, std::vector<int32_t>& dist)
{
    // For the entries 0 0 1 0 the forward sweep gives none + 1, none + 2, 0, 1 and the backward
    // sweep 2, 1, 0, none + 1; the minimum is 2 1 0 1.
    int d = none;
    for (int k = 0; k < n; ++k) {
        d = isSet(k) ? 0 : d + 1;
        dist[k] = d;
    }
    d = none;
    for (int k = n - 1; k >= 0; --k) {
        d = isSet(k) ? 0 : d + 1;
        dist[k] = std::min(dist[k], d);
    }
}

} // namespace

// A square dilation splits into a row pass and a column pass over the row result, so the cost does
// not depend on r.
Bytes dilate(const Bytes& mask, int width, int height, int r)
{
    const std::size_t n = checkedPixelCount(width, height, "dilate");
    requirePlaneSize(mask.size(), n, "dilate mask");
    // Before a set pixel is met, distances count up from here and so stay above r, provided r is
    // no larger than width + height. An empty line then stays empty.
    const int none = width + height;
    Bytes out(n, 0);

    // Rows.
    std::vector<int32_t> rowDist(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = mask.data() + static_cast<std::size_t>(y) * width;
        uint8_t* o = out.data() + static_cast<std::size_t>(y) * width;
        lineDistances(
            width, none, [in](int x) { return in[x] != 0; }, rowDist);
        for (int x = 0; x < width; ++x)
            o[x] = rowDist[x] <= r ? 1 : 0;
    }

    // Columns, on the row result. Run both sweeps row by row with one running
    // distance per column, so the plane is read contiguously; the downward
    // distances are kept until the upward sweep has read every row.
    std::vector<int32_t> down(n);
    std::vector<int32_t> run(static_cast<std::size_t>(width), none);
    for (int y = 0; y < height; ++y) {
        const uint8_t* o = out.data() + static_cast<std::size_t>(y) * width;
        int32_t* dn = down.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            run[x] = o[x] ? 0 : run[x] + 1;
            dn[x] = run[x];
        }
    }
    // The upward sweep must start afresh, or the distances left at the bottom row would be carried
    // into it.
    std::fill(run.begin(), run.end(), none);
    for (int y = height - 1; y >= 0; --y) {
        uint8_t* o = out.data() + static_cast<std::size_t>(y) * width;
        const int32_t* dn = down.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            run[x] = o[x] ? 0 : run[x] + 1; // row y is read before it is written
            o[x] = std::min(dn[x], run[x]) <= r ? 1 : 0;
        }
    }
    return out;
}

std::optional<Bytes> closedPersonPlane(const Bytes* skin, const Bytes* hair, int width, int height)
{
    if (!skin && !hair)
        return std::nullopt;
    const std::size_t n = checkedPixelCount(width, height, "person plane");
    // A picture of 800 x 480 gives r = 20, which closes a straight gap of up to 40 pixels between
    // two areas.
    const int r = static_cast<int>(std::round(0.025 * std::max(width, height)));
    const Bytes d = dilate(personUnion(skin, hair, n), width, height, r);
    Bytes inverse(n);
    for (std::size_t i = 0; i < n; ++i)
        inverse[i] = d[i] == 0 ? 1 : 0;
    // Eroding the grown mask is done by dilating its inverse and inverting again. Pixels outside
    // the picture do not count as background, so a person cut off by the border is not eroded from
    // that side.
    Bytes person = dilate(inverse, width, height, r);
    for (auto& v : person)
        v = v == 0 ? 1 : 0;
    return person;
}

namespace {

inline double smoothStep01(double t)
{
    // The negated test also sends NaN to 0.
    if (!(t > 0))
        return 0;
    if (t >= 1)
        return 1;
    return t * t * (3 - 2 * t);
}

} // namespace

double darkFieldK(double r, double g, double b)
{
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    // Nearly black colours count as fully grey, which also avoids dividing by zero.
    const double s = mx > 1 ? (mx - mn) / mx : 0;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    // A neutral grey of 125 gives (150 - 125) / 50 = 0.5 and so a darkness of 0.5; its greyness is
    // 1, and the result is 0.5.
    const double darkness = smoothStep01((150 - y) / 50);
    const double greyness = smoothStep01((0.32 - s) / 0.1);
    return darkness * greyness;
}

void smoothDarkFieldMap(DarkFieldMap& map)
{
    const int gw = map.gridWidth;
    const int gh = map.gridHeight;
    // Each pass reads only the previous pass's values, so the result does not depend on the order
    // of the cells; the swap makes one pass's output the next one's input.
    std::vector<float> next(map.values.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int cy = 0; cy < gh; ++cy) {
            for (int cx = 0; cx < gw; ++cx) {
                double sum = 0;
                int count = 0;
                // The window is clipped to the grid and divided by the cells really summed. In a
                // grid of at least 2 x 2 a corner averages four cells, so borders are not pulled
                // towards 0.
                for (int ny = std::max(0, cy - 1); ny <= std::min(gh - 1, cy + 1); ++ny) {
                    for (int nx = std::max(0, cx - 1); nx <= std::min(gw - 1, cx + 1); ++nx) {
                        sum += map.values[static_cast<std::size_t>(ny) * gw + nx];
                        ++count;
                    }
                }
                next[static_cast<std::size_t>(cy) * gw + cx] = static_cast<float>(sum / count);
            }
        }
        map.values.swap(next);
    }
}

// Rectangles that all lie outside the picture still give a plane, filled with zeros; only a
// missing or empty list gives none.
std::optional<Bytes> faceLightGate(const std::optional<FaceRects>& rects, int width, int height)
{
    if (!rects || rects->empty())
        return std::nullopt;
    const std::size_t n = checkedPixelCount(width, height, "face-light plane");
    Bytes plane(n, 0);
    constexpr double kGrow = 1.3;
    // Limits are compared as doubles before the cast, because converting an out-of-range double to
    // int is undefined.
    auto clampTo = [](double v, int hi) {
        if (!(v > 0))
            return 0; // also NaN
        return v >= hi ? hi : static_cast<int>(v);
    };
    for (const FaceRect& rect : *rects) {
        const double x = rect[0];
        const double y = rect[1];
        const double w = rect[2];
        const double h = rect[3];
        // Rounding goes outwards: x = 100 and w = 100 give a centre of 150 and a half-width of 65,
        // hence columns 85 to 214, x1 = 215 being exclusive.
        const int x0 = clampTo(std::floor(x + w / 2 - kGrow * w / 2), width);
        const int x1 = clampTo(std::ceil(x + w / 2 + kGrow * w / 2), width);
        const int y0 = clampTo(std::floor(y + h / 2 - kGrow * h / 2), height);
        const int y1 = clampTo(std::ceil(y + h / 2 + kGrow * h / 2), height);
        for (int yy = y0; yy < y1; ++yy) {
            // With a negative width x1 can fall below x0; the max turns that into an empty fill
            // instead of a reversed range. Overlapping rectangles just write 1 again.
            std::fill(plane.begin() + static_cast<std::ptrdiff_t>(yy) * width + x0,
                      plane.begin() + static_cast<std::ptrdiff_t>(yy) * width + std::max(x0, x1), uint8_t{1});
        }
    }
    return plane;
}

} // namespace tavelo

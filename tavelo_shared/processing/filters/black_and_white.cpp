/*
 * Turns a colour picture into tone-stretched grey and, as a separate step, pulls the brightness of
 * skin pixels towards their median. The grey path walks the pixels twice: the first pass gathers
 * greys and a histogram, toneTable makes a 256-entry lookup from it, and the second pass writes
 * the looked-up value to R, G and B. The depixel path reaches planes and images alike through
 * PixelAccess, and depixelContrast takes its medians before it changes a pixel. No state is kept
 * between calls.
 */
#include "tavelo_shared/processing/filters/black_and_white.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavelo {

namespace {

constexpr double kTailShare = 0.02;   // share of pixels cut off each end
constexpr double kSmoothShare = 0.55; // share of the smoothstep in the curve
constexpr double kRoseSatMin = 0.14;  // depixel: eye-area skin candidates
constexpr double kRoseLumaMin = 110.0;
constexpr double kDepixelPull = 0.5; // share of the distance to the median per unit depixel

// The weights add up to 1, so a pixel that is already grey keeps its value.
inline uint8_t greyOf(uint8_t r, uint8_t g, uint8_t b) { return roundToByte(0.299 * r + 0.587 * g + 0.114 * b); }

// Tone table for the histogram; identity when the stretch has no range.
std::array<uint8_t, 256> toneTable(const std::array<std::size_t, 256>& histogram, std::size_t n)
{
    // With 100 pixels the cut is 2, so low becomes the grey of the third darkest pixel and high
    // that of the third brightest. Up to 24 pixels the cut rounds to 0 and the bounds are the
    // darkest and brightest greys; the strict comparison below then still skips empty bins.
    const std::size_t cut = static_cast<std::size_t>(std::llround(kTailShare * n));
    int low = 0;
    std::size_t total = 0;
    for (int v = 0; v < 256; ++v) {
        total += histogram[v];
        if (total > cut) {
            low = v;
            break;
        }
    }
    int high = 255;
    total = 0;
    for (int v = 255; v >= 0; --v) {
        total += histogram[v];
        if (total > cut) {
            high = v;
            break;
        }
    }
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        // A flat picture (low >= high) has nothing to stretch: forcing a range
        // of one grey would turn it entirely black.
        table[v] = low >= high ? static_cast<uint8_t>(v) : blackAndWhiteTone(v, low, high);
    }
    return table;
}

double lumaOf(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Depixel candidates: plain skin, and warm, saturated, bright eye-area pixels.
bool depixelCandidate(uint8_t code, double r, double g, double b)
{
    if (code == 1)
        return true;
    // Code 2 has to pass the colour tests below. For example (200, 160, 150) has saturation 50 /
    // 200 = 0.25 and luma of about 171 and passes, while (150, 135, 132) has only 0.12 and fails.
    if (code != 2)
        return false;
    if (!(r >= g && r >= b))
        return false;
    const double mx = r;
    const double mn = std::min(g, b);
    // Keeps the division by mx below away from zero on black pixels.
    if (!(mx > 1.0))
        return false;
    return (mx - mn) / mx >= kRoseSatMin && lumaOf(r, g, b) >= kRoseLumaMin;
}

// Lets depixelContrast work on separate planes and on interleaved images; the int is the channel,
// 0 to 2 for R, G, B.
struct PixelAccess {
    std::function<double(std::size_t, int)> get;
    std::function<void(std::size_t, int, uint8_t)> set;
};

std::optional<std::string> depixelContrast(std::size_t n, const Bytes* skin, const Bytes* hair, double depixel,
                                           const PixelAccess& px)
{
    if (skin)
        requirePlaneSize(skin->size(), n, "skin plane");
    if (hair)
        requirePlaneSize(hair->size(), n, "hair plane");
    auto lumAt = [&](std::size_t i) { return lumaOf(px.get(i, 0), px.get(i, 1), px.get(i, 2)); };
    // Only code 1 sets the median, although code 2 pixels may be shifted towards it later. -1
    // stands for an absent plane as well as for one without members.
    const int skinMedian = skin ? planeMedianLum(
                               n, [&](std::size_t i) { return (*skin)[i] == 1; }, lumAt)
                                : -1;
    // The hair median goes into the log line and can keep the result from being none; hair pixels
    // are not shifted for being hair.
    const int hairMedian = hair ? planeMedianLum(
                               n, [&](std::size_t i) { return (*hair)[i] != 0; }, lumAt)
                                : -1;
    if (skinMedian < 0 && hairMedian < 0)
        return std::nullopt;
    std::string line = "[EinkCore] depixel " + std::to_string(std::lround(100.0 * depixel)) + "%: skin median "
                       + std::to_string(skinMedian) + ", hair median " + std::to_string(hairMedian);

    // Full depixel moves a pixel half of the way to the median. At 0.8 the pull is 0.4, so luma
    // 100 with median 150 gets a shift of +20.
    const double pull = std::clamp(depixel, 0.0, 1.0) * kDepixelPull;
    // A median of 0 or more implies that skin is not null, which the dereference in the loop
    // relies on.
    if (skinMedian >= 0 && pull > 0.0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double r = px.get(i, 0), g = px.get(i, 1), b = px.get(i, 2);
            if (!depixelCandidate((*skin)[i], r, g, b))
                continue;
            // One shift for all three channels moves the luma by that amount and, before
            // conversion to bytes, keeps the differences between the channels.
            const double shift = (skinMedian - lumaOf(r, g, b)) * pull;
            px.set(i, 0, roundToByte(r + shift));
            px.set(i, 1, roundToByte(g + shift));
            px.set(i, 2, roundToByte(b + shift));
        }
    }
    return line;
}

} // namespace

uint8_t blackAndWhiteTone(int grey, int low, int high)
{
    double e = static_cast<double>(grey - low) / (high - low);
    // 0 / 0 arises when low == high == grey and is taken as white; other greys then give an
    // infinity, which the clamp turns into 0 or 1.
    if (std::isnan(e))
        e = 1.0;
    e = std::clamp(e, 0.0, 1.0);
    // Smoothstep leaves 0, 0.5 and 1 in place, darkens below the middle and brightens above it.
    // With bounds 50 and 200, grey 80 gives e = 0.2, smoothstep 0.104 and v = 0.1472, about 37.5
    // of 255 where the plain stretch gives 51.
    const double v = e + (e * e * (3.0 - 2.0 * e) - e) * kSmoothShare;
    return roundToByte(v * 255.0);
}

void toLuminanceArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t n)
{
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "black and white planes");
    if (n == 0)
        return;
    std::array<std::size_t, 256> histogram{};
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t grey = greyOf(r[i], g[i], b[i]);
        r[i] = grey; // the R plane holds the greys until the curve is known
        ++histogram[grey];
    }
    const std::array<uint8_t, 256> table = toneTable(histogram, n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t out = table[r[i]];
        r[i] = out;
        g[i] = out;
        b[i] = out;
    }
}

EinkImage toLuminanceImage(EinkImage image)
{
    if (image.isNull() || image.width() * image.height() == 0)
        return image;
    const int w = image.width();
    const int h = image.height();
    const int ch = image.channels();
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // The greys need a buffer of their own here, as the table is known only after the whole
    // picture has been counted and the image keeps its colours until then.
    Bytes greys(n);
    std::array<std::size_t, 256> histogram{};
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = image.row(y);
        uint8_t* dst = greys.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const uint8_t grey = greyOf(src[x * ch], src[x * ch + 1], src[x * ch + 2]);
            dst[x] = grey;
            ++histogram[grey];
        }
    }
    const std::array<uint8_t, 256> table = toneTable(histogram, n);
    for (int y = 0; y < h; ++y) {
        uint8_t* px = image.mutableRow(y);
        const uint8_t* src = greys.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const uint8_t out = table[src[x]];
            px[x * ch] = out;
            px[x * ch + 1] = out;
            px[x * ch + 2] = out;
        }
    }
    return image;
}

int planeMedianLum(std::size_t n, const std::function<bool(std::size_t)>& inPlane,
                   const std::function<double(std::size_t)>& lumAt)
{
    std::array<std::size_t, 256> bins{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!inPlane(i))
            continue;
        // Rounding to a byte puts the luma into one of 256 bins, so the median is found by
        // counting, without a sort.
        ++bins[roundToByte(lumAt(i))];
        ++count;
    }
    if (count == 0)
        return -1;
    std::size_t running = 0;
    for (int j = 0; j < 256; ++j) {
        running += bins[j];
        // Stops at the lower median for an even count: members 10, 20, 30 and 40 give 20.
        if (2 * running >= count)
            return j;
    }
    return 255;
}

std::optional<Bytes> depixelDenoisePlane(const Bytes* skinPlane, const Bytes* hairPlane, std::size_t n)
{
    if (!skinPlane && !hairPlane)
        return std::nullopt;
    if (skinPlane)
        requirePlaneSize(skinPlane->size(), n, "skin plane");
    if (hairPlane)
        requirePlaneSize(hairPlane->size(), n, "hair plane");
    Bytes person(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Skin code 2 does not count here, even where depixelContrast would shift such a pixel.
        if ((skinPlane && (*skinPlane)[i] == 1) || (hairPlane && (*hairPlane)[i] != 0))
            person[i] = 1;
    }
    return person;
}

std::optional<std::string> depixelContrastArrays(Bytes& r, Bytes& g, Bytes& b, std::size_t n, const Bytes* skinPlane,
                                                 const Bytes* hairPlane, double depixel)
{
    requirePlaneSize(std::min({r.size(), g.size(), b.size()}), n, "depixel planes");
    Bytes* planes[3] = {&r, &g, &b};
    // Both functions hold references to locals and to the caller's planes, so px must not outlive
    // this call.
    PixelAccess px{[&](std::size_t i, int c) -> double { return (*planes[c])[i]; },
                   [&](std::size_t i, int c, uint8_t v) { (*planes[c])[i] = v; }};
    return depixelContrast(n, skinPlane, hairPlane, depixel, px);
}

std::optional<std::string> depixelContrastImage(EinkImage& image, const Bytes* skinPlane, const Bytes* hairPlane,
                                                double depixel)
{
    if (image.isNull())
        return std::nullopt;
    const int w = image.width();
    const int ch = image.channels();
    const std::size_t n = static_cast<std::size_t>(w) * image.height();
    // Pixel i is counted row by row: with w = 100 and 4 channels, i = 250 is row 2, x = 50, byte
    // offset 200 + c. At width 0 there are no pixels, so the division by w is not reached.
    PixelAccess px{
        [&](std::size_t i, int c) -> double { return image.row(static_cast<int>(i / w))[(i % w) * ch + c]; },
        [&](std::size_t i, int c, uint8_t v) { image.mutableRow(static_cast<int>(i / w))[(i % w) * ch + c] = v; }};
    return depixelContrast(n, skinPlane, hairPlane, depixel, px);
}

} // namespace tavelo

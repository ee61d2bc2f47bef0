/*
 * Stretches a picture's luma in two passes: the first counts every pixel into a 256-bin histogram,
 * from which one low point and one scale are derived, and the second applies them to each pixel.
 * The histogram must be complete before any pixel changes. The plane form and the image form share
 * the helpers and differ only in how they reach the pixels.
 */
#include "tavelo_shared/processing/tone/auto_levels.h"

#include <array>
#include <cmath>

namespace tavelo {

namespace {

// Images whose range already spans these points are left as they are.
constexpr int kWideLow = 5;
constexpr int kWideHigh = 250;

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// The default value means "leave the picture alone"; callers test apply before they use the rest.
struct Levels {
    bool apply = false;
    int low = 0;
    double scale = 1.0;
};

Levels findLevels(const std::array<std::size_t, 256>& histogram, std::size_t n)
{
    // For 10000 pixels the counts are 100 and 9900; low and high are the bins where the running
    // total reaches them.
    const auto lowCount = static_cast<std::size_t>(0.01 * static_cast<double>(n));
    const auto highCount = static_cast<std::size_t>(0.99 * static_cast<double>(n));
    std::size_t running = 0;
    int low = 0; // 0 doubles as "not found yet"
    int high = 255;
    for (int bin = 0; bin < 256; ++bin) {
        running += histogram[bin];
        // Tested before the high point, whose break ends the loop: when one bin reaches both
        // counts, low is set too and the equal pair is caught below.
        if (running >= lowCount && low == 0)
            low = bin;
        if (running >= highCount) {
            high = bin;
            break;
        }
    }
    // The 1 % and 99 % points in one bin: nothing to stretch. A forced range
    // of one level would turn a flat picture black.
    if (high <= low)
        return {};
    if (low <= kWideLow && high >= kWideHigh)
        return {};
    // With low = 30 and high = 230 the scale is 1.275, so luma 130 becomes 127.5.
    return {true, low, 255.0 / (high - low)};
}

inline int histogramBin(double l)
{
    const double rounded = std::round(l);
    return rounded < 0.0 ? 0 : (rounded > 255.0 ? 255 : static_cast<int>(rounded));
}

// New channel values for one pixel.
inline void stretch(const Levels& levels, uint8_t& r, uint8_t& g, uint8_t& b)
{
    const double l = luma(r, g, b);
    // Luma below the low point goes negative and is held at 0, luma above the high point at 255.
    double target = levels.scale * (l - levels.low);
    target = target < 0.0 ? 0.0 : (target > 255.0 ? 255.0 : target);
    // One common factor, target / l, keeps the ratios between the channels: at l = 130 and target
    // 127.5 a channel of 150 becomes 147. Below luma 1 the division would be by a tiny number or
    // zero, so the pixel turns grey instead.
    if (l >= 1.0) {
        r = truncToByte(r * target / l);
        g = truncToByte(g * target / l);
        b = truncToByte(b * target / l);
    } else {
        r = g = b = truncToByte(target);
    }
}

} // namespace

void autoLevelsArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height)
{
    const std::size_t n = checkedPixelCount(width, height, "auto levels");
    requirePlaneSize(r.size(), n, "auto levels R plane");
    requirePlaneSize(g.size(), n, "auto levels G plane");
    requirePlaneSize(b.size(), n, "auto levels B plane");

    std::array<std::size_t, 256> histogram{};
    for (std::size_t i = 0; i < n; ++i)
        ++histogram[histogramBin(luma(r[i], g[i], b[i]))];
    const Levels levels = findLevels(histogram, n);
    if (!levels.apply)
        return;
    for (std::size_t i = 0; i < n; ++i)
        stretch(levels, r[i], g[i], b[i]);
}

EinkImage applyAutoLevels(EinkImage image)
{
    if (image.isNull())
        return image;
    const int width = image.width();
    const int height = image.height();
    std::array<std::size_t, 256> histogram{};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = image.rgb(x, y);
            ++histogram[histogramBin(luma(p.r, p.g, p.b))];
        }
    }
    const Levels levels = findLevels(histogram, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (!levels.apply)
        return image;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb p = image.rgb(x, y);
            stretch(levels, p.r, p.g, p.b);
            image.setRgb(x, y, p);
        }
    }
    return image;
}

} // namespace tavelo

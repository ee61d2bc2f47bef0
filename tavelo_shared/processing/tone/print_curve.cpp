/*
 * Turns three short lists of knots into 256-entry luma tables at compile time, then scales pixels
 * by them. A name selects a table; the pixel loop measures each pixel's luma, looks up the target
 * luma and multiplies the three colour bytes by target / luma, which keeps the hue. The image form
 * settles the cases with nothing to do first, then runs the same loop over a copy.
 */
#include "tavelo_shared/processing/tone/print_curve.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavelo {

namespace {

// One point of a curve: input luma and the luma it becomes. buildLut relies on a list that starts
// at in = 0 and ascends in `in`.
struct Knot {
    int in;
    int out;
};

// Curve through the knots, linear between them with the fraction rounded
// down, flat after the last knot.
template<std::size_t N>
constexpr PrintCurve::Lut buildLut(const std::array<Knot, N>& knots)
{
    PrintCurve::Lut lut{};
    std::size_t k = 0;
    for (int i = 0; i < 256; ++i) {
        // i only grows, so k never has to move back. Afterwards a.in <= i < b.in holds for the
        // pair used below, which keeps the divisor at 1 or more.
        while (k + 1 < N && knots[k + 1].in <= i)
            ++k;
        if (k + 1 >= N) {
            lut[i] = knots[N - 1].out;
            continue;
        }
        const Knot a = knots[k];
        const Knot b = knots[k + 1];
        // Multiplying before dividing keeps the fraction. Mild at i = 20 lies between {16, 19} and
        // {32, 45}: 19 + 26 * 4 / 16 = 19 + 6 = 25; dividing 4 / 16 first would give 0 and leave
        // 19.
        lut[i] = a.out + (b.out - a.out) * (i - a.in) / (b.in - a.in);
    }
    return lut;
}

// Lumas 0 to 6 map to themselves, and everything from 244 up ends at 244, so this curve never asks
// for full white. The mid curve shares the dark end but reaches 255 from 244 on.
constexpr std::array<Knot, 24> kMildKnots{{{0, 0},     {1, 1},     {2, 2},     {3, 3},     {4, 4},     {5, 5},
                                           {6, 6},     {16, 19},   {32, 45},   {48, 65},   {64, 87},   {80, 111},
                                           {96, 124},  {112, 140}, {128, 156}, {144, 175}, {160, 190}, {176, 201},
                                           {192, 214}, {208, 223}, {224, 232}, {240, 242}, {244, 244}, {255, 244}}};
constexpr std::array<Knot, 24> kMidKnots{{{0, 0},     {1, 1},     {2, 2},     {3, 3},     {4, 4},     {5, 5},
                                          {6, 6},     {16, 19},   {32, 46},   {48, 66},   {64, 91},   {80, 116},
                                          {96, 130},  {112, 146}, {128, 164}, {144, 183}, {160, 198}, {176, 209},
                                          {192, 218}, {208, 226}, {224, 233}, {240, 249}, {244, 255}, {255, 255}}};
// No identity stretch at the dark end: the first segment already lifts, so luma 6 becomes 24 * 6 /
// 16 = 9.
constexpr std::array<Knot, 18> kStrongKnots{{{0, 0},
                                             {16, 24},
                                             {32, 58},
                                             {48, 83},
                                             {64, 109},
                                             {80, 132},
                                             {96, 146},
                                             {112, 163},
                                             {128, 181},
                                             {144, 196},
                                             {160, 208},
                                             {176, 215},
                                             {192, 222},
                                             {208, 228},
                                             {224, 235},
                                             {240, 250},
                                             {244, 255},
                                             {255, 255}}};

constexpr PrintCurve::Lut kMild = buildLut(kMildKnots);
constexpr PrintCurve::Lut kMid = buildLut(kMidKnots);
constexpr PrintCurve::Lut kStrong = buildLut(kStrongKnots);

} // namespace

const PrintCurve::Lut* PrintCurve::lutFor(std::string_view name)
{
    if (name == "mild")
        return &kMild;
    if (name == "mid")
        return &kMid;
    if (name == "strong")
        return &kStrong;
    return nullptr;
}

// An unknown name returns before any check, so a layout that does not fit throws only when there
// is a curve to apply. All checks come before the first write, so these exceptions leave the
// pixels as they were.
void PrintCurve::applyInPlace(std::string_view name, std::span<uint8_t> pixels, int width, int height,
                              int bytesPerPixel, std::size_t bytesPerRow)
{
    const Lut* curve = lutFor(name);
    if (!curve)
        return;
    if (bytesPerPixel != 3 && bytesPerPixel != 4) {
        throw std::invalid_argument("print curve needs 3 or 4 bytes a pixel (got " + std::to_string(bytesPerPixel)
                                    + ")");
    }
    const std::size_t packedRow = checkedByteCount(width, height, bytesPerPixel, "print curve") / height;
    if (bytesPerRow < packedRow) {
        throw std::invalid_argument("print curve row of " + std::to_string(bytesPerRow) + " bytes is below "
                                    + std::to_string(packedRow));
    }
    // The last row may lack its padding. With 10 rows of 300 pixel bytes, 304 apart, 9 * 304 + 300
    // = 3036 bytes are needed, not 3040.
    requirePlaneSize(pixels.size(), bytesPerRow * static_cast<std::size_t>(height - 1) + packedRow,
                     "print curve pixels");
    const Lut& lut = *curve;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * bytesPerRow;
        for (int x = 0; x < width; ++x, p += bytesPerPixel) {
            const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            // This also keeps the divisor below at 1 or more, so the scale stays bounded. A dark
            // blue (0, 0, 8) has luma 0.912 and passes unchanged.
            if (luma < 1.0)
                continue; // black stays black
            // Strong on (200, 50, 50): luma 94.85 rounds to 95, the table gives 145, and k is
            // about 1.529. Red would be 305.7 and stops at 255, green and blue become 76; a
            // channel that hits the limit is where the ratios shift.
            const double k = lut[std::min(static_cast<int>(std::round(luma)), 255)] / luma;
            for (int c = 0; c < 3; ++c) {
                const double v = p[c] * k;
                p[c] = v >= 255.0 ? 255 : static_cast<uint8_t>(v);
            }
        }
    }
}

EinkImage applyPrintCurve(const EinkImage& image, std::string_view name)
{
    // The name is looked up here as well as in applyInPlace, so that without a curve no writable
    // buffer is requested.
    if (!PrintCurve::lutFor(name) || image.isNull())
        return image;
    EinkImage out = image;
    uint8_t* bytes = out.mutableData();
    PrintCurve::applyInPlace(name, std::span<uint8_t>(bytes, out.byteCount()), out.width(), out.height(),
                             out.channels(), static_cast<std::size_t>(out.rowStride()));
    return out;
}

} // namespace tavelo

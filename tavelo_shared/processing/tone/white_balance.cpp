/*
 * Estimates red and blue gains from a sparse grid of bright pixels, and separately multiplies an
 * image by given gains. The estimate averages the bright samples, takes green as the reference,
 * and passes a series of tests, each of which falls back to neutral gains; what survives is damped
 * and clamped. The two functions share no state: the caller carries the gains from one to the
 * other.
 */
#include "tavelo_shared/processing/tone/white_balance.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

// Pixels with luma above this count as bright samples.
constexpr double kBrightLuma = 110.0;
// Both floors must be met. The share decides above 5,000 samples: a grid of 40,000 needs 800
// bright ones.
constexpr int kMinBright = 100;
constexpr double kMinBrightShare = 0.02;
// Raw ratios outside this range are not a colour cast but the scene.
constexpr double kMinRawGain = 0.65;
constexpr double kMaxRawGain = 1.5;
// Corrections smaller than this are left alone.
constexpr double kMinCorrection = 0.03;
constexpr double kMinGain = 0.85;
constexpr double kMaxGain = 1.2;

} // namespace

std::pair<double, double> estimateAutoWhiteBalance(const EinkImage& image)
{
    const int width = image.width();
    const int height = image.height();
    if (image.isNull())
        return {1.0, 1.0};
    // A width of 1000 gives a step of 5. Below 200 the division gives 0, and a step of 0 would
    // never end the loop.
    const int stepX = std::max(1, width / 200);
    const int stepY = std::max(1, height / 200);
    const int channels = image.channels();

    long long samples = 0;
    long long bright = 0;
    double sumR = 0.0, sumG = 0.0, sumB = 0.0;
    for (int y = 0; y < height; y += stepY) {
        const uint8_t* row = image.row(y);
        for (int x = 0; x < width; x += stepX) {
            const uint8_t* p = row + static_cast<std::size_t>(x) * channels;
            ++samples;
            const double r = p[0], g = p[1], b = p[2];
            if (0.299 * r + 0.587 * g + 0.114 * b > kBrightLuma) {
                ++bright;
                sumR += r;
                sumG += g;
                sumB += b;
            }
        }
    }
    if (bright < kMinBright || static_cast<double>(bright) < kMinBrightShare * static_cast<double>(samples))
        return {1.0, 1.0};

    const double meanR = sumR / static_cast<double>(bright);
    const double meanG = sumG / static_cast<double>(bright);
    const double meanB = sumB / static_cast<double>(bright);
    // Keeps the divisions below away from zero: bright pure yellow has a blue mean of 0.
    if (meanR < 1.0 || meanG < 1.0 || meanB < 1.0)
        return {1.0, 1.0};

    const double gainR = meanG / meanR;
    const double gainB = meanG / meanB;
    if (gainR < kMinRawGain || gainR > kMaxRawGain || gainB < kMinRawGain || gainB > kMaxRawGain)
        return {1.0, 1.0};

    // Gains pulling the same way (both down, or one neutral) are trusted more
    // than opposite pulls or a lift of both red and blue.
    const bool sameWay = (gainR - 1.0) * (gainB - 1.0) >= 0.0 && !(gainR > 1.0 && gainB > 1.0);
    // Means of 140, 126 and 120 give raw gains 0.9 and 1.05, opposite pulls, so strength 0.35
    // yields 0.965 and 1.0175. Red is off by 0.035, so both gains are kept.
    const double strength = sameWay ? 0.75 : 0.35;
    const double r = 1.0 + (gainR - 1.0) * strength;
    const double b = 1.0 + (gainB - 1.0) * strength;
    if (std::fabs(r - 1.0) < kMinCorrection && std::fabs(b - 1.0) < kMinCorrection)
        return {1.0, 1.0};
    // The limits act after damping: a raw 0.65 at strength 0.75 becomes 0.7375 and is raised to
    // 0.85.
    return {std::clamp(r, kMinGain, kMaxGain), std::clamp(b, kMinGain, kMaxGain)};
}

EinkImage applyWhiteBalance(EinkImage image, double redGain, double blueGain)
{
    if (image.isNull())
        return image;
    const int channels = image.channels();
    for (int y = 0; y < image.height(); ++y) {
        uint8_t* p = image.mutableRow(y);
        for (int x = 0; x < image.width(); ++x, p += channels) {
            p[0] = truncToByte(p[0] * redGain);
            p[2] = truncToByte(p[2] * blueGain);
        }
    }
    return image;
}

} // namespace tavelo

/*
 * Turns a pixel's colour by the slider values of the bands near its hue. The pixel goes from RGB
 * to HSL, gathers a weighted sum of the band values, and comes back through hslToRgb. No function
 * keeps state between calls, so pixels can be handled in any order. The mixer does not consult
 * colorMixerActive itself; that test is left to the caller.
 */
#include "tavelo_shared/processing/enhance/color_mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tavelo {

namespace {

bool anySet(const std::optional<std::vector<double>>& list)
{
    if (!list)
        return false;
    return std::any_of(list->begin(), list->end(), [](double v) { return std::abs(v) > 0.001; });
}

// Modulo that never returns a negative value.
inline double positiveMod(double a, double m)
{
    double r = std::fmod(a, m);
    if (r < 0)
        r += m;
    return r;
}

inline double hueChannel(double p, double q, double t)
{
    // One wrap each way is enough, as hslToRgb passes at most a third beyond 0..1 for hues of 0 to
    // 360.
    if (t < 0)
        t += 1;
    if (t > 1)
        t -= 1;
    if (t < 1.0 / 6)
        return p + (q - p) * 6 * t;
    if (t < 1.0 / 2)
        return q;
    if (t < 2.0 / 3)
        return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

} // namespace

bool colorMixerActive(const std::optional<std::vector<double>>& hues,
                      const std::optional<std::vector<double>>& saturations,
                      const std::optional<std::vector<double>>& luminances)
{
    if (!hues)
        return false;
    return anySet(hues) || anySet(saturations) || anySet(luminances);
}

Rgbd hslToRgb(double h, double s, double l)
{
    // Written as a negation so that a NaN saturation also ends up grey.
    if (!(s > 0)) {
        const double v = std::clamp(l * 255, 0.0, 255.0);
        return {v, v, v};
    }
    const double q = l >= 0.5 ? l + s - l * s : l * (1 + s);
    const double p = 2 * l - q;
    const double t = h / 360;
    return {hueChannel(p, q, t + 1.0 / 3) * 255, hueChannel(p, q, t) * 255, hueChannel(p, q, t - 1.0 / 3) * 255};
}

Rgbd colorMixerPixel(double r, double g, double b, std::span<const double> hues, std::span<const double> saturations,
                     std::span<const double> luminances)
{
    constexpr std::size_t kBands = kColorMixerBandCentres.size();
    if (hues.size() < kBands || saturations.size() < kBands || luminances.size() < kBands) {
        throw std::out_of_range("colour mixer lists need 8 values each");
    }
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    // A grey has no hue, and d would be 0 in the divisions below.
    if (mx == mn)
        return {r, g, b};

    const double R = r / 255;
    const double G = g / 255;
    const double B = b / 255;
    const double M = mx / 255;
    const double m = mn / 255;
    const double d = M - m;
    const double l = (M + m) / 2;
    const double s = l > 0.5 ? d / (2 - M - m) : d / (M + m);
    double h;
    if (M == R) {
        // The 6 keeps reds that lean to blue positive: (255, 0, 51) gives -0.2 + 6 = 5.8, so 348
        // degrees.
        h = ((G - B) / d + (G < B ? 6 : 0)) * 60;
    } else if (M == G) {
        h = ((B - R) / d + 2) * 60;
    } else {
        h = ((R - G) / d + 4) * 60;
    }

    double sumH = 0;
    double sumS = 0;
    double sumL = 0;
    for (std::size_t i = 0; i < kBands; ++i) {
        if (hues[i] == 0 && saturations[i] == 0 && luminances[i] == 0)
            continue;
        double dist = std::abs(h - kColorMixerBandCentres[i]);
        // Takes the short way round the circle: hue 350 is 10 degrees from centre 0, not 350.
        if (dist > 180)
            dist = 360 - dist;
        double weight = 0;
        if (dist < 30) {
            // The weight falls from 1 at the centre through 0.5 at 15 degrees to 0 at 30. Hue 90
            // therefore lies outside both the 60 and 120 bands and stays unchanged.
            const double c = std::cos(dist / 30 * std::numbers::pi / 2);
            weight = c * c;
        }
        if (!(weight > 0))
            continue;
        sumH += weight * hues[i];
        sumS += weight * saturations[i];
        sumL += weight * luminances[i];
    }
    // Returning the input avoids rounding drift from the trip through HSL.
    if (sumH == 0 && sumS == 0 && sumL == 0)
        return {r, g, b};

    // A sum of -1 turns hue 10 to -20, which wraps to 340.
    const double h2 = positiveMod(h + 30 * sumH, 360);
    const double s2 = std::clamp(s + 0.5 * sumS, 0.0, 1.0);
    const double l2 = std::clamp(l + 0.25 * sumL, 0.0, 1.0);
    Rgbd out = hslToRgb(h2, s2, l2);
    for (double& c : out)
        c = std::clamp(c, 0.0, 255.0);
    return out;
}

} // namespace tavelo

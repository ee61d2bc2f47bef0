/*
 * Computes per-pixel colour changes and strengths without keeping state between calls. Colours
 * outside the wanted family are rejected early; the rest get linear ramps over hue, saturation or
 * brightness, combined by product or minimum, so the effect fades towards its limits. Some
 * functions return the changed colour, while the weights leave applying it to the caller.
 * tealDepthScales joins two weights: how teal the pixel is now, and how pale it was on entry.
 */
#include "tavelo_shared/processing/enhance/hue_corrections.h"

#include "tavelo_shared/processing/image/eink_palette.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

} // namespace

Rgbd magentaPastel(double r, double g, double b)
{
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double c = mx - mn;
    // The hue formula below holds only when red is the largest channel, and the chroma floor keeps
    // its divisor well above zero.
    if (c < 15 || mx != r)
        return {r, g, b};
    double hue = (g - b) / c * 60;
    if (hue < 0)
        hue += 360;
    if (!(hue > 300 && hue <= 350))
        return {r, g, b};
    const double s = c / std::max(mx, 1.0);
    const double y = luma(r, g, b);
    // Full strength needs hue 305..335, saturation 0.25..0.6 and luma 100..180; one factor at zero
    // cancels the change.
    const double weight = clamp01((hue - 300) / 5) * clamp01((350 - hue) / 15) * clamp01((s - 0.12) / 0.13)
                          * clamp01((0.75 - s) / 0.15) * clamp01((y - 50) / 50) * clamp01((220 - y) / 40);
    if (weight > 0) {
        // The target is a grey halfway between luma and white, so the blend lightens and
        // desaturates together: luma 120 gives 187.5.
        const double target = y + (255 - y) * 0.5;
        const double k = 0.7 * weight;
        r += (target - r) * k;
        g += (target - g) * k;
        b += (target - b) * k;
    }
    return {r, g, b};
}

Rgbd darkNeutralDesat(double r, double g, double b)
{
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double c = mx - mn;
    const double s = mx > 1 ? c / mx : 0;
    const double y = luma(r, g, b);
    double k;
    // Bright arm: the pull starts from zero at luma 120 and is full from 140 on, for saturation up
    // to 0.11.
    if (y >= 120 && s < 0.15) {
        k = std::min({(0.15 - s) / 0.04, (y - 120) / 20, 1.0}) * 0.7;
    } else {
        double thr = 120;
        if (mx == r && c >= 8) {
            double hue = (g - b) / c * 60;
            if (hue < 0)
                hue += 360;
            // Pinks and magentas are left alone from luma 95 up, so only their darker tones are
            // greyed.
            if (hue > 295 && hue < 355)
                thr = 95;
        }
        if (y >= thr || s >= 0.28)
            return {r, g, b};
        const double width = thr == 95 ? 10 : 25;
        // With thr 120, saturation 0.25 and luma 100 give min(0.5, 0.8, 1) * 0.85 = 0.425.
        k = std::min({(0.28 - s) / 0.06, (thr - y) / width, 1.0}) * 0.85;
    }
    return {std::clamp(r + (y - r) * k, 0.0, 255.0), std::clamp(g + (y - g) * k, 0.0, 255.0),
            std::clamp(b + (y - b) * k, 0.0, 255.0)};
}

double tealDepthWeight(double r, double g, double b)
{
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double c = mx - mn;
    if (mx < 24 || c < 12 || r >= mx || b > g + 4)
        return 0;
    const double w1 = clamp01((c / mx - 0.28) / 0.17);
    if (w1 == 0)
        return 0;
    // Red cannot be the largest here, so the green and blue hue forms suffice.
    const double hue = mx == g ? ((b - r) / c + 2) * 60 : ((r - g) / c + 4) * 60;
    double w2;
    if (hue < 150) {
        w2 = 0;
    } else if (hue < 165) {
        w2 = (hue - 150) / 15;
    } else if (hue <= 188) {
        w2 = 1;
    } else if (hue < 200) {
        w2 = (200 - hue) / 12;
    } else {
        w2 = 0;
    }
    if (w2 == 0)
        return 0;
    const double l = (mx + mn) / 2;
    // (150, 250, 250) has lightness 200 and saturation 0.4, so it weighs about 0.71; at lightness
    // below 180 the weight is 0.
    const double w3 = l < 180 ? 0 : l < 200 ? (l - 180) / 20 : 1;
    return w1 * w2 * w3;
}

double paleCoolWeight(double r, double g, double b)
{
    const Oklab lab = oklab(r, g, b);
    const double chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    return clamp01(1 - (chroma - 0.04) / (0.06 - 0.04));
}

std::pair<double, double> tealDepthScales(double r, double g, double b, double b0, double g0, double r0,
                                          double tealDepth)
{
    if (!(tealDepth > 0))
        return {1, 1};
    double w = tealDepthWeight(r, g, b);
    // Uses the entry colour, so a pale pixel that earlier steps made more saturated is still
    // spared.
    if (w > 0)
        w *= 1 - paleCoolWeight(r0, g0, b0);
    // Strengths other than the default scale the weight; 1.0 leaves it.
    w *= tealDepth;
    if (!(w > 0))
        return {1, 1};
    // Red drops faster than green and blue, which deepens the teal: w = 0.5 gives 0.55 and 0.8.
    // The clamp keeps scales at 0.1 or more when tealDepth exceeds 1.
    return {1 - std::clamp(0.9 * w, 0.0, 0.9), 1 - std::clamp(0.4 * w, 0.0, 0.9)};
}

Rgbd skinChromaFloorApply(const SkinTint& tint, double r, double g, double b, double skinChromaFloor)
{
    const double mx = std::max({r, g, b});
    if (mx < 20)
        return {r, g, b};
    const double s = (mx - std::min({r, g, b})) / mx;
    if (s >= 0.2)
        return {r, g, b};
    // The push fades to zero at saturation 0.2, meeting the early return without a jump;
    // saturation 0.05 gets 0.75 of the floor.
    const double k = (1 - s / 0.2) * skinChromaFloor;
    const double y = luma(r, g, b);
    return {std::clamp(r + tint.r * k * y, 0.0, 255.0), std::clamp(g + tint.g * k * y, 0.0, 255.0),
            std::clamp(b + tint.b * k * y, 0.0, 255.0)};
}

double orangeDepthWeight(double r, double g, double b, bool cloth)
{
    if (!(r > g && g >= b && r >= 24))
        return 0;
    const double c = r - b;
    if (c < 12)
        return 0;
    // Cloth qualifies at lower saturation and skips the luma ramp at the end: (180, 90, 20) weighs
    // 1 as cloth, about 0.72 otherwise.
    const double lo = cloth ? 0.5 : 0.68;
    const double hi = cloth ? 0.65 : 0.8;
    const double w1 = clamp01((c / r - lo) / (hi - lo));
    if (w1 == 0)
        return 0;
    const double hue = (g - b) / c * 60;
    const double w2 = hue < 20 ? clamp01((hue - 12) / 8) : hue > 46 ? clamp01((54 - hue) / 8) : 1;
    if (w2 == 0)
        return 0;
    if (cloth)
        return w1 * w2;
    return w1 * w2 * clamp01((luma(r, g, b) - 80) / 40);
}

double blueDepthWeight(double r, double g, double b)
{
    if (!(r < b && g < b && b >= 24))
        return 0;
    const double c = b - std::min(r, g);
    if (c < 12)
        return 0;
    const double w1 = clamp01((c / b - 0.35) / 0.2);
    if (w1 == 0)
        return 0;
    const double hue = ((r - g) / c + 4) * 60;
    const double w2 = hue < 235 ? clamp01((hue - 220) / 15) : hue > 246 ? clamp01((254 - hue) / 8) : 1;
    if (w2 == 0)
        return 0;
    // Acts on dark blues: full up to luma 55, gone at 100.
    return w1 * w2 * clamp01((100 - luma(r, g, b)) / 45);
}

double violetWeight(double r, double g, double b)
{
    if (!(r < b && g < b && b >= 24))
        return 0;
    const double c = b - std::min(r, g);
    if (c < 12)
        return 0;
    const double w1 = clamp01((c / b - 0.3) / 0.2);
    if (w1 == 0)
        return 0;
    const double hue = ((r - g) / c + 4) * 60;
    // Hue 236 gives half of w1. This ramp overlaps the range of blueDepthWeight, so one pixel can
    // have both weights.
    if (hue < 240)
        return w1 * clamp01((hue - 232) / 8);
    if (hue > 295)
        return w1 * clamp01((305 - hue) / 10);
    return w1;
}

} // namespace tavelo

// The enhancement pass written out plainly, step by step with plain modulos
// and no short-cuts, checked bit for bit against enhancePixel (the form the
// caches and the lanes are checked against) over a colour grid. Covers the
// steps the app's settings reach; the depth steps for other settings have
// tests of their own.
#include "tavelo_shared/processing/enhance/enhancement_pixels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavelo {
namespace {

// Keeps the fraction, because the following steps and the final comparison work on unrounded
// doubles.
double clampByte(double v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
// std::fmod takes the sign of a, so a negative remainder is moved up by m: -0.5 modulo 6 becomes
// 5.5.
double positiveMod(double a, double m)
{
    const double r = std::fmod(a, m);
    return r < 0 ? r + m : r;
}
double lumaOf(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Works in place: it finds the HSL hue, turns it toward an anchor and rebuilds the colour from the
// old lightness and saturation. Both early returns leave the input bits untouched.
void paletteMapPlain(double& R, double& G, double& B, double pm, bool warmTone)
{
    const double mx = std::max({R, G, B});
    const double mn = std::min({R, G, B});
    const double C = mx - mn;
    // Besides sparing near-greys, this keeps C away from zero for the divisions below.
    if (C < 20)
        return;
    const double L = (mx + mn) / 2;
    // The pull fades over the darkest and lightest 40 levels: L 20 and L 235 both give U = 0.5.
    const double U = L < 40 ? L / 40 : (L > 215 ? (255 - L) / 40 : 1);
    if (U < 0.05)
        return;
    // On a tie for the largest channel, red is tested before green. Only the red sector can go
    // negative: (200, 0, 100) gives -0.5, wrapped to 5.5, so hue 330.
    double h = mx == R ? 60 * positiveMod((G - B) / C, 6) : mx == G ? 60 * ((B - R) / C + 2) : 60 * ((R - G) / C + 4);
    if (h < 0)
        h += 360;
    const double s = C / mx;
    double M = 0;
    // M is the share of the pull that is held back. With the warm tone, saturation 0.4 at hue 30
    // gives about 0.5. The long divisors must stay digit for digit, since a rounded 0.16 is
    // another double and could change the last bit.
    if (warmTone) {
        if (h >= 5 && h < 42)
            M = clamp01((s - 0.32) / 0.15999999999999998);
    } else if (h >= 15 && h < 47) {
        // The second factor fades the exemption out between hue 42 and 47, so at 44.5 half of it
        // is left.
        M = clamp01((s - 0.55) / 0.1499999999999999) * (1 - clamp01((h - 42) / 5));
    }
    M = std::max(M, brownSnapExempt(h, C));
    // Hues 150 to 210 and 250 up to 300 stay put, and the pull comes back linearly from 210 to
    // 216: hue 213 gets half.
    const double A = ((h >= 150 && h <= 210) || (h >= 250 && h < 300)) ? 0 : (h > 210 && h < 216) ? (h - 210) / 6 : 1;
    const double N = warmTone ? 42 : 55;
    const bool warm = h >= 5 && h <= N;
    double anchor = 0;
    double best = INFINITY;
    // The order of the anchors matters because the comparison is strict. Hue 300 is 60 away from
    // both 0 and 240, and 0 wins since it comes first.
    for (const double a : {60.0, 0.0, 240.0, 105.0}) {
        // Without this skip hue 80 would go to 60, which is 20 away; with it, 105 is the nearest
        // at 25.
        if (a == 60 && (warm || (h >= 70 && h <= 100)))
            continue;
        double d = std::abs(h - a);
        if (d > 180)
            d = 360 - d;
        if (d < best)
            best = d, anchor = a;
    }
    const double target = warm ? 0 : anchor;
    // The weight only drops below 1 between hue 42 and 55, so it matters without the warm tone,
    // where N is 55: hue 48.5 gets half the pull.
    const double warmWeight = warm ? clamp01((55 - h) / 13) : 1;
    // Takes the shorter way round the circle: from hue 330 to 0 the difference is -330, which
    // becomes +30.
    double delta = target - h;
    if (delta > 180)
        delta -= 360;
    if (delta < -180)
        delta += 360;
    // A large pm can carry the hue past several full turns, so the sum is wrapped before a sector
    // is chosen. Hue 220 with pm 0.5, full weights and no exemption moves by 10 to 230.
    const double h2 = positiveMod(h + A * pm * U * (1 - M) * delta * warmWeight, 360);
    const double S = C / (L > 127.5 ? 510 - mx - mn : mx + mn);
    // Algebraically Q is C again, but putting C here could round differently and break the bit
    // comparison.
    const double Q = (1 - std::abs(2 * L / 255 - 1)) * S * 255;
    const double H = h2 / 60;
    const double X = (1 - std::abs(positiveMod(H, 2) - 1)) * Q;
    const double six[6][3] = {{Q, X, 0}, {X, Q, 0}, {0, Q, X}, {0, X, Q}, {X, 0, Q}, {Q, 0, X}};
    // The last row also catches H = 6, which can appear when a tiny negative remainder rounds up
    // to 360 in positiveMod.
    const double* c = six[H < 1 ? 0 : H < 2 ? 1 : H < 3 ? 2 : H < 4 ? 3 : H < 5 ? 4 : 5];
    R = clampByte(c[0] + L - Q / 2);
    G = clampByte(c[1] + L - Q / 2);
    B = clampByte(c[2] + L - Q / 2);
}

// Steps 3 to 25 of one pixel: out[0..2] the colour of step 18 (unrounded),
// out[3..5] the colour before the store.
void enhancePlain(const EnhanceArgs& a, int code, double R, double G, double B, double out[6])
{
    // The teal depth below needs the colour as it came in, before the mixer and the sliders.
    const double R0 = R, G0 = G, B0 = B;
    // R is overwritten before G and B are computed, so any mean or luma used inside f has to be
    // stored in a constant first.
    auto each = [&](auto f) { R = f(R), G = f(G), B = f(B); };
    if (a.colorMixerHues) {
        const Rgbd m = colorMixerPixel(R, G, B, *a.colorMixerHues, *a.colorMixerSaturations, *a.colorMixerLuminances);
        R = m[0], G = m[1], B = m[2];
    }
    double mx = std::max({R, G, B});
    double mn = std::min({R, G, B});
    const double mean = (R + G + B) / 3;
    // A grey has no saturation to scale, and for black the division below would be 0 / 0.
    if (mx != mn && a.saturation != 1) {
        const double l = (mx + mn) / 2 / 255;
        const double s = ((mx - mn) / 255) / (l > 0.5 ? 2 - mx / 255 - mn / 255 : mx / 255 + mn / 255);
        // Caps the scaled HSL saturation at 1: s 0.8 with saturation 2 gives k = 1.25.
        const double k = s > 0.001 ? std::min(1.0, s * a.saturation) / s : 1;
        each([&](double c) { return clampByte(mean + (c - mean) * k); });
    }
    if (a.vibrance != 0) {
        // The saturation step may have moved the channels, so the extremes are taken again.
        mx = std::max({R, G, B});
        mn = std::min({R, G, B});
        const double v = mx > 0 ? (mx - mn) / mx : 0;
        const bool skinLike =
            R > G && G > B && R - G < 80 && R > 60 && G > 40 && B > 20 && R / (G + 1) < 1.8 && G / (B + 1) < 2.0;
        // Dull colours move more than vivid ones: v 0.5 with vibrance 0.4 gives 0.2, or 0.08 for a
        // skin-like colour.
        const double F = (1 - v) * a.vibrance * (skinLike ? 0.4 : 1);
        const double Y = lumaOf(R, G, B);
        each([&](double c) { return clampByte(c + (c - Y) * F); });
    }
    // Runs even at contrast 1, because the trip through c / 255 is not exact and the low bits it
    // leaves are part of the result. Far from mid-grey the slider is damped: contrast 1.2 scales t
    // by only 1.05 at white.
    each([&](double c) {
        const double t = c / 255 - 0.5;
        const double d = std::min(0.8, 1.5 * std::abs(t));
        return clampByte((t * ((1 - d) * (a.contrast - 1) + 1) + 0.5) * 255);
    });
    each([&](double c) { return clampByte(c + (a.brightness - 1) * 128); });
    // Warmth 0.1 adds 6 to red and 1.8 to green and takes 4.8 from blue. A negative value uses the
    // smaller green factor, so -0.075 takes just 0.45 from green.
    if (a.warmth != 0) {
        R = clampByte(R + 60 * a.warmth);
        G = clampByte(G + (a.warmth > 0 ? 0.3 : 0.1) * 60 * a.warmth);
        B = clampByte(B - 0.8 * 60 * a.warmth);
    }
    if (a.blacks != 0 && code != 1 && code != 2 && code != 4 && code != 5 && lumaOf(R, G, B) < 96) {
        // Fixed before any channel moves. Luma 48 gives k 0.5, so blacks 0.2 takes 4.8 from each
        // channel.
        const double k = (96 - lumaOf(R, G, B)) / 96;
        each([&](double c) { return clampByte(c - a.blacks * (k * k) * 96); });
    }
    if (a.whites != 0 && lumaOf(R, G, B) > 160) {
        const double q = (lumaOf(R, G, B) - 160) / 95;
        each([&](double c) { return clampByte(c + a.whites * (q * q) * 95); });
    }
    if (std::abs(a.brilliance) > 0.01) {
        const double y = lumaOf(R, G, B) / 255;
        each([&](double c) {
            return clampByte(c + (1 - y) * (1 - y) * a.brilliance * 0.5 * 255 - y * a.brilliance * 0.2 * 255);
        });
    }
    // Shadows and highlights share this one luma, so a pixel lifted past 128 by the first is not
    // then treated by the second.
    const double Y = lumaOf(R, G, B);
    if (std::abs(a.shadows) > 0.01 && Y < 128) {
        each([&](double c) { return clampByte(c + (1 - Y / 128) * (1 - Y / 128) * a.shadows * 128); });
    }
    if (std::abs(a.highlights) > 0.01 && Y > 128) {
        each([&](double c) { return clampByte(c + ((Y - 128) / 127) * ((Y - 128) / 127) * a.highlights * 128); });
    }
    out[0] = R, out[1] = G, out[2] = B;
    if (code != 2) {
        // The entry colour goes in as blue, green, red. The first scale is for red, the second for
        // green and blue together.
        const auto [s0, s1] = tealDepthScales(R, G, B, B0, G0, R0, 1.0);
        if (s0 < 1)
            R *= s0, G *= s1, B *= s1;
    }
    if (a.paletteMapping > 0.01)
        paletteMapPlain(R, G, B, a.paletteMapping, a.warmToneV2);
    if (a.warmToneV2) {
        const Rgbd p = magentaPastel(R, G, B);
        const Rgbd q = darkNeutralDesat(p[0], p[1], p[2]);
        R = q[0], G = q[1], B = q[2];
    }
    // Magenta (255, 0, 255) and cyan (0, 255, 255) each reach 510 in one of the sums, while white
    // gives exactly 255 and is left alone.
    if (R - G + B > 255 || G + B - R > 255) {
        const RgbF c = gamutClip(R, G, B);
        R = c.r, G = c.g, B = c.b;
    }
    out[3] = R, out[4] = G, out[5] = B;
}

TEST(EnhancementReference, PlainFormGivesTheSameBitsOverAColourGrid)
{
    // The cases below fill this by position, so the order of the doubles must match the columns
    // there.
    struct Sliders {
        const char* name;
        double saturation, vibrance, contrast, brightness, warmth, blacks, whites, brilliance, shadows, highlights,
            paletteMapping;
        bool warmToneV2, mixer;
    };
    const Sliders cases[] = {
        {"default photo", 1.1, 0.1, 1.1, 1.0, -0.075, 0, 0, 0, 0, 0, 0.3, true, false},
        {"every slider, mixer", 1.3, 0.4, 1.2, 1.05, 0.1, 0.2, 0.3, 0.2, 0.3, -0.2, 0.6, true, true},
        {"the other way, no warm tone", 0.7, -0.3, 0.8, 0.9, 0.4, -0.2, -0.3, -0.3, -0.3, 0.4, 1.0, false, true},
        {"neutral", 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, false, false},
        {"pull past a half turn", 1.2, 0.2, 1.1, 1.0, 0.05, 0.1, 0.1, 0.1, 0.1, 0.1, 40, true, false},
    };
    for (const Sliders& s : cases) {
        EnhanceArgs a;
        a.saturation = s.saturation, a.vibrance = s.vibrance, a.contrast = s.contrast, a.brightness = s.brightness;
        a.warmth = s.warmth, a.blacks = s.blacks, a.whites = s.whites, a.brilliance = s.brilliance;
        a.shadows = s.shadows, a.highlights = s.highlights, a.paletteMapping = s.paletteMapping;
        a.warmToneV2 = s.warmToneV2;
        if (s.mixer) {
            a.colorMixerHues = std::vector<double>{0.2, 0, -0.4, 0, 0.3, 0, 0, 0};
            a.colorMixerSaturations = std::vector<double>{0, 0.5, 0, 0, 0, -0.3, 0, 0};
            a.colorMixerLuminances = std::vector<double>{0, 0, 0, 0.2, 0, 0, 0, -0.5};
        }
        const EnhanceKernel k = makeEnhanceKernel(a, EnhanceGlobals{}, true);
        int mismatches = 0;
        // Five mismatches end the case, but only between red values; the condition at the report
        // keeps the inner loops from printing more.
        for (int r = 0; r < 256 && mismatches < 5; r += 5) {
            for (int g = 0; g < 256; g += 5) {
                for (int b = 0; b < 256; b += 5) {
                    // One grid step in any channel changes the code by one: (5, 5, 0) has code 2.
                    // Codes 4 and 5 do not occur here.
                    const int code = (r + g + b) / 5 % 4; // 0 to 3: the blacks and teal rules differ
                    double want[6];
                    enhancePlain(a, code, r, g, b, want);
                    PixelSite site;
                    site.skinCode = code;
                    double R = r, G = g, B = b;
                    enhancePixel(k, R, G, B, r, g, b, site);
                    // Exact equality is intended. The final colour is compared unrounded, the
                    // snapshot after rounding the colour of step 18.
                    const bool same =
                        R == want[3] && G == want[4] && B == want[5] && site.snapshot[0] == roundToByte(want[0])
                        && site.snapshot[1] == roundToByte(want[1]) && site.snapshot[2] == roundToByte(want[2]);
                    if (!same && ++mismatches <= 5) {
                        ADD_FAILURE() << s.name << ": (" << r << ", " << g << ", " << b << ") code " << code
                                      << " gives " << R << ", " << G << ", " << B << " instead of " << want[3] << ", "
                                      << want[4] << ", " << want[5];
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace tavelo

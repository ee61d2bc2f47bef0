#pragma once
// The per-pixel steps of the enhancement pass, shared by its plane and image
// twins so both give the same bytes. All per-run decisions are taken once in
// makeEnhanceKernel; enhancePixel then runs the steps after the dark-field
// mute on one pixel's doubles.

#include "tavelo_shared/processing/enhance/color_mixer.h"
#include "tavelo_shared/processing/enhance/enhancement_setup.h"
#include "tavelo_shared/processing/enhance/hue_corrections.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace tavelo {

// Per-run values of the pass, hoisted out of the pixel loop.
struct EnhanceKernel {
    double darkFieldMute = 0;
    bool muteOn = false;
    double exposure = 1;
    bool exposureOn = false;
    bool mixerOn = false;
    const double* hues = nullptr;
    const double* saturations = nullptr;
    const double* luminances = nullptr;
    double saturation = 1;
    double sceneSaturation = 1;
    bool sceneSaturationOn = false;
    bool vibranceOn = false;
    double vibranceAmount = 0;
    bool sceneVibranceOn = false;
    double contrastSpread = 0; // contrast - 1
    double brightnessOffset = 0;
    double warmth = 0;
    double blacks = 0;
    double whites = 0;
    double brilliance = 0;
    bool brillianceOn = false;
    double shadows = 0;
    bool shadowsOn = false;
    double highlights = 0;
    bool highlightsOn = false;
    double fieldHighlights = 0;
    bool fieldHighlightsOn = false;
    double skinShadowLiftAmount = 0;
    double skinLight = 0;
    const SkinTint* skinTint = nullptr;
    double skinChromaFloor = 0;
    bool snapshot = false;
    double violetRedPull = 0;
    double blueDepth = 0;
    double tealDepth = 1;
    double orangeDepth = 0;
    double paletteMapping = 0;
    bool paletteOn = false;
    bool warmToneV2 = false;

    // The parts of a pixel's site that enhancePixel reads under these values
    // (kept in step with it). Without readsSkinCode only whether the code is
    // 2 matters; an unread part may be given any value.
    bool readsSkinCode = false;
    bool readsHair = false;
    bool readsField = false;
    bool readsFaceLight = false;
};

// Throws std::invalid_argument when the hue list comes without the other two
// mixer lists, std::out_of_range when an active mixer list is short. The
// kernel points into `args` and `globals`, which must outlive it.
EnhanceKernel makeEnhanceKernel(const EnhanceArgs& args, const EnhanceGlobals& globals, bool snapshot);

// What the pass knows about one pixel's place; snapshot receives the rounded
// colour of step 18 when the kernel asks for it.
struct PixelSite {
    int skinCode = 0;      // 0 without a skin plane
    bool hair = false;     // hair plane set here
    bool field = false;    // person plane present and 0 here
    bool faceLight = true; // no face-light plane, or set here
    std::array<uint8_t, 3> snapshot{};
};

inline double enhanceLuma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
inline double clampChannel(double v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline double clampUnit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Step 1: mute toward luma by half of m (the sampled map times darkFieldMute).
inline void muteDarkField(double& r, double& g, double& b, double m)
{
    if (!(m > 0))
        return;
    m = 0.5 * m;
    const double y = enhanceLuma(r, g, b);
    r = r + (y - r) * m;
    g = g + (y - g) * m;
    b = b + (y - b) * m;
}

// Step 7 on one channel: the change fades toward both ends of the range.
inline double contrastChannel(double c, double spread)
{
    const double t = c / 255 - 0.5;
    const double d = std::min(0.8, 1.5 * std::abs(t));
    return clampChannel((t * ((1 - d) * spread + 1) + 0.5) * 255);
}

// std::fmod(v, 360) and std::fmod(v, 2) without the library call where the
// answer is v itself or v less one or two periods. std::fmod is exact, and so
// is each subtraction here (operands within a factor of two of each other),
// so the values are the same; anything else goes to std::fmod.
inline double fmodDegrees(double v)
{
    if (v > -360 && v < 360)
        return v;
    if (v >= 360 && v < 720)
        return v - 360;
    return std::fmod(v, 360.0);
}
inline double fmodTwo(double v)
{
    if (v >= 0 && v < 2)
        return v;
    if (v >= 2 && v < 4)
        return v - 2;
    if (v >= 4 && v < 6)
        return v - 4;
    return std::fmod(v, 2.0);
}

// Step 23: pull the hue toward the nearest ink hue at the same lightness.
inline void paletteMapPixel(double& r, double& g, double& b, double paletteMapping, bool warmToneV2)
{
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double c = mx - mn;
    if (c < 20)
        return;
    const double l = (mx + mn) / 2;
    // Near black and near white there is no hue worth moving.
    const double u = l < 40 ? l / 40 : (l > 215 ? (255 - l) / 40 : 1);
    if (u < 0.05)
        return;

    double h;
    if (mx == r) {
        // |g - b| <= c, so the quotient lies in [-1, 1] and taking it modulo 6
        // would leave it as it is.
        double q = (g - b) / c;
        if (q < 0)
            q += 6;
        h = 60 * q;
    } else if (mx == g) {
        h = 60 * ((b - r) / c + 2);
    } else {
        h = 60 * ((r - g) / c + 4);
    }
    if (h < 0)
        h += 360;
    const double s = c / mx;

    // Saturated oranges keep their hue.
    double m;
    if (warmToneV2) {
        m = (h >= 5 && h < 42) ? clampUnit((s - 0.32) / 0.15999999999999998) : 0;
    } else {
        m = (h >= 15 && h < 47) ? clampUnit((s - 0.55) / 0.1499999999999999) * (1 - clampUnit((h - 42) / 5)) : 0;
    }
    m = std::max(m, brownSnapExempt(h, c));

    double a;
    if ((h >= 150 && h <= 210) || (h >= 250 && h < 300)) {
        a = 0;
    } else if (h > 210 && h < 216) {
        a = (h - 210) / 6;
    } else {
        a = 1;
    }

    const double warmEnd = warmToneV2 ? 42 : 55;
    const bool warm = h >= 5 && h <= warmEnd;
    const bool skipYellow = warm || (h >= 70 && h <= 100);
    constexpr double kAnchors[4] = {60, 0, 240, 105};
    double anchor = 0;
    double best = 1e300;
    for (double candidate : kAnchors) {
        if (candidate == 60 && skipYellow)
            continue;
        double dist = std::abs(h - candidate);
        if (dist > 180)
            dist = 360 - dist;
        if (dist < best) {
            best = dist;
            anchor = candidate;
        }
    }
    double target = anchor;
    double warmWeight = 1;
    if (warm) {
        target = 0;
        warmWeight = clampUnit((55 - h) / 13);
    }
    double delta = target - h;
    if (delta > 180)
        delta -= 360;
    if (delta < -180)
        delta += 360;

    double h2 = fmodDegrees(h + a * paletteMapping * u * (1 - m) * delta * warmWeight);
    if (h2 < 0)
        h2 += 360;

    // Back to RGB at the same lightness.
    const double sat = c / (l > 127.5 ? 510 - mx - mn : mx + mn);
    const double q = (1 - std::abs(2 * l / 255 - 1)) * sat * 255;
    const double hh = h2 / 60;
    const double x = (1 - std::abs(fmodTwo(hh) - 1)) * q;
    double nr;
    double ng;
    double nb;
    if (hh < 1) {
        nr = q, ng = x, nb = 0;
    } else if (hh < 2) {
        nr = x, ng = q, nb = 0;
    } else if (hh < 3) {
        nr = 0, ng = q, nb = x;
    } else if (hh < 4) {
        nr = 0, ng = x, nb = q;
    } else if (hh < 5) {
        nr = x, ng = 0, nb = q;
    } else {
        nr = q, ng = 0, nb = x;
    }
    r = clampChannel(nr + l - q / 2);
    g = clampChannel(ng + l - q / 2);
    b = clampChannel(nb + l - q / 2);
}

// Steps 15 and 16: skin, or eye and mouth codes that look like lit skin.
inline bool skinLiftQualifies(int code, double r, double g, double b, double y)
{
    if (code == 1)
        return true;
    if (code != 2 && code != 4)
        return false;
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    if (!(r >= g && r >= b && mx > 1))
        return false;
    if ((mx - mn) / mx < 0.14 || y < 85)
        return false;
    return code != 2 || y >= 110;
}

// Steps 2 to 26 (everything after the dark-field mute); (r0, g0, b0) is the
// pixel as it entered the pass.
inline void enhancePixel(const EnhanceKernel& k, double& r, double& g, double& b, double r0, double g0, double b0,
                         PixelSite& site)
{
    // 2. Exposure.
    if (k.exposureOn) {
        r = clampChannel(r * k.exposure);
        g = clampChannel(g * k.exposure);
        b = clampChannel(b * k.exposure);
    }
    // 3. Colour mixer.
    if (k.mixerOn) {
        const Rgbd mixed = colorMixerPixel(r, g, b, std::span<const double>(k.hues, kColorMixerBands),
                                           std::span<const double>(k.saturations, kColorMixerBands),
                                           std::span<const double>(k.luminances, kColorMixerBands));
        r = mixed[0];
        g = mixed[1];
        b = mixed[2];
    }
    // 4 and 5. Saturation in HSL terms, never past full saturation.
    {
        const double mx = std::max({r, g, b});
        const double mn = std::min({r, g, b});
        const double mean = (r + g + b) / 3;
        const double saturation = (k.sceneSaturationOn && site.field) ? k.saturation * k.sceneSaturation : k.saturation;
        if (mx != mn && saturation != 1) {
            const double l = (mx + mn) / 2 / 255;
            const double s = ((mx - mn) / 255) / (l > 0.5 ? 2 - mx / 255 - mn / 255 : mx / 255 + mn / 255);
            const double f = s > 0.001 ? std::min(1.0, s * saturation) / s : 1;
            r = clampChannel(mean + (r - mean) * f);
            g = clampChannel(mean + (g - mean) * f);
            b = clampChannel(mean + (b - mean) * f);
        }
    }
    // 6. Vibrance, damped on skin-like colours.
    if (k.vibranceOn) {
        const double mx = std::max({r, g, b});
        const double mn = std::min({r, g, b});
        const double v = mx > 0 ? (mx - mn) / mx : 0;
        const bool skinLike =
            r > g && g > b && r - g < 80 && r > 60 && g > 40 && b > 20 && r / (g + 1) < 1.8 && g / (b + 1) < 2.0;
        double f = (1 - v) * k.vibranceAmount;
        if (skinLike && !(k.sceneVibranceOn && site.field))
            f = 0.4 * f;
        const double y = enhanceLuma(r, g, b);
        r = clampChannel(r + (r - y) * f);
        g = clampChannel(g + (g - y) * f);
        b = clampChannel(b + (b - y) * f);
    }
    // 7. Contrast (always; the curve is not exactly the identity at 1).
    r = contrastChannel(r, k.contrastSpread);
    g = contrastChannel(g, k.contrastSpread);
    b = contrastChannel(b, k.contrastSpread);
    // 8. Brightness (always).
    r = clampChannel(r + k.brightnessOffset);
    g = clampChannel(g + k.brightnessOffset);
    b = clampChannel(b + k.brightnessOffset);
    // 9. Warmth.
    if (k.warmth != 0) {
        r = clampChannel(r + 60 * k.warmth);
        g = clampChannel(g + (k.warmth > 0 ? 0.3 : 0.1) * 60 * k.warmth);
        b = clampChannel(b - 0.8 * 60 * k.warmth);
    }
    // 10. Blacks, never on skin, eyes or mouth.
    if (k.blacks != 0) {
        const int code = site.skinCode;
        if (code != 1 && code != 2 && code != 4 && code != 5) {
            const double y = enhanceLuma(r, g, b);
            if (y < 96) {
                const double t = (96 - y) / 96;
                const double d = k.blacks * (t * t) * 96;
                r = clampChannel(r - d);
                g = clampChannel(g - d);
                b = clampChannel(b - d);
            }
        }
    }
    // 11. Whites.
    if (k.whites != 0) {
        const double y = enhanceLuma(r, g, b);
        if (y > 160) {
            const double t = (y - 160) / 95;
            const double d = k.whites * (t * t) * 95;
            r = clampChannel(r + d);
            g = clampChannel(g + d);
            b = clampChannel(b + d);
        }
    }
    // 12. Brilliance.
    if (k.brillianceOn) {
        const double y = enhanceLuma(r, g, b) / 255;
        const double lift = (1 - y) * (1 - y) * k.brilliance * 0.5 * 255;
        const double cut = y * k.brilliance * 0.2 * 255;
        r = clampChannel(r + lift - cut);
        g = clampChannel(g + lift - cut);
        b = clampChannel(b + lift - cut);
    }
    // 13. Shadows and highlights on one luma; 128 itself gets neither.
    if (k.shadowsOn || k.highlightsOn) {
        const double y = enhanceLuma(r, g, b);
        if (k.shadowsOn && y < 128) {
            const double t = 1 - y / 128;
            const double d = t * t * k.shadows * 128;
            r = clampChannel(r + d);
            g = clampChannel(g + d);
            b = clampChannel(b + d);
        }
        if (k.highlightsOn && y > 128) {
            const double t = (y - 128) / 127;
            const double d = t * t * k.highlights * 128;
            r = clampChannel(r + d);
            g = clampChannel(g + d);
            b = clampChannel(b + d);
        }
    }
    // 14. Field highlights, outside the person only.
    if (k.fieldHighlightsOn && site.field) {
        const double y = enhanceLuma(r, g, b);
        if (y > 128) {
            const double t = (y - 128) / 127;
            const double d = t * t * k.fieldHighlights * 128;
            r = clampChannel(r + d);
            g = clampChannel(g + d);
            b = clampChannel(b + d);
        }
    }
    // 15. Skin shadow lift.
    if (k.skinShadowLiftAmount > 0) {
        const double y = enhanceLuma(r, g, b);
        if (y < 128 && skinLiftQualifies(site.skinCode, r, g, b, y)) {
            const double t = 1 - y / 128;
            const double d = t * t * k.skinShadowLiftAmount * 128;
            r = clampChannel(r + d);
            g = clampChannel(g + d);
            b = clampChannel(b + d);
        }
    }
    // 16. Skin light, inside the faces when they are known.
    if (k.skinLight != 0) {
        const double y = enhanceLuma(r, g, b);
        if (site.faceLight && skinLiftQualifies(site.skinCode, r, g, b, y)) {
            const double lift = k.skinLight > 0 ? k.skinLight * clampUnit((255 - y) / 170) : 0;
            r = clampChannel(r + lift);
            g = clampChannel(g + lift);
            b = clampChannel(b + lift);
        }
    }
    // 17. Skin chroma floor.
    if (k.skinTint && site.skinCode == 1) {
        const Rgbd out = skinChromaFloorApply(*k.skinTint, r, g, b, k.skinChromaFloor);
        r = out[0];
        g = out[1];
        b = out[2];
    }
    // 18. Snapshot for the ditherers and skin regions (rounded, unlike the store).
    if (k.snapshot)
        site.snapshot = {roundToByte(r), roundToByte(g), roundToByte(b)};
    // 19. Violet weight (used in step 26).
    double violet = 0;
    double violetFactor = 1;
    if (k.violetRedPull > 0) {
        violet = violetWeight(r, g, b);
        const double lo = std::min(r, g);
        if (violet > 0 && b > r && b > g && b - lo >= 12) {
            const double h = ((r - g) / (b - lo) + 4) * 60;
            violetFactor = 1 + clampUnit((h - 246) / 8) * 0.33333333333333326;
        }
    }
    // 20. Blue depth.
    if (k.blueDepth > 0 && site.skinCode != 2) {
        const double w = blueDepthWeight(r, g, b);
        if (w > 0) {
            const double s = 1 - std::min(0.9, std::max(0.0, w * k.blueDepth));
            if (s < 1) {
                r *= s;
                g *= s;
                b *= s;
            }
        }
    }
    // 21. Teal depth, judged pale on the colour as it entered the pass.
    // Cheap pre-test: the weight is 0 unless green or blue leads and blue is
    // not well above green.
    if (site.skinCode != 2 && r < std::max(g, b) && b <= g + 4) {
        const auto [s0, s1] = tealDepthScales(r, g, b, b0, g0, r0, k.tealDepth);
        if (s0 < 1) {
            r *= s0;
            g *= s1;
            b *= s1;
        }
    }
    // 22. Orange depth, off skin and hair.
    if (k.orangeDepth > 0 && (site.skinCode == 0 || site.skinCode == 3) && !site.hair) {
        const double s1 = std::min(1.0, std::max(0.1, 1 - orangeDepthWeight(r, g, b) * k.orangeDepth));
        double s = s1;
        if (site.skinCode == 3) {
            const double s2 = std::min(1.0, std::max(0.1, 1 - orangeDepthWeight(r, g, b, true) * k.orangeDepth));
            s = std::min(s1, s2);
        }
        if (s < 1) {
            r *= s1;
            g *= s;
            b *= s;
        }
    }
    // 23. Palette mapping.
    if (k.paletteOn)
        paletteMapPixel(r, g, b, k.paletteMapping, k.warmToneV2);
    // 24. Warm tone.
    if (k.warmToneV2) {
        const Rgbd pastel = magentaPastel(r, g, b);
        const Rgbd out = darkNeutralDesat(pastel[0], pastel[1], pastel[2]);
        r = out[0];
        g = out[1];
        b = out[2];
    }
    // 25. Gamut clip (always).
    if ((r - g) + b > 255 || (g + b) - r > 255) {
        const RgbF clipped = gamutClip(r, g, b);
        r = clipped.r;
        g = clipped.g;
        b = clipped.b;
    }
    // 26. Violet red pull.
    if (violet > 0 && b > r) {
        const double t = clampUnit(violet * k.violetRedPull * violetFactor);
        r = clampChannel(r + (b - r) * t);
    }
}
} // namespace tavelo

#pragma once
// The steps of enhancePixel that a photo with default sliders takes
// (saturation, vibrance, contrast, brightness, warmth, teal depth, palette
// mapping, gamut clip), on two pixels at once in SSE2 lanes, for the colour
// cache's misses. Every lane operation rounds exactly as the scalar
// expression it stands for, in the same order; a branch becomes both arms
// and a select on the same comparison, and std::max / std::min / the clamps
// keep their operand order, so signed zeros and NaNs come out as in the
// scalar code. The bytes are enhancePixel's, bit for bit.

#include "tavelo_shared/processing/enhancement_pixels.h"

#if defined(__SSE2__)
#define TAVELO_ENHANCE_LANES 1
#include <emmintrin.h>
#endif

#include <cstdint>

namespace tavelo {

// Whether enhanceLanes covers a kernel: only the steps named above act.
inline bool enhanceLanesCover(const EnhanceKernel& k)
{
    return !k.exposureOn && !k.mixerOn && !k.sceneSaturationOn && !k.sceneVibranceOn && k.blacks == 0
           && k.whites == 0 && !k.brillianceOn && !k.shadowsOn && !k.highlightsOn && !k.fieldHighlightsOn
           && !(k.skinShadowLiftAmount > 0) && k.skinLight == 0 && !k.skinTint && !k.snapshot
           && !(k.violetRedPull > 0) && !(k.blueDepth > 0) && !(k.orangeDepth > 0) && !k.warmToneV2;
}

#if defined(TAVELO_ENHANCE_LANES)

namespace lanes {

struct L {
    __m128d v;
};

inline L all(double x) { return {_mm_set1_pd(x)}; }
inline L operator+(L a, L b) { return {_mm_add_pd(a.v, b.v)}; }
inline L operator-(L a, L b) { return {_mm_sub_pd(a.v, b.v)}; }
inline L operator*(L a, L b) { return {_mm_mul_pd(a.v, b.v)}; }
inline L operator/(L a, L b) { return {_mm_div_pd(a.v, b.v)}; }
inline L operator&(L a, L b) { return {_mm_and_pd(a.v, b.v)}; }
inline L operator|(L a, L b) { return {_mm_or_pd(a.v, b.v)}; }
inline L andNot(L a, L b) { return {_mm_andnot_pd(a.v, b.v)}; }  // ~a & b
inline L operator<(L a, L b) { return {_mm_cmplt_pd(a.v, b.v)}; }
inline L operator<=(L a, L b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline L operator>(L a, L b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline L operator>=(L a, L b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline L operator==(L a, L b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
inline L operator!=(L a, L b) { return {_mm_cmpneq_pd(a.v, b.v)}; }
inline int bitsOf(L mask) { return _mm_movemask_pd(mask.v); }
inline L select(L mask, L a, L b) { return {_mm_or_pd(_mm_and_pd(mask.v, a.v), _mm_andnot_pd(mask.v, b.v))}; }
inline L fabs(L a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }

// std::max(a, b) is (a < b ? b : a) and std::min(a, b) is (b < a ? b : a):
// maxpd / minpd give their first operand only when the comparison holds.
inline L stdMax(L a, L b) { return {_mm_max_pd(b.v, a.v)}; }
inline L stdMin(L a, L b) { return {_mm_min_pd(b.v, a.v)}; }
// std::max({r, g, b}) and std::min({r, g, b}): the first extreme, left to right.
inline L max3(L r, L g, L b) { return stdMax(stdMax(r, g), b); }
inline L min3(L r, L g, L b) { return stdMin(stdMin(r, g), b); }
// v < 0 ? 0 : (v > hi ? hi : v), as clampChannel and clampUnit (and std::clamp to [0, hi]).
inline L clampTo(L v, double hi) { return {_mm_min_pd(_mm_set1_pd(hi), _mm_max_pd(_mm_setzero_pd(), v.v))}; }

inline double lane(L a, int i)
{
    alignas(16) double out[2];
    _mm_store_pd(out, a.v);
    return out[i];
}
inline L withLane(L a, int i, double x)
{
    alignas(16) double out[2];
    _mm_store_pd(out, a.v);
    out[i] = x;
    return {_mm_load_pd(out)};
}

inline L luma(L r, L g, L b) { return all(0.299) * r + all(0.587) * g + all(0.114) * b; }

// Step 7 on one channel.
inline L contrastChannel(L c, L spread)
{
    const L t = c / all(255) - all(0.5);
    const L d = stdMin(all(0.8), all(1.5) * fabs(t));
    return clampTo((t * ((all(1) - d) * spread + all(1)) + all(0.5)) * all(255), 255);
}

// brownSnapExempt.
inline L brownSnapExempt(L hue, L chroma)
{
    const L outside = (hue < all(5)) | (hue > all(55));
    const L a = stdMin(clampTo((hue - all(31)) / all(4), 1), clampTo((all(42) - hue) / all(3), 1));
    const L b = select(hue < all(39), clampTo(all(1) - (chroma - all(30)) / all(25), 1), all(0));
    return andNot(outside, stdMax(a, b));
}

// Step 23 without the warm tone (paletteMapPixel with warmToneV2 false).
// Returns false when a lane's hue leaves the range the quick fmod forms
// cover; the caller then takes that pair through enhancePixel.
inline bool paletteMap(L& r, L& g, L& b, double paletteMapping)
{
    const L mx = max3(r, g, b);
    const L mn = min3(r, g, b);
    const L c = mx - mn;
    const L l = (mx + mn) / all(2);
    const L u = select(l < all(40), l / all(40), select(l > all(215), (all(255) - l) / all(40), all(1)));
    const L active = andNot((c < all(20)) | (u < all(0.05)), all(0) == all(0));
    if (bitsOf(active) == 0) return true;

    L q = (g - b) / c;
    q = select(q < all(0), q + all(6), q);
    L h = select(mx == r, all(60) * q,
                 select(mx == g, all(60) * ((b - r) / c + all(2)), all(60) * ((r - g) / c + all(4))));
    h = select(h < all(0), h + all(360), h);
    const L s = c / mx;

    L m = select((h >= all(15)) & (h < all(47)),
                 clampTo((s - all(0.55)) / all(0.1499999999999999), 1) * (all(1) - clampTo((h - all(42)) / all(5), 1)),
                 all(0));
    m = stdMax(m, brownSnapExempt(h, c));

    const L noPull = ((h >= all(150)) & (h <= all(210))) | ((h >= all(250)) & (h < all(300)));
    const L a = select(noPull, all(0), select((h > all(210)) & (h < all(216)), (h - all(210)) / all(6), all(1)));

    const L warm = (h >= all(5)) & (h <= all(55));
    const L skipYellow = warm | ((h >= all(70)) & (h <= all(100)));
    L anchor = all(0);
    L best = all(1e300);
    const auto consider = [&](double candidate, L allowed) {
        L dist = fabs(h - all(candidate));
        dist = select(dist > all(180), all(360) - dist, dist);
        const L take = allowed & (dist < best);
        best = select(take, dist, best);
        anchor = select(take, all(candidate), anchor);
    };
    const L always = all(0) == all(0);
    consider(60, andNot(skipYellow, always));
    consider(0, always);
    consider(240, always);
    consider(105, always);
    const L target = select(warm, all(0), anchor);
    const L warmWeight = select(warm, clampTo((all(55) - h) / all(13), 1), all(1));
    L delta = target - h;
    delta = select(delta > all(180), delta - all(360), delta);
    delta = select(delta < all(-180), delta + all(360), delta);

    // fmodDegrees, for the lanes that take the pull.
    const L v = h + a * all(paletteMapping) * u * (all(1) - m) * delta * warmWeight;
    const L inside = (v > all(-360)) & (v < all(360));
    const L above = (v >= all(360)) & (v < all(720));
    if (bitsOf(andNot(inside | above, active)) != 0) return false;
    L h2 = select(inside, v, v - all(360));
    h2 = select(h2 < all(0), h2 + all(360), h2);

    const L sat = c / select(l > all(127.5), all(510) - mx - mn, mx + mn);
    const L qq = (all(1) - fabs(all(2) * l / all(255) - all(1))) * sat * all(255);
    const L hh = h2 / all(60);
    // fmodTwo.
    const L inSix = (hh >= all(0)) & (hh < all(6));
    if (bitsOf(andNot(inSix, active)) != 0) return false;
    const L wrapped = select(hh < all(2), hh, select(hh < all(4), hh - all(2), hh - all(4)));
    const L x = (all(1) - fabs(wrapped - all(1))) * qq;
    const L zero = all(0);
    const L s1 = hh < all(1), s2 = hh < all(2), s3 = hh < all(3), s4 = hh < all(4), s5 = hh < all(5);
    const L nr = select(s1, qq, select(s2, x, select(s3, zero, select(s4, zero, select(s5, x, qq)))));
    const L ng = select(s1, x, select(s2, qq, select(s3, qq, select(s4, x, select(s5, zero, zero)))));
    const L nb = select(s1, zero, select(s2, zero, select(s3, x, select(s4, qq, select(s5, qq, x)))));
    const L half = qq / all(2);
    r = select(active, clampTo(nr + l - half, 255), r);
    g = select(active, clampTo(ng + l - half, 255), g);
    b = select(active, clampTo(nb + l - half, 255), b);
    return true;
}

// Step 25: gamutClip for the lanes whose sums leave the gamut.
inline void gamutClip(L& r, L& g, L& b)
{
    const L d = (r - g) + b;
    const L e = (g + b) - r;
    const L out = (d > all(255)) | (e > all(255));
    if (bitsOf(out) == 0) return;
    const L y = luma(r, g, b);
    const L f = y + (all(255) - y) * all(0.3);
    L t = all(0);
    t = select((d > all(255)) & (d - f > all(0.001)), (d - all(255)) / (d - f), t);
    t = select((e > all(255)) & (e - f > all(0.001)), stdMax(t, (e - all(255)) / (e - f)), t);
    const L clip = out & andNot(t <= all(0), all(0) == all(0));
    t = stdMin(t, all(1));
    r = select(clip, r + (f - r) * t, r);
    g = select(clip, g + (f - g) * t, g);
    b = select(clip, b + (f - b) * t, b);
}

} // namespace lanes

// enhancePixel on two pixels for a kernel that enhanceLanesCover; lane i
// starts from bytes (r0[i], g0[i], b0[i]) and has skin code 2 when
// code2[i]. Writes the truncated bytes to out[i]; returns false (writing
// nothing) for a pair it leaves to enhancePixel.
inline bool enhanceLanes(const EnhanceKernel& k, const uint8_t r0[2], const uint8_t g0[2], const uint8_t b0[2],
                         const bool code2[2], uint8_t out[2][3])
{
    using namespace lanes;
    L r = {_mm_set_pd(r0[1], r0[0])};
    L g = {_mm_set_pd(g0[1], g0[0])};
    L b = {_mm_set_pd(b0[1], b0[0])};

    // 4 and 5. Saturation.
    if (k.saturation != 1) {
        const L mx = max3(r, g, b);
        const L mn = min3(r, g, b);
        const L mean = (r + g + b) / all(3);
        const L l = (mx + mn) / all(2) / all(255);
        const L s = ((mx - mn) / all(255))
                    / select(l > all(0.5), all(2) - mx / all(255) - mn / all(255), mx / all(255) + mn / all(255));
        const L f = select(s > all(0.001), stdMin(all(1), s * all(k.saturation)) / s, all(1));
        const L grey = mx == mn;
        r = select(grey, r, clampTo(mean + (r - mean) * f, 255));
        g = select(grey, g, clampTo(mean + (g - mean) * f, 255));
        b = select(grey, b, clampTo(mean + (b - mean) * f, 255));
    }
    // 6. Vibrance.
    if (k.vibranceOn) {
        const L mx = max3(r, g, b);
        const L mn = min3(r, g, b);
        const L v = select(mx > all(0), (mx - mn) / mx, all(0));
        const L skinLike = (r > g) & (g > b) & (r - g < all(80)) & (r > all(60)) & (g > all(40)) & (b > all(20))
                           & (r / (g + all(1)) < all(1.8)) & (g / (b + all(1)) < all(2.0));
        L f = (all(1) - v) * all(k.vibranceAmount);
        f = select(skinLike, all(0.4) * f, f);
        const L y = luma(r, g, b);
        r = clampTo(r + (r - y) * f, 255);
        g = clampTo(g + (g - y) * f, 255);
        b = clampTo(b + (b - y) * f, 255);
    }
    // 7 and 8. Contrast and brightness.
    const L spread = all(k.contrastSpread);
    r = clampTo(contrastChannel(r, spread) + all(k.brightnessOffset), 255);
    g = clampTo(contrastChannel(g, spread) + all(k.brightnessOffset), 255);
    b = clampTo(contrastChannel(b, spread) + all(k.brightnessOffset), 255);
    // 9. Warmth, with the scalar step's products.
    if (k.warmth != 0) {
        r = clampTo(r + all(60 * k.warmth), 255);
        g = clampTo(g + all((k.warmth > 0 ? 0.3 : 0.1) * 60 * k.warmth), 255);
        b = clampTo(b - all(0.8 * 60 * k.warmth), 255);
    }
    // 21. Teal depth: the pre-test in lanes, the scales (rarely needed) per lane.
    const L teal = (r < stdMax(g, b)) & (b <= g + all(4));
    if (const int lanesNeeding = bitsOf(teal)) {
        for (int i = 0; i < 2; ++i) {
            if (code2[i] || !(lanesNeeding & (1 << i))) continue;
            double ri = lane(r, i);
            double gi = lane(g, i);
            double bi = lane(b, i);
            const auto [s0, s1] = tealDepthScales(ri, gi, bi, b0[i], g0[i], r0[i], k.tealDepth);
            if (s0 < 1) {
                r = withLane(r, i, ri * s0);
                g = withLane(g, i, gi * s1);
                b = withLane(b, i, bi * s1);
            }
        }
    }
    // 23. Palette mapping.
    if (k.paletteOn && !paletteMap(r, g, b, k.paletteMapping)) return false;
    // 25. Gamut clip.
    gamutClip(r, g, b);

    // truncToByte: (v > 0 ? v : 0), then (v < 255 ? v : 255), then truncation.
    const auto bytes = [](L v) {
        return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v.v, _mm_setzero_pd()), _mm_set1_pd(255.0)));
    };
    alignas(16) int32_t rb[4];
    alignas(16) int32_t gb[4];
    alignas(16) int32_t bb[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(rb), bytes(r));
    _mm_store_si128(reinterpret_cast<__m128i*>(gb), bytes(g));
    _mm_store_si128(reinterpret_cast<__m128i*>(bb), bytes(b));
    for (int i = 0; i < 2; ++i) {
        out[i][0] = static_cast<uint8_t>(rb[i]);
        out[i][1] = static_cast<uint8_t>(gb[i]);
        out[i][2] = static_cast<uint8_t>(bb[i]);
    }
    return true;
}

#endif

} // namespace tavelo

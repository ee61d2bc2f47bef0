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
// A constant in both lanes, kept in memory: the instructions take it as an
// operand instead of rebuilding it from one double each time.
template <double X>
alignas(16) inline double kBoth[2] = {X, X};
template <double X>
inline L cst() { return {_mm_load_pd(kBoth<X>)}; }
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
template <double Hi>
inline L clampTo(L v) { return {_mm_min_pd(cst<Hi>().v, _mm_max_pd(_mm_setzero_pd(), v.v))}; }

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

inline L luma(L r, L g, L b) { return cst<0.299>() * r + cst<0.587>() * g + cst<0.114>() * b; }

// Step 7 on one channel.
inline L contrastChannel(L c, L spread)
{
    const L t = c / cst<255.0>() - cst<0.5>();
    const L d = stdMin(cst<0.8>(), cst<1.5>() * fabs(t));
    return clampTo<255.0>((t * ((cst<1.0>() - d) * spread + cst<1.0>()) + cst<0.5>()) * cst<255.0>());
}

// brownSnapExempt.
inline L brownSnapExempt(L hue, L chroma)
{
    const L outside = (hue < cst<5.0>()) | (hue > cst<55.0>());
    const L a = stdMin(clampTo<1.0>((hue - cst<31.0>()) / cst<4.0>()), clampTo<1.0>((cst<42.0>() - hue) / cst<3.0>()));
    const L b = select(hue < cst<39.0>(), clampTo<1.0>(cst<1.0>() - (chroma - cst<30.0>()) / cst<25.0>()), cst<0.0>());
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
    const L l = (mx + mn) / cst<2.0>();
    const L u = select(l < cst<40.0>(), l / cst<40.0>(), select(l > cst<215.0>(), (cst<255.0>() - l) / cst<40.0>(), cst<1.0>()));
    const L active = andNot((c < cst<20.0>()) | (u < cst<0.05>()), cst<0.0>() == cst<0.0>());
    if (bitsOf(active) == 0) return true;

    L q = (g - b) / c;
    q = select(q < cst<0.0>(), q + cst<6.0>(), q);
    L h = select(mx == r, cst<60.0>() * q,
                 select(mx == g, cst<60.0>() * ((b - r) / c + cst<2.0>()), cst<60.0>() * ((r - g) / c + cst<4.0>())));
    h = select(h < cst<0.0>(), h + cst<360.0>(), h);
    const L s = c / mx;

    const L orange = clampTo<1.0>((s - cst<0.55>()) / cst<0.1499999999999999>())
                     * (cst<1.0>() - clampTo<1.0>((h - cst<42.0>()) / cst<5.0>()));
    L m = select((h >= cst<15.0>()) & (h < cst<47.0>()), orange, cst<0.0>());
    m = stdMax(m, brownSnapExempt(h, c));

    const L noPull = ((h >= cst<150.0>()) & (h <= cst<210.0>())) | ((h >= cst<250.0>()) & (h < cst<300.0>()));
    const L a = select(noPull, cst<0.0>(), select((h > cst<210.0>()) & (h < cst<216.0>()), (h - cst<210.0>()) / cst<6.0>(), cst<1.0>()));

    const L warm = (h >= cst<5.0>()) & (h <= cst<55.0>());
    const L skipYellow = warm | ((h >= cst<70.0>()) & (h <= cst<100.0>()));
    L anchor = cst<0.0>();
    L best = cst<1e300>();
    const auto consider = [&](L candidate, L allowed) {
        L dist = fabs(h - candidate);
        dist = select(dist > cst<180.0>(), cst<360.0>() - dist, dist);
        const L take = allowed & (dist < best);
        best = select(take, dist, best);
        anchor = select(take, candidate, anchor);
    };
    const L always = cst<0.0>() == cst<0.0>();
    consider(cst<60.0>(), andNot(skipYellow, always));
    consider(cst<0.0>(), always);
    consider(cst<240.0>(), always);
    consider(cst<105.0>(), always);
    const L target = select(warm, cst<0.0>(), anchor);
    const L warmWeight = select(warm, clampTo<1.0>((cst<55.0>() - h) / cst<13.0>()), cst<1.0>());
    L delta = target - h;
    delta = select(delta > cst<180.0>(), delta - cst<360.0>(), delta);
    delta = select(delta < cst<-180.0>(), delta + cst<360.0>(), delta);

    // fmodDegrees, for the lanes that take the pull.
    const L v = h + a * all(paletteMapping) * u * (cst<1.0>() - m) * delta * warmWeight;
    const L inside = (v > cst<-360.0>()) & (v < cst<360.0>());
    const L above = (v >= cst<360.0>()) & (v < cst<720.0>());
    if (bitsOf(andNot(inside | above, active)) != 0) return false;
    L h2 = select(inside, v, v - cst<360.0>());
    h2 = select(h2 < cst<0.0>(), h2 + cst<360.0>(), h2);

    const L sat = c / select(l > cst<127.5>(), cst<510.0>() - mx - mn, mx + mn);
    const L qq = (cst<1.0>() - fabs(cst<2.0>() * l / cst<255.0>() - cst<1.0>())) * sat * cst<255.0>();
    const L hh = h2 / cst<60.0>();
    // fmodTwo.
    const L inSix = (hh >= cst<0.0>()) & (hh < cst<6.0>());
    if (bitsOf(andNot(inSix, active)) != 0) return false;
    const L wrapped = select(hh < cst<2.0>(), hh, select(hh < cst<4.0>(), hh - cst<2.0>(), hh - cst<4.0>()));
    const L x = (cst<1.0>() - fabs(wrapped - cst<1.0>())) * qq;
    // The sixths of the hue circle, hh < 1 ... hh < 5; each channel is q on
    // two sixths, x on two, and 0 (masked to +0.0, as the literal) on the rest.
    const L s1 = hh < cst<1.0>(), s2 = hh < cst<2.0>(), s3 = hh < cst<3.0>(), s4 = hh < cst<4.0>(),
            s5 = hh < cst<5.0>();
    const L nr = ((s1 | andNot(s5, always)) & qq) | ((andNot(s1, s2) | andNot(s4, s5)) & x);
    const L ng = (andNot(s1, s3) & qq) | ((s1 | andNot(s3, s4)) & x);
    const L nb = (andNot(s3, s5) & qq) | ((andNot(s2, s3) | andNot(s5, always)) & x);
    const L half = qq / cst<2.0>();
    r = select(active, clampTo<255.0>(nr + l - half), r);
    g = select(active, clampTo<255.0>(ng + l - half), g);
    b = select(active, clampTo<255.0>(nb + l - half), b);
    return true;
}

// Step 25: gamutClip for the lanes whose sums leave the gamut.
inline void gamutClip(L& r, L& g, L& b)
{
    const L d = (r - g) + b;
    const L e = (g + b) - r;
    const L out = (d > cst<255.0>()) | (e > cst<255.0>());
    if (bitsOf(out) == 0) return;
    const L y = luma(r, g, b);
    const L f = y + (cst<255.0>() - y) * cst<0.3>();
    L t = cst<0.0>();
    t = select((d > cst<255.0>()) & (d - f > cst<0.001>()), (d - cst<255.0>()) / (d - f), t);
    t = select((e > cst<255.0>()) & (e - f > cst<0.001>()), stdMax(t, (e - cst<255.0>()) / (e - f)), t);
    const L clip = out & andNot(t <= cst<0.0>(), cst<0.0>() == cst<0.0>());
    t = stdMin(t, cst<1.0>());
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
        const L mean = (r + g + b) / cst<3.0>();
        const L l = (mx + mn) / cst<2.0>() / cst<255.0>();
        const L s = ((mx - mn) / cst<255.0>())
                    / select(l > cst<0.5>(), cst<2.0>() - mx / cst<255.0>() - mn / cst<255.0>(), mx / cst<255.0>() + mn / cst<255.0>());
        const L f = select(s > cst<0.001>(), stdMin(cst<1.0>(), s * all(k.saturation)) / s, cst<1.0>());
        const L grey = mx == mn;
        r = select(grey, r, clampTo<255.0>(mean + (r - mean) * f));
        g = select(grey, g, clampTo<255.0>(mean + (g - mean) * f));
        b = select(grey, b, clampTo<255.0>(mean + (b - mean) * f));
    }
    // 6. Vibrance.
    if (k.vibranceOn) {
        const L mx = max3(r, g, b);
        const L mn = min3(r, g, b);
        const L v = select(mx > cst<0.0>(), (mx - mn) / mx, cst<0.0>());
        const L skinLike = (r > g) & (g > b) & (r - g < cst<80.0>()) & (r > cst<60.0>()) & (g > cst<40.0>()) & (b > cst<20.0>())
                           & (r / (g + cst<1.0>()) < cst<1.8>()) & (g / (b + cst<1.0>()) < cst<2.0>());
        L f = (cst<1.0>() - v) * all(k.vibranceAmount);
        f = select(skinLike, cst<0.4>() * f, f);
        const L y = luma(r, g, b);
        r = clampTo<255.0>(r + (r - y) * f);
        g = clampTo<255.0>(g + (g - y) * f);
        b = clampTo<255.0>(b + (b - y) * f);
    }
    // 7 and 8. Contrast and brightness.
    const L spread = all(k.contrastSpread);
    r = clampTo<255.0>(contrastChannel(r, spread) + all(k.brightnessOffset));
    g = clampTo<255.0>(contrastChannel(g, spread) + all(k.brightnessOffset));
    b = clampTo<255.0>(contrastChannel(b, spread) + all(k.brightnessOffset));
    // 9. Warmth, with the scalar step's products.
    if (k.warmth != 0) {
        r = clampTo<255.0>(r + all(60 * k.warmth));
        g = clampTo<255.0>(g + all((k.warmth > 0 ? 0.3 : 0.1) * 60 * k.warmth));
        b = clampTo<255.0>(b - all(0.8 * 60 * k.warmth));
    }
    // 21. Teal depth: the pre-test in lanes, the scales (rarely needed) per lane.
    const L teal = (r < stdMax(g, b)) & (b <= g + cst<4.0>());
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

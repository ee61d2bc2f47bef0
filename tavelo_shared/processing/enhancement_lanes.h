#pragma once
// The steps of enhancePixel that a photo with default sliders takes
// (saturation, vibrance, contrast, brightness, warmth, teal depth, palette
// mapping, gamut clip), on eight pixels at once in SSE2 lanes, for the colour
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

// Eight pixels as four SSE2 registers. The registers are independent
// chains, so the long runs of divisions of one overlap those of the others.
constexpr int kRegisters = 4;
constexpr int kWidth = 2 * kRegisters;
struct L {
    __m128d v[kRegisters];
};

template <__m128d (*Op)(__m128d, __m128d)>
inline L each(L a, L b)
{
    L out;
    for (int i = 0; i < kRegisters; ++i) out.v[i] = Op(a.v[i], b.v[i]);
    return out;
}
inline L fill(__m128d x)
{
    L out;
    for (int i = 0; i < kRegisters; ++i) out.v[i] = x;
    return out;
}

inline L all(double x) { return fill(_mm_set1_pd(x)); }
// A constant in every lane, kept in memory: the instructions take it as an
// operand instead of rebuilding it from one double each time.
template <double X>
alignas(16) inline double kBoth[2] = {X, X};
template <double X>
inline L cst() { return fill(_mm_load_pd(kBoth<X>)); }
inline L operator+(L a, L b) { return each<_mm_add_pd>(a, b); }
inline L operator-(L a, L b) { return each<_mm_sub_pd>(a, b); }
inline L operator*(L a, L b) { return each<_mm_mul_pd>(a, b); }
inline L operator/(L a, L b) { return each<_mm_div_pd>(a, b); }
inline L operator&(L a, L b) { return each<_mm_and_pd>(a, b); }
inline L operator|(L a, L b) { return each<_mm_or_pd>(a, b); }
inline L andNot(L a, L b) { return each<_mm_andnot_pd>(a, b); }  // ~a & b
inline L operator<(L a, L b) { return each<_mm_cmplt_pd>(a, b); }
inline L operator<=(L a, L b) { return each<_mm_cmple_pd>(a, b); }
inline L operator>(L a, L b) { return each<_mm_cmpgt_pd>(a, b); }
inline L operator>=(L a, L b) { return each<_mm_cmpge_pd>(a, b); }
inline L operator==(L a, L b) { return each<_mm_cmpeq_pd>(a, b); }
inline L operator!=(L a, L b) { return each<_mm_cmpneq_pd>(a, b); }
inline int bitsOf(L mask)
{
    int bits = 0;
    for (int i = 0; i < kRegisters; ++i) bits |= _mm_movemask_pd(mask.v[i]) << (2 * i);
    return bits;
}
inline L select(L mask, L a, L b) { return (mask & a) | andNot(mask, b); }
inline L fabs(L a) { return andNot(cst<-0.0>(), a); }

// std::max(a, b) is (a < b ? b : a) and std::min(a, b) is (b < a ? b : a):
// maxpd / minpd give their first operand only when the comparison holds.
inline L stdMax(L a, L b) { return each<_mm_max_pd>(b, a); }
inline L stdMin(L a, L b) { return each<_mm_min_pd>(b, a); }
// std::max({r, g, b}) and std::min({r, g, b}): the first extreme, left to right.
inline L max3(L r, L g, L b) { return stdMax(stdMax(r, g), b); }
inline L min3(L r, L g, L b) { return stdMin(stdMin(r, g), b); }
// v < 0 ? 0 : (v > hi ? hi : v), as clampChannel and clampUnit (and std::clamp to [0, hi]).
template <double Hi>
inline L clampTo(L v) { return each<_mm_min_pd>(cst<Hi>(), each<_mm_max_pd>(cst<0.0>(), v)); }

inline L fromBytes(const uint8_t* bytes)
{
    L out;
    for (int i = 0; i < kRegisters; ++i) out.v[i] = _mm_set_pd(bytes[2 * i + 1], bytes[2 * i]);
    return out;
}
inline void toArray(L a, double out[kWidth])
{
    for (int i = 0; i < kRegisters; ++i) _mm_storeu_pd(out + 2 * i, a.v[i]);
}
inline L fromArray(const double in[kWidth])
{
    L out;
    for (int i = 0; i < kRegisters; ++i) out.v[i] = _mm_loadu_pd(in + 2 * i);
    return out;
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

// How many pixels enhanceLanes takes at once.
constexpr int kEnhanceLanes = lanes::kWidth;

// enhancePixel on kEnhanceLanes pixels for a kernel that enhanceLanesCover;
// lane i starts from bytes (r0[i], g0[i], b0[i]) and has skin code 2 when
// code2[i]. Writes the truncated bytes to out[i]; returns false (writing
// nothing) for a group it leaves to enhancePixel.
inline bool enhanceLanes(const EnhanceKernel& k, const uint8_t r0[kEnhanceLanes], const uint8_t g0[kEnhanceLanes],
                         const uint8_t b0[kEnhanceLanes], const bool code2[kEnhanceLanes],
                         uint8_t out[kEnhanceLanes][3])
{
    using namespace lanes;
    L r = fromBytes(r0);
    L g = fromBytes(g0);
    L b = fromBytes(b0);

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
        double rs[kWidth];
        double gs[kWidth];
        double bs[kWidth];
        toArray(r, rs);
        toArray(g, gs);
        toArray(b, bs);
        for (int i = 0; i < kWidth; ++i) {
            if (code2[i] || !(lanesNeeding & (1 << i))) continue;
            const auto [s0, s1] = tealDepthScales(rs[i], gs[i], bs[i], b0[i], g0[i], r0[i], k.tealDepth);
            if (s0 < 1) {
                rs[i] *= s0;
                gs[i] *= s1;
                bs[i] *= s1;
            }
        }
        r = fromArray(rs);
        g = fromArray(gs);
        b = fromArray(bs);
    }
    // 23. Palette mapping.
    if (k.paletteOn && !paletteMap(r, g, b, k.paletteMapping)) return false;
    // 25. Gamut clip.
    gamutClip(r, g, b);

    // truncToByte: (v > 0 ? v : 0), then (v < 255 ? v : 255), then truncation.
    const L channels[3] = {clampTo<255.0>(r), clampTo<255.0>(g), clampTo<255.0>(b)};
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < kRegisters; ++i) {
            const __m128i n = _mm_cvttpd_epi32(channels[c].v[i]);
            out[2 * i][c] = static_cast<uint8_t>(_mm_cvtsi128_si32(n));
            out[2 * i + 1][c] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(n, 4)));
        }
    }
    return true;
}

#endif

} // namespace tavelo

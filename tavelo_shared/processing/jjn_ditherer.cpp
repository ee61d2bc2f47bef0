#include "tavelo_shared/processing/jjn_ditherer.h"

#include "tavelo_shared/processing/blue_noise_table.h"
#include "tavelo_shared/processing/dither_lanes.h"
#include "tavelo_shared/processing/eink_palette.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/person_plane.h"
#include "tavelo_shared/processing/portrait_folds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavelo {

namespace {

// Noise amplitudes of the ink choice: outside and inside the person.
constexpr double kBlueNoise = 24.0;
constexpr double kBlueNoisePerson = 12.0;
static_assert(kBlueNoise > 0.0 && kBlueNoisePerson > 0.0, "the hash noise fallback is not built");
// Jitter of the input colour, per channel.
constexpr double kJitter = 3.0;
// Scale of the dark-field and golden-hair cost terms.
constexpr double kDarkFieldCost = 200000.0;
constexpr double kGoldYellowBonus = 20000.0;
constexpr double kGoldRedPenalty = 100000.0;
// Extra yellow cost in skin and red regions; extra red cost in skin / red regions.
constexpr double kRegionYellowCost = 11000.0;
constexpr double kSkinRegionRedCost = 9000.0;
constexpr double kRedRegionRedCost = 18000.0;
// A white pick whose choice colour is this far from grey always spreads its error.
constexpr double kWhiteChromaSpread = 24.0;

// The ditherer's lumConserve strength (the app never changes it).
constexpr double kLumConserve = 0.0;

// Error shares: Floyd-Steinberg inside the person, Jarvis-Judice-Ninke elsewhere.
// The first two are the taps along the row ((1, 0) and (2, 0)); the rows
// below are indexed [dy - 1][dx + 2], 0 where a kernel has no tap.
constexpr double kFsAhead = 7.0 / 16;
constexpr double kJjnAhead = 7.0 / 48;
constexpr double kJjnAhead2 = 5.0 / 48;
constexpr double kFsBelow[2][5] = {{0.0, 3.0 / 16, 5.0 / 16, 1.0 / 16, 0.0}, {0.0, 0.0, 0.0, 0.0, 0.0}};
constexpr double kJjnBelow[2][5] = {{3.0 / 48, 5.0 / 48, 7.0 / 48, 5.0 / 48, 3.0 / 48},
                                    {1.0 / 48, 3.0 / 48, 5.0 / 48, 3.0 / 48, 1.0 / 48}};

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
// std::max, std::min and x < 0 ? 0 : (x > 1 ? 1 : x) without branches (same results).
inline double maxOf(double a, double b) { return lanes::low(lanes::stdMax(lanes::both(a), lanes::both(b))); }
inline double minOf(double a, double b) { return lanes::low(lanes::stdMin(lanes::both(a), lanes::both(b))); }
inline double clamp01(double x) { return lanes::low(lanes::clamp01(lanes::both(x))); }

// ---- the hue rules on one colour (the public helpers and the bias maps) ----

// What the hue rules read of one colour, computed once per pixel.
struct ColourFacts {
    double mx;
    double spread;
    double y;
    double sat;  // spread / max(mx, 1)
    double h;    // hexcone hue in degrees; only set when spread >= kHueSpread
};
// Below this spread no rule reads the hue.
constexpr double kHueSpread = 8.0;

inline ColourFacts factsOf(double r, double g, double b)
{
    ColourFacts f;
    f.mx = maxOf(r, maxOf(g, b));
    const double mn = minOf(r, minOf(g, b));
    f.spread = f.mx - mn;
    f.y = luma(r, g, b);
    f.sat = f.spread / maxOf(f.mx, 1.0);
    f.h = 0.0;
    if (f.spread >= kHueSpread) {
        // Red: 60 (g - b) / spread (+360); green: 60 ((b - r) / spread + 2);
        // blue: 60 ((r - g) / spread + 4).
        const bool isRed = f.mx == r;
        const bool isGreen = !isRed && f.mx == g;
        const double diff = isRed ? g - b : (isGreen ? b - r : r - g);
        const double q = (isRed ? 60.0 * diff : diff) / f.spread;
        const double h = isRed ? q : 60.0 * (q + (isGreen ? 2.0 : 4.0));
        f.h = isRed && h < 0.0 ? h + 360.0 : h;
    }
    return f;
}

struct HueBiases {
    double yellow;
    double red;
    double blue;
    double chromaPenalty;
};

inline HueBiases hueBiases(bool warmTone, double r, const ColourFacts& f)
{
    const double spread = f.spread;
    const double y = f.y;
    const double h = f.h;

    double cp = 0.0;
    if (warmTone) {
        const double sat = f.mx > 1.0 ? f.sat : 0.0;
        double limit = 160.0;
        // Magenta-red shadows keep their colour sooner.
        if (r == f.mx && spread >= 8.0 && h > 295.0 && h < 355.0) limit = 95.0;
        if (y < limit && sat < 0.28) cp = std::sqrt(1.0 - sat / 0.28) * 80000.0 * std::sqrt(clamp01(1.0 - y / limit));
    }
    if (spread < 15.0) return {0.0, 0.0, 0.0, cp};

    const double sat = f.sat;
    double d = 0.0;
    if (warmTone && h >= 5.0 && h <= 58.0) {
        const double a = clamp01(1.0 - std::fabs(h - 30.0) / 25.0);
        const double bb = clamp01(1.0 - (sat - 0.55) / (0.70 - 0.55));
        const double c = clamp01((sat - 0.32) / (0.48 - 0.32));
        const double l = clamp01((y - 170.0) / 40.0);
        const double v = bb * (1.0 - c * 0.55 * (1.0 - l));
        const double i = h >= 42.0 ? clamp01((h - 42.0) / 5.0) * clamp01((58.0 - h) / 11.0) : 0.0;
        d = std::sqrt(sat) * 45000.0 * a * maxOf(v, i);
    } else if (h >= 5.0 && h <= 55.0) {
        double v = 1.0;
        if (sat >= 0.55) {
            const double bb = clamp01(1.0 - (sat - 0.55) / (0.70 - 0.55));
            v = bb + (1.0 - bb) * clamp01((h - 42.0) / 5.0);  // EinkProcessParams::goldRampIn(h)
        }
        d = std::sqrt(sat) * 45000.0 * v * clamp01(1.0 - std::fabs(h - 30.0) / 25.0);
    }
    if (h >= 30.0 && h <= 70.0 && sat < 0.35)
        d = maxOf(d, (1.0 - sat / 0.35) * 40000.0 * clamp01(1.0 - std::fabs(h - 50.0) / 20.0));

    double red = 0.0;
    if (h >= 300.0 && h <= 355.0 && sat < 0.72)
        red = (1.0 - sat / 0.72) * 38000.0 * clamp01(1.0 - std::fabs(h - 330.0) / 25.0);

    double blue = 0.0;
    if (warmTone && h > 300.0 && h <= 350.0) {
        const double w = clamp01((y - 50.0) / 50.0) * minOf(clamp01((h - 300.0) / 5.0), clamp01((350.0 - h) / 15.0))
                         * clamp01(sat / 0.25) * clamp01((0.75 - sat) / 0.15);
        blue = 30000.0 * w;
        red = red * (1.0 - 0.7 * w);
    }
    return {d, red, blue, cp};
}

inline double warmDampen(const ColourFacts& f)
{
    if ((f.spread < 10.0) | (f.y < 80.0) | (f.h < 5.0) | (f.h > 55.0)) return 0.0;
    return clamp01(1.0 - std::fabs(f.h - 30.0) / 25.0) * clamp01((f.y - 80.0) / 120.0) * 0.65
           * (1.0 - 0.6 * clamp01((f.sat - 0.3) / 0.2));
}

inline double pinkDampen(bool warmTone, double r, const ColourFacts& f)
{
    if (f.spread < 10.0 || r != f.mx) return 0.0;
    const double h = f.h;
    if (h < 300.0 || f.y < 60.0) return 0.0;
    const double n = f.sat;
    double result = clamp01(1.0 - std::fabs(h - 330.0) / 30.0) * clamp01(n / 0.6) * 0.7;
    if (warmTone && h <= 350.0) result = maxOf(result, clamp01((0.75 - n) / 0.15) * 0.65 * clamp01((f.y - 50.0) / 50.0));
    return result;
}

// ---- the inner loop's arithmetic on pairs of doubles ----

using lanes::V;
using lanes::both;
using lanes::k;
using lanes::two;

// hueBiases of a colour, as pairs.
struct Biases {
    V yellow;
    V red;
    V blue;
    V chromaPenalty;
};

// The cheapest ink of three cost pairs (black, white), (yellow, red),
// (blue, green): lowest cost, ties to the lower index.
inline int cheapestInk(V cost01, V cost23, V cost45, double& best)
{
    using namespace lanes;
    const V low = stdMin(stdMin(cost01, cost23), cost45);
    const V lowest = stdMin(low, swapped(low));
    best = lanes::low(lowest);
    const int inks = bits(eq(cost01, lowest)) | bits(eq(cost23, lowest)) << 2 | bits(eq(cost45, lowest)) << 4;
    return std::countr_zero(static_cast<unsigned>(inks));
}

// ---- the dithering run ----

void requireOptionalPlane(const Bytes* plane, std::size_t n, const char* what)
{
    if (plane) requirePlaneSize(plane->size(), n, what);
}

// 3 * the jitter of each hash field: (field / divisor - 1) * 3, for every
// field value, so the pre-pass looks them up instead of dividing.
struct JitterTables {
    std::vector<double> red;    // (C >> 8) & 0xFFFF
    std::vector<double> green;  // (C >> 16) & 0x7FFF
    std::vector<double> blue;   // (C ^ (C >> 10)) & 0x3FF
};

const JitterTables& jitterTables()
{
    static const JitterTables tables = [] {
        JitterTables t;
        t.red.resize(0x10000);
        t.green.resize(0x8000);
        t.blue.resize(0x400);
        for (uint32_t v = 0; v < t.red.size(); ++v) t.red[v] = kJitter * (v / 32767.5 - 1.0);
        for (uint32_t v = 0; v < t.green.size(); ++v) t.green[v] = kJitter * (v / 16383.5 - 1.0);
        for (uint32_t v = 0; v < t.blue.size(); ++v) t.blue[v] = kJitter * (v / 511.5 - 1.0);
        return t;
    }();
    return tables;
}

// Pixels of padding on each side of a row: the in-row taps read two pixels
// past the row's ends and a pixel below takes errors from two pixels either side.
constexpr int kPad = 2;
// Doubles per pixel in the working rows: R, G, B and one more (the error rows
// keep the diffusion strength s there).
constexpr int kLanes = 4;

// One row's final errors, as the rows below take them.
struct ErrorRow {
    double* e;       // R, G, B error and strength s per pixel
    uint8_t* floyd;  // 1 where the pixel spreads with Floyd-Steinberg
    int dir;         // scan direction of the row
};

// Everything one call holds.
struct Run {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;  // doubles per padded row
    const uint8_t* r = nullptr;
    const uint8_t* g = nullptr;
    const uint8_t* b = nullptr;
    const uint8_t* person = nullptr;
    const uint8_t* gate = nullptr;
    const uint8_t* hair = nullptr;
    const uint8_t* regions = nullptr;
    const float* yellowMap = nullptr;
    const float* chromaMap = nullptr;
    double darkFieldMute = 0.0;
    double errorDiffusion = 0.0;
    double goldWeight = 0.0;  // 0 unless golden hair applies
    double nearInkRamp = 0.0;
    double nearInkSnap = 0.0;
    double skinRose = 0.0;
    bool skinRoseOn = false;
    std::optional<double> linearLightExponent;
    // Error colour of each ink as (R, G) and (B, B).
    V errorRG[kInkCount];
    V errorB[kInkCount];
    // Below-row shares times the error diffusion, [dy - 1][dx + 2], for rows
    // where every pixel spreads with Jarvis-Judice-Ninke at s 0 or 1.
    double plainWeight[2][5] = {};
    const JitterTables* jitter = nullptr;

    // Working colours of two rows (y mod 2) and the errors of the last two rows.
    std::vector<double> colours;
    std::vector<double> errors;
    std::vector<uint8_t> floyd;
    ErrorRow errorRows[2] = {};

    double* colourRow(int y) { return colours.data() + (y & 1) * stride + kPad * kLanes; }

    void allocate()
    {
        stride = static_cast<std::size_t>(width + 2 * kPad) * kLanes;
        colours.assign(2 * stride, 0.0);
        errors.assign(2 * stride, 0.0);
        floyd.assign(2 * (width + 2 * kPad), 0);
        for (int i = 0; i < 2; ++i)
            errorRows[i] = {errors.data() + i * stride + kPad * kLanes, floyd.data() + i * (width + 2 * kPad) + kPad, 1};
    }
};

// The weight of the tap (dx, dy) from `source`: (f * s) * errorDiffusion;
// on rows where every pixel spreads with Jarvis-Judice-Ninke at s 0 or 1 (the
// errors of s = 0 are stored as 0) the plain share.
template <bool kFull>
inline double takeWeight(const Run& run, const ErrorRow& row, int dy, int dx, int source)
{
    if constexpr (!kFull) return run.plainWeight[dy - 1][dx + 2];
    const double f = row.floyd[source] ? kFsBelow[dy - 1][dx + 2] : kJjnBelow[dy - 1][dx + 2];
    return f * row.e[source * kLanes + 3] * run.errorDiffusion;
}

// Adds the errors of one row above (dy rows up) to a pixel, source by source
// in the order that row was scanned (dx = +2, +1, 0, -1, -2), so every clamp
// sees the sums a pixel-by-pixel spread would. The (B, s) pair carries the
// source's s in its second lane, which is never read back.
template <bool kFull>
inline void takeErrors(const Run& run, const ErrorRow& row, int dy, int x, lanes::V& rg, lanes::V& b)
{
    using namespace lanes;
    for (int dx = 2; dx >= -2; --dx) {
        const int source = x - dx * row.dir;
        const double* e = row.e + source * kLanes;
        const V w = both(takeWeight<kFull>(run, row, dy, dx, source));
        rg = diffusionClamp(rg + load(e) * w);
        b = diffusionClamp(b + load(e + 2) * w);
    }
}

// Pixel x of row y before its turn: the pre-pass (jitter, then the skin rose
// and, for previews, linear light), then the errors of rows y - 2 and y - 1.
template <bool kFull>
inline void finishPixel(Run& run, int y, int x)
{
    using namespace lanes;
    const JitterTables& jitter = *run.jitter;
    const std::size_t pos = static_cast<std::size_t>(y) * run.width + x;
    const uint32_t c = ditherHash(x, y);
    V rg = clamp255(two(run.r[pos], run.g[pos]) + two(jitter.red[(c >> 8) & 0xFFFFu], jitter.green[(c >> 16) & 0x7FFFu]));
    V b = clamp255(both(run.b[pos] + jitter.blue[(c ^ (c >> 10)) & 0x3FFu]));
    if (run.skinRoseOn || run.linearLightExponent) {
        double cr = lanes::low(rg), cg = lanes::high(rg), cb = lanes::low(b);
        if (run.skinRoseOn) {
            const uint8_t code = run.gate[pos];
            const double gateWeight = (code == 1 || code == 4 || (code == 2 && luma(cr, cg, cb) >= 110.0)) ? 1.0 : 0.0;
            const std::array<double, 3> rose = paleRose(true, gateWeight, cr, cg, cb, run.skinRose);
            cr = rose[0];
            cg = rose[1];
            cb = rose[2];
        }
        // The chroma, eye-white and hair-chroma steps are switched off (neutral factors).
        if (run.linearLightExponent) {
            const double e = *run.linearLightExponent;
            cr = 255.0 * std::pow(cr / 255.0, e);
            cg = 255.0 * std::pow(cg / 255.0, e);
            cb = 255.0 * std::pow(cb / 255.0, e);
        }
        rg = two(cr, cg);
        b = both(cb);
    }
    double* out = run.colourRow(y) + x * kLanes;
    if (y >= 2) takeErrors<kFull>(run, run.errorRows[y & 1], 2, x, rg, b);
    if (y >= 1) takeErrors<kFull>(run, run.errorRows[(y + 1) & 1], 1, x, rg, b);
    store(out, rg);
    store(out + 2, b);
}

// One row's choice and in-row diffusion, in scan order. Writes the indices and
// each pixel's final error and diffusion strength for the rows below.
//   kWarm: warm-tone hue rules. kBlackWhite: two inks only.
//   kFull: person plane, regions, bias maps, golden hair, dark field or ramp present.
template <bool kWarm, bool kBlackWhite, bool kFull>
inline void ditherRow(Run& run, int y, uint8_t* indices)
{
    using namespace lanes;
    const int width = run.width;
    const int dir = (y & 1) ? -1 : 1;
    const int first = dir > 0 ? 0 : width - 1;
    const std::size_t base = static_cast<std::size_t>(y) * width;
    const double* row = run.colourRow(y);
    ErrorRow& out = run.errorRows[y & 1];
    out.dir = dir;
    double* const errors = out.e;
    uint8_t* const floyd = out.floyd;
    const bool finishNext = y + 1 < run.height;
    const double* noise = kBlueNoiseTable.data() + (y & (kBlueNoiseSize - 1)) * kBlueNoiseSize;
    const double snapSquared = run.nearInkSnap * run.nearInkSnap;
    const double errorDiffusion = run.errorDiffusion;
    const V zero = k<0.0>(), one = k<1.0>(), full = k<255.0>(), three = k<3.0>();
    const V weightRG = k<2.0, 4.0>();

    // Carried colour of this pixel as (R, G) and (B, B), and the next pixel's
    // colour so far (the (2, 0) tap of the pixel before).
    V crg = load(row + first * kLanes), cb = loadOne(row + first * kLanes + 2);
    V nrg = load(row + (first + dir) * kLanes), nb = loadOne(row + (first + dir) * kLanes + 2);

    for (int step = 0, x = first; step < width; ++step, x += dir) {
        const std::size_t pos = base + x;
        const bool inPerson = kFull && run.person && run.person[pos];
        const int cls = kFull && run.regions ? run.regions[pos] : 0;

        // Noise on the choice colour only.
        const V t = both(noise[x & (kBlueNoiseSize - 1)] * (inPerson ? kBlueNoisePerson : kBlueNoise));
        const V qrg = clamp255(crg + t), qb = clamp255(cb + t);

        // Ink costs, weighted squared distances to the pure inks, in pairs
        // (black, white), (yellow, red), (blue, green).
        const V toBlack = qrg * qrg * weightRG;
        const V toWhiteRG = qrg - full;
        const V toWhite = toWhiteRG * toWhiteRG * weightRG;
        const V blue = pack(qb, qb - full);
        const V blueCost = blue * blue * three;
        V cost01 = pack(toBlack, toWhite) + packHigh(toBlack, toWhite) + blueCost;
        V cost23 = lowBoth(toWhite) + packHigh(toWhite, toBlack) + lowBoth(blueCost);
        V cost45 = lowBoth(toBlack) + packHigh(toBlack, toWhite) + swapped(blueCost);

        double best;
        int ink;
        if constexpr (kBlackWhite) {
            const V lowest = stdMin(cost01, swapped(cost01));
            best = lanes::low(lowest);
            ink = std::countr_zero(static_cast<unsigned>(bits(eq(cost01, lowest))));
        } else {
            ink = cheapestInk(cost01, cost23, cost45, best);
        }

        const double carriedR = lanes::low(crg);
        const ColourFacts facts = factsOf(carriedR, lanes::high(crg), lanes::low(cb));
        V darkField = zero;
        if constexpr (kFull) {
            if (run.darkFieldMute > 0.0 && !inPerson) {
                const V steps = smoothstep(two(150.0 - facts.y, 32.0 - facts.spread) / k<70.0, 17.0>());
                darkField = lowBoth(steps) * highBoth(steps);
            }
        }

        if constexpr (!kBlackWhite) {
            // Every other term only adds to a colour ink's cost (the gold bonus
            // aside), so they matter only when a colour ink is already cheapest;
            // without warm tone or planes blue and green take none.
            const double gold = kFull && run.hair && run.hair[pos] ? run.goldWeight : 0.0;
            const bool colourPick = kWarm || kFull ? ink >= kInkYellow : (ink == kInkYellow || ink == kInkRed);
            if (colourPick || gold != 0.0) {
                const HueBiases hue = hueBiases(kWarm, carriedR, facts);
                const Biases biases = {both(hue.yellow), both(hue.red), both(hue.blue), both(hue.chromaPenalty)};
                if constexpr (kFull) {
                    V yellow = run.yellowMap ? both(run.yellowMap[pos]) : biases.yellow;
                    V red = biases.red;
                    if (cls == 1 || cls == 3) yellow = yellow + k<kRegionYellowCost>();
                    if (cls == 1) red = red + k<kSkinRegionRedCost>();
                    else if (cls == 3) red = red + k<kRedRegionRedCost>();
                    V cp = biases.chromaPenalty;
                    if (run.gate && run.gate[pos] == 2) cp = zero;
                    else if (run.chromaMap) cp = stdMax(both(run.chromaMap[pos]), cp);
                    const V mute = darkField * both(run.darkFieldMute) * k<kDarkFieldCost>();
                    cost23 = cost23 + pack(yellow, red) + two(-(kGoldYellowBonus * gold), kGoldRedPenalty * gold) + cp + mute;
                    cost45 = cost45 + pack(biases.blue, cp) + pack(cp, mute);
                    // A cost that is not a number never wins.
                    const V inf = both(std::numeric_limits<double>::infinity());
                    cost23 = select(eq(cost23, cost23), cost23, inf);
                    cost45 = select(eq(cost45, cost45), cost45, inf);
                } else if constexpr (kWarm) {
                    cost23 = cost23 + pack(biases.yellow, biases.red) + biases.chromaPenalty;
                    cost45 = cost45 + pack(biases.blue, biases.chromaPenalty) + pack(biases.chromaPenalty, zero);
                } else {
                    cost23 = cost23 + pack(biases.yellow, biases.red);
                }
                ink = cheapestInk(cost01, cost23, cost45, best);
            }
        }
        indices[pos] = static_cast<uint8_t>(ink);

        // Error against the ink's error colour (noise excluded), turned partly
        // grey on warm hues and dark fields.
        V d = zero;
        if (cls == 0) {
            const V warm = both(warmDampen(facts));
            d = kFull && !inPerson ? stdMax(warm, darkField * both(run.darkFieldMute)) : warm;
        }
        V erg = crg - run.errorRG[ink];
        V eb = cb - run.errorB[ink];
        const V meanD = (erg + swapped(erg) + eb) / three * d;
        const V keep = one - d;
        erg = erg * keep + meanD;
        eb = eb * keep + meanD;
        if (!kBlackWhite && ink == kInkRed) {
            // Pink damping of a red pick: green and blue follow red.
            const V pink = both(pinkDampen(kWarm, carriedR, facts));
            const V er = lowBoth(erg);
            const V pinkG = pack(zero, pink);
            erg = erg * (one - pinkG) + pinkG * er;
            eb = eb * (one - pink) + pink * er;
        }

        // Diffusion strength: snap near-ink pixels, ramp black and white; a
        // white pick whose choice colour is far from grey always spreads.
        double s = 1.0;
        const bool rampable = kFull && ink <= kInkWhite && run.nearInkRamp > 0.0;
        if (cls == 0 && (best < snapSquared || rampable)) {
            const V spread = stdMax(lowBoth(qrg), stdMax(highBoth(qrg), qb)) - stdMin(lowBoth(qrg), stdMin(highBoth(qrg), qb));
            if (!(ink == kInkWhite && lanes::low(spread) > kWhiteChromaSpread)) {
                if (best < snapSquared) {
                    s = 0.0;
                } else {
                    const double q = std::sqrt(best);
                    s = q >= run.nearInkSnap + run.nearInkRamp ? 1.0 : (q - run.nearInkSnap) / run.nearInkRamp;
                }
            }
        }

        // The (1, 0) tap gives the next pixel its colour; the (2, 0) tap
        // (Jarvis-Judice-Ninke only) goes to the pixel after it.
        const V ahead = both((inPerson ? kFsAhead : kJjnAhead) * s * errorDiffusion);
        crg = diffusionClamp(nrg + erg * ahead);
        cb = diffusionClamp(nb + eb * ahead);
        const double* after = row + (x + 2 * dir) * kLanes;
        nrg = load(after);
        nb = loadOne(after + 2);
        if (!inPerson) {
            const V ahead2 = both(kJjnAhead2 * s * errorDiffusion);
            nrg = diffusionClamp(nrg + erg * ahead2);
            nb = diffusionClamp(nb + eb * ahead2);
        }

        // The error for the rows below; nothing spreads at s = 0.
        if (s == 0.0) erg = eb = zero;
        double* e = errors + x * kLanes;
        store(e, erg);
        store(e + 2, pack(eb, both(s)));
        if constexpr (kFull) floyd[x] = inPerson;

        // The pixel three places back in the row below now has all its errors
        // from this row; finishing it here keeps the work beside the chain above.
        if (finishNext && step >= 3) finishPixel<kFull>(run, y + 1, x - 3 * dir);
    }
    if (finishNext) {
        for (int back = std::min(width, 3); back >= 1; --back) finishPixel<kFull>(run, y + 1, first + (width - back) * dir);
    }
}

template <bool kWarm, bool kBlackWhite, bool kFull>
void ditherAll(Run& run, uint8_t* indices)
{
    for (int x = 0; x < run.width; ++x) finishPixel<kFull>(run, 0, x);
    for (int y = 0; y < run.height; ++y) ditherRow<kWarm, kBlackWhite, kFull>(run, y, indices);
}

} // namespace

void hueBiasesInto(double* out, bool warmTone, double r, double g, double b)
{
    const HueBiases h = hueBiases(warmTone, r, factsOf(r, g, b));
    out[0] = h.yellow;
    out[1] = h.red;
    out[2] = h.blue;
    out[3] = h.chromaPenalty;
}

double warmErrorDampen(double r, double g, double b) { return warmDampen(factsOf(r, g, b)); }

double pinkErrorDampen(bool warmTone, double r, double g, double b) { return pinkDampen(warmTone, r, factsOf(r, g, b)); }

BiasMaps buildBiasMaps(const uint8_t* r, const uint8_t* g, const uint8_t* b, std::size_t length)
{
    BiasMaps maps;
    maps.yellow.resize(length);
    maps.red.resize(length);
    maps.blue.resize(length);
    maps.chromaPenalty.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        const HueBiases h = hueBiases(true, r[i], factsOf(r[i], g[i], b[i]));
        maps.yellow[i] = static_cast<float>(h.yellow);
        maps.red[i] = static_cast<float>(h.red);
        maps.blue[i] = static_cast<float>(h.blue);
        maps.chromaPenalty[i] = static_cast<float>(h.chromaPenalty);
    }
    return maps;
}

std::vector<uint8_t> jjnDitherArrays(const Bytes& r, const Bytes& g, const Bytes& b, int width, int height,
                                     const BiasMaps* biasMaps, double darkFieldMute, double errorDiffusion,
                                     double hairGolden, double nearInkRamp, double nearInkSnap,
                                     double skinRose, bool blackAndWhite, const Bytes* skinGate,
                                     const Bytes* hairPlane, const Bytes* regionMap, bool warmTone,
                                     std::optional<double> linearLightExponent)
{
    const std::size_t n = checkedPixelCount(width, height, "ditherer picture");
    requirePlaneSize(r.size(), n, "ditherer R plane");
    requirePlaneSize(g.size(), n, "ditherer G plane");
    requirePlaneSize(b.size(), n, "ditherer B plane");
    requireOptionalPlane(skinGate, n, "ditherer skin gate");
    requireOptionalPlane(hairPlane, n, "ditherer hair plane");
    requireOptionalPlane(regionMap, n, "ditherer region map");
    if (biasMaps) {
        requirePlaneSize(biasMaps->yellow.size(), n, "yellow bias map");
        requirePlaneSize(biasMaps->chromaPenalty.size(), n, "chroma penalty map");
    }

    // Golden-hair weight, once for the whole picture.
    double goldWeight = 0.0;
    if (hairGolden > 0.0 && hairPlane) {
        uint64_t sumR = 0, sumG = 0, sumB = 0, count = 0;
        const uint8_t* hair = hairPlane->data();
        for (std::size_t i = 0; i < n; ++i) {
            if (!hair[i]) continue;
            sumR += r[i];
            sumG += g[i];
            sumB += b[i];
            ++count;
        }
        if (count > 0) {
            const double c = static_cast<double>(count);
            goldWeight = hairGoldWeight(sumR / c, sumG / c, sumB / c) * hairGolden;
        }
    }

    // Inside the person: Floyd-Steinberg and half the noise.
    const std::optional<Bytes> personPlane = closedPersonPlane(skinGate, hairPlane, width, height);

    Run run;
    run.width = width;
    run.height = height;
    run.r = r.data();
    run.g = g.data();
    run.b = b.data();
    run.person = personPlane ? personPlane->data() : nullptr;
    run.gate = skinGate ? skinGate->data() : nullptr;
    run.hair = hairGolden > 0.0 && hairPlane ? hairPlane->data() : nullptr;
    run.regions = regionMap ? regionMap->data() : nullptr;
    run.yellowMap = biasMaps ? biasMaps->yellow.data() : nullptr;
    run.chromaMap = biasMaps ? biasMaps->chromaPenalty.data() : nullptr;
    run.darkFieldMute = darkFieldMute;
    run.errorDiffusion = errorDiffusion;
    run.goldWeight = goldWeight;
    run.nearInkRamp = nearInkRamp;
    run.nearInkSnap = nearInkSnap;
    run.skinRose = skinRose;
    run.skinRoseOn = skinRose > 0.0 && skinGate;
    run.linearLightExponent = linearLightExponent;
    // Error colours: black and white are exact, the colour inks carry their
    // luminance-conserving colours so the spread error keeps luma.
    for (int ink = 0; ink < kInkCount; ++ink) {
        const RelativeRow row = ink == kInkBlack   ? RelativeRow{0.0, 0.0, 0.0}
                                : ink == kInkWhite ? RelativeRow{255.0, 255.0, 255.0}
                                                   : lumConservePalette(ink, kLumConserve);
        run.errorRG[ink] = two(row[0], row[1]);
        run.errorB[ink] = both(row[2]);
    }
    for (int dy = 0; dy < 2; ++dy)
        for (int tap = 0; tap < 5; ++tap) run.plainWeight[dy][tap] = kJjnBelow[dy][tap] * 1.0 * errorDiffusion;
    run.jitter = &jitterTables();

    run.allocate();

    const bool full = run.person || run.regions || run.yellowMap || run.gate || run.hair || darkFieldMute > 0.0
                      || nearInkRamp > 0.0;
    std::vector<uint8_t> indices(n, 0);
    uint8_t* out = indices.data();
    if (blackAndWhite) {
        if (full) ditherAll<false, true, true>(run, out);
        else ditherAll<false, true, false>(run, out);
    } else if (warmTone) {
        if (full) ditherAll<true, false, true>(run, out);
        else ditherAll<true, false, false>(run, out);
    } else {
        if (full) ditherAll<false, false, true>(run, out);
        else ditherAll<false, false, false>(run, out);
    }
    return indices;
}

} // namespace tavelo

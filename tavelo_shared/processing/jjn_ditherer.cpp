#include "tavelo_shared/processing/jjn_ditherer.h"

#include "tavelo_shared/processing/blue_noise_table.h"
#include "tavelo_shared/processing/eink_process_params.h"

#include <algorithm>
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

// Error colours of the six inks: black and white are exact, the colour inks
// carry their luminance-conserving colours so the spread error keeps luma.
// TODO(P1): read rows 2..5 from lumConservePalette(index, 0.0) once eink_palette lands.
constexpr double kErrorColours[6][3] = {
    {0, 0, 0}, {255, 255, 255}, {239, 222, 68}, {178, 19, 24}, {33, 87, 186}, {18, 95, 32},
};

struct Tap {
    int dx;
    int dy;
    double f;
};
constexpr Tap kFloydSteinberg[] = {{1, 0, 7.0 / 16}, {-1, 1, 3.0 / 16}, {0, 1, 5.0 / 16}, {1, 1, 1.0 / 16}};
constexpr Tap kJarvis[] = {{1, 0, 7.0 / 48},  {2, 0, 5.0 / 48},  {-2, 1, 3.0 / 48}, {-1, 1, 5.0 / 48},
                           {0, 1, 7.0 / 48},  {1, 1, 5.0 / 48},  {2, 1, 3.0 / 48},  {-2, 2, 1.0 / 48},
                           {-1, 2, 3.0 / 48}, {0, 2, 5.0 / 48},  {1, 2, 3.0 / 48},  {2, 2, 1.0 / 48}};

inline double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
inline double clamp255(double v) { return v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v); }
inline double smoothstep(double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return x * x * (3.0 - 2.0 * x);
}

// Hexcone hue in degrees; spread must be > 0.
inline double hueOf(double r, double g, double b, double mx, double spread)
{
    if (mx == r) {
        const double h = 60.0 * (g - b) / spread;
        return h < 0.0 ? h + 360.0 : h;
    }
    if (mx == g) return 60.0 * ((b - r) / spread + 2.0);
    return 60.0 * ((r - g) / spread + 4.0);
}

struct HueBiases {
    double yellow;
    double red;
    double blue;
    double chromaPenalty;
};

inline HueBiases hueBiases(bool warmTone, double r, double g, double b)
{
    const double mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    const double spread = mx - mn;
    const double y = luma(r, g, b);

    double cp = 0.0;
    if (warmTone) {
        const double sat = mx > 1.0 ? spread / mx : 0.0;
        double limit = 160.0;
        if (r >= g && r >= b && spread >= 8.0) {
            double h = 60.0 * (g - b) / spread;
            if (h < 0.0) h += 360.0;
            if (h > 295.0 && h < 355.0) limit = 95.0;  // magenta-red shadows keep their colour sooner
        }
        if (y < limit && sat < 0.28) cp = std::sqrt(1.0 - sat / 0.28) * 80000.0 * std::sqrt(clamp01(1.0 - y / limit));
    }
    if (spread < 15.0) return {0.0, 0.0, 0.0, cp};

    const double sat = spread / std::max(mx, 1.0);
    const double h = hueOf(r, g, b, mx, spread);

    double d = 0.0;
    if (warmTone && h >= 5.0 && h <= 58.0) {
        const double a = clamp01(1.0 - std::fabs(h - 30.0) / 25.0);
        const double bb = clamp01(1.0 - (sat - 0.55) / (0.70 - 0.55));
        const double c = clamp01((sat - 0.32) / (0.48 - 0.32));
        const double l = clamp01((y - 170.0) / 40.0);
        const double v = bb * (1.0 - c * 0.55 * (1.0 - l));
        const double i = h >= 42.0 ? clamp01((h - 42.0) / 5.0) * clamp01((58.0 - h) / 11.0) : 0.0;
        d = std::sqrt(sat) * 45000.0 * a * std::max(v, i);
    } else if (h >= 5.0 && h <= 55.0) {
        double v = 1.0;
        if (sat >= 0.55) {
            const double bb = clamp01(1.0 - (sat - 0.55) / (0.70 - 0.55));
            v = bb + (1.0 - bb) * EinkProcessParams::goldRampIn(h);
        }
        d = std::sqrt(sat) * 45000.0 * v * clamp01(1.0 - std::fabs(h - 30.0) / 25.0);
    }
    if (h >= 30.0 && h <= 70.0 && sat < 0.35)
        d = std::max(d, (1.0 - sat / 0.35) * 40000.0 * clamp01(1.0 - std::fabs(h - 50.0) / 20.0));

    double f = 0.0;
    if (h >= 300.0 && h <= 355.0 && sat < 0.72) f = (1.0 - sat / 0.72) * 38000.0 * clamp01(1.0 - std::fabs(h - 330.0) / 25.0);

    double gb = 0.0;
    if (warmTone && h > 300.0 && h <= 350.0) {
        const double w = clamp01((y - 50.0) / 50.0) * std::min(clamp01((h - 300.0) / 5.0), clamp01((350.0 - h) / 15.0))
                         * clamp01(sat / 0.25) * clamp01((0.75 - sat) / 0.15);
        gb = 30000.0 * w;
        f = f * (1.0 - 0.7 * w);
    }
    return {d, f, gb, cp};
}

inline double warmDampen(double r, double g, double b)
{
    const double mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    const double spread = mx - mn;
    if (spread < 10.0) return 0.0;
    const double y = luma(r, g, b);
    if (y < 80.0) return 0.0;
    const double h = hueOf(r, g, b, mx, spread);
    if (h < 5.0 || h > 55.0) return 0.0;
    return clamp01(1.0 - std::fabs(h - 30.0) / 25.0) * clamp01((y - 80.0) / 120.0) * 0.65
           * (1.0 - 0.6 * clamp01((spread / std::max(mx, 1.0) - 0.3) / 0.2));
}

inline double pinkDampen(bool warmTone, double r, double g, double b)
{
    const double mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    const double spread = mx - mn;
    if (spread < 10.0 || r < g || r < b) return 0.0;
    double h = 60.0 * (g - b) / spread;
    if (h < 0.0) h += 360.0;
    if (h < 300.0) return 0.0;
    const double y = luma(r, g, b);
    if (y < 60.0) return 0.0;
    const double n = spread / std::max(mx, 1.0);
    double result = clamp01(1.0 - std::fabs(h - 330.0) / 30.0) * clamp01(n / 0.6) * 0.7;
    if (warmTone && h <= 350.0) result = std::max(result, clamp01((0.75 - n) / 0.15) * 0.65 * clamp01((y - 50.0) / 50.0));
    return result;
}

void requireOptionalPlane(const Bytes* plane, std::size_t n, const char* what)
{
    if (plane) requirePlaneSize(plane->size(), n, what);
}

} // namespace

void hueBiasesInto(double* out, bool warmTone, double r, double g, double b)
{
    const HueBiases h = hueBiases(warmTone, r, g, b);
    out[0] = h.yellow;
    out[1] = h.red;
    out[2] = h.blue;
    out[3] = h.chromaPenalty;
}

double warmErrorDampen(double r, double g, double b) { return warmDampen(r, g, b); }

double pinkErrorDampen(bool warmTone, double r, double g, double b) { return pinkDampen(warmTone, r, g, b); }

BiasMaps buildBiasMaps(const uint8_t* r, const uint8_t* g, const uint8_t* b, std::size_t length)
{
    BiasMaps maps;
    maps.yellow.resize(length);
    maps.red.resize(length);
    maps.blue.resize(length);
    maps.chromaPenalty.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        const HueBiases h = hueBiases(true, r[i], g[i], b[i]);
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
                                     const Bytes* hairPlane, const Bytes* regionMap, bool warmTone)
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
            // TODO(P4): goldWeight = hairGoldWeight(mean R, G, B) * hairGolden once portrait_folds lands.
        }
    }

    // TODO(P3): person = closedPersonPlane(skinGate, hairPlane, width, height) once person_plane lands.
    const uint8_t* person = nullptr;

    const uint8_t* gate = skinGate ? skinGate->data() : nullptr;
    const uint8_t* hair = hairPlane ? hairPlane->data() : nullptr;
    const uint8_t* regions = regionMap ? regionMap->data() : nullptr;
    const float* yellowMap = biasMaps ? biasMaps->yellow.data() : nullptr;
    const float* chromaMap = biasMaps ? biasMaps->chromaPenalty.data() : nullptr;
    const bool skinRoseOn = skinRose > 0.0 && gate;
    const bool goldOn = hairGolden > 0.0 && hair;
    const double snapSquared = nearInkSnap * nearInkSnap;
    const int inkCount = blackAndWhite ? 2 : 6;

    // The working colours: a ring of the three rows the kernels reach, each
    // padded by two pixels on both sides so edge taps land in scratch cells.
    constexpr int kPad = 2;
    const std::size_t rowStride = static_cast<std::size_t>(width + 2 * kPad) * 3;
    std::vector<double> ring(3 * rowStride, 0.0);
    auto ringRow = [&](int y) { return ring.data() + static_cast<std::size_t>(y % 3) * rowStride + kPad * 3; };

    // Pre-pass of one row: jitter, then the skin rose.
    auto fillRow = [&](int y) {
        double* out = ringRow(y);
        std::fill(out - kPad * 3, out + (width + kPad) * 3, 0.0);
        const std::size_t base = static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::size_t pos = base + x;
            const std::array<double, 3> j = ditherJitter(x, y);
            double cr = clamp255(r[pos] + kJitter * j[0]);
            double cg = clamp255(g[pos] + kJitter * j[1]);
            double cb = clamp255(b[pos] + kJitter * j[2]);
            if (skinRoseOn) {
                const uint8_t code = gate[pos];
                const double gateWeight = (code == 1 || code == 4 || (code == 2 && luma(cr, cg, cb) >= 110.0)) ? 1.0 : 0.0;
                (void)gateWeight;
                // TODO(P4): (cr, cg, cb) = paleRose(true, gateWeight, cr, cg, cb, skinRose) once portrait_folds lands.
            }
            // The chroma, eye-white and hair-chroma steps are switched off (neutral factors).
            out[3 * x] = cr;
            out[3 * x + 1] = cg;
            out[3 * x + 2] = cb;
        }
    };

    std::vector<uint8_t> indices(n, 0);
    for (int y = 0; y < std::min(height, 3); ++y) fillRow(y);

    // Tap weights at full strength, hoisted out of the loop.
    double jarvisFull[12];
    double floydFull[4];
    for (int k = 0; k < 12; ++k) jarvisFull[k] = kJarvis[k].f * 1.0 * errorDiffusion;
    for (int k = 0; k < 4; ++k) floydFull[k] = kFloydSteinberg[k].f * 1.0 * errorDiffusion;

    for (int y = 0; y < height; ++y) {
        const int dir = (y & 1) ? -1 : 1;
        double* rows[3] = {ringRow(y), y + 1 < height ? ringRow(y + 1) : nullptr,
                           y + 2 < height ? ringRow(y + 2) : nullptr};
        const std::size_t base = static_cast<std::size_t>(y) * width;
        for (int k = 0; k < width; ++k) {
            const int x = dir > 0 ? k : width - 1 - k;
            const std::size_t pos = base + x;
            double* px = rows[0] + 3 * x;
            const double cr = px[0], cg = px[1], cb = px[2];
            const bool inPerson = person && person[pos];

            // Noise on the choice colour only.
            double t;
            if (!inPerson && kBlueNoise > 0.0) {
                t = blueNoiseAt(x, y) * kBlueNoise;
            } else if (inPerson && kBlueNoisePerson > 0.0) {
                t = blueNoiseAt(x, y) * kBlueNoisePerson;
            } else {
                t = (((ditherHash(x, y) >> 10) & 0x3FFu) / 511.5 - 1.0) * 5.0;
            }
            const double qr = clamp255(cr + t), qg = clamp255(cg + t), qb = clamp255(cb + t);

            const uint8_t cls = regions ? regions[pos] : 0;
            const bool inRegion = cls != 0;

            // Dark-field shape of the carried colour, shared by cost and damping.
            double darkField = 0.0;
            if (darkFieldMute > 0.0 && !inPerson) {
                const double mx = std::max(cr, std::max(cg, cb));
                const double mn = std::min(cr, std::min(cg, cb));
                darkField = smoothstep((150.0 - luma(cr, cg, cb)) / 70.0) * smoothstep((32.0 - (mx - mn)) / 17.0);
            }

            // Ink costs: weighted squared distance to the pure inks.
            const double r0 = qr * qr, r1 = (qr - 255.0) * (qr - 255.0);
            const double g0 = qg * qg, g1 = (qg - 255.0) * (qg - 255.0);
            const double b0 = qb * qb, b1 = (qb - 255.0) * (qb - 255.0);
            double cost[6];
            cost[0] = 2.0 * r0 + 4.0 * g0 + 3.0 * b0;
            cost[1] = 2.0 * r1 + 4.0 * g1 + 3.0 * b1;
            if (!blackAndWhite) {
                HueBiases hb = hueBiases(warmTone, cr, cg, cb);
                if (yellowMap) hb.yellow = yellowMap[pos];
                if (cls == 1 || cls == 3) hb.yellow += kRegionYellowCost;
                if (cls == 1) hb.red += kSkinRegionRedCost;
                else if (cls == 3) hb.red += kRedRegionRedCost;
                if (gate && gate[pos] == 2) hb.chromaPenalty = 0.0;
                else if (chromaMap) hb.chromaPenalty = std::max(static_cast<double>(chromaMap[pos]), hb.chromaPenalty);
                const double gold = goldOn && hair[pos] ? goldWeight : 0.0;
                const double mute = darkField * darkFieldMute * kDarkFieldCost;

                cost[2] = 2.0 * r1 + 4.0 * g1 + 3.0 * b0 + hb.yellow - kGoldYellowBonus * gold;
                cost[3] = 2.0 * r1 + 4.0 * g0 + 3.0 * b0 + hb.red + kGoldRedPenalty * gold;
                cost[4] = 2.0 * r0 + 4.0 * g0 + 3.0 * b1 + hb.blue;
                cost[5] = 2.0 * r0 + 4.0 * g1 + 3.0 * b0;
                for (int j = 2; j < 6; ++j) {
                    cost[j] += hb.chromaPenalty;
                    if (j != 4) cost[j] += mute;
                }
            }

            // Lowest cost wins; ties keep the lower index, NaN never wins.
            int ink = 0;
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j < inkCount; ++j) {
                if (cost[j] < best) {
                    best = cost[j];
                    ink = j;
                }
            }
            indices[pos] = static_cast<uint8_t>(ink);

            // Error against the ink's error colour (noise excluded).
            double er = cr - kErrorColours[ink][0];
            double eg = cg - kErrorColours[ink][1];
            double eb = cb - kErrorColours[ink][2];

            if (!inRegion) {
                const double warm = warmDampen(cr, cg, cb);
                const double field = inPerson ? 0.0 : darkField * darkFieldMute;
                const double d = std::max(warm, field);
                if (d > 0.0) {
                    const double mean = (er + eg + eb) / 3.0;
                    er = er * (1.0 - d) + mean * d;
                    eg = eg * (1.0 - d) + mean * d;
                    eb = eb * (1.0 - d) + mean * d;
                }
            }
            if (ink == 3) {
                const double p = pinkDampen(warmTone, cr, cg, cb);
                if (p > 0.0) {
                    eg = eg * (1.0 - p) + p * er;
                    eb = eb * (1.0 - p) + p * er;
                }
            }

            // Diffusion strength: snap near-ink pixels, ramp black and white.
            double s = 1.0;
            if (!inRegion) {
                const double qmx = std::max(qr, std::max(qg, qb));
                const double qmn = std::min(qr, std::min(qg, qb));
                if (ink == 1 && qmx - qmn > kWhiteChromaSpread) {
                    s = 1.0;
                } else if (best < snapSquared) {
                    s = 0.0;
                } else if (ink <= 1 && nearInkRamp > 0.0) {
                    const double q = std::sqrt(best);
                    s = q >= nearInkSnap + nearInkRamp ? 1.0 : (q - nearInkSnap) / nearInkRamp;
                }
            }
            // A zero weight leaves every (already clamped) neighbour as it is.
            if (s == 0.0 || errorDiffusion == 0.0) continue;

            const bool floyd = inPerson;
            const Tap* taps = floyd ? kFloydSteinberg : kJarvis;
            const int tapCount = floyd ? 4 : 12;
            const double* full = floyd ? floydFull : jarvisFull;
            for (int k2 = 0; k2 < tapCount; ++k2) {
                double* row = rows[taps[k2].dy];
                if (!row) continue;
                const double w = s == 1.0 ? full[k2] : taps[k2].f * s * errorDiffusion;
                double* target = row + 3 * (x + taps[k2].dx * dir);
                target[0] = clamp255(target[0] + er * w);
                target[1] = clamp255(target[1] + eg * w);
                target[2] = clamp255(target[2] + eb * w);
            }
        }
        if (y + 3 < height) fillRow(y + 3);
    }
    return indices;
}

} // namespace tavelo

#include "tavelo_shared/processing/jjn_ditherer.h"

#include "tavelo_shared/processing/blue_noise_table.h"
#include "tavelo_shared/processing/eink_palette.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/person_plane.h"
#include "tavelo_shared/processing/portrait_folds.h"

#include <algorithm>
#include <new>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The ditherer's lumConserve strength (the app never changes it).
constexpr double kLumConserve = 0.0;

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
inline double clamp255(double v) { return std::min(std::max(v, 0.0), 255.0); }
inline double smoothstep(double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return x * x * (3.0 - 2.0 * x);
}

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
    f.mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    f.spread = f.mx - mn;
    f.y = luma(r, g, b);
    f.sat = f.spread / std::max(f.mx, 1.0);
    f.h = 0.0;
    if (f.spread >= kHueSpread) {
        // Red: 60 (g - b) / spread (+360); green: 60 ((b - r) / spread + 2);
        // blue: 60 ((r - g) / spread + 4). Selected without branches, one division.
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

    double red = 0.0;
    if (h >= 300.0 && h <= 355.0 && sat < 0.72)
        red = (1.0 - sat / 0.72) * 38000.0 * clamp01(1.0 - std::fabs(h - 330.0) / 25.0);

    double blue = 0.0;
    if (warmTone && h > 300.0 && h <= 350.0) {
        const double w = clamp01((y - 50.0) / 50.0) * std::min(clamp01((h - 300.0) / 5.0), clamp01((350.0 - h) / 15.0))
                         * clamp01(sat / 0.25) * clamp01((0.75 - sat) / 0.15);
        blue = 30000.0 * w;
        red = red * (1.0 - 0.7 * w);
    }
    return {d, red, blue, cp};
}

inline double warmDampen(const ColourFacts& f)
{
    if (f.spread < 10.0 || f.y < 80.0 || f.h < 5.0 || f.h > 55.0) return 0.0;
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
    if (warmTone && h <= 350.0) result = std::max(result, clamp01((0.75 - n) / 0.15) * 0.65 * clamp01((f.y - 50.0) / 50.0));
    return result;
}

// Doubles per pixel in the working buffer (R, G, B and one unused lane).
constexpr int kLanes = 4;

template <class T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{32})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{32}); }
    bool operator==(const AlignedAllocator&) const { return true; }
};

// One pixel's error, ready to be scaled and added to a neighbour:
// target = clamp(target + error * weight, 0, 255), channel by channel.
#if defined(__SSE2__)
struct ErrorVector {
    __m128d rg;
    __m128d b0;
    ErrorVector(double r, double g, double b) : rg(_mm_set_pd(g, r)), b0(_mm_set_pd(0.0, b)) {}
    void addTo(double* target, double weight) const
    {
        const __m128d w = _mm_set1_pd(weight);
        const __m128d zero = _mm_setzero_pd();
        const __m128d top = _mm_set1_pd(255.0);
        __m128d a = _mm_add_pd(_mm_load_pd(target), _mm_mul_pd(rg, w));
        __m128d c = _mm_add_pd(_mm_load_pd(target + 2), _mm_mul_pd(b0, w));
        _mm_store_pd(target, _mm_min_pd(_mm_max_pd(a, zero), top));
        _mm_store_pd(target + 2, _mm_min_pd(_mm_max_pd(c, zero), top));
    }
};
#else
struct ErrorVector {
    double e[3];
    ErrorVector(double r, double g, double b) : e{r, g, b} {}
    void addTo(double* target, double weight) const
    {
        for (int c = 0; c < 3; ++c) target[c] = clamp255(target[c] + e[c] * weight);
    }
};
#endif

template <int N>
inline void diffuse(const Tap (&taps)[N], double s, double errorDiffusion, double* const* rows, int x, int dir,
                    const ErrorVector& error)
{
    for (int k = 0; k < N; ++k)
        error.addTo(rows[taps[k].dy] + kLanes * (x + taps[k].dx * dir), taps[k].f * s * errorDiffusion);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Choice {
    int ink;
    double cost;
};

// The lower of two choices; a tie keeps `low`, whose inks all have lower indices.
inline Choice lower(const Choice& low, const Choice& high) { return high.cost < low.cost ? high : low; }

// The cheapest of six inks, as a scan from index 0 that replaces the best only
// on a strictly smaller cost (ties keep the lower index; NaN never wins; ink 0
// when nothing is below infinity), reduced as a tree to keep the chain short.
inline Choice cheapestInk(const double (&cost)[6])
{
    Choice c[6];
    for (int j = 0; j < 6; ++j) c[j] = {j, cost[j] == cost[j] ? cost[j] : kInf};
    return lower(lower(lower(c[0], c[1]), lower(c[2], c[3])), lower(c[4], c[5]));
}

void requireOptionalPlane(const Bytes* plane, std::size_t n, const char* what)
{
    if (plane) requirePlaneSize(plane->size(), n, what);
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
    const uint8_t* person = personPlane ? personPlane->data() : nullptr;

    const uint8_t* gate = skinGate ? skinGate->data() : nullptr;
    const uint8_t* hair = hairPlane ? hairPlane->data() : nullptr;
    const uint8_t* regions = regionMap ? regionMap->data() : nullptr;
    const float* yellowMap = biasMaps ? biasMaps->yellow.data() : nullptr;
    const float* chromaMap = biasMaps ? biasMaps->chromaPenalty.data() : nullptr;
    const bool skinRoseOn = skinRose > 0.0 && gate;
    const bool goldOn = hairGolden > 0.0 && hair;
    const double snapSquared = nearInkSnap * nearInkSnap;

    // The working colours: a ring of the three rows the kernels reach, four
    // doubles a pixel (R, G, B, unused) so a pixel is two SIMD pairs. Rows are
    // padded by two pixels on both sides and rows below the picture go to a
    // scratch row, so taps outside the picture land in cells nobody reads.
    constexpr int kPad = 2;
    const std::size_t rowStride = static_cast<std::size_t>(width + 2 * kPad) * kLanes;
    std::vector<double, AlignedAllocator<double>> ring(4 * rowStride, 0.0);
    double* scratch = ring.data() + 3 * rowStride + kPad * kLanes;
    auto ringRow = [&](int y) {
        return y < height ? ring.data() + static_cast<std::size_t>(y % 3) * rowStride + kPad * kLanes : scratch;
    };

    // Pre-pass of one row: jitter, then the skin rose.
    auto fillRow = [&](int y) {
        double* out = ringRow(y);
        std::fill(out - kPad * kLanes, out, 0.0);
        std::fill(out + width * kLanes, out + (width + kPad) * kLanes, 0.0);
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
                const std::array<double, 3> rose = paleRose(true, gateWeight, cr, cg, cb, skinRose);
                cr = rose[0];
                cg = rose[1];
                cb = rose[2];
            }
            // The chroma, eye-white and hair-chroma steps are switched off (neutral factors).
            if (linearLightExponent) {
                const double e = *linearLightExponent;
                cr = 255.0 * std::pow(cr / 255.0, e);
                cg = 255.0 * std::pow(cg / 255.0, e);
                cb = 255.0 * std::pow(cb / 255.0, e);
            }
            out[kLanes * x] = cr;
            out[kLanes * x + 1] = cg;
            out[kLanes * x + 2] = cb;
            out[kLanes * x + 3] = 0.0;
        }
    };

    // Error colours: black and white are exact, the colour inks carry their
    // luminance-conserving colours so the spread error keeps luma.
    double errorColours[6][3] = {{0, 0, 0}, {255, 255, 255}};
    for (int ink = kInkYellow; ink < kInkCount; ++ink) {
        const RelativeRow row = lumConservePalette(ink, kLumConserve);
        for (int c = 0; c < 3; ++c) errorColours[ink][c] = row[c];
    }

    std::vector<uint8_t> indices(n, 0);
    for (int y = 0; y < std::min(height, 3); ++y) fillRow(y);

    for (int y = 0; y < height; ++y) {
        const int dir = (y & 1) ? -1 : 1;
        double* rows[3] = {ringRow(y), ringRow(y + 1), ringRow(y + 2)};
        const std::size_t base = static_cast<std::size_t>(y) * width;
        for (int k = 0; k < width; ++k) {
            const int x = dir > 0 ? k : width - 1 - k;
            const std::size_t pos = base + x;
            double* px = rows[0] + kLanes * x;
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
            const ColourFacts facts = factsOf(cr, cg, cb);

            // Dark-field shape of the carried colour, shared by cost and damping.
            double darkField = 0.0;
            if (darkFieldMute > 0.0 && !inPerson)
                darkField = smoothstep((150.0 - facts.y) / 70.0) * smoothstep((32.0 - facts.spread) / 17.0);

            // Ink costs: weighted squared distance to the pure inks.
            const double r0 = qr * qr, r1 = (qr - 255.0) * (qr - 255.0);
            const double g0 = qg * qg, g1 = (qg - 255.0) * (qg - 255.0);
            const double b0 = qb * qb, b1 = (qb - 255.0) * (qb - 255.0);
            const double costBlack = 2.0 * r0 + 4.0 * g0 + 3.0 * b0;
            const double costWhite = 2.0 * r1 + 4.0 * g1 + 3.0 * b1;
            double cost[6] = {costBlack, costWhite, kInf, kInf, kInf, kInf};
            if (!blackAndWhite) {
                const double gold = goldOn && hair[pos] ? goldWeight : 0.0;
                cost[kInkYellow] = 2.0 * r1 + 4.0 * g1 + 3.0 * b0;
                cost[kInkRed] = 2.0 * r1 + 4.0 * g0 + 3.0 * b0;
                cost[kInkBlue] = 2.0 * r0 + 4.0 * g0 + 3.0 * b1;
                cost[kInkGreen] = 2.0 * r0 + 4.0 * g1 + 3.0 * b0;
                // Every term below only adds to a colour ink's cost (the gold
                // bonus aside), so when no colour ink is already cheaper than
                // black or white they cannot change the pick: skip them.
                const double plainBest = std::min(costBlack, costWhite);
                const bool colourMayWin = gold != 0.0 || cost[kInkYellow] < plainBest || cost[kInkRed] < plainBest
                                          || cost[kInkBlue] < plainBest || cost[kInkGreen] < plainBest;
                if (colourMayWin) {
                    HueBiases hb = hueBiases(warmTone, cr, facts);
                    if (yellowMap) hb.yellow = yellowMap[pos];
                    if (cls == 1 || cls == 3) hb.yellow += kRegionYellowCost;
                    if (cls == 1) hb.red += kSkinRegionRedCost;
                    else if (cls == 3) hb.red += kRedRegionRedCost;
                    if (gate && gate[pos] == 2) hb.chromaPenalty = 0.0;
                    else if (chromaMap) hb.chromaPenalty = std::max(static_cast<double>(chromaMap[pos]), hb.chromaPenalty);
                    const double mute = darkField * darkFieldMute * kDarkFieldCost;
                    cost[kInkYellow] = cost[kInkYellow] + hb.yellow - kGoldYellowBonus * gold + hb.chromaPenalty + mute;
                    cost[kInkRed] = cost[kInkRed] + hb.red + kGoldRedPenalty * gold + hb.chromaPenalty + mute;
                    cost[kInkBlue] = cost[kInkBlue] + hb.blue + hb.chromaPenalty;
                    cost[kInkGreen] = cost[kInkGreen] + hb.chromaPenalty + mute;
                }
            }

            // Lowest cost wins; ties keep the lower index, NaN never wins.
            const Choice choice = cheapestInk(cost);
            const int ink = choice.ink;
            const double best = choice.cost;
            indices[pos] = static_cast<uint8_t>(ink);

            // Error against the ink's error colour (noise excluded).
            double er = cr - errorColours[ink][0];
            double eg = cg - errorColours[ink][1];
            double eb = cb - errorColours[ink][2];
            if (!inRegion) {
                const double d = std::max(warmDampen(facts), inPerson ? 0.0 : darkField * darkFieldMute);
                if (d > 0.0) {
                    const double mean = (er + eg + eb) / 3.0;
                    er = er * (1.0 - d) + mean * d;
                    eg = eg * (1.0 - d) + mean * d;
                    eb = eb * (1.0 - d) + mean * d;
                }
            }
            // Pink damping (red picks only), as a select so the ink does not steer a branch.
            const double pink = ink == kInkRed ? pinkDampen(warmTone, cr, facts) : 0.0;
            if (pink > 0.0) {
                eg = eg * (1.0 - pink) + pink * er;
                eb = eb * (1.0 - pink) + pink * er;
            }

            // Diffusion strength: snap near-ink pixels, ramp black and white.
            const double qmx = std::max(qr, std::max(qg, qb));
            const double qmn = std::min(qr, std::min(qg, qb));
            double s = 1.0;
            if (!inRegion && !(ink == kInkWhite && qmx - qmn > kWhiteChromaSpread)) {
                if (best < snapSquared) {
                    s = 0.0;
                } else if (ink <= kInkWhite && nearInkRamp > 0.0) {
                    const double q = std::sqrt(best);
                    s = q >= nearInkSnap + nearInkRamp ? 1.0 : (q - nearInkSnap) / nearInkRamp;
                }
            }
            // Weights are (f * s) * errorDiffusion; a zero weight leaves a
            // neighbour as it is, so snapped pixels go through the same path.
            const ErrorVector error(er, eg, eb);
            if (inPerson) {
                diffuse<4>(kFloydSteinberg, s, errorDiffusion, rows, x, dir, error);
            } else {
                diffuse<12>(kJarvis, s, errorDiffusion, rows, x, dir, error);
            }
        }
        if (y + 3 < height) fillRow(y + 3);
    }
    return indices;
}

} // namespace tavelo

#include "tavelo_shared/processing/dither/jjn_ditherer.h"

#include "tavelo_shared/processing/dither/blue_noise_table.h"
#include "tavelo_shared/processing/dither/dither_lanes.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"
#include "tavelo_shared/processing/people/person_plane.h"
#include "tavelo_shared/processing/people/portrait_folds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

// x86-64 with GCC: the loop is also built for AVX2 and for AVX-512
// (#pragma GCC target) and picked at run time. This file is built with
// -ffp-contract=off: under AVX-512 GCC would otherwise fuse a multiply and an
// add (one rounding instead of two).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TAVELO_DITHER_HAS_WIDE 1
#include <immintrin.h>
#else
#define TAVELO_DITHER_HAS_WIDE 0
#endif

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
    double sat; // spread / max(mx, 1)
    double h;   // hexcone hue in degrees; only set when spread >= kHueSpread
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

[[gnu::always_inline]] inline HueBiases hueBiases(bool warmTone, double r, const ColourFacts& f)
{
    const double spread = f.spread;
    const double y = f.y;
    const double h = f.h;

    double cp = 0.0;
    if (warmTone) {
        const double sat = f.mx > 1.0 ? f.sat : 0.0;
        double limit = 160.0;
        // Magenta-red shadows keep their colour sooner.
        if (r == f.mx && spread >= 8.0 && h > 295.0 && h < 355.0)
            limit = 95.0;
        if (y < limit && sat < 0.28)
            cp = std::sqrt(1.0 - sat / 0.28) * 80000.0 * std::sqrt(clamp01(1.0 - y / limit));
    }
    if (spread < 15.0)
        return {0.0, 0.0, 0.0, cp};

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
            v = bb + (1.0 - bb) * clamp01((h - 42.0) / 5.0); // EinkProcessParams::goldRampIn(h)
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

// Without warm tone only yellow (hues 5..70) and red (hues 300..355) take a
// bias, and only above a spread of 15. A bias on the ink not picked only
// raises a cost that already lost, so a pick moves only when its own bias can
// be non-zero.
inline bool plainBiasCanMove(int ink, const ColourFacts& f)
{
    const double h = f.h;
    const bool own = ink == kInkYellow ? (h >= 5.0) & (h <= 70.0) : (h >= 300.0) & (h <= 355.0);
    return (f.spread >= 15.0) & own;
}

inline double warmDampen(const ColourFacts& f)
{
    if ((f.spread < 10.0) | (f.y < 80.0) | (f.h < 5.0) | (f.h > 55.0))
        return 0.0;
    return clamp01(1.0 - std::fabs(f.h - 30.0) / 25.0) * clamp01((f.y - 80.0) / 120.0) * 0.65
           * (1.0 - 0.6 * clamp01((f.sat - 0.3) / 0.2));
}

[[gnu::always_inline]] inline double pinkDampen(bool warmTone, double r, const ColourFacts& f)
{
    if (f.spread < 10.0 || r != f.mx)
        return 0.0;
    const double h = f.h;
    if (h < 300.0 || f.y < 60.0)
        return 0.0;
    const double n = f.sat;
    double result = clamp01(1.0 - std::fabs(h - 330.0) / 30.0) * clamp01(n / 0.6) * 0.7;
    if (warmTone && h <= 350.0)
        result = maxOf(result, clamp01((0.75 - n) / 0.15) * 0.65 * clamp01((f.y - 50.0) / 50.0));
    return result;
}

// ---- the inner loop's arithmetic on pairs of doubles ----

using lanes::both;
using lanes::k;
using lanes::two;
using lanes::V;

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
    const unsigned inks = bits(eq(cost01, lowest)) | bits(eq(cost23, lowest)) << 2 | bits(eq(cost45, lowest)) << 4;
    // The lowest cost is one of the six, so some bit is set.
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(inks);
#else
    return std::countr_zero(inks);
#endif
}

// ---- the dithering run ----

void requireOptionalPlane(const Bytes* plane, std::size_t n, const char* what)
{
    if (plane)
        requirePlaneSize(plane->size(), n, what);
}

// 3 * the jitter of each hash field: (field / divisor - 1) * 3, for every
// field value, so the pre-pass looks them up instead of dividing.
struct JitterTables {
    std::vector<double> red;   // (C >> 8) & 0xFFFF
    std::vector<double> green; // (C >> 16) & 0x7FFF
    std::vector<double> blue;  // (C ^ (C >> 10)) & 0x3FF
};

const JitterTables& jitterTables()
{
    static const JitterTables tables = [] {
        JitterTables t;
        t.red.resize(0x10000);
        t.green.resize(0x8000);
        t.blue.resize(0x400);
        for (uint32_t v = 0; v < t.red.size(); ++v)
            t.red[v] = kJitter * (v / 32767.5 - 1.0);
        for (uint32_t v = 0; v < t.green.size(); ++v)
            t.green[v] = kJitter * (v / 16383.5 - 1.0);
        for (uint32_t v = 0; v < t.blue.size(); ++v)
            t.blue[v] = kJitter * (v / 511.5 - 1.0);
        return t;
    }();
    return tables;
}

// Pixels of padding on each side of a row: the in-row taps read two pixels
// past the row's ends and a pixel below takes errors from two pixels either side.
constexpr int kPad = 2;

// One row's working colours, one array per channel.
struct ColourRow {
    double* r;
    double* g;
    double* b;
};

// One row's final errors as the rows below take them, one array per value,
// so neighbouring pixels below take theirs with one vector operation.
struct ErrorRow {
    double* r;
    double* g;
    double* b;
    double* s;     // diffusion strength
    double* floyd; // 1 where the pixel spreads with Floyd-Steinberg, else 0
};

// Where the scan and the thread finishing the rows below meet (previews with
// workers): the pixels scanned so far (row * width + scan place), and the
// rows finished.
struct FinishBeside {
    std::atomic<std::size_t> scanned{0};
    std::atomic<int> finished{1};

    // Either side waits for a block of pixels at most, so it spins, giving the
    // processor away now and then in case the other side is not running.
    template<class Ready>
    static void spin(Ready ready)
    {
        for (int round = 0; !ready(); ++round) {
            if (round % 64 == 63)
                std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
            else
                __builtin_ia32_pause();
#endif
        }
    }
    std::size_t waitPast(std::size_t count)
    {
        std::size_t now = 0;
        spin([&] { return (now = scanned.load(std::memory_order_acquire)) >= count; });
        return now;
    }
    void waitFinished(int rows)
    {
        spin([&] { return finished.load(std::memory_order_acquire) >= rows; });
    }
};
// The scan tells the finishing thread how far it has come every this many pixels.
constexpr int kScanReport = 16;

// Everything one call holds.
struct Run {
    int width = 0;
    int height = 0;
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
    double goldWeight = 0.0; // 0 unless golden hair applies
    double nearInkRamp = 0.0;
    double nearInkSnap = 0.0;
    double skinRose = 0.0;
    bool skinRoseOn = false;
    std::optional<double> linearLightExponent;
    // The whole pre-pass, R, G and B planes of width * height, when it was
    // done beforehand on several threads; null otherwise.
    const double* prePassR = nullptr;
    const double* prePassG = nullptr;
    const double* prePassB = nullptr;
    // Error colour of each ink as (R, G) and (B, B).
    V errorRG[kInkCount];
    V errorB[kInkCount];
    // Below-row shares times the error diffusion, [dy - 1][dx + 2], for runs
    // where every pixel spreads with Jarvis-Judice-Ninke at s 0 or 1.
    double plainWeight[2][5] = {};
    // Whether some pixel may spread with Floyd-Steinberg or at an s between
    // 0 and 1 (a person plane or a ramp): then the rows below take weights
    // per source, otherwise plainWeight.
    bool weightedFinish = false;
    const JitterTables* jitter = nullptr;
    // Set when another thread finishes the rows below.
    FinishBeside* beside = nullptr;

    // Working colours of two rows (y mod 2) and the errors of the last two rows.
    std::vector<double> colours;
    std::vector<double> errors;
    ColourRow colourRows[2] = {};
    ErrorRow errorRows[2] = {};

    void allocate()
    {
        const std::size_t plane = static_cast<std::size_t>(width + 2 * kPad);
        colours.assign(2 * 3 * plane, 0.0);
        errors.assign(2 * 5 * plane, 0.0);
        for (int i = 0; i < 2; ++i) {
            double* c = colours.data() + i * 3 * plane + kPad;
            colourRows[i] = {c, c + plane, c + 2 * plane};
            double* e = errors.data() + i * 5 * plane + kPad;
            errorRows[i] = {e, e + plane, e + 2 * plane, e + 3 * plane, e + 4 * plane};
        }
    }
};

// The pre-pass of one pixel's working colour after its jitter: the skin rose
// and, for previews, linear light.
inline void tintPixel(const Run& run, std::size_t pos, double& cr, double& cg, double& cb)
{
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
}

// The pre-pass of rows [first, end) into three planes: the jitter, then the
// tint; the same operations as the loop's own pre-pass.
void prePassRows(const Run& run, double* r, double* g, double* b, int first, int end)
{
    const JitterTables& jitter = *run.jitter;
    for (int y = first; y < end; ++y) {
        for (int x = 0; x < run.width; ++x) {
            const std::size_t pos = static_cast<std::size_t>(y) * run.width + x;
            const uint32_t c = ditherHash(x, y);
            double cr = lanes::low(lanes::clamp255(both(run.r[pos] + jitter.red[(c >> 8) & 0xFFFFu])));
            double cg = lanes::low(lanes::clamp255(both(run.g[pos] + jitter.green[(c >> 16) & 0x7FFFu])));
            double cb = lanes::low(lanes::clamp255(both(run.b[pos] + jitter.blue[(c ^ (c >> 10)) & 0x3FFu])));
            tintPixel(run, pos, cr, cg, cb);
            r[pos] = cr;
            g[pos] = cg;
            b[pos] = cb;
        }
    }
}

// The pre-pass with its tint (skin rose, linear light: powers and roses per
// pixel, a large share of a run) done beforehand in bands of rows on
// `workers` threads, this one among them. A band whose thread cannot be
// started runs here. The pre-pass reads no inks (the rose aims at the ideal
// ones), so the band threads need no pinned calibration.
std::array<std::unique_ptr<double[]>, 3> prePassInBands(Run& run, int workers)
{
    const std::size_t n = static_cast<std::size_t>(run.width) * run.height;
    // Three planes rather than one block: each stays below the size the
    // processing allocator maps afresh for every run.
    std::array<std::unique_ptr<double[]>, 3> planes = {std::unique_ptr<double[]>(new double[n]),
                                                       std::unique_ptr<double[]>(new double[n]),
                                                       std::unique_ptr<double[]>(new double[n])};
    double* r = planes[0].get();
    double* g = planes[1].get();
    double* b = planes[2].get();
    const int bands = std::min(workers, run.height);
    auto bandRows = [&](int i) { return static_cast<int>(static_cast<long long>(run.height) * i / bands); };
    std::vector<std::thread> threads;
    threads.reserve(bands);
    for (int i = 1; i < bands; ++i) {
        try {
            threads.emplace_back(prePassRows, std::cref(run), r, g, b, bandRows(i), bandRows(i + 1));
        } catch (const std::system_error&) {
            prePassRows(run, r, g, b, bandRows(i), bandRows(i + 1));
        }
    }
    prePassRows(run, r, g, b, 0, bandRows(1));
    for (std::thread& thread : threads)
        thread.join();
    run.prePassR = r;
    run.prePassG = g;
    run.prePassB = b;
    return planes;
}

// How far the finishing of the row below trails the scan: a pixel there
// takes errors from two places ahead, and those stores should have left the
// store queue (a vector load over several stores is not forwarded from it).
constexpr int kFinishLag = 8;

} // namespace

// The loop, built portable and, on x86-64 with GCC, for AVX2 and AVX-512 too.
namespace portable {
namespace {
#define TAVELO_DITHER_WIDE 0
#include "tavelo_shared/processing/dither/jjn_ditherer_loop.h"
#undef TAVELO_DITHER_WIDE
} // namespace
} // namespace portable

#if TAVELO_DITHER_HAS_WIDE
#pragma GCC push_options
#pragma GCC target("avx2")
namespace wide {
namespace {
#define TAVELO_DITHER_WIDE 1
#include "tavelo_shared/processing/dither/jjn_ditherer_loop.h"
#undef TAVELO_DITHER_WIDE
} // namespace
} // namespace wide
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq,avx2")
// GCC 12 takes the intrinsics' deliberately undefined start values for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace widest {
namespace {
#define TAVELO_DITHER_WIDE 2
#include "tavelo_shared/processing/dither/jjn_ditherer_loop.h"
#undef TAVELO_DITHER_WIDE
} // namespace
} // namespace widest
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace {

constinit WideSwitch gWide;
constinit WideSwitch gWidest{processorHasAvx512};

template<bool kWarm, bool kBlackWhite, bool kFull>
void ditherWith(Run& run, uint8_t* out)
{
#if TAVELO_DITHER_HAS_WIDE
    if (gWide.on() && gWidest.on()) {
        widest::ditherAll<kWarm, kBlackWhite, kFull>(run, out);
        return;
    }
    if (gWide.on()) {
        wide::ditherAll<kWarm, kBlackWhite, kFull>(run, out);
        return;
    }
#endif
    portable::ditherAll<kWarm, kBlackWhite, kFull>(run, out);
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

bool plainHueBiasCanMove(int ink, double r, double g, double b) { return plainBiasCanMove(ink, factsOf(r, g, b)); }

double warmErrorDampen(double r, double g, double b) { return warmDampen(factsOf(r, g, b)); }

double pinkErrorDampen(bool warmTone, double r, double g, double b)
{
    return pinkDampen(warmTone, r, factsOf(r, g, b));
}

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

std::vector<uint8_t> jjnDitherArrays(const RgbPlanes& picture, const DitherInputs& in)
{
    const Bytes& r = picture.r;
    const Bytes& g = picture.g;
    const Bytes& b = picture.b;
    const int width = picture.width;
    const int height = picture.height;
    const BiasMaps* biasMaps = in.biasMaps;
    const Bytes* skinGate = in.skinGate;
    const Bytes* hairPlane = in.hairPlane;
    const Bytes* regionMap = in.regionMap;
    const double hairGolden = in.hairGolden;
    const double darkFieldMute = in.darkFieldMute;
    const double errorDiffusion = in.errorDiffusion;
    const double nearInkRamp = in.nearInkRamp;
    const double nearInkSnap = in.nearInkSnap;
    const double skinRose = in.skinRose;
    const std::optional<double> linearLightExponent =
        in.linearLight ? std::optional<double>(in.linearLightExponent) : std::nullopt;
    const int workers = in.workers;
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
            if (!hair[i])
                continue;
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
    run.weightedFinish = run.person || nearInkRamp > 0.0;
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
        for (int tap = 0; tap < 5; ++tap)
            run.plainWeight[dy][tap] = kJjnBelow[dy][tap] * 1.0 * errorDiffusion;
    run.jitter = &jitterTables();

    run.allocate();

    const bool full =
        run.person || run.regions || run.yellowMap || run.gate || run.hair || darkFieldMute > 0.0 || nearInkRamp > 0.0;
    std::array<std::unique_ptr<double[]>, 3> prePass;
    if (workers > 1 && (run.skinRoseOn || run.linearLightExponent))
        prePass = prePassInBands(run, workers);

    // With workers, the rows below are finished on a thread of their own
    // beside the scan (the same operations, so the same indices).
    FinishBeside beside;
    if (workers > 1)
        run.beside = &beside;

    std::vector<uint8_t> indices(n, 0);
    uint8_t* out = indices.data();
    if (in.blackAndWhite) {
        if (full)
            ditherWith<false, true, true>(run, out);
        else
            ditherWith<false, true, false>(run, out);
    } else if (in.warmTone) {
        if (full)
            ditherWith<true, false, true>(run, out);
        else
            ditherWith<true, false, false>(run, out);
    } else {
        if (full)
            ditherWith<false, false, true>(run, out);
        else
            ditherWith<false, false, false>(run, out);
    }
    return indices;
}

void allowWideDitherLoop(bool allowed) { gWide.allow(allowed); }

void allowAvx512DitherLoop(bool allowed) { gWidest.allow(allowed); }

} // namespace tavelo

// The panel ditherer's fast loop (pairs, AVX2, AVX-512, the finishing
// thread) against a plain pixel-by-pixel form of the same rules: a buffer of
// doubles, one pixel at a time, every tap spread and clamped on the spot.
// The goldens pin today's bytes; this shows they are the rules' bytes.
#include "tavelo_shared/processing/dither/blue_noise_table.h"
#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/people/person_plane.h"
#include "tavelo_shared/processing/people/portrait_folds.h"
#include "tests/support/dither_loop_builds.h"
#include "tests/support/preview_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace tavelo {
namespace {

double clampTo(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Eases from 0 to 1 with flat ends; 0.25 gives 0.15625 and 0.5 gives 0.5.
double smoothstep(double x) { return x <= 0 ? 0 : (x >= 1 ? 1 : x * x * (3 - 2 * x)); }
double clamp01(double x) { return clampTo(x, 0, 1); }

// The hue rules written out plainly, one colour at a time.
struct Facts {
    // Largest and smallest channel, their difference, the luma, and the hue in degrees. A grey has
    // no hue and keeps 0, so callers check the spread before trusting it.
    double mx, mn, spread, y, h;
};
Facts factsOf(double r, double g, double b)
{
    Facts f;
    f.mx = std::max({r, g, b});
    f.mn = std::min({r, g, b});
    f.spread = f.mx - f.mn;
    f.y = 0.299 * r + 0.587 * g + 0.114 * b;
    f.h = 0;
    if (f.spread > 0) {
        // Red is tried first, so ties go to it: yellow (255, 255, 0) gives 60, and magenta (255,
        // 0, 255) gives -60, which becomes 300.
        if (f.mx == r) {
            f.h = 60 * (g - b) / f.spread;
            if (f.h < 0)
                f.h += 360;
        } else if (f.mx == g) {
            f.h = 60 * ((b - r) / f.spread + 2);
        } else {
            f.h = 60 * ((r - g) / f.spread + 4);
        }
    }
    return f;
}

// Fills four amounts that are added to an ink's squared distance: yellow, red, blue, and a penalty
// for all coloured inks. A larger amount makes that ink less likely to be chosen.
void plainHueBiases(double* out, bool warmTone, double r, double g, double b)
{
    const Facts f = factsOf(r, g, b);
    double cp = 0;
    if (warmTone) {
        const double sat = f.mx > 1 ? f.spread / f.mx : 0;
        // Reddish pinks and magentas lose the penalty from luma 95 up, other colours from 160. A
        // grey of 80 gets 80000 * sqrt(1 - 80 / 160), about 56569.
        const double u = r == f.mx && f.spread >= 8 && f.h > 295 && f.h < 355 ? 95 : 160;
        if (f.y < u && sat < 0.28)
            cp = std::sqrt(1 - sat / 0.28) * 80000 * std::sqrt(clamp01(1 - f.y / u));
    }
    out[0] = out[1] = out[2] = 0;
    out[3] = cp;
    // Near-greys have no steady hue, so they stop here with the penalty already stored and the
    // three ink biases at zero.
    if (f.spread < 15)
        return;
    const double sat = f.spread / std::max(f.mx, 1.0);
    const double h = f.h;
    // 1 up to a saturation of 0.55, falling to 0 at 0.70.
    const double bRamp = clamp01(1 - (sat - 0.55) / (0.70 - 0.55));
    double d = 0;
    // Takes every warm-tone hue that the next branch could match, so that branch serves only
    // pictures without warm tone.
    if (warmTone && h >= 5 && h <= 58) {
        const double a = clamp01(1 - std::fabs(h - 30) / 25);
        const double c = clamp01((sat - 0.32) / (0.48 - 0.32));
        const double l = clamp01((f.y - 170) / 40);
        // Saturation from 0.32 to 0.48 takes away up to 55 percent of the bias, and luma from 170
        // to 210 gives it back.
        const double v = bRamp * (1 - c * 0.55 * (1 - l));
        // A floor for the yellower hues, rising from 42 to 47 and falling to 58, so strong
        // saturation does not remove their bias. The hue factor a still scales it and reaches 0 at
        // 55.
        const double i = h >= 42 ? clamp01((h - 42) / 5) * clamp01((58 - h) / 11) : 0;
        d = std::sqrt(sat) * 45000 * a * std::max(v, i);
    } else if (h >= 5 && h <= 55) {
        // Above a saturation of 0.55 the bias fades, but less so as the hue goes from 42 to 47;
        // from 47 on it stays whole.
        const double v = sat < 0.55 ? 1 : bRamp + (1 - bRamp) * clamp01((h - 42) / 5);
        d = std::sqrt(sat) * 45000 * v * clamp01(1 - std::fabs(h - 30) / 25);
    }
    // Pale yellows take the larger of the two biases, not their sum. Hue 50 at saturation 0.175
    // gives at least 20000 here.
    if (h >= 30 && h <= 70 && sat < 0.35)
        d = std::max(d, (1 - sat / 0.35) * 40000 * clamp01(1 - std::fabs(h - 50) / 20));
    double red = 0;
    if (h >= 300 && h <= 355 && sat < 0.72)
        red = (1 - sat / 0.72) * 38000 * clamp01(1 - std::fabs(h - 330) / 25);
    double blue = 0;
    if (warmTone && h > 300 && h <= 350) {
        // The weight is full only where hue, luma and saturation all agree: hue 305 to 335, luma
        // from 100, saturation 0.25 to 0.60. There blue costs 30000 more and the red bias drops to
        // 30 percent.
        const double w = clamp01((f.y - 50) / 50) * std::min(clamp01((h - 300) / 5), clamp01((350 - h) / 15))
                         * clamp01(sat / 0.25) * clamp01((0.75 - sat) / 0.15);
        blue = 30000 * w;
        red = red * (1 - 0.7 * w);
    }
    out[0] = d, out[1] = red, out[2] = blue;
}

// The share of a pixel's colour error to be levelled to its mean, from 0 to 0.65. It peaks at hue
// 30 and luma 200 and up; saturation from 0.3 to 0.5 lowers that peak to 0.26.
double plainWarmDampen(double r, double g, double b)
{
    const Facts f = factsOf(r, g, b);
    if (f.spread < 10 || f.y < 80 || f.h < 5 || f.h > 55)
        return 0;
    return clamp01(1 - std::fabs(f.h - 30) / 25) * clamp01((f.y - 80) / 120) * 0.65
           * (1 - 0.6 * clamp01((f.spread / std::max(f.mx, 1.0) - 0.3) / 0.2));
}

double plainPinkDampen(bool warmTone, double r, double g, double b)
{
    const Facts f = factsOf(r, g, b);
    if (f.spread < 10 || r != f.mx)
        return 0;
    double h = 60 * (g - b) / f.spread;
    if (h < 0)
        h += 360;
    // With red largest, the hue lies either in 0 to 60 or from 300 up, so this drops the orange
    // side and keeps the pinks.
    if (h < 300 || f.y < 60)
        return 0;
    const double n = f.spread / std::max(f.mx, 1.0);
    double result = clamp01(1 - std::fabs(h - 330) / 30) * clamp01(n / 0.6) * 0.7;
    // Warm tone sets a floor of up to 0.65 for hues to 350, full from luma 100 at saturations up
    // to 0.60 and gone at 0.75.
    if (warmTone && h <= 350)
        result = std::max(result, clamp01((0.75 - n) / 0.15) * 0.65 * clamp01((f.y - 50) / 50));
    return result;
}

// Uses the warm-tone rules throughout and narrows each double to float, as the maps store it; the
// exact comparison with the built maps depends on both.
BiasMaps plainBiasMaps(const RgbPlanes& p)
{
    BiasMaps maps;
    for (std::size_t i = 0; i < p.r.size(); ++i) {
        double out[4];
        plainHueBiases(out, true, p.r[i], p.g[i], p.b[i]);
        maps.yellow.push_back(static_cast<float>(out[0]));
        maps.red.push_back(static_cast<float>(out[1]));
        maps.blue.push_back(static_cast<float>(out[2]));
        maps.chromaPenalty.push_back(static_cast<float>(out[3]));
    }
    return maps;
}

// Settings for the plain form. The pointers are borrowed and must outlive the call; the picture is
// required, and any other pointer left null turns its rule off.
struct Inputs {
    const RgbPlanes* picture = nullptr;
    const BiasMaps* maps = nullptr;
    double darkFieldMute = 0;
    double errorDiffusion = 1;
    double hairGolden = 0;
    double nearInkRamp = 0;
    double nearInkSnap = 0;
    double skinRose = 0;
    bool blackAndWhite = false;
    const Bytes* gate = nullptr;
    const Bytes* hair = nullptr;
    const Bytes* regions = nullptr;
    bool warmTone = false;
    std::optional<double> linearLight;
};

// Prepares the whole picture first, then picks inks row by row while pushing each error on to
// pixels not yet visited. Returns one ink index per pixel, in row order.
std::vector<uint8_t> plainDither(const Inputs& in)
{
    const RgbPlanes& p = *in.picture;
    const int w = p.width;
    const int h = p.height;
    const std::size_t n = static_cast<std::size_t>(w) * h;

    // One weight for all the hair, taken from its mean colour in the untouched picture, before
    // jitter. An empty hair plane leaves it 0 and avoids dividing by zero.
    double gold = 0;
    if (in.hairGolden > 0 && in.hair) {
        double sr = 0, sg = 0, sb = 0, count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(*in.hair)[i])
                continue;
            sr += p.r[i], sg += p.g[i], sb += p.b[i], count += 1;
        }
        if (count > 0)
            gold = hairGoldWeight(sr / count, sg / count, sb / count) * in.hairGolden;
    }
    const std::optional<Bytes> person = closedPersonPlane(in.gate, in.hair, w, h);

    // Pre-pass: jitter, skin rose, linear light.
    std::vector<double> buf(3 * n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t pos = static_cast<std::size_t>(y) * w + x;
            // Unsigned arithmetic wraps by definition, so the jitter depends on the position alone
            // and repeats exactly from run to run.
            const uint32_t c =
                (static_cast<uint32_t>(y) * 668265263u + static_cast<uint32_t>(x) * 374761393u) & 0x7FFFFFFFu;
            // Each channel takes other bits of the hash and maps them to -3 to 3. At x 0, y 0 the
            // hash is 0, so a value of 128 becomes 125 in all three channels.
            double r = clampTo(p.r[pos] + 3 * (((c >> 8) & 0xFFFF) / 32767.5 - 1), 0, 255);
            double g = clampTo(p.g[pos] + 3 * (((c >> 16) & 0x7FFF) / 16383.5 - 1), 0, 255);
            double b = clampTo(p.b[pos] + 3 * (((c ^ (c >> 10)) & 0x3FF) / 511.5 - 1), 0, 255);
            if (in.skinRose > 0 && in.gate) {
                const int code = (*in.gate)[pos];
                const double y0 = 0.299 * r + 0.587 * g + 0.114 * b;
                // Gate code 2 counts only from luma 110, measured after the jitter.
                const double weight = (code == 1 || code == 4 || (code == 2 && y0 >= 110)) ? 1 : 0;
                const auto rose = paleRose(true, weight, r, g, b, in.skinRose);
                r = rose[0], g = rose[1], b = rose[2];
            }
            if (in.linearLight) {
                // Comes last, so the dither loop sees the converted values. With an exponent of
                // 2.2, 128 becomes about 56, while 0 and 255 stay.
                r = 255 * std::pow(r / 255, *in.linearLight);
                g = 255 * std::pow(g / 255, *in.linearLight);
                b = 255 * std::pow(b / 255, *in.linearLight);
            }
            buf[3 * pos] = r, buf[3 * pos + 1] = g, buf[3 * pos + 2] = b;
        }
    }

    // dx counts along the scan direction, so it is mirrored on rows that run right to left.
    struct Tap {
        int dx, dy;
        double f;
    };
    // The weights of each set add up to 1, so away from the edges an undamped error is passed on
    // whole.
    const std::vector<Tap> floyd = {{1, 0, 7.0 / 16}, {-1, 1, 3.0 / 16}, {0, 1, 5.0 / 16}, {1, 1, 1.0 / 16}};
    const std::vector<Tap> jarvis = {{1, 0, 7.0 / 48},  {2, 0, 5.0 / 48}, {-2, 1, 3.0 / 48}, {-1, 1, 5.0 / 48},
                                     {0, 1, 7.0 / 48},  {1, 1, 5.0 / 48}, {2, 1, 3.0 / 48},  {-2, 2, 1.0 / 48},
                                     {-1, 2, 3.0 / 48}, {0, 2, 5.0 / 48}, {1, 2, 3.0 / 48},  {2, 2, 1.0 / 48}};
    // The error is measured against these colours, while the ink is chosen by distance to the pure
    // inks. Black and white stand for themselves in both.
    double errorColour[kInkCount][3];
    for (int ink = 0; ink < kInkCount; ++ink) {
        const RelativeRow row = ink == kInkBlack   ? RelativeRow{0, 0, 0}
                                : ink == kInkWhite ? RelativeRow{255, 255, 255}
                                                   : lumConservePalette(ink, 0.0);
        for (int c = 0; c < 3; ++c)
            errorColour[ink][c] = row[c];
    }

    std::vector<uint8_t> out(n, 0);
    for (int y = 0; y < h; ++y) {
        // Odd rows run backwards: in a picture 150 wide, row 1 starts at x 149 and its first tap
        // goes to 148.
        const int dir = (y & 1) ? -1 : 1;
        for (int step = 0; step < w; ++step) {
            const int x = dir > 0 ? step : w - 1 - step;
            const std::size_t pos = static_cast<std::size_t>(y) * w + x;
            const double r = buf[3 * pos], g = buf[3 * pos + 1], b = buf[3 * pos + 2];
            const bool inPerson = person && (*person)[pos];
            // The noise tile repeats every 64 pixels and acts at half strength on a person. It
            // moves only the colour used for the choice, not the one the error is taken from.
            const double t = kBlueNoiseTable[(y & 63) * 64 + (x & 63)] * (inPerson ? 12.0 : 24.0);
            const double cr = clampTo(r + t, 0, 255), cg = clampTo(g + t, 0, 255), cb = clampTo(b + t, 0, 255);
            const int cls = in.regions ? (*in.regions)[pos] : 0;

            double bias[4];
            plainHueBiases(bias, in.warmTone, r, g, b);
            // Maps replace the yellow bias worked out from the pixel as it stands now. The red and
            // blue biases still follow the pixel with its carried error.
            double yellow = in.maps ? in.maps->yellow[pos] : bias[0];
            double red = bias[1];
            double cp = bias[3];
            if (cls == 1 || cls == 3)
                yellow += 11000;
            if (cls == 1)
                red += 9000;
            if (cls == 3)
                red += 18000;
            // Gate code 2 clears the penalty altogether, even where a map holds one; elsewhere the
            // larger of map and pixel counts.
            if (in.gate && (*in.gate)[pos] == 2)
                cp = 0;
            else if (in.maps)
                cp = std::max<double>(in.maps->chromaPenalty[pos], cp);
            const double goldHere = in.hairGolden > 0 && in.hair && (*in.hair)[pos] ? gold : 0;
            const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
            const double spread = std::max({r, g, b}) - std::min({r, g, b});
            // Marks dark, dull pixels: 1 up to luma 80 with a spread up to 15, and 0 from luma 150
            // or a spread of 32. Luma 115 in a grey gives 0.5.
            const double field = smoothstep((150 - luma) / 70) * smoothstep((32 - spread) / 17);
            const double mute = in.darkFieldMute > 0 && !inPerson ? field * in.darkFieldMute * 200000 : 0;

            int ink = 0;
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j < (in.blackAndWhite ? 2 : kInkCount); ++j) {
                const double dr = cr - kPureInks[j][0], dg = cg - kPureInks[j][1], db = cb - kPureInks[j][2];
                // Green misses weigh most: 10 levels off in green cost 400, in blue 300, in red
                // 200.
                double cost = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
                // A gold weight of 0.5 makes yellow 10000 cheaper and red 50000 dearer for a hair
                // pixel.
                if (j == kInkYellow)
                    cost += yellow - 20000 * goldHere;
                if (j == kInkRed)
                    cost += red + 100000 * goldHere;
                if (j == kInkBlue)
                    cost += bias[2];
                // All coloured inks pay the penalty, but blue is spared the mute, so it stays
                // within reach in dark fields.
                if (j >= kInkYellow)
                    cost += cp + (j == kInkBlue ? 0 : mute);
                // Strictly less, so on a tie the ink with the lower index stays. The fast loop has
                // to settle ties the same way to give equal bytes.
                if (cost < best)
                    best = cost, ink = j;
            }
            out[pos] = static_cast<uint8_t>(ink);

            double e[3] = {r - errorColour[ink][0], g - errorColour[ink][1], b - errorColour[ink][2]};
            const double damp =
                cls != 0 ? 0 : std::max(plainWarmDampen(r, g, b), inPerson ? 0 : field * in.darkFieldMute);
            if (damp > 0) {
                // Levelling keeps the sum of the error and removes part of its colour: (30, 0, 0)
                // at 0.5 becomes (20, 5, 5).
                const double mean = (e[0] + e[1] + e[2]) / 3;
                for (double& v : e)
                    v = v * (1 - damp) + mean * damp;
            }
            if (ink == kInkRed) {
                const double pink = plainPinkDampen(in.warmTone, r, g, b);
                if (pink > 0) {
                    // Pulls green and blue towards the red error, which stays as it is: (20, -10,
                    // 0) at 0.5 becomes (20, 5, 10).
                    e[1] = e[1] * (1 - pink) + pink * e[0];
                    e[2] = e[2] * (1 - pink) + pink * e[0];
                }
            }
            // The share of the error to carry on. The order of the tests matters: a region pixel,
            // or white chosen for a clearly coloured pixel, carries everything before the snap is
            // looked at.
            double s = 1;
            if (cls != 0) {
                s = 1;
            } else if (ink == kInkWhite && std::max({cr, cg, cb}) - std::min({cr, cg, cb}) > 24) {
                s = 1;
            } else if (best < in.nearInkSnap * in.nearInkSnap) {
                // A snap of 20 drops the error of any choice that costs less than 400.
                s = 0;
            } else if (ink <= kInkWhite && in.nearInkRamp > 0) {
                // Only black and white get here, and their cost holds no bias, so the root is of a
                // plain squared distance. With snap 4 and ramp 10, a distance of 9 carries half.
                const double q = std::sqrt(best);
                s = q >= in.nearInkSnap + in.nearInkRamp ? 1 : (q - in.nearInkSnap) / in.nearInkRamp;
            }
            for (const Tap& tap : inPerson ? floyd : jarvis) {
                const int tx = x + tap.dx * dir;
                const int ty = y + tap.dy;
                // A share that would land outside is dropped, not spread over the other taps.
                if (tx < 0 || tx >= w || ty >= h)
                    continue;
                const double weight = tap.f * s * in.errorDiffusion;
                double* target = &buf[3 * (static_cast<std::size_t>(ty) * w + tx)];
                // Clamped after each single addition, so the order of arrival matters: 250 plus 10
                // minus 10 ends at 245, where adding the errors up first would give 250.
                for (int c = 0; c < 3; ++c)
                    target[c] = clampTo(target[c] + e[c] * weight, 0, 255);
            }
        }
    }
    return out;
}

TEST(JjnDithererReference, FastLoopGivesThePlainFormsInks)
{
    const test::SyntheticPhoto photo = test::syntheticPhoto(150, 200);
    const RgbPlanes picture = readRgbPlanes(EinkImage::fromBytes(photo.pixels, photo.width, photo.height, 3));
    const std::size_t n = photo.skin.size();
    // Regions over the face (some saturated red, the mouth dark); an eye band in the gate.
    Bytes regions(n, 0);
    // A copy, so that marking the eye band leaves the photo's own skin plane unchanged.
    Bytes gate = photo.skin;
    for (std::size_t i = 0; i < n; ++i) {
        if (photo.skin[i] == 1)
            regions[i] = i % 7 == 0 ? 3 : 1;
        if (photo.skin[i] == 4)
            regions[i] = 2;
        // Every ninth row of the face turns to code 2 while its region stays 1 or 3, so both rules
        // meet on the same pixels.
        if (photo.skin[i] == 1 && (i / photo.width) % 9 == 0)
            gate[i] = 2;
    }
    // Both loops get these same maps, so a difference in building maps cannot show up here as a
    // difference in dithering.
    const BiasMaps maps = plainBiasMaps(picture);

    struct Case {
        const char* name;
        bool portrait; // gate, hair, regions, maps and the app's portrait values
        bool warmTone;
        bool blackAndWhite;
        double nearInkSnap;
        std::optional<double> linearLight;
    };
    const Case cases[] = {
        {"plain", false, false, false, 0, std::nullopt},
        {"warm tone", false, true, false, 0, std::nullopt},
        {"snap", false, false, false, 20, std::nullopt},
        {"portrait", true, true, false, 4, std::nullopt},
        {"portrait without warm tone", true, false, false, 4, std::nullopt},
        {"black and white", true, false, true, 4, std::nullopt},
        {"linear light", true, true, false, 4, 2.2},
    };
    for (const Case& c : cases) {
        Inputs in;
        in.picture = &picture;
        in.warmTone = c.warmTone;
        in.blackAndWhite = c.blackAndWhite;
        in.nearInkSnap = c.nearInkSnap;
        in.linearLight = c.linearLight;
        if (c.portrait) {
            // Without warm tone no maps are given, so the portrait cases also cover biases worked
            // out pixel by pixel.
            in.maps = c.warmTone ? &maps : nullptr;
            in.darkFieldMute = 0.5;
            in.errorDiffusion = 0.9;
            in.hairGolden = 0.5;
            in.nearInkRamp = 10;
            in.skinRose = 0.3;
            in.gate = &gate;
            in.hair = &photo.hair;
            in.regions = &regions;
        }
        // Worked out once per case; every build and worker count must then give these same bytes.
        const std::vector<uint8_t> expected = plainDither(in);
        for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
            testing::useDitherLoop(build);
            for (const int workers : {1, 3}) {
                DitherInputs inputs;
                inputs.biasMaps = in.maps;
                inputs.darkFieldMute = in.darkFieldMute;
                inputs.errorDiffusion = in.errorDiffusion;
                inputs.hairGolden = in.hairGolden;
                inputs.nearInkRamp = in.nearInkRamp;
                inputs.nearInkSnap = in.nearInkSnap;
                inputs.skinRose = in.skinRose;
                inputs.blackAndWhite = in.blackAndWhite;
                inputs.skinGate = in.gate;
                inputs.hairPlane = in.hair;
                inputs.regionMap = in.regions;
                inputs.warmTone = in.warmTone;
                inputs.linearLight = in.linearLight.has_value();
                inputs.linearLightExponent = in.linearLight.value_or(1.0);
                inputs.workers = workers;
                const std::vector<uint8_t> fast = jjnDitherArrays(picture, inputs);
                // std::mismatch reads the second range as far as the first one goes, so the sizes
                // must agree before it runs.
                ASSERT_EQ(fast.size(), expected.size());
                const auto mismatch = std::mismatch(fast.begin(), fast.end(), expected.begin());
                EXPECT_TRUE(mismatch.first == fast.end())
                    << c.name << build.label << ", " << workers << " workers: first difference at pixel "
                    << (mismatch.first - fast.begin());
            }
        }
    }
    // The chosen loop outlasts the calls above, so the widest one is put back for whatever runs
    // next.
    testing::useWidestDitherLoop();
}

// The hue rules and the bias maps against their plain forms, over a grid that
// meets every hue range end (steps of 255 / 60 give whole hues at full
// spread), plus off-grid colours the carried error makes.
TEST(JjnDithererReference, HueRulesAndBiasMapsAreThePlainForms)
{
    // 31 steps in each channel, 0 to 255, make 29791 colours, greys and black among them.
    std::vector<std::array<double, 3>> colours;
    for (int i = 0; i <= 30; ++i)
        for (int j = 0; j <= 30; ++j)
            for (int k = 0; k <= 30; ++k)
                colours.push_back({i * 8.5, j * 8.5, k * 8.5});
    for (int i = 0; i < 20000; ++i) {
        const uint32_t c = ditherHash(i % 173, i / 173);
        // Scales pieces of the hash to fractions between 0 and 255, which the even grid above does
        // not reach.
        colours.push_back(
            {(c & 0xFFF) * 255.0 / 4095, ((c >> 12) & 0x3FF) * 255.0 / 1023, ((c >> 5) & 0x7FF) * 0.1245});
    }
    // Steps of 4.25 at full spread are one degree each: the first run covers hues 60 down to 0,
    // the second 360 down to 300.
    for (int i = 0; i <= 60; ++i)
        colours.push_back({255, 255 - i * 4.25, 0}), colours.push_back({255, 0, i * 4.25});
    for (const auto& [r, g, b] : colours) {
        for (const bool warm : {false, true}) {
            double fast[4], plain[4];
            hueBiasesInto(fast, warm, r, g, b);
            plainHueBiases(plain, warm, r, g, b);
            // Exact equality of doubles, so even reordering a sum or product in one form can fail
            // this through rounding.
            for (int v = 0; v < 4; ++v)
                ASSERT_EQ(fast[v], plain[v]) << v << " of " << r << " " << g << " " << b << " " << warm;
            ASSERT_EQ(pinkErrorDampen(warm, r, g, b), plainPinkDampen(warm, r, g, b)) << r << " " << g << " " << b;
        }
        // Takes no warm-tone flag, so one check per colour is enough.
        ASSERT_EQ(warmErrorDampen(r, g, b), plainWarmDampen(r, g, b)) << r << " " << g << " " << b;
    }

    const test::SyntheticPhoto photo = test::syntheticPhoto(60, 80);
    const RgbPlanes picture = readRgbPlanes(EinkImage::fromBytes(photo.pixels, photo.width, photo.height, 3));
    // Here the maps are compared as floats, over a whole picture, and all four must match value
    // for value.
    const BiasMaps fast = buildBiasMaps(picture.r, picture.g, picture.b, picture.r.size());
    const BiasMaps plain = plainBiasMaps(picture);
    EXPECT_EQ(fast.yellow, plain.yellow);
    EXPECT_EQ(fast.red, plain.red);
    EXPECT_EQ(fast.blue, plain.blue);
    EXPECT_EQ(fast.chromaPenalty, plain.chromaPenalty);
}

} // namespace
} // namespace tavelo

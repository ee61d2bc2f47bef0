// The panel ditherer's fast loop (pairs, AVX2, AVX-512, the finishing
// thread) against a plain pixel-by-pixel form of the same rules: a buffer of
// doubles, one pixel at a time, every tap spread and clamped on the spot.
// The goldens pin today's bytes; this shows they are the rules' bytes.
#include "processing/preview/preview_fixtures.h"
#include "processing/speed/dither_loop_builds.h"
#include "tavelo_shared/processing/blue_noise_table.h"
#include "tavelo_shared/processing/eink_image.h"
#include "tavelo_shared/processing/eink_palette.h"
#include "tavelo_shared/processing/jjn_ditherer.h"
#include "tavelo_shared/processing/person_plane.h"
#include "tavelo_shared/processing/portrait_folds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tavelo {
namespace {

double clampTo(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Eases from 0 to 1 with flat ends: 0.25 gives 0.156, 0.5 gives 0.5, and input outside 0 to 1 is
// held at the ends.
double smoothstep(double x) { return x <= 0 ? 0 : (x >= 1 ? 1 : x * x * (3 - 2 * x)); }

// The settings of one run, handed alike to plainDither and jjnDitherArrays. The pointers are
// borrowed; picture must be set, while null in the others switches that influence off.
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

// Returns one ink index per pixel. A first pass fills the buffer, then a second picks inks from it
// while adding each pixel's error to neighbours still to come.
std::vector<uint8_t> plainDither(const Inputs& in)
{
    const RgbPlanes& p = *in.picture;
    const int w = p.width;
    const int h = p.height;
    const std::size_t n = static_cast<std::size_t>(w) * h;

    // One gold weight for the whole picture, taken from the mean colour of the hair pixels; it
    // stays 0 when the plane marks none.
    double gold = 0;
    if (in.hairGolden > 0 && in.hair) {
        double sr = 0, sg = 0, sb = 0, count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(*in.hair)[i]) continue;
            sr += p.r[i], sg += p.g[i], sb += p.b[i], count += 1;
        }
        if (count > 0) gold = hairGoldWeight(sr / count, sg / count, sb / count) * in.hairGolden;
    }
    const std::optional<Bytes> person = closedPersonPlane(in.gate, in.hair, w, h);

    // Pre-pass: jitter, skin rose, linear light.
    std::vector<double> buf(3 * n);
    // Has to finish for the whole picture before any ink is picked: otherwise the rose tint and
    // the power curve would also act on error already spread into the buffer.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t pos = static_cast<std::size_t>(y) * w + x;
            // Unsigned arithmetic wraps by definition, so the hash depends on x and y alone and
            // repeats on every run. Each channel takes its own bits and moves by -3 to +3; pixel
            // (0, 0) hashes to 0 and gets -3 in all three.
            const uint32_t c = (static_cast<uint32_t>(y) * 668265263u + static_cast<uint32_t>(x) * 374761393u) & 0x7FFFFFFFu;
            double r = clampTo(p.r[pos] + 3 * (((c >> 8) & 0xFFFF) / 32767.5 - 1), 0, 255);
            double g = clampTo(p.g[pos] + 3 * (((c >> 16) & 0x7FFF) / 16383.5 - 1), 0, 255);
            double b = clampTo(p.b[pos] + 3 * (((c ^ (c >> 10)) & 0x3FF) / 511.5 - 1), 0, 255);
            if (in.skinRose > 0 && in.gate) {
                const int code = (*in.gate)[pos];
                const double y0 = 0.299 * r + 0.587 * g + 0.114 * b;
                // Code 2 takes the tint only from luma 110 up, measured after the jitter; other
                // codes than 1, 2 and 4 get none.
                const double weight = (code == 1 || code == 4 || (code == 2 && y0 >= 110)) ? 1 : 0;
                const auto rose = paleRose(true, weight, r, g, b, in.skinRose);
                r = rose[0], g = rose[1], b = rose[2];
            }
            // Keeps 0 and 255 in place and darkens what lies between: with 2.2, 128 becomes about
            // 56.
            if (in.linearLight) {
                r = 255 * std::pow(r / 255, *in.linearLight);
                g = 255 * std::pow(g / 255, *in.linearLight);
                b = 255 * std::pow(b / 255, *in.linearLight);
            }
            buf[3 * pos] = r, buf[3 * pos + 1] = g, buf[3 * pos + 2] = b;
        }
    }

    struct Tap {
        int dx, dy;
        double f;
    };
    // Both sets of weights add up to 1 (16/16 and 48/48), so an undamped error is passed on whole.
    // The dx values are for a row walked left to right.
    const std::vector<Tap> floyd = {{1, 0, 7.0 / 16}, {-1, 1, 3.0 / 16}, {0, 1, 5.0 / 16}, {1, 1, 1.0 / 16}};
    const std::vector<Tap> jarvis = {{1, 0, 7.0 / 48},  {2, 0, 5.0 / 48},  {-2, 1, 3.0 / 48}, {-1, 1, 5.0 / 48},
                                     {0, 1, 7.0 / 48},  {1, 1, 5.0 / 48},  {2, 1, 3.0 / 48},  {-2, 2, 1.0 / 48},
                                     {-1, 2, 3.0 / 48}, {0, 2, 5.0 / 48},  {1, 2, 3.0 / 48},  {2, 2, 1.0 / 48}};
    // The error is measured against these colours, while the ink is chosen by distance to
    // kPureInks; the two tables are not interchangeable.
    double errorColour[kInkCount][3];
    for (int ink = 0; ink < kInkCount; ++ink) {
        const RelativeRow row = ink == kInkBlack   ? RelativeRow{0, 0, 0}
                                : ink == kInkWhite ? RelativeRow{255, 255, 255}
                                                   : lumConservePalette(ink, 0.0);
        for (int c = 0; c < 3; ++c) errorColour[ink][c] = row[c];
    }

    std::vector<uint8_t> out(n, 0);
    for (int y = 0; y < h; ++y) {
        // Odd rows run right to left and the taps are mirrored with them, so error lands only on
        // unvisited pixels. At width 150, row 1 starts at x 149 and its first tap goes to 148.
        const int dir = (y & 1) ? -1 : 1;
        for (int step = 0; step < w; ++step) {
            const int x = dir > 0 ? step : w - 1 - step;
            const std::size_t pos = static_cast<std::size_t>(y) * w + x;
            const double r = buf[3 * pos], g = buf[3 * pos + 1], b = buf[3 * pos + 2];
            const bool inPerson = person && (*person)[pos];
            // The noise tile repeats every 64 pixels and is half as strong inside the person. It
            // enters only cr, cg and cb, which steer the choice; the error is later taken from r,
            // g and b, so noise is not carried to neighbours.
            const double t = kBlueNoiseTable[(y & 63) * 64 + (x & 63)] * (inPerson ? 12.0 : 24.0);
            const double cr = clampTo(r + t, 0, 255), cg = clampTo(g + t, 0, 255), cb = clampTo(b + t, 0, 255);
            const int cls = in.regions ? (*in.regions)[pos] : 0;

            double bias[4];
            hueBiasesInto(bias, in.warmTone, r, g, b);
            // The map replaces the computed yellow bias, whereas red keeps following the buffer
            // and the chroma penalty takes the larger of both.
            double yellow = in.maps ? in.maps->yellow[pos] : bias[0];
            double red = bias[1];
            double cp = bias[3];
            // Biases are added to a squared distance, so a higher value makes the ink rarer. 11000
            // weighs as much as a green difference of about 52, since 4 * 52.4 * 52.4 is about
            // 11000.
            if (cls == 1 || cls == 3) yellow += 11000;
            if (cls == 1) red += 9000;
            if (cls == 3) red += 18000;
            if (in.gate && (*in.gate)[pos] == 2) cp = 0;
            else if (in.maps) cp = std::max<double>(in.maps->chromaPenalty[pos], cp);
            const double goldHere = in.hairGolden > 0 && in.hair && (*in.hair)[pos] ? gold : 0;
            const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
            const double spread = std::max({r, g, b}) - std::min({r, g, b});
            // Full for luma up to 80 and spread up to 15, gone from luma 150 or spread 32. Luma
            // 115 with spread 10 gives 0.5, which at darkFieldMute 0.5 adds 50000 to yellow and
            // red outside the person.
            const double field = smoothstep((150 - luma) / 70) * smoothstep((32 - spread) / 17);
            const double mute = in.darkFieldMute > 0 && !inPerson ? field * in.darkFieldMute * 200000 : 0;

            int ink = 0;
            double best = std::numeric_limits<double>::infinity();
            // Relies on the ink order: black and white come first, the coloured inks start at
            // kInkYellow.
            for (int j = 0; j < (in.blackAndWhite ? 2 : kInkCount); ++j) {
                const double dr = cr - kPureInks[j][0], dg = cg - kPureInks[j][1], db = cb - kPureInks[j][2];
                double cost = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
                if (j == kInkYellow) cost += yellow - 20000 * goldHere;
                if (j == kInkRed) cost += red + 100000 * goldHere;
                if (j == kInkBlue) cost += bias[2];
                if (j >= kInkYellow) cost += cp + (j == kInkBlue ? 0 : mute);
                // Strictly less, so a tie goes to the lower ink index. The winning cost, biases
                // included, is used again for the snap test.
                if (cost < best) best = cost, ink = j;
            }
            out[pos] = static_cast<uint8_t>(ink);

            double e[3] = {r - errorColour[ink][0], g - errorColour[ink][1], b - errorColour[ink][2]};
            // Any region class, the dark class 2 included, switches this damping off.
            const double damp =
                cls != 0 ? 0 : std::max(warmErrorDampen(r, g, b), inPerson ? 0 : field * in.darkFieldMute);
            if (damp > 0) {
                // Pulls the channels towards their mean, which keeps their sum: (30, 0, -60) at
                // 0.5 becomes (10, -5, -35).
                const double mean = (e[0] + e[1] + e[2]) / 3;
                for (double& v : e) v = v * (1 - damp) + mean * damp;
            }
            if (ink == kInkRed) {
                // Works on the already damped error: green and blue move towards the red error,
                // which itself stays as it is.
                const double pink = pinkErrorDampen(in.warmTone, r, g, b);
                if (pink > 0) {
                    e[1] = e[1] * (1 - pink) + pink * e[0];
                    e[2] = e[2] * (1 - pink) + pink * e[0];
                }
            }
            // The share of the error passed on; the first matching case wins. A region pixel, or a
            // clearly tinted one that got white, passes all of it even within snap distance. With
            // snap 4 and ramp 10, a distance below 4 passes nothing, 9 passes half and 14 or more
            // everything.
            double s = 1;
            if (cls != 0) {
                s = 1;
            } else if (ink == kInkWhite && std::max({cr, cg, cb}) - std::min({cr, cg, cb}) > 24) {
                s = 1;
            } else if (best < in.nearInkSnap * in.nearInkSnap) {
                s = 0;
            } else if (ink <= kInkWhite && in.nearInkRamp > 0) {
                // Only black and white get here, and their cost has no bias, so the root is a true
                // distance.
                const double q = std::sqrt(best);
                s = q >= in.nearInkSnap + in.nearInkRamp ? 1 : (q - in.nearInkSnap) / in.nearInkRamp;
            }
            // The pixel giving the error picks the kernel, not the one receiving it. Shares
            // falling outside the picture are dropped, not handed to other taps.
            for (const Tap& tap : inPerson ? floyd : jarvis) {
                const int tx = x + tap.dx * dir;
                const int ty = y + tap.dy;
                if (tx < 0 || tx >= w || ty >= h) continue;
                const double weight = tap.f * s * in.errorDiffusion;
                double* target = &buf[3 * (static_cast<std::size_t>(ty) * w + tx)];
                // Clamping at every tap makes the order count: 250 with +10 and then -10 ends at
                // 245, not 250.
                for (int c = 0; c < 3; ++c) target[c] = clampTo(target[c] + e[c] * weight, 0, 255);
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
    Bytes gate = photo.skin;
    // The regions follow the untouched skin plane, so pixels in the eye rows keep class 1 or 3
    // while their gate code becomes 2.
    for (std::size_t i = 0; i < n; ++i) {
        if (photo.skin[i] == 1) regions[i] = i % 7 == 0 ? 3 : 1;
        if (photo.skin[i] == 4) regions[i] = 2;
        if (photo.skin[i] == 1 && (i / photo.width) % 9 == 0) gate[i] = 2;
    }
    const BiasMaps maps = buildBiasMaps(picture.r, picture.g, picture.b, n);

    struct Case {
        const char* name;
        bool portrait;  // gate, hair, regions, maps and the app's portrait values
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
            // Without warm tone the portrait case runs without maps, which covers the biases
            // computed per pixel.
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
        // Computed once per case, as neither the loop build nor the number of workers may change
        // the inks.
        const std::vector<uint8_t> expected = plainDither(in);
        for (const testing::DitherLoopBuild& build : testing::kDitherLoopBuilds) {
            testing::useDitherLoop(build);
            for (const int workers : {1, 3}) {
                const std::vector<uint8_t> fast = jjnDitherArrays(
                    picture.r, picture.g, picture.b, picture.width, picture.height, in.maps, in.darkFieldMute,
                    in.errorDiffusion, in.hairGolden, in.nearInkRamp, in.nearInkSnap, in.skinRose, in.blackAndWhite,
                    in.gate, in.hair, in.regions, in.warmTone, in.linearLight, workers);
                // Must hold before the comparison, which reads as many expected values as fast
                // has.
                ASSERT_EQ(fast.size(), expected.size());
                const auto mismatch = std::mismatch(fast.begin(), fast.end(), expected.begin());
                EXPECT_TRUE(mismatch.first == fast.end())
                    << c.name << build.label << ", " << workers << " workers: first difference at pixel "
                    << (mismatch.first - fast.begin());
            }
        }
    }
    // The chosen build outlasts the loop above, so it is set back for whatever runs next.
    testing::useWidestDitherLoop();
}

} // namespace
} // namespace tavelo

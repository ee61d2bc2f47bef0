// The Ostromoukhov ditherer and the basic processor's tone stage and
// ditherer against plain forms of their rules: whole working buffers, every
// step written out, no row rings. Each fixture is built so that every branch
// (snap zone, ramp, dampers, dark-field cost, clamps) fires, and the
// reference counts that it did.
#include "tests/support/preview_fixtures.h"

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/dither/ostromoukhov_ditherer.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"
#include "tavelo_shared/processing/tone/white_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tavelo {
namespace {

// The synthetic portrait with rows of near-white, near-black and dark grey
// added, where the snap zone, the ramp and the dark-field rules act.
EinkImage mixedPicture(int width, int height)
{
    // Rows 0 to 17 are painted over, so height must be at least 18; the portrait remains from row
    // 18 down.
    const test::SyntheticPhoto photo = test::syntheticPhoto(width, height);
    EinkImage image = EinkImage::fromBytes(photo.pixels, width, height, 3);
    for (int x = 0; x < width; ++x) {
        // A grey that is d away from black or white has a distance of 3 * d in the ditherer's
        // cost. The light rows span 33 to 0 and the dark rows 0 to 24, before noise, which covers
        // both the snap of 6 and much of the ramp up to 31 in the third case below.
        const uint8_t light = static_cast<uint8_t>(244 + x % 12);
        const uint8_t dark = static_cast<uint8_t>(x % 9);
        // With green 4 higher the spread stays under 15, and the brightness of about 72 to 111
        // keeps the dark-field factor between 1 and roughly 0.58.
        const uint8_t grey = static_cast<uint8_t>(70 + x % 40);
        for (int y = 0; y < 6; ++y)
            image.setRgb(x, y, Rgb{light, light, light});
        for (int y = 6; y < 10; ++y)
            image.setRgb(x, y, Rgb{dark, dark, dark});
        for (int y = 10; y < 14; ++y)
            image.setRgb(x, y, Rgb{grey, static_cast<uint8_t>(grey + 4), grey});
        for (int y = 14; y < 18; ++y)
            image.setRgb(x, y, Rgb{230, 150, 170}); // pink, chooses red now and then
    }
    return image;
}

// ---- Ostromoukhov -----------------------------------------------------

struct OstroKey {
    int level;
    // Raw weights for right, down-back and down. Their sums differ from key to key, so they must
    // be normalised before they are mixed.
    double w[3];
};
// Levels must rise strictly from 0 to 127: a repeated level would divide by zero in the
// interpolation, and a missing end would leave zero weights in the table.
const OstroKey kOstroKeys[] = {
    {0, {13, 0, 5}},
    {1, {1300249, 0, 499250}},
    {2, {214114, 287, 99357}},
    {3, {351854, 0, 199965}},
    {4, {801100, 0, 490999}},
    {10, {704075, 297466, 303694}},
    {22, {46613, 31917, 21469}},
    {32, {47482, 30617, 21900}},
    {44, {43024, 42131, 14826}},
    {64, {36411, 43219, 20369}},
    {72, {38477, 53843, 7678}},
    {77, {40503, 51547, 7948}},
    {85, {35865, 34108, 30026}},
    {95, {34117, 36899, 28983}},
    {102, {35464, 35049, 29485}},
    {107, {16477, 18810, 14712}},
    {112, {33360, 37954, 28685}},
    {127, {35269, 36066, 28664}},
};

std::vector<std::array<double, 3>> referenceOstroTable()
{
    std::vector<std::array<double, 3>> table(128, {0, 0, 0});
    auto normal = [](const OstroKey& k) {
        const double sum = k.w[0] + k.w[1] + k.w[2];
        return std::array<double, 3>{k.w[0] / sum, k.w[1] / sum, k.w[2] / sum};
    };
    for (std::size_t i = 0; i + 1 < std::size(kOstroKeys); ++i) {
        const OstroKey& k0 = kOstroKeys[i];
        const OstroKey& k1 = kOstroKeys[i + 1];
        const auto w0 = normal(k0);
        const auto w1 = normal(k1);
        // The upper key is included so that the last pair fills level 127. Inner keys are written
        // twice, the second time with offset 0, which gives exactly their own weights. Level 16,
        // halfway between 10 and 22, gets a right weight of about 0.5028.
        for (int e = k0.level; e <= k1.level; ++e)
            for (int c = 0; c < 3; ++c)
                table[e][c] = w0[c] + (w1[c] - w0[c]) * (e - k0.level) / (k1.level - k0.level);
    }
    return table;
}

double smoothStep(double t) { return t <= 0 ? 0 : t >= 1 ? 1 : t * t * (3 - 2 * t); }
// Stays a double, since rounding here would lose the fractions of diffused error.
double clampByte(double v) { return std::clamp(v, 0.0, 255.0); }

// The test cases fill this by position, so reordering the fields would silently change what they
// mean.
struct OstroParams {
    bool blackAndWhite;
    bool warm;
    double darkFieldMute, errorDiffusion, nearInkRamp, nearInkSnap;
};

struct OstroCounts {
    int snapped = 0;  // v = 0 inside the snap zone
    int ramped = 0;   // 0 < v < 1
    int damped = 0;   // u > 0
    int pink = 0;     // q > 0 on a red pick
    int darkCost = 0; // X > 0
};

// Jitters the whole picture into one buffer first, then walks it in alternating directions,
// choosing an ink per pixel and pushing the error into pixels not yet visited. The counts are
// added to and not reset, so the caller starts them at zero.
std::vector<int32_t> referenceOstro(const EinkImage& image, const OstroParams& p, OstroCounts& counts)
{
    const int W = image.width();
    const int H = image.height();
    const auto table = referenceOstroTable();
    // The products need 64 bits; in int they would overflow within a few columns. The mask leaves
    // 31 bits, and pixel (0, 0) hashes to 0.
    auto hashOf = [](long long x, long long y) {
        return static_cast<uint32_t>((x * 374761393LL + y * 668265263LL) & 0x7fffffffLL);
    };
    std::vector<double> buf(static_cast<std::size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const uint32_t h = hashOf(x, y);
            const Rgb px = image.rgb(x, y);
            double* o = &buf[(static_cast<std::size_t>(y) * W + x) * 3];
            // Red, green and blue read different mixes of hash bits, so the jitter of up to 3
            // either way is coloured and not a plain grey shift. As the hash has 31 bits, h >> 16
            // ends at 32767, hence green's smaller divisor.
            o[0] = clampByte(px.r + (((h >> 8) & 0xffff) / 32767.5 - 1) * 3);
            o[1] = clampByte(px.g + ((h >> 16) / 16383.5 - 1) * 3);
            o[2] = clampByte(px.b + (((h ^ (h >> 10)) & 0x3ff) / 511.5 - 1) * 3);
        }
    }
    auto at = [&](int x, int y) { return &buf[(static_cast<std::size_t>(y) * W + x) * 3]; };
    std::vector<int32_t> result(static_cast<std::size_t>(W) * H, 0);
    // Inks 0 and 1 are black and white, so cutting the list at two is all that black-and-white
    // mode needs.
    const int candidates = p.blackAndWhite ? 2 : 6;
    for (int y = 0; y < H; ++y) {
        // Even rows run left to right and odd rows right to left; s also mirrors the error targets
        // below. With W = 71, row 1 starts at x = 70.
        const int s = y % 2 == 0 ? 1 : -1;
        for (int k = 0; k < W; ++k) {
            const int x = s > 0 ? k : W - 1 - k;
            const double r = at(x, y)[0], g = at(x, y)[1], b = at(x, y)[2];
            const uint32_t h = hashOf(x, y);
            // One offset of up to 5 either way for all three channels. It enters the ink choice
            // alone: the error is taken from r, g and b without it, so the noise varies the
            // pattern without being diffused itself.
            const double n = (((h >> 10) & 0x3ff) / 511.5 - 1) * 5;
            const double nr = clampByte(r + n), ng = clampByte(g + n), nb = clampByte(b + n);
            double pen[4];
            hueBiasesInto(pen, p.warm, r, g, b);
            const double Y = 0.299 * r + 0.587 * g + 0.114 * b;
            const double spread = std::max({r, g, b}) - std::min({r, g, b});
            // Full at brightness 80 or less with a spread of 15 or less, and zero from brightness
            // 150 or spread 32. Brightness 115 with a small spread gives 0.5.
            const double field = smoothStep((150 - Y) / 70) * smoothStep((32 - spread) / 17);
            // With a mute of 0.6 this reaches 120000, as much as a grey distance of about 115
            // levels.
            const double X = p.darkFieldMute <= 0 ? 0 : field * p.darkFieldMute * 200000;
            counts.darkCost += X > 0 ? 1 : 0;
            int best = -1;
            double cMin = 0;
            for (int c = 0; c < candidates; ++c) {
                const InkRow& ink = kPureInks[c];
                const double dR = nr - ink[0], dG = ng - ink[1], dB = nb - ink[2];
                // The weights add up to 9, so a grey that is d levels off costs 9 * d * d.
                // Penalties are added to this squared scale, not to a distance.
                double cost = 2 * dR * dR + 4 * dG * dG + 3 * dB * dB;
                if (c == 2)
                    cost += pen[0];
                if (c == 3)
                    cost += pen[1];
                if (c == 4)
                    cost += pen[2];
                if (c >= 2)
                    cost += pen[3];
                // Ink 4 is spared the dark-field cost.
                if (c == 2 || c == 3 || c == 5)
                    cost += X;
                // The strict comparison gives a tie to the lower ink number, which has to match
                // for the inks to be identical.
                if (best < 0 || cost < cMin) {
                    best = c;
                    cMin = cost;
                }
            }
            result[static_cast<std::size_t>(y) * W + x] = best;

            double v;
            // cMin is on a squared scale, so the snap distance is squared to match.
            if (cMin < p.nearInkSnap * p.nearInkSnap) {
                v = 0;
                ++counts.snapped;
            } else if (p.nearInkRamp > 0 && best <= 1) {
                // With snap 6 and ramp 25, a distance of 18.5 passes on half the error and 31 or
                // more all of it. Testing nearInkRamp first avoids a division by zero, and colour
                // inks skip the ramp.
                const double m = std::sqrt(cMin);
                v = m >= p.nearInkSnap + p.nearInkRamp ? 1 : (m - p.nearInkSnap) / p.nearInkRamp;
                counts.ramped += v > 0 && v < 1 ? 1 : 0;
            } else {
                v = 1;
            }
            if (v <= 0)
                continue;

            // The choice compared pure inks, but the error of a colour ink is measured from the
            // luminance-conserving palette. Using one palette for both would change the diffused
            // colour.
            const InkRow& to = best <= 1 ? kPureInks[best] : kLumConservePalette[best];
            double e[3] = {r - to[0], g - to[1], b - to[2]};
            const double u = std::max(warmErrorDampen(r, g, b), field * p.darkFieldMute);
            if (u > 0) {
                ++counts.damped;
                // Pulls the channel errors towards their mean, which removes colour from the error
                // but keeps its sum: (30, 0, -6) with u = 0.5 becomes (19, 4, 1), still 24 in
                // total.
                const double mu = (e[0] + e[1] + e[2]) / 3;
                for (double& c : e)
                    c = c * (1 - u) + mu * u;
            }
            if (best == 3) {
                // Moves the green and blue errors towards the red one, which itself stays as it
                // is. This reads the red error after the damping above, so the two steps can't be
                // swapped.
                const double q = pinkErrorDampen(p.warm, r, g, b);
                if (q > 0) {
                    ++counts.pink;
                    e[1] = e[1] * (1 - q) + q * e[0];
                    e[2] = e[2] * (1 - q) + q * e[0];
                }
            }
            // The table covers 128 levels and the upper half mirrors it, so 127 and 128 share
            // entry 127. The level comes from the brightness before the choice noise.
            const int level = std::clamp(static_cast<int>(std::lround(Y)), 0, 255);
            const auto& w = table[level <= 127 ? level : 255 - level];
            auto give = [&](int tx, int ty, double weight) {
                // Clamping happens at each share, so what goes beyond the range is lost: 250 plus
                // a share of 10 stays at 255.
                double* t = at(tx, ty);
                for (int c = 0; c < 3; ++c)
                    t[c] = clampByte(t[c] + e[c] * weight * v * p.errorDiffusion);
            };
            // s can be 1 or -1, so both ends need a test. Shares that fall outside are dropped and
            // not spread over the other targets.
            if (x + s >= 0 && x + s < W)
                give(x + s, y, w[0]);
            if (y + 1 < H) {
                if (x - s >= 0 && x - s < W)
                    give(x - s, y + 1, w[1]);
                give(x, y + 1, w[2]);
            }
        }
    }
    return result;
}

TEST(OstromoukhovReference, TableMatchesThePlainInterpolation)
{
    const auto reference = referenceOstroTable();
    const OstroTable& table = ostroWeights();
    // A tolerance of 1e-15 leaves room for just a few rounding steps, so even rewriting the
    // interpolation in another order can matter.
    for (int level = 0; level < 128; ++level)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(table[level][c], reference[level][c], 1e-15) << level << "/" << c;
    // Level 200 of a pixel reads entry 55 (255 - 200), between keys 44 and 64.
    EXPECT_NEAR(table[55][0], reference[44][0] + (reference[64][0] - reference[44][0]) * 11.0 / 20.0, 1e-12);
}

TEST(OstromoukhovReference, InksMatchThePlainRulesForEveryBranch)
{
    const EinkImage image = mixedPicture(71, 64);
    const OstroParams cases[] = {
        {false, false, 0.0, 1.0, 0.0, 0.0},  // plain diffusion
        {false, true, 0.6, 1.0, 10.0, 0.0},  // warm tone, dark field, ramp
        {false, true, 0.6, 0.8, 25.0, 6.0},  // snap zone and ramp together
        {true, false, 0.4, 1.0, 40.0, 3.0},  // black and white
        {false, false, 0.0, 0.0, 0.0, 20.0}, // no diffusion
    };
    // Summed over the cases, because no single one reaches all branches: the first has mute, ramp
    // and snap at 0, so it can't add to the ramp or dark-cost counts.
    OstroCounts total;
    for (const OstroParams& p : cases) {
        OstroCounts counts;
        const std::vector<int32_t> expected = referenceOstro(image, p, counts);
        const std::vector<int32_t> actual = ostromoukhovDither(image, {.blackAndWhite = p.blackAndWhite,
                                                                       .darkFieldMute = p.darkFieldMute,
                                                                       .errorDiffusion = p.errorDiffusion,
                                                                       .nearInkRamp = p.nearInkRamp,
                                                                       .nearInkSnap = p.nearInkSnap,
                                                                       .warmTone = p.warm});
        const std::string what = std::string(p.blackAndWhite ? "bw" : "colour") + (p.warm ? " warm" : "") + " mute "
                                 + std::to_string(p.darkFieldMute) + " ramp " + std::to_string(p.nearInkRamp) + " snap "
                                 + std::to_string(p.nearInkSnap);
        // Stops here on a size mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(actual.size(), expected.size()) << what;
        int differing = 0;
        for (std::size_t i = 0; i < actual.size(); ++i)
            differing += actual[i] != expected[i] ? 1 : 0;
        EXPECT_EQ(differing, 0) << what;
        total.snapped += counts.snapped;
        total.ramped += counts.ramped;
        total.damped += counts.damped;
        total.pink += counts.pink;
        total.darkCost += counts.darkCost;
    }
    // Without these checks the comparison could pass on a picture that leaves a branch untested.
    EXPECT_GT(total.snapped, 0);
    EXPECT_GT(total.ramped, 0);
    EXPECT_GT(total.damped, 0);
    EXPECT_GT(total.pink, 0);
    EXPECT_GT(total.darkCost, 0);
}

// ---- Basic processor ----------------------------------------------------

using Basic = EinkProcessorBasic;

// Applies white balance, levels stretch, gamma, saturation and gamut clip in that order, in
// doubles, and rounds once at the end. Changing the order or rounding in between would shift
// bytes.
EinkImage referenceTone(const EinkImage& input, const EinkProcessParams& p)
{
    // The histogram pass finishes before any pixel is written, and the last loop reads a pixel
    // before it overwrites that same one, so a single copy is enough.
    EinkImage image = input.copy();
    const int W = image.width();
    const int H = image.height();
    double gR = p.whiteBalanceR;
    double gB = p.whiteBalanceB;
    if (p.autoWhiteBalance) {
        // Automatic gains multiply the manual ones: 1.1 from the estimate and 1.05 by hand give
        // 1.155.
        const auto [autoR, autoB] = estimateAutoWhiteBalance(input);
        gR *= autoR;
        gB *= autoB;
    }
    // Gains within 0.01 of 1 are ignored, but one gain outside that range applies both.
    const bool wb = std::fabs(gR - 1) > 0.01 || std::fabs(gB - 1) > 0.01;
    auto balanced = [&](int x, int y) {
        const Rgb px = image.rgb(x, y);
        if (!wb)
            return std::array<double, 3>{double(px.r), double(px.g), double(px.b)};
        return std::array<double, 3>{clampByte(px.r * gR), clampByte(px.g), clampByte(px.b * gB)};
    };
    std::array<double, 256> counts{};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto c = balanced(x, y);
            counts[std::clamp(static_cast<int>(std::lround(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2])), 0, 255)] += 1;
        }
    // Half a percent of the pixels has to lie at or beyond a level before it counts as an end
    // point: 15.36 pixels for 64 by 48.
    const double h = W * H * 0.005;
    int lo = 0, hi = 255;
    for (double sum = 0, level = 0; level < 256; ++level)
        if ((sum += counts[static_cast<int>(level)]) >= h) {
            lo = static_cast<int>(level);
            break;
        }
    for (double sum = 0, level = 255; level >= 0; --level)
        if ((sum += counts[static_cast<int>(level)]) >= h) {
            hi = static_cast<int>(level);
            break;
        }
    // A flat picture has hi equal to lo; the factor 1 then avoids a division by zero.
    const double d = hi > lo ? 255.0 / (hi - lo) : 1;
    const double s = std::min(d, 1.6);
    // Says how far the middle moves towards 127.5. With lo 80 and hi 180, d is 2.55, s is capped
    // at 1.6 and c is about 0.39. Without the cap c is 1, and lo and hi land on 0 and 255.
    const double c = d > 1.001 ? std::clamp((s - 1) / (d - 1), 0.0, 1.0) : 0;
    const double E = (lo + hi) / 2.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            auto [R, G, B] = balanced(x, y);
            const double D = 0.299 * R + 0.587 * G + 0.114 * B;
            double T = D;
            // The test on D also protects the division by D below.
            if (s > 1.02 && D > 0.01) {
                T = (127.5 - E) * c + E + (D - E) * s;
                // The floor keeps shadows from being crushed: with lo 80 and hi 180, D = 70 would
                // fall to about 33 but stops at 45.5.
                T = std::clamp(std::max(T, 0.65 * D), 0.0, 255.0);
                R = clampByte(R * T / D);
                G = clampByte(G * T / D);
                B = clampByte(B * T / D);
            }
            if (std::fabs(p.gamma - 1) > 0.01 && T >= 1) {
                // Works from T, the brightness after the stretch, and scales the three channels
                // alike to keep their ratios. T = 63.75 with gamma 2 gives k = 2.
                const double k = std::pow(T / 255, 1 / p.gamma) * 255 / T;
                R = clampByte(R * k);
                G = clampByte(G * k);
                B = clampByte(B * k);
            }
            if (std::fabs(p.saturation - 1) > 0.005) {
                // The pivot is the plain mean of the channels, not the weighted brightness used
                // above.
                const double M = (R + G + B) / 3;
                R = clampByte(M + (R - M) * p.saturation);
                G = clampByte(M + (G - M) * p.saturation);
                B = clampByte(M + (B - M) * p.saturation);
            }
            const RgbF clipped = gamutClip(R, G, B);
            auto round = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
            image.setRgb(x, y, Rgb{round(clipped.r), round(clipped.g), round(clipped.b)});
        }
    return image;
}

TEST(BasicProcessorReference, ToneMatchesThePlainRules)
{
    // Low contrast so the capped stretch acts, with a few pixels at the ends.
    const test::SyntheticPhoto photo = test::syntheticPhoto(64, 48);
    EinkImage image = EinkImage::fromBytes(photo.pixels, 64, 48, 3);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const Rgb px = image.rgb(x, y);
            // Maps 0 to 255 onto 70 to 180, so the full stretch would be at least 255 / 110, about
            // 2.3, and the cap of 1.6 applies.
            auto squeeze = [](uint8_t v) { return static_cast<uint8_t>(70 + v * 110 / 255); };
            image.setRgb(x, y, Rgb{squeeze(px.r), squeeze(px.g), squeeze(px.b)});
        }
    // Two lone pixels stay below the 15.36 needed to move an end point, so they test the clamps
    // without undoing the low contrast.
    image.setRgb(0, 0, Rgb{0, 0, 0});
    image.setRgb(1, 0, Rgb{255, 255, 255});

    struct Case {
        bool autoWb;
        double wbR, wbB, gamma, saturation;
    };
    // The last case keeps all values inside their dead zones, so the steps they control must be
    // skipped just as in the first.
    for (const Case& k : {Case{false, 1.0, 1.0, 1.0, 1.0}, Case{false, 1.15, 0.9, 1.3, 1.25},
                          Case{true, 1.0, 1.05, 0.8, 0.7}, Case{false, 1.008, 0.995, 1.005, 1.004}}) {
        EinkProcessParamsFields f;
        f.autoWhiteBalance = k.autoWb;
        f.whiteBalanceR = k.wbR;
        f.whiteBalanceB = k.wbB;
        f.gamma = k.gamma;
        f.saturation = k.saturation;
        const EinkProcessParams params(f);
        const EinkImage expected = referenceTone(image, params);
        // tone changes its argument in place, so each case starts from a fresh copy.
        EinkImage actual = image.copy();
        Basic::tone(actual, params);
        EXPECT_TRUE(actual.toRgbaBytes() == expected.toRgbaBytes())
            << "wb " << k.wbR << "/" << k.wbB << (k.autoWb ? " auto" : "") << " gamma " << k.gamma << " saturation "
            << k.saturation;
    }
}

// Keeps all pixels in a lifted linear-light buffer, chooses inks in Oklab and spreads the error
// over three rows. clampedWrites is added to across calls, so one counter can cover several runs.
std::vector<uint8_t> referenceBasicDither(const EinkImage& image, bool bw, bool s6, double errorDiffusion,
                                          int& clampedWrites)
{
    const int W = image.width();
    const int H = image.height();
    // s6 switches both palettes together: the choice reads the Oklab one and the error the linear
    // one, indexed by the same ink number.
    const auto& errTable = s6 ? Basic::palLinearS6() : Basic::palLinear();
    const auto& pick = s6 ? Basic::palPickOklabS6() : Basic::palPickOklab();
    auto lin = [](uint8_t v) {
        const double x = v / 255.0;
        // This is the sRGB decoding curve; byte 128 becomes about 0.216.
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    std::vector<std::array<double, 3>> buf(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Rgb px = image.rgb(x, y);
            const double lr = lin(px.r), lg = lin(px.g), lb = lin(px.b);
            if (bw) {
                // The power raises dark tones before diffusion, so 0.216 becomes about 0.43. Equal
                // values in all three channels keep the error neutral.
                const double g = std::pow(0.2126 * lr + 0.7152 * lg + 0.0722 * lb, 0.55);
                buf[static_cast<std::size_t>(y) * W + x] = {g, g, g};
            } else {
                buf[static_cast<std::size_t>(y) * W + x] = Basic::lift(lr, lg, lb);
            }
        }
    struct Tap {
        int dx, dy, w;
    };
    // The weights add up to 48, the divisor used below. Offsets are for a left-to-right row, and
    // none points to a pixel already done.
    const Tap taps[] = {{1, 0, 7}, {2, 0, 5},  {-2, 1, 3}, {-1, 1, 5}, {0, 1, 7}, {1, 1, 5},
                        {2, 1, 3}, {-2, 2, 1}, {-1, 2, 3}, {0, 2, 5},  {1, 2, 3}, {2, 2, 1}};
    std::vector<uint8_t> out(static_cast<std::size_t>(W) * H, 0);
    for (int y = 0; y < H; ++y) {
        const int s = y % 2 == 0 ? 1 : -1;
        for (int k = 0; k < W; ++k) {
            const int x = s > 0 ? k : W - 1 - k;
            const auto v = buf[static_cast<std::size_t>(y) * W + x];
            // The clamp serves the colour conversion alone. The error further down uses the
            // unclamped v, so an excess beyond 0 or 1 is still passed on.
            const auto lab =
                Basic::oklab(std::clamp(v[0], 0.0, 1.0), std::clamp(v[1], 0.0, 1.0), std::clamp(v[2], 0.0, 1.0));
            int best = 0;
            double bestCost = 0;
            for (int c = 0; c < (bw ? 2 : 6); ++c) {
                const double dL = lab[0] - pick[c][0], da = lab[1] - pick[c][1], db = lab[2] - pick[c][2];
                // The factor 9 makes a colour difference weigh three times as much as an equal
                // lightness difference.
                const double cost = dL * dL + 9 * (da * da + db * db);
                if (c == 0 || cost < bestCost) {
                    best = c;
                    bestCost = cost;
                }
            }
            out[static_cast<std::size_t>(y) * W + x] = static_cast<uint8_t>(best);
            double e[3];
            for (int c = 0; c < 3; ++c)
                e[c] = (v[c] - errTable[best][c]) * errorDiffusion;
            for (const Tap& t : taps) {
                const int tx = x + s * t.dx, ty = y + t.dy;
                // No lower test on ty is needed, since dy is 0 or more. Shares outside the image
                // are lost.
                if (tx < 0 || tx >= W || ty >= H)
                    continue;
                auto& target = buf[static_cast<std::size_t>(ty) * W + tx];
                for (int c = 0; c < 3; ++c) {
                    const double sum = target[c] + e[c] * (t.w / 48.0);
                    // Counted before the clamp hides it: 1.30 plus an error of 0.8 * 7 / 48 gives
                    // about 1.417, which is stored as 1.35.
                    clampedWrites += sum < -0.35 || sum > 1.35 ? 1 : 0;
                    target[c] = std::clamp(sum, -0.35, 1.35);
                }
            }
        }
    }
    return out;
}

TEST(BasicProcessorReference, DitherMatchesThePlainRules)
{
    const EinkImage image = mixedPicture(53, 41);
    int clamped = 0;
    for (bool bw : {false, true})
        for (bool s6 : {false, true})
            for (double diffusion : {1.0, 0.6}) {
                // clamped runs on through all eight combinations and is checked once after the
                // loops.
                const std::vector<uint8_t> expected = referenceBasicDither(image, bw, s6, diffusion, clamped);
                EXPECT_TRUE(Basic::dither(image, bw, s6, diffusion) == expected)
                    << (bw ? "bw" : "colour") << (s6 ? " measured" : " default") << " diffusion " << diffusion;
            }
    EXPECT_GT(clamped, 0) << "the fixture reaches the error bounds";
}

} // namespace
} // namespace tavelo

/*
 * Reduces a picture to ink indices while holding only two rows of working colours. Each pixel
 * takes the ink with the lowest weighted squared distance plus penalties; what remains as error is
 * damped, then pushed to unvisited neighbours with weights looked up by brightness. Rows must run
 * top to bottom, since each one has to be loaded before the row above spreads into it. The weight
 * table is built once from the key levels and shared by all later calls.
 */
#include "tavelo_shared/processing/dither/ostromoukhov_ditherer.h"

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

// Published key levels with their raw (right, down-back, down) weights.
struct KeyRow {
    int level;
    double right;
    double downBack;
    double down;
};
// Levels must rise strictly from 0 to 127: the table builder divides by the gap between neighbours
// and fills entries only within these spans.
constexpr KeyRow kKeyRows[] = {
    {0, 13, 0, 5},
    {1, 1300249, 0, 499250},
    {2, 214114, 287, 99357},
    {3, 351854, 0, 199965},
    {4, 801100, 0, 490999},
    {10, 704075, 297466, 303694},
    {22, 46613, 31917, 21469},
    {32, 47482, 30617, 21900},
    {44, 43024, 42131, 14826},
    {64, 36411, 43219, 20369},
    {72, 38477, 53843, 7678},
    {77, 40503, 51547, 7948},
    {85, 35865, 34108, 30026},
    {95, 34117, 36899, 28983},
    {102, 35464, 35049, 29485},
    {107, 16477, 18810, 14712},
    {112, 33360, 37954, 28685},
    {127, 35269, 36066, 28664},
};

constexpr double kJitter = 3.0;      // input jitter per channel, +-
constexpr double kChoiceNoise = 5.0; // noise on the choice colour, +-
// Same unit as the ink distance, where a difference of 255 in all three channels costs 9 * 255 *
// 255 = 585225.
constexpr double kDarkFieldCost = 200000.0;

inline double clamp255(double v) { return std::min(std::max(v, 0.0), 255.0); }
inline double smooth(double t)
{
    if (t <= 0.0)
        return 0.0;
    if (t >= 1.0)
        return 1.0;
    // Flat at both ends, so penalties fade in without an edge: 0.25 gives 0.156, 0.5 gives 0.5.
    return t * t * (3.0 - 2.0 * t);
}

OstroWeights normalised(const KeyRow& row)
{
    // Raw rows have very different sums, so they must be scaled before blending. Level 0 becomes
    // 13/18, 0 and 5/18.
    const double sum = row.right + row.downBack + row.down;
    return {row.right / sum, row.downBack / sum, row.down / sum};
}

} // namespace

OstroTable buildOstroTable()
{
    OstroTable table{};
    for (std::size_t k = 0; k + 1 < std::size(kKeyRows); ++k) {
        const KeyRow& a = kKeyRows[k];
        const KeyRow& b = kKeyRows[k + 1];
        const OstroWeights w0 = normalised(a);
        const OstroWeights w1 = normalised(b);
        // Both ends are included, so a shared key level is written twice with the same weights.
        // Level 7 lies halfway between 4 and 10, so its right weight is the mean of 0.620 and
        // 0.539, about 0.580; blending keeps the sum at 1.
        for (int e = a.level; e <= b.level; ++e) {
            const double t = static_cast<double>(e - a.level) / (b.level - a.level);
            for (int c = 0; c < 3; ++c)
                table[e][c] = w0[c] + (w1[c] - w0[c]) * t;
        }
    }
    return table;
}

const OstroTable& ostroWeights()
{
    static const OstroTable table = buildOstroTable();
    return table;
}

std::vector<int32_t> ostromoukhovDither(const EinkImage& image, const DitherInputs& in)
{
    const bool blackAndWhite = in.blackAndWhite;
    const bool warmTone = in.warmTone;
    const double darkFieldMute = in.darkFieldMute;
    const double errorDiffusion = in.errorDiffusion;
    const double nearInkRamp = in.nearInkRamp;
    const double nearInkSnap = in.nearInkSnap;
    // Has to precede fillRow(0), which reads the first row unconditionally.
    if (image.isNull())
        return {};
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<int32_t> result(checkedPixelCount(width, height, "Ostromoukhov picture"), 0);
    const OstroTable& weights = ostroWeights();
    const int inkCount = blackAndWhite ? 2 : kInkCount;
    // Squared once so it compares directly with the squared cost, without a root per pixel.
    const double snapSquared = nearInkSnap * nearInkSnap;

    // Error colours: exact black and white, the luminance-conserving colour inks.
    double errorColours[kInkCount][3];
    for (int k = 0; k < kInkCount; ++k) {
        const InkRow& row = k <= kInkWhite ? kPureInks[k] : kLumConservePalette[k];
        for (int c = 0; c < 3; ++c)
            errorColours[k][c] = row[c];
    }

    // The working colours of the current row and the next one (three doubles a pixel).
    std::vector<double> ring(2 * w * 3);
    // Parity picks the slot, so rows y and y + 1 never collide, and loading y + 1 overwrites y -
    // 1, which is finished by then.
    auto ringRow = [&](int y) { return ring.data() + static_cast<std::size_t>(y & 1) * w * 3; };
    auto fillRow = [&](int y) {
        const uint8_t* src = image.row(y);
        double* out = ringRow(y);
        for (int x = 0; x < width; ++x, src += channels) {
            const std::array<double, 3> j = ditherJitter(x, y);
            out[3 * x] = clamp255(src[0] + j[0] * kJitter);
            out[3 * x + 1] = clamp255(src[1] + j[1] * kJitter);
            out[3 * x + 2] = clamp255(src[2] + j[2] * kJitter);
        }
    };
    // target += e * weight * v * errorDiffusion, each channel clamped.
    auto spread = [](double* target, const double* e, double weight, double v, double errorDiffusion) {
        // Clamping at every addition keeps working colours in range; error beyond 0 or 255 is
        // dropped, not carried on.
        for (int c = 0; c < 3; ++c)
            target[c] = clamp255(target[c] + e[c] * weight * v * errorDiffusion);
    };

    fillRow(0);
    for (int y = 0; y < height; ++y) {
        const bool hasBelow = y + 1 < height;
        // Load the next row before dithering this one; loading it afterwards would wipe the error
        // already spread into it.
        if (hasBelow)
            fillRow(y + 1);
        double* row = ringRow(y);
        double* below = hasBelow ? ringRow(y + 1) : nullptr;
        const int dir = (y & 1) ? -1 : 1;
        for (int k = 0; k < width; ++k) {
            const int x = dir > 0 ? k : width - 1 - k;
            double* px = row + 3 * x;
            const double r = px[0], g = px[1], b = px[2];

            // Ten hash bits, 0 to 1023, map to -5 to +5. All three channels get the same shift,
            // and only the ink choice sees it.
            const double noise = (((ditherHash(x, y) >> 10) & 0x3FFu) / 511.5 - 1.0) * kChoiceNoise;
            const double qr = clamp255(r + noise), qg = clamp255(g + noise), qb = clamp255(b + noise);

            double bias[4];
            hueBiasesInto(bias, warmTone, r, g, b);
            const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
            const double chroma = std::max({r, g, b}) - std::min({r, g, b});
            // Strength of the dark, nearly grey zone: full at luma 80 or less with chroma 15 or
            // less, zero from luma 150 or chroma 32. Luma 115 with chroma 10 gives 0.5.
            const double field = smooth((150.0 - luma) / 70.0) * smooth((32.0 - chroma) / 17.0);
            const double darkCost = darkFieldMute > 0.0 ? field * darkFieldMute * kDarkFieldCost : 0.0;

            int ink = 0;
            double best = 0.0;
            for (int c = 0; c < inkCount; ++c) {
                const InkRow& pure = kPureInks[c];
                const double dR = qr - pure[0], dG = qg - pure[1], dB = qb - pure[2];
                double cost = 2.0 * dR * dR + 4.0 * dG * dG + 3.0 * dB * dB;
                if (c == kInkYellow)
                    cost += bias[0];
                if (c == kInkRed)
                    cost += bias[1];
                if (c == kInkBlue)
                    cost += bias[2];
                if (c >= kInkYellow)
                    cost += bias[3];
                // Blue, black and white escape this penalty, so dark greys lean towards them.
                if (c == kInkYellow || c == kInkRed || c == kInkGreen)
                    cost += darkCost;
                // The strict comparison lets the lower ink index win a tie.
                if (c == 0 || cost < best) {
                    ink = c;
                    best = cost;
                }
            }
            result[static_cast<std::size_t>(y) * w + x] = ink;

            // How much of the error moves: none near the ink, ramped for black and white.
            double v;
            // The cost here includes noise and penalties, so a penalised ink snaps less readily.
            if (best < snapSquared) {
                v = 0.0;
            } else {
                v = 1.0;
                if (nearInkRamp > 0.0 && ink <= kInkWhite) {
                    const double m = std::sqrt(best);
                    // With snap 20 and ramp 40, a cost of 1600 has root 40 and moves half of the
                    // error.
                    v = m >= nearInkSnap + nearInkRamp ? 1.0 : (m - nearInkSnap) / nearInkRamp;
                }
            }
            if (v <= 0.0)
                continue;

            // Measured from the colour without noise, and against the error colours instead of the
            // pure inks used for the choice.
            double e[3] = {r - errorColours[ink][0], g - errorColours[ink][1], b - errorColours[ink][2]};
            const double u = std::max(warmErrorDampen(r, g, b), field * darkFieldMute);
            if (u > 0.0) {
                // Pulls the three errors towards their mean, which removes colour but keeps their
                // sum: (30, 0, -15) at u = 0.5 becomes (17.5, 2.5, -5).
                const double mean = (e[0] + e[1] + e[2]) / 3.0;
                for (double& c : e)
                    c = c * (1.0 - u) + mean * u;
            }
            if (ink == kInkRed) {
                const double q = pinkErrorDampen(warmTone, r, g, b);
                if (q > 0.0) {
                    // Moves green and blue error towards the red error; at q = 1 all three are
                    // equal and the error carries no hue.
                    e[1] = e[1] * (1.0 - q) + q * e[0];
                    e[2] = e[2] * (1.0 - q) + q * e[0];
                }
            }

            const int level = std::clamp(static_cast<int>(std::lround(luma)), 0, 255);
            // The table covers only the dark half, so bright levels are mirrored: 200 uses entry
            // 55.
            const OstroWeights& wt = weights[level <= 127 ? level : 255 - level];
            const int ahead = x + dir;
            const int back = x - dir;
            // Shares that would fall outside the picture are discarded, not given to the other
            // neighbours.
            if (ahead >= 0 && ahead < width)
                spread(row + 3 * ahead, e, wt[0], v, errorDiffusion);
            if (below) {
                if (back >= 0 && back < width)
                    spread(below + 3 * back, e, wt[1], v, errorDiffusion);
                spread(below + 3 * x, e, wt[2], v, errorDiffusion);
            }
        }
    }
    return result;
}

} // namespace tavelo

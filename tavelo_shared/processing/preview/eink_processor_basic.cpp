/*
 * Turns a source photo into ink indices and delivers them either as a packed panel image or as a
 * preview PNG. Both entry points share preparedPicture, which crops, applies clarity, sets the
 * tone and may denoise, and then pass its result to dither. The ditherer works in lifted linear
 * light: colour pixels and the error tables go through the same lift, so their difference can be
 * diffused. The lookup tables are built on first use and then only read, so they hold the default
 * measured inks rather than any set per thread.
 */
#include "tavelo_shared/processing/preview/eink_processor_basic.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tavelo_shared/processing/image/png_codec.h"
#include "tavelo_shared/processing/preview/eink_preview.h"
#include "tavelo_shared/processing/tone/white_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavelo {

namespace {

constexpr int kPreviewWidth = 600;
constexpr int kPreviewHeight = 800;
constexpr double kLiftExponent = 0.55; // linear luminance Y -> Y^0.55
constexpr double kTailShare = 0.005;   // histogram share cut at either end
constexpr double kMaxStretch = 1.6;    // contrast stretch cap
constexpr double kStretchFloor = 0.65; // a pixel keeps at least this share of its luma
constexpr double kChromaWeight = 9.0;  // Oklab a/b weight against L in the ink choice
constexpr double kErrorLow = -0.35;    // diffused values stay within these bounds
constexpr double kErrorHigh = 1.35;
constexpr double kClarityEpsilon = 0.01;
constexpr double kDenoiseEpsilon = 0.01;
constexpr double kLightDenoise = 0.3;

struct Tap {
    int dx;
    int dy;
    double weight;
};
// The weights sum to 48/48, so the kernel neither amplifies nor shrinks the error it spreads. dx
// holds for a row walked left to right; dither mirrors it for the others.
constexpr Tap kJarvis[] = {{1, 0, 7.0 / 48},  {2, 0, 5.0 / 48}, {-2, 1, 3.0 / 48}, {-1, 1, 5.0 / 48},
                           {0, 1, 7.0 / 48},  {1, 1, 5.0 / 48}, {2, 1, 3.0 / 48},  {-2, 2, 1.0 / 48},
                           {-1, 2, 3.0 / 48}, {0, 2, 5.0 / 48}, {1, 2, 3.0 / 48},  {2, 2, 1.0 / 48}};

inline double clamp255(double v) { return std::min(std::max(v, 0.0), 255.0); }
inline double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Bytes up to 10 (10/255 = 0.0392) fall on the straight part of the curve, 11 (0.0431) and above
// on the power part.
double srgbDecode(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

EinkProcessorBasic::Triple liftOfBytes(const InkRow& row)
{
    const auto& lut = EinkProcessorBasic::linLut();
    return EinkProcessorBasic::lift(lut[row[0]], lut[row[1]], lut[row[2]]);
}

// Cover crop, detail, tone and the optional denoise, shared by panel and preview.
EinkImage preparedPicture(const EinkProcessParams& p, int width, int height)
{
    EinkImage image = prepareSourceImage(p, width, height);
    // Clarity comes before tone, so the histogram in tone already measures the picture with its
    // raised local contrast.
    image = EinkProcessorBasic::detail(image, p);
    EinkProcessorBasic::tone(image, p);
    // The requested denoise comes last, just before dithering. detail() leaves out its own light
    // pass in this case, so the picture is not smoothed twice.
    if (p.denoise > kDenoiseEpsilon)
        image = applyDenoise(std::move(image), p.denoise);
    return image;
}

} // namespace

// A function-local static is initialised once even when several threads ask at the same time. The
// ink tables below rely on the same rule.
const std::array<double, 256>& EinkProcessorBasic::linLut()
{
    static const std::array<double, 256> lut = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[i] = srgbDecode(i / 255.0);
        return t;
    }();
    return lut;
}

// Black and white are the exact ends, which is also what lift gives for them (Y = 1 gives 1^0.55 =
// 1). The other inks are lifted from the palette bytes.
const EinkProcessorBasic::InkTriples& EinkProcessorBasic::palLinear()
{
    static const InkTriples table = [] {
        InkTriples t{};
        t[kInkBlack] = {0.0, 0.0, 0.0};
        t[kInkWhite] = {1.0, 1.0, 1.0};
        for (int k = kInkYellow; k < kInkCount; ++k)
            t[k] = liftOfBytes(kLumConservePalette[k]);
        return t;
    }();
    return table;
}

// Black and white are measured inks here as well, so they need not lie at 0 and 1, and a pure
// white pixel can leave an error to diffuse.
const EinkProcessorBasic::InkTriples& EinkProcessorBasic::palLinearS6()
{
    static const InkTriples table = [] {
        InkTriples t{};
        for (int k = 0; k < kInkCount; ++k)
            t[k] = liftOfBytes(kDefaultMeasuredInks[k]);
        return t;
    }();
    return table;
}

// Built from the pure inks in plain linear light, without the lift. With this palette an ink is
// chosen by one colour and its error is counted with another, from palLinear.
const EinkProcessorBasic::InkTriples& EinkProcessorBasic::palPickOklab()
{
    static const InkTriples table = [] {
        InkTriples t{};
        const auto& lut = linLut();
        for (int k = 0; k < kInkCount; ++k) {
            const InkRow& pure = kPureInks[k];
            t[k] = oklab(lut[pure[0]], lut[pure[1]], lut[pure[2]]);
        }
        return t;
    }();
    return table;
}

// Derived from palLinearS6, so the ink choice and the error refer to the same lifted colour.
const EinkProcessorBasic::InkTriples& EinkProcessorBasic::palPickOklabS6()
{
    static const InkTriples table = [] {
        InkTriples t{};
        const InkTriples& linear = palLinearS6();
        for (int k = 0; k < kInkCount; ++k)
            t[k] = oklab(linear[k][0], linear[k][1], linear[k][2]);
        return t;
    }();
    return table;
}

EinkProcessorBasic::Triple EinkProcessorBasic::lift(double r, double g, double b)
{
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    if (y <= 1e-6)
        return {0.0, 0.0, 0.0};
    const double k = std::pow(y, kLiftExponent) / y;
    return {clamp01(r * k), clamp01(g * k), clamp01(b * k)};
}

EinkProcessorBasic::Triple EinkProcessorBasic::oklab(double r, double g, double b)
{
    // The unqualified cbrt is the class's own, which gives 0 for zero or negative input, where pow
    // would return NaN for a negative one.
    const double l = cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {
        0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
        1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
        0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
    };
}

EinkImage EinkProcessorBasic::detail(const EinkImage& image, const EinkProcessParams& p)
{
    if (!(std::fabs(p.clarity) > kClarityEpsilon))
        return image;
    EinkImage out = image;
    // Clarity would lift noise along with detail, so a light denoise goes first unless
    // preparedPicture denoises later.
    if (p.denoise <= kDenoiseEpsilon)
        out = applyDenoise(std::move(out), kLightDenoise);
    return applyClarity(std::move(out), p.clarity);
}

// Makes two passes: the first gathers a luma histogram of the balanced colours, the second
// balances each pixel again from its untouched bytes, adjusts it and writes it back. The balanced
// values are not kept in between, so both passes must use the same lambda and gains.
EinkImage& EinkProcessorBasic::tone(EinkImage& image, const EinkProcessParams& p)
{
    if (image.isNull())
        return image;
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();

    double gainR = p.whiteBalanceR;
    double gainB = p.whiteBalanceB;
    // The estimate is made before any gain is applied and multiplies the manual gains: 1.1 by hand
    // and 1.2 found give 1.32.
    if (p.autoWhiteBalance) {
        const auto [autoR, autoB] = estimateAutoWhiteBalance(image);
        gainR *= autoR;
        gainB *= autoB;
    }
    const bool balance = std::fabs(gainR - 1.0) > 0.01 || std::fabs(gainB - 1.0) > 0.01;
    auto balanced = [&](const uint8_t* px, double& r, double& g, double& b) {
        r = px[0];
        g = px[1];
        b = px[2];
        if (balance) {
            r = clamp255(r * gainR);
            g = clamp255(g);
            b = clamp255(b * gainB);
        }
    };

    // Luma histogram of the balanced picture and its 0.5 % tails.
    std::array<long long, 256> counts{};
    for (int y = 0; y < height; ++y) {
        const uint8_t* px = image.row(y);
        for (int x = 0; x < width; ++x, px += channels) {
            double r, g, b;
            balanced(px, r, g, b);
            const long long level = std::llround(0.299 * r + 0.587 * g + 0.114 * b);
            ++counts[std::clamp<long long>(level, 0, 255)];
        }
    }
    // A 600 x 800 picture gives a tail of 2400 pixels. lo is the first level where the count from
    // below reaches it, hi the first from above, so a few stray pixels do not set the range.
    const double tail = static_cast<double>(width) * height * kTailShare;
    int lo = 0;
    int hi = 255;
    long long sum = 0;
    for (int level = 0; level < 256; ++level) {
        sum += counts[level];
        if (sum >= tail) {
            lo = level;
            break;
        }
    }
    sum = 0;
    for (int level = 255; level >= 0; --level) {
        sum += counts[level];
        if (sum >= tail) {
            hi = level;
            break;
        }
    }
    // d would spread lo..hi over 0..255, s is d after the cap, and c is the share of the wanted
    // gain that the cap left. For lo = 50 and hi = 200: d = 1.7, s = 1.6, c = 0.6 / 0.7 = 0.857, e
    // = 125. With hi equal to lo, d is 1 and nothing is stretched.
    const double d = hi > lo ? 255.0 / (hi - lo) : 1.0;
    const double s = std::min(d, kMaxStretch);
    const double c = d > 1.001 ? std::clamp((s - 1.0) / (d - 1.0), 0.0, 1.0) : 0.0;
    const double e = (lo + hi) / 2.0;
    const bool gammaOn = std::fabs(p.gamma - 1.0) > 0.01;
    const bool saturationOn = std::fabs(p.saturation - 1.0) > 0.005;

    for (int y = 0; y < height; ++y) {
        uint8_t* px = image.mutableRow(y);
        for (int x = 0; x < width; ++x, px += channels) {
            double r, g, b;
            balanced(px, r, g, b);
            const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
            double target = lum;
            if (s > 1.02 && lum > 0.01) {
                // The centre e moves towards 127.5 by the share c, so a heavily capped stretch
                // stays near its own brightness. With the numbers above, luma 200 goes to 127.1 +
                // 120 = 247.1; luma 50 would drop to 7.1, but the floor holds it at 32.5.
                target = (127.5 - e) * c + e + (lum - e) * s;
                target = std::max(target, kStretchFloor * lum);
                target = clamp255(target);
                r = clamp255(r * target / lum);
                g = clamp255(g * target / lum);
                b = clamp255(b * target / lum);
            }
            // k comes from the target luma, not from the clipped channels. With gamma 2 a target
            // of 63.75 should become 127.5, so k = 2. Targets below 1 are skipped because k
            // divides by them.
            if (gammaOn && target >= 1.0) {
                const double k = std::pow(target / 255.0, 1.0 / p.gamma) * 255.0 / target;
                r = clamp255(r * k);
                g = clamp255(g * k);
                b = clamp255(b * k);
            }
            if (saturationOn) {
                // The pivot is the plain channel mean, not the luma, so the channel sum holds
                // until a value clips.
                const double mean = (r + g + b) / 3.0;
                r = clamp255(mean + (r - mean) * p.saturation);
                g = clamp255(mean + (g - mean) * p.saturation);
                b = clamp255(mean + (b - mean) * p.saturation);
            }
            const RgbF clipped = gamutClip(r, g, b);
            px[0] = roundToByte(clipped.r);
            px[1] = roundToByte(clipped.g);
            px[2] = roundToByte(clipped.b);
        }
    }
    return image;
}

std::vector<uint8_t> EinkProcessorBasic::dither(const EinkImage& image, bool blackAndWhite, bool useSpectra6Palette,
                                                double errorDiffusion)
{
    if (image.isNull())
        return {};
    const int width = image.width();
    const int height = image.height();
    const int channels = image.channels();
    const std::size_t w = static_cast<std::size_t>(width);
    const InkTriples& errorTable = useSpectra6Palette ? palLinearS6() : palLinear();
    const InkTriples& choiceTable = useSpectra6Palette ? palPickOklabS6() : palPickOklab();
    const auto& lut = linLut();
    const int inkCount = blackAndWhite ? 2 : kInkCount;
    std::vector<uint8_t> indices(checkedPixelCount(width, height, "basic ditherer picture"), 0);

    // The three rows the kernel reaches, as linear (lifted) colours.
    std::vector<double> ring(3 * w * 3);
    auto ringRow = [&](int y) { return ring.data() + static_cast<std::size_t>(y % 3) * w * 3; };
    auto fillRow = [&](int y) {
        const uint8_t* px = image.row(y);
        double* out = ringRow(y);
        for (int x = 0; x < width; ++x, px += channels, out += 3) {
            const double lr = lut[px[0]], lg = lut[px[1]], lb = lut[px[2]];
            if (blackAndWhite) {
                out[0] = out[1] = out[2] = std::pow(0.2126 * lr + 0.7152 * lg + 0.0722 * lb, kLiftExponent);
            } else {
                const Triple lifted = lift(lr, lg, lb);
                out[0] = lifted[0];
                out[1] = lifted[1];
                out[2] = lifted[2];
            }
        }
    };

    for (int y = 0; y < std::min(height, 3); ++y)
        fillRow(y);
    for (int y = 0; y < height; ++y) {
        // Rows alternate in direction, and dir mirrors the kernel so that error within the row
        // goes to pixels still to be visited.
        const int dir = (y & 1) ? -1 : 1;
        double* rows[3] = {ringRow(y), y + 1 < height ? ringRow(y + 1) : nullptr,
                           y + 2 < height ? ringRow(y + 2) : nullptr};
        for (int k = 0; k < width; ++k) {
            const int x = dir > 0 ? k : width - 1 - k;
            double* px = rows[0] + 3 * x;
            const double r = px[0], g = px[1], b = px[2];
            // The choice sees clamped values, but the error below uses the unclamped ones, so an
            // overshoot is passed on instead of lost.
            const Triple lab = oklab(clamp01(r), clamp01(g), clamp01(b));
            int ink = 0;
            double best = 0.0;
            for (int c = 0; c < inkCount; ++c) {
                const Triple& t = choiceTable[c];
                const double dL = lab[0] - t[0], da = lab[1] - t[1], db = lab[2] - t[2];
                // A chroma difference of 0.1 costs 9 * 0.01 = 0.09, as much as a lightness
                // difference of 0.3. On equal cost the lower index stays.
                const double cost = dL * dL + kChromaWeight * (da * da + db * db);
                if (c == 0 || cost < best) {
                    ink = c;
                    best = cost;
                }
            }
            indices[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(ink);

            const double e[3] = {(r - errorTable[ink][0]) * errorDiffusion, (g - errorTable[ink][1]) * errorDiffusion,
                                 (b - errorTable[ink][2]) * errorDiffusion};
            for (const Tap& tap : kJarvis) {
                const int tx = x + dir * tap.dx;
                // Shares falling outside the picture are dropped, not spread over the remaining
                // taps.
                if (tx < 0 || tx >= width || !rows[tap.dy])
                    continue;
                double* target = rows[tap.dy] + 3 * tx;
                for (int c = 0; c < 3; ++c)
                    target[c] = std::clamp(target[c] + e[c] * tap.weight, kErrorLow, kErrorHigh);
            }
        }
        // Row y is finished and its ring slot is free, since (y + 3) % 3 equals y % 3. Row y + 3
        // must be loaded now: its first error arrives from row y + 1, and a later load would wipe
        // that out.
        if (y + 3 < height)
            fillRow(y + 3);
    }
    return indices;
}

Bytes EinkProcessorBasic::processSync(const EinkProcessParams& p)
{
    EinkImage image =
        preparedPicture(p, p.isLandscape ? kPanelHeight : kPanelWidth, p.isLandscape ? kPanelWidth : kPanelHeight);
    // The turn comes before dithering, so the indices are already in the panel's row order when
    // they are packed.
    if (p.isLandscape)
        image = image.rotateMinus90();
    const std::vector<uint8_t> indices = dither(image, p.blackAndWhite, p.useSpectra6Palette, p.errorDiffusion);
    Bytes panel = packToBinary(indices);
    requirePanelImageSize(panel.size());
    return panel;
}

Bytes EinkProcessorBasic::processPreviewSync(const EinkProcessParams& p)
{
    const EinkImage image = preparedPicture(p, p.isLandscape ? kPreviewHeight : kPreviewWidth,
                                            p.isLandscape ? kPreviewWidth : kPreviewHeight);
    const std::vector<uint8_t> indices = dither(image, p.blackAndWhite, p.useSpectra6Palette, p.errorDiffusion);
    // The paint has to match the error table dither used, or the average of the painted dots would
    // drift away from the photo.
    const InkTable& paint = p.useSpectra6Palette ? kDefaultMeasuredInks : kLumConservePalette;
    const std::vector<int32_t> inks(indices.begin(), indices.end());
    return encodePng(paintInks(inks, image.width(), image.height(), paint));
}

} // namespace tavelo

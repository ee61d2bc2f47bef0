/*
 * Corrects the segmentation planes of a portrait and supplies the per-pixel colour arithmetic for
 * skin, hair and eyes. Both folds take the same path: check sizes and pixel counts, take the
 * median face colour from the code 1 pixels, compare other pixels with it, then rewrite plane
 * codes and hand the planes back by move. The colour helpers work on one RGB triple and share
 * nothing but the luma and ramp functions. The sclera map builds on them, flooding from dark blobs
 * to the bright pixels around them.
 */
#include "tavelo_shared/processing/people/portrait_folds.h"

#include "tavelo_shared/processing/image/eink_palette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace tavelo {

namespace {

// Applies to the skin count and to the hair or clothes count alike, so no median or share rests on
// a handful of pixels.
constexpr std::size_t kMinFoldPixels = 64;
constexpr double kMaxHairShare = 0.2;       // scalp fold: hair share of the person
constexpr double kScalpMaxDistance = 0.016; // Oklab a/b distance of hair to the face
// Hue is the angle of (a, b) and the chroma test divides by the face chroma, so both lose their
// meaning as the chroma nears zero.
constexpr double kMinFaceChroma = 0.01;
constexpr double kBareSkinMinL = 0.5;
// Both chroma bounds are multiples of the face chroma: a face at 0.08 accepts clothes pixels from
// 0.028 to 0.12.
constexpr double kBareSkinChromaLow = 0.35;
constexpr double kBareSkinChromaHigh = 1.5;
constexpr double kBareSkinHueDegrees = 16.0;

constexpr uint8_t kSkinCode = 1;
constexpr uint8_t kClothesCode = 3;

constexpr std::array<double, 3> kIdealWhite = {232, 232, 232};
constexpr std::array<double, 3> kIdealRed = {178, 19, 24};

inline double lumaOf(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

inline double smoothstep(double x)
{
    if (x <= 0)
        return 0.0;
    if (x >= 1)
        return 1.0;
    return x * x * (3.0 - 2.0 * x);
}

// Upper middle element for an even count.
double median(std::vector<double>& values)
{
    // Sorts the caller's vector in place. It must not be empty, because index 0 would then be read
    // from nothing; {4, 1, 3, 2} gives 3.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

Oklab oklabAt(const EinkImage& picture, int x, int y)
{
    const uint8_t* px = picture.row(y) + static_cast<std::size_t>(x) * picture.channels();
    return oklab(px[0], px[1], px[2]);
}

// Median Oklab a and b of the face skin (code 1) on every third row and column.
bool faceColour(const EinkImage& picture, const Bytes& skin, double& faceA, double& faceB)
{
    const int w = picture.width();
    std::vector<double> as;
    std::vector<double> bs;
    // Thin skin areas can miss the sampling grid altogether, so this can fail even when the caller
    // has counted enough skin pixels.
    for (int y = 0; y < picture.height(); y += 3) {
        const uint8_t* skinRow = skin.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; x += 3) {
            if (skinRow[x] != kSkinCode)
                continue;
            const Oklab lab = oklabAt(picture, x, y);
            as.push_back(lab.a);
            bs.push_back(lab.b);
        }
    }
    if (as.empty())
        return false;
    // The two medians are independent, so the pair need not be the colour of any real pixel; a few
    // stray pixels hardly move it.
    faceA = median(as);
    faceB = median(bs);
    return true;
}

} // namespace

ScalpFold foldScalpFuzz(const EinkImage& picture, Bytes skin, Bytes hair)
{
    // Moves both planes out of the parameters, so it may only run as the return value; the planes
    // must not be read afterwards.
    auto unchanged = [&]() { return ScalpFold{std::move(hair), std::nullopt, std::move(skin)}; };
    if (picture.isNull())
        return unchanged();
    const std::size_t n = static_cast<std::size_t>(picture.width()) * picture.height();
    if (skin.size() != n || hair.size() != n)
        return unchanged();

    std::size_t skinCount = 0;
    std::size_t hairCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
        skinCount += skin[i] == kSkinCode;
        hairCount += hair[i] != 0;
    }
    if (skinCount < kMinFoldPixels || hairCount < kMinFoldPixels)
        return unchanged();
    // Only code 1 skin and hair make up the person here; clothes do not count. With 200 hair and
    // 800 skin pixels the share is 0.2, which still passes.
    const double share = static_cast<double>(hairCount) / static_cast<double>(hairCount + skinCount);
    if (share > kMaxHairShare)
        return unchanged();

    double faceA = 0;
    double faceB = 0;
    if (!faceColour(picture, skin, faceA, faceB))
        return unchanged();

    const int w = picture.width();
    std::vector<double> distances;
    for (int y = 0; y < picture.height(); y += 2) {
        const uint8_t* hairRow = hair.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; x += 2) {
            if (hairRow[x] == 0)
                continue;
            const Oklab lab = oklabAt(picture, x, y);
            // Lightness is left out on purpose of the distance: stubble or shadow darker than the
            // face still matches if its a and b agree.
            distances.push_back(std::hypot(lab.a - faceA, lab.b - faceB));
        }
    }
    if (distances.empty())
        return unchanged();
    const double m = median(distances);

    // Built before the decision because the kept and the folded result both report the same
    // figures.
    const std::string detail =
        "hair " + fixed(100.0 * share, 1) + "% of the person, chroma " + fixed(m, 3) + " from the face";
    if (m > kScalpMaxDistance)
        return ScalpFold{std::move(hair), "hair kept: " + detail, std::move(skin)};

    // Only pixels with code 0 become skin. Where the hair mask overlaps clothes or another code,
    // that code stays.
    for (std::size_t i = 0; i < n; ++i)
        if (hair[i] != 0 && skin[i] == 0)
            skin[i] = kSkinCode;
    return ScalpFold{std::nullopt, "scalp fuzz folded into skin: " + detail, std::move(skin)};
}

// A clothes pixel must pass three tests in turn: enough lightness, a chroma in proportion to the
// face's, and a hue near the face's. The face colour is fixed before any pixel changes, so folded
// pixels cannot shift it.
BareSkinFold foldBareSkin(const EinkImage& picture, Bytes skin)
{
    auto unchanged = [&]() { return BareSkinFold{std::nullopt, std::move(skin)}; };
    if (picture.isNull())
        return unchanged();
    const std::size_t n = static_cast<std::size_t>(picture.width()) * picture.height();
    if (skin.size() != n)
        return unchanged();

    std::size_t skinCount = 0;
    std::size_t clothesCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
        skinCount += skin[i] == kSkinCode;
        clothesCount += skin[i] == kClothesCode;
    }
    if (skinCount < kMinFoldPixels || clothesCount < kMinFoldPixels)
        return unchanged();

    double faceA = 0;
    double faceB = 0;
    if (!faceColour(picture, skin, faceA, faceB))
        return unchanged();
    const double faceChroma = std::sqrt(faceA * faceA + faceB * faceB);
    if (faceChroma < kMinFaceChroma) {
        return BareSkinFold{"clothes kept: the face has no hue to match (chroma " + fixed(faceChroma, 3) + ")",
                            std::move(skin)};
    }

    constexpr double kDegrees = 180.0 / std::numbers::pi;
    const double faceHue = std::atan2(faceB, faceA) * kDegrees;
    const int w = picture.width();
    // Collecting indices first lets an empty result return without a report and gives the count
    // for the log line.
    std::vector<std::size_t> folded;
    for (int y = 0; y < picture.height(); ++y) {
        const uint8_t* skinRow = skin.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            if (skinRow[x] != kClothesCode)
                continue;
            const Oklab lab = oklabAt(picture, x, y);
            if (lab.L < kBareSkinMinL)
                continue;
            // The early return above keeps faceChroma at kMinFaceChroma or more, so this never
            // divides by zero.
            const double ratio = std::sqrt(lab.a * lab.a + lab.b * lab.b) / faceChroma;
            if (ratio < kBareSkinChromaLow || ratio > kBareSkinChromaHigh)
                continue;
            // Angles wrap at 180 degrees, so the raw difference can be a full turn off. A pixel at
            // -175 against a face at 170 gives -345, and adding 360 makes it 15, which is within
            // the limit.
            double diff = std::atan2(lab.b, lab.a) * kDegrees - faceHue;
            if (diff > 180.0)
                diff -= 360.0;
            if (diff < -180.0)
                diff += 360.0;
            if (std::abs(diff) <= kBareSkinHueDegrees)
                folded.push_back(static_cast<std::size_t>(y) * w + x);
        }
    }
    if (folded.empty())
        return unchanged();
    for (std::size_t i : folded)
        skin[i] = kSkinCode;
    const std::size_t k = folded.size();
    return BareSkinFold{"bare skin folded into skin: " + fixed(100.0 * static_cast<double>(k) / clothesCount, 1)
                            + "% of the clothes plane (" + std::to_string(k) + " px) in the face's own colour",
                        std::move(skin)};
}

double skinHueWeight(double r, double g, double b)
{
    // This channel order confines the hue to 0..60 degrees. Written as a negation, it also turns
    // away NaN.
    if (!(r >= g && g >= b))
        return 0.0;
    const double d = r > 1 ? (r - b) / r : 0.0;
    if (d <= 0.12 || d >= 0.7 || r - g < 10)
        return 0.0;
    // Hue in degrees. For (200, 160, 100) d is 0.5 and e is 36, so the hue ramp gives (40 - 36) /
    // 8 = 0.5, the chroma ramp 1, and the weight is 0.5.
    const double e = r == b ? 0.0 : 60.0 * (g - b) / (r - b);
    if (e < 2 || e > 40)
        return 0.0;
    const double hueRamp = std::min((e - 2) / 4, (40 - e) / 8);
    // The upper ramp reaches zero at a saturation of 0.6, so the clamp below gives 0 from there
    // on.
    const double chromaRamp = std::min((d - 0.12) / 0.05, (0.6 - d) / 0.1);
    return clamp01(std::min(hueRamp, chromaRamp));
}

// Finds a white and red ink mix with the pixel's luma, tones it down to the pixel's own
// colourfulness, then moves the pixel towards it by the share s. A share of zero returns the
// colour untouched.
std::array<double, 3> paleRose(bool useIdealInks, std::optional<double> gateWeight, double r, double g, double b,
                               double strength)
{
    const double y = lumaOf(r, g, b);
    double s = 0.0;
    if (!gateWeight) {
        s = strength * skinHueWeight(r, g, b);
    } else {
        // The gate weight is a switch only: 0.1 and 1.0 give the same tint, because the ramps
        // below set the strength.
        if (*gateWeight <= 0)
            return {r, g, b};
        if (r >= g && r >= b) {
            // Fades in between luma 45 and 85; the highlight fade starts at 235 and ends at 250,
            // and the chroma ramp runs from a saturation of 0.14 to 0.22.
            const double lumaRamp = clamp01((y - 45) / 40);
            const double highlightFade = clamp01((250 - y) / 15);
            const double mx = std::max({r, g, b});
            const double mn = std::min({r, g, b});
            const double sat = mx <= 1 ? 0.0 : (mx - mn) / mx;
            const double chromaRamp = clamp01((sat - 0.14) / 0.08);
            s = strength * lumaRamp * highlightFade * chromaRamp;
        }
    }
    if (s <= 0)
        return {r, g, b};

    std::array<double, 3> white = kIdealWhite;
    std::array<double, 3> red = kIdealRed;
    if (!useIdealInks) {
        const RelativePalette palette = panelRelativePalette();
        white = palette[kInkWhite];
        red = palette[kInkRed];
    }
    const double lw = lumaOf(white[0], white[1], white[2]);
    const double lr = lumaOf(red[0], red[1], red[2]);
    // Solves for the mix whose luma equals y. With the ideal inks lw is 232 and lr about 67.1, so
    // a pixel at 150 gets t = 82 / 164.9, about 0.497.
    const double t = lw == lr ? 0.0 : clamp01((lw - y) / (lw - lr));
    std::array<double, 3> target;
    for (int k = 0; k < 3; ++k)
        target[k] = white[k] * (1 - t) + red[k] * t;
    // No mix is darker than the red ink, so t stops at 1 and the red is scaled towards black to
    // reach the pixel's luma.
    if (y < lr && lr > 0) {
        for (double& c : target)
            c *= y / lr;
    }

    // Never more colourful than the pixel itself.
    const double spread = std::max({r, g, b}) - std::min({r, g, b});
    const double targetSpread =
        std::max({target[0], target[1], target[2]}) - std::min({target[0], target[1], target[2]});
    // Shrinks the target around its own luma, which leaves that luma as it is: a pixel spread of
    // 30 against a target spread of 60 halves each channel's offset.
    if (spread < targetSpread && targetSpread > 0) {
        const double p = lumaOf(target[0], target[1], target[2]);
        for (double& c : target)
            c = p + (c - p) * spread / targetSpread;
    }
    return {r + (target[0] - r) * s, g + (target[1] - g) * s, b + (target[2] - b) * s};
}

double hairGoldWeight(double r, double g, double b)
{
    const double mx = std::max({r, g, b});
    if (mx < 1)
        return 0.0;
    // Positive only when red exceeds blue, so bluish hair scores 0. For (100, 90, 86) e is 0.14,
    // the warmth 0.5, the luma factor about 0.54 and the weight about 0.27.
    const double e = (r - b) / mx;
    const double warmth = clamp01((e - 0.08) / 0.12);
    const double luma = clamp01((lumaOf(r, g, b) - 60) / 60);
    return warmth * luma;
}

std::array<double, 3> scaleChroma(double r, double g, double b, double factor)
{
    const double y = lumaOf(r, g, b);
    // Factor 0 gives the grey of equal luma, 1 changes nothing and larger values strengthen the
    // colour. Luma holds until a channel hits the clamp.
    auto one = [&](double c) { return std::clamp((c - y) * factor + y, 0.0, 255.0); };
    return {one(r), one(g), one(b)};
}

double eyeLiftChromaGate(double r, double g, double b)
{
    const double spread = std::max({r, g, b}) - std::min({r, g, b});
    return clamp01((30 - spread) / 5);
}

std::array<double, 3> eyeNeutralTarget(double r, double g, double b, double amount, double lift)
{
    if (amount <= 0)
        return {r, g, b};
    const double y = lumaOf(r, g, b);
    // The two ramps never overlap: bright starts above 110 and dark below 100, so lumas between
    // them keep their level and lose only chroma.
    const double bright = smoothstep((y - 110) / 40);
    const double dark = smoothstep((100 - y) / 30);
    // At y = 200 with amount 1 and lift 0.2 the bright ramp is full, and the target is 200 + 55 *
    // 0.2 = 211.
    const double target = y + (255 - y) * lift * amount * bright - y * lift * amount * dark;
    auto one = [&](double c) { return std::clamp((c - y) * (1 - amount) + target, 0.0, 255.0); };
    return {one(r), one(g), one(b)};
}

double scleraWeight(double r, double g, double b)
{
    const double gate = eyeLiftChromaGate(r, g, b);
    if (gate <= 0)
        return 0.0;
    const double v = clamp01((lumaOf(r, g, b) - 110) / 40);
    if (v <= 0)
        return 0.0;
    // Yellowish tones score low: blue at 0.86 of red gives 0, at 0.92 or more 1. The floor of 1
    // for red prevents a division by zero.
    const double blue = clamp01((b / std::max(r, 1.0) - 0.86) / (0.92 - 0.86));
    return gate * v * blue;
}

Bytes scleraLockMap(const Bytes& gate, int width, int height, const ChannelAccessor& red, const ChannelAccessor& green,
                    const ChannelAccessor& blue)
{
    const std::size_t n = checkedPixelCount(width, height, "sclera lock map");
    requirePlaneSize(gate.size(), n, "skin gate");
    Bytes map(n, 0);

    enum Kind : uint8_t { kNone = 0, kDark, kMid, kBright };
    std::vector<uint8_t> kind(n, kNone);
    std::vector<uint8_t> weight(n, 0);
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < n; ++i) {
        // The accessors are called only for pixels with gate code 2; all others keep kind kNone
        // and end as 0 in the map.
        if (gate[i] != 2)
            continue;
        listed.push_back(i);
        const double r = red(i), g = green(i), b = blue(i);
        const double y = lumaOf(r, g, b);
        if (y < 80) {
            kind[i] = kDark;
        } else if (y >= 110) {
            kind[i] = kBright;
            // A bright pixel can still get weight 0, for example when it is too colourful, and
            // then the lock flood cannot pass through it.
            weight[i] = static_cast<uint8_t>(std::lround(255.0 * scleraWeight(r, g, b)));
        } else {
            kind[i] = kMid;
        }
    }
    if (listed.empty())
        return map;

    // Neighbours left, right, above, below, inside the picture.
    auto forNeighbours = [&](std::size_t i, auto&& visit) {
        const int x = static_cast<int>(i % width);
        const int y = static_cast<int>(i / width);
        if (x > 0)
            visit(i - 1);
        if (x + 1 < width)
            visit(i + 1);
        if (y > 0)
            visit(i - width);
        if (y + 1 < height)
            visit(i + width);
    };
    // Floods from `start` over pixels accepted by `inside`, marking `seen`;
    // returns the pixels reached.
    std::vector<std::size_t> stack;
    // Pixels are marked when pushed, so none enters the stack twice. The start is not tested
    // against `inside`, so callers must pass one that qualifies. `seen` belongs to the caller and
    // carries over from flood to flood.
    auto flood = [&](std::size_t start, std::vector<uint8_t>& seen, auto&& inside, std::vector<std::size_t>& reached) {
        reached.clear();
        seen[start] = 1;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            reached.push_back(i);
            forNeighbours(i, [&](std::size_t j) {
                if (!seen[j] && inside(j)) {
                    seen[j] = 1;
                    stack.push_back(j);
                }
            });
        }
    };

    // Eye components and their sizes.
    std::vector<uint32_t> componentSize(n, 0);
    {
        std::vector<uint8_t> seen(n, 0);
        std::vector<std::size_t> reached;
        for (std::size_t i : listed) {
            if (seen[i])
                continue;
            flood(
                i, seen, [&](std::size_t j) { return kind[j] != kNone; }, reached);
            // Storing the size on each pixel lets a dark blob look up its eye's size from any of
            // its own pixels.
            for (std::size_t j : reached)
                componentSize[j] = static_cast<uint32_t>(reached.size());
        }
    }

    // Dark blobs large enough for their eye to count as an iris.
    std::vector<uint8_t> keptDark(n, 0);
    {
        std::vector<uint8_t> seen(n, 0);
        std::vector<std::size_t> reached;
        for (std::size_t i : listed) {
            if (kind[i] != kDark || seen[i])
                continue;
            flood(
                i, seen, [&](std::size_t j) { return kind[j] == kDark; }, reached);
            // A lone dark pixel never counts. An eye area of 640 pixels needs a blob of 10; areas
            // below 192 need 2.
            const std::size_t needed = std::max<std::size_t>(2, componentSize[i] / 64);
            if (reached.size() >= needed)
                for (std::size_t j : reached)
                    keptDark[j] = 1;
        }
    }

    // Lock: from the kept dark pixels into dark, mid and weighted pixels.
    std::vector<uint8_t> reachedFlag(n, 0);
    std::vector<std::size_t> reached;
    // Dark pixels of a rejected blob fail all three tests, so they block the flood. Mid pixels
    // carry it across the iris edge.
    auto lockable = [&](std::size_t j) { return keptDark[j] || kind[j] == kMid || weight[j] != 0; };
    for (std::size_t i : listed) {
        if (!keptDark[i] || reachedFlag[i])
            continue;
        flood(i, reachedFlag, lockable, reached);
    }
    // Dark and mid pixels have weight 0, so they serve as bridges but leave no mark in the map.
    for (std::size_t i = 0; i < n; ++i)
        if (reachedFlag[i])
            map[i] = weight[i];
    return map;
}

} // namespace tavelo

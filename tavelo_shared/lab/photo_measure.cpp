/*
 * Samples a photo on a coarse grid, condenses the samples into shares, means and luma percentiles,
 * and turns these into slider percents and white-balance gains. measurePhotoBytes decodes and
 * hands over to measurePhoto, whose result goes to tuneForPhoto together with the photo's
 * classification. The tune is worked out in numbered steps on shared doubles, where later steps
 * may strengthen earlier values, and the exposure, range, clipping and saturation values are
 * rounded only at the end. Nothing is kept between calls.
 */
#include "tavelo_shared/lab/photo_measure.h"

#include "tavelo_shared/util/photo_bytes_reader.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavelo {
namespace {

constexpr double kTargetSamples = 12000.0;

// Sums of one group of samples.
struct ChannelSums {
    double r = 0, g = 0, b = 0;
    int count = 0;

    void add(double red, double green, double blue)
    {
        r += red;
        g += green;
        b += blue;
        ++count;
    }
    // An empty group has mean 0, so code that divides by a group's mean tests it or the group's
    // share first.
    double mean(double sum) const { return count > 0 ? sum / count : 0.0; }
};

// Warm, moderately saturated colours whose hue lies where skin does.
bool isSkinColoured(double r, double g, double b, double saturation)
{
    // With r >= g >= b the hue lies between 0 and 60 degrees, which is why the short formula below
    // is enough. For (200, 150, 120) saturation is 0.4 and hue 30 * 60 / 80 = 22.5, so it counts
    // as skin.
    if (!(r >= g && g >= b) || saturation <= 0.15 || saturation >= 0.65 || r - g < 12)
        return false;
    const double hue = r == b ? 0.0 : (g - b) * 60.0 / (r - b);
    return hue >= 3 && hue <= 32;
}

double percentile(const std::vector<int>& sorted, double p)
{
    // Nearest rank without interpolation: for 11750 values and p = 0.05 the index is round(587.45)
    // = 587. The list must be sorted and not empty, since size() - 1 would wrap around.
    const auto index = static_cast<size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

bool isGoldenHour(const std::optional<QString>& sceneType)
{
    if (!sceneType)
        return false;
    const QString lower = sceneType->toLower();
    return lower.contains(QLatin1String("sunset")) || lower.contains(QLatin1String("sunrise"))
           || lower.contains(QLatin1String("golden"));
}

bool is(const std::optional<QString>& value, const char* text) { return value && *value == QLatin1String(text); }

} // namespace

double PhotoMeasurement::castForWhiteBalance() const
{
    // The mid-tone group leaves out skin colours and very dark or bright samples, so it is
    // preferred once it holds 15% of the samples. Means of 150, 140, 120 give 30 / 140 = 0.21, a
    // warm cast.
    if (midShare >= 0.15 && midG > 0)
        return (midR - midB) / midG;
    if (meanG > 0)
        return (meanR - meanB) / meanG;
    return 0.0;
}

PhotoMeasurement measurePhoto(const QImage& image, const QByteArray& skinPlane, int planeWidth, int planeHeight)
{
    const int width = image.width();
    const int height = image.height();
    if (image.isNull() || width <= 0 || height <= 0)
        return {};

    // A 4000 × 3000 image gives sqrt(1000), rounded to 32, and so 125 × 94 = 11750 samples. The
    // floor of 1 keeps the loops advancing on small images.
    const int step = std::max(1, static_cast<int>(std::lround(std::sqrt(double(width) * height / kTargetSamples))));
    // A plane whose length doesn't match its sides is ignored without an error; this is what keeps
    // the plane index below in bounds.
    const bool usePlane =
        planeWidth >= 1 && planeHeight >= 1 && skinPlane.size() == static_cast<qsizetype>(planeWidth) * planeHeight;
    const int topThirdEnd = height / 3;

    std::vector<int> lumas;
    lumas.reserve(static_cast<size_t>((width + step - 1) / step) * ((height + step - 1) / step));
    ChannelSums all, mid, grey, maskSkin;
    double saturationSum = 0;
    int colourful = 0, sky = 0, topThird = 0, foliage = 0, blackClip = 0, whiteClip = 0;

    for (int y = 0; y < height; y += step) {
        const bool inTopThird = y < topThirdEnd;
        // Scales the image row to a plane row, rounding down. As y < height the result stays below
        // planeHeight, and the 64-bit product can't overflow.
        const int planeRow = usePlane ? static_cast<int>(qint64(y) * planeHeight / height) : 0;
        for (int x = 0; x < width; x += step) {
            const QRgb pixel = image.pixel(x, y);
            const double r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
            const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
            const double high = std::max({r, g, b});
            const double chroma = high - std::min({r, g, b});
            const double saturation = high > 0 ? chroma / high : 0.0;
            lumas.push_back(std::clamp(static_cast<int>(std::lround(luma)), 0, 255));

            // The tests from here on are independent, so one sample may count in several groups.
            if (chroma > 24 && luma > 20 && luma < 245)
                ++colourful;
            if (inTopThird) {
                ++topThird;
                if (b >= r + 15 && b >= g + 6 && luma > 110 && saturation > 0.1)
                    ++sky;
            }
            if (g >= r + 8 && g >= b + 8 && luma > 35 && saturation > 0.15)
                ++foliage;
            // Skin is kept out so that a large face isn't taken for a warm cast.
            if (luma > 100 && luma < 245 && !isSkinColoured(r, g, b, saturation))
                mid.add(r, g, b);
            if (saturation < 0.12 && luma >= 40 && luma <= 235)
                grey.add(r, g, b);
            if (usePlane) {
                const int planeColumn = static_cast<int>(qint64(x) * planeWidth / width);
                if (static_cast<unsigned char>(skinPlane[qsizetype(planeRow) * planeWidth + planeColumn]) == 1)
                    maskSkin.add(r, g, b);
            }
            all.add(r, g, b);
            saturationSum += saturation;
            if (luma <= 5)
                ++blackClip;
            if (luma >= 250)
                ++whiteClip;
        }
    }

    std::sort(lumas.begin(), lumas.end());
    // At least 1, because an image that passed the size check always yields the sample at (0, 0);
    // the shares below never divide by zero.
    const double count = all.count;
    PhotoMeasurement m;
    m.lumaP1 = percentile(lumas, 0.01);
    m.lumaP5 = percentile(lumas, 0.05);
    m.lumaP50 = percentile(lumas, 0.50);
    m.lumaP95 = percentile(lumas, 0.95);
    m.blackClipShare = blackClip / count;
    m.whiteClipShare = whiteClip / count;
    m.meanR = all.mean(all.r);
    m.meanG = all.mean(all.g);
    m.meanB = all.mean(all.b);
    m.meanSaturation = saturationSum / count;
    m.sampleCount = all.count;
    m.skyShare = topThird > 0 ? double(sky) / topThird : 0.0;
    m.foliageShare = foliage / count;
    m.colorfulShare = colourful / count;
    m.midR = mid.mean(mid.r);
    m.midG = mid.mean(mid.g);
    m.midB = mid.mean(mid.b);
    m.midShare = mid.count / count;
    m.greyR = grey.mean(grey.r);
    m.greyG = grey.mean(grey.g);
    m.greyB = grey.mean(grey.b);
    m.greyShare = grey.count / count;
    m.maskSkinR = maskSkin.mean(maskSkin.r);
    m.maskSkinG = maskSkin.mean(maskSkin.g);
    m.maskSkinB = maskSkin.mean(maskSkin.b);
    m.maskSkinShare = maskSkin.count / count;
    return m;
}

std::optional<PhotoMeasurement> measurePhotoBytes(const QByteArray& bytes, const QByteArray& skinPlane, int planeWidth,
                                                  int planeHeight)
{
    PhotoBytesReader reader(bytes);
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return measurePhoto(image, skinPlane, planeWidth, planeHeight);
}

MeasuredTune tuneForPhoto(const PhotoMeasurement& m, const PhotoClass& photoClass)
{
    MeasuredTune tune;
    QStringList tags;
    const bool portrait =
        photoClass.hasFaces || is(photoClass.sceneType, "portrait") || is(photoClass.sceneType, "group");
    const bool golden = isGoldenHour(photoClass.sceneType);
    const auto& issue = photoClass.lightingIssue;

    // 1. Exposure.
    double e = (118 - m.lumaP50) / 118 * 60;
    // A median luma of 118 gives e = 0, 59 gives 30, and 236 gives -60, which step 10 limits to
    // -30. The reported issue only sets a bound: an underexposed photo with a median of 118 still
    // gets 15.
    if (is(issue, "underexposed"))
        e = std::max(e, 15.0);
    if (is(issue, "overexposed"))
        e = std::min(e, -10.0);
    if (m.lumaP50 < 80)
        tags << QStringLiteral("Dark");
    if (m.lumaP50 > 165)
        tags << QStringLiteral("Bright");
    if (std::abs(e) >= 5)
        tune.notes << (m.lumaP50 >= 118 ? QStringLiteral("Eased a bright exposure")
                                        : QStringLiteral("Lifted a dark exposure"));

    // 2. Range.
    const double range = m.lumaP95 - m.lumaP5;
    if (range < 120)
        tags << QStringLiteral("Flat");
    if (range > 225)
        tags << QStringLiteral("Punchy");
    // A range of 190 is left alone; 114 gives 76 / 190 * 50 = 20, and the full 255 gives about
    // -17.
    double c = (190 - range) / 190 * 50;
    if (c >= 5)
        tune.notes << QStringLiteral("Opened up a flat range");
    else if (c <= -5)
        tune.notes << QStringLiteral("Softened a harsh range");

    // 3. Clipping.
    double h = m.whiteClipShare > 0.02 ? -std::min(800 * m.whiteClipShare, 40.0) : 0.0;
    // Both clipping corrections begin near 16, just above a share of 0.02, and reach their cap of
    // 40 at 0.05. Highlights are negative, shadows positive.
    double s = m.blackClipShare > 0.02 ? std::min(800 * m.blackClipShare, 40.0) : 0.0;
    if (h < 0)
        tune.notes << QStringLiteral("Pulled blown highlights back");
    if (s > 0)
        tune.notes << QStringLiteral("Opened blocked shadows");

    // 4. Lighting issue.
    if (is(issue, "backlit")) {
        // max and min keep whichever is stronger, the value from the clipping step or the minimum
        // for this issue.
        s = std::max(s, 25.0);
        h = std::min(h, -15.0);
        tune.notes << QStringLiteral("Backlit: brought the subject forward");
    } else if (is(issue, "harsh_shadows")) {
        s = std::max(s, 20.0);
        c = std::min(c, -5.0);
        tune.notes << QStringLiteral("Harsh shadows softened");
    } else if (is(issue, "overexposed")) {
        h = std::min(h, -20.0);
    }

    // 5. Saturation: portraits keep skin from going loud.
    const double a = std::clamp((0.35 - m.meanSaturation) / 0.35 * 60, -20.0, portrait ? 20.0 : 40.0);
    // Mean saturation 0.35 gives 0; 0.21 gives 0.14 / 0.35 * 60 = 24, which a portrait holds to
    // 20.
    if (a >= 10 && !portrait)
        tune.notes << QStringLiteral("A little more colour for the panel");

    // 6. Clarity and sharpness.
    if (portrait) {
        tune.clarityPercent = 15;
        tune.sharpnessPercent = 10;
    } else if (is(photoClass.sceneType, "landscape")) {
        tune.clarityPercent = 25;
        tune.sharpnessPercent = 15;
    } else {
        tune.clarityPercent = 20;
        tune.sharpnessPercent = 10;
    }

    // 7. White balance for the whole photo.
    const double cast = m.castForWhiteBalance();
    const bool blue = cast < -0.06;
    // The same test as in castForWhiteBalance, so the gains are computed from the group the cast
    // was measured on. Change both together.
    const bool midUsable = m.midShare >= 0.15 && m.midG > 0;
    const double r0 = midUsable ? m.midR : m.meanR;
    const double g0 = midUsable ? m.midG : m.meanG;
    const double b0 = midUsable ? m.midB : m.meanB;
    const bool modelAgrees =
        (blue && is(photoClass.colorCast, "blue")) || (cast > 0.06 && is(photoClass.colorCast, "yellow"));
    // Without agreement from the classification the bar is higher: a cast above 0.15 instead of
    // 0.06, enough mid-tones, no faces and no golden-hour scene, where warmth is expected.
    const bool strongCast = std::abs(cast) > 0.15 && !golden && midUsable && !photoClass.hasFaces;
    if (modelAgrees || strongCast) {
        // Each gain pulls its channel toward green by at most 10%. Means of 160, 140, 110 ask for
        // 0.875 and 1.27 and get 0.9 and 1.1.
        double gainR = std::clamp(g0 / r0, 0.9, 1.1);
        double gainB = std::clamp(g0 / b0, 0.9, 1.1);
        tune.notes << (blue ? QStringLiteral("Warmed a blue cast") : QStringLiteral("Cooled a yellow cast"));
        if (!modelAgrees)
            tune.notes << QStringLiteral("strong cast, corrected without the model");
        // Greys that are already grey say the cast belongs to the scene.
        if (m.greyShare >= 0.1 && m.greyR > 0 && m.greyG > 0 && m.greyB > 0) {
            const double v = (m.greyR - m.greyB) / m.greyG;
            if (std::abs(v) < 0.05) {
                gainR = 1.0;
                gainB = 1.0;
                tune.notes << QStringLiteral("white balance held: the greys are already grey");
            } else {
                // The greys limit the correction to what they need themselves. Greys of 150, 144,
                // 138 give gr = 0.96 and gb = 1.043, so gains of 0.9 and 1.1 shrink to those.
                const double gr = m.greyG / m.greyR;
                const double gb = m.greyG / m.greyB;
                const double beforeR = gainR, beforeB = gainB;
                if (blue) {
                    // The inner bound of 1.0 means that greys leaning the other way cancel a gain
                    // but never reverse it.
                    gainR = std::min(gainR, std::max(gr, 1.0));
                    gainB = std::max(gainB, std::min(gb, 1.0));
                } else {
                    gainR = std::max(gainR, std::min(gr, 1.0));
                    gainB = std::min(gainB, std::max(gb, 1.0));
                }
                if (gainR != beforeR || gainB != beforeB)
                    tune.notes << QStringLiteral("white balance held at the greys");
            }
        }
        tune.whiteBalanceR = gainR;
        tune.whiteBalanceB = gainB;
    }

    // 8. White balance for faces.
    if (midUsable && cast > 0.1 && cast < 0.5 && !golden) {
        // Separate from step 7 and run for warm casts only; hasFaces isn't consulted, so the face
        // gains may be set for a photo without faces.
        const double fR = std::clamp(m.midG / m.midR, 0.85, 1.15);
        const double fB = std::clamp(m.midG / m.midB, 0.85, 1.15);
        if (m.maskSkinShare >= 0.005 && m.maskSkinR > 0 && m.maskSkinG > 0 && m.maskSkinB > 0) {
            const double rg = m.maskSkinR / m.maskSkinG;
            const double bg = m.maskSkinB / m.maskSkinG;
            // Strength of each face gain: blue goes from 0 at bg = 0.84 to full at 0.75, red from
            // 0 at rg = 1.42 to full at 1.65. With bg = 0.795, kB is 0.5 and a gain of 1.15
            // becomes 1.075.
            const double kB = std::clamp((0.84 - bg) / 0.09, 0.0, 1.0);
            const double kR = std::clamp((rg - 1.42) / 0.23, 0.0, 1.0);
            if (kB == 0 && kR == 0)
                tune.notes << QStringLiteral(
                    "face already in the skin locus — the warm lights are a colour, not a cast");
            else if (kB < 1 || kR < 1)
                tune.notes << QStringLiteral("face white balance scaled to the face's own warmth");
            double faceB = (fB - 1) * kB + 1;
            double faceR = (fR - 1) * kR + 1;
            // The skin itself bounds how far the face may move.
            const double heldB = std::min(faceB, std::max(1.0, (bg < 0.75 ? 0.75 : 0.92) / bg));
            // Each gain stops where the skin ratio would pass its bound. With rg = 1.70 a red gain
            // of 0.85 is held at 1.65 / 1.70 = 0.97; with bg = 0.70 a blue gain of 1.15 is held at
            // 0.75 / 0.70 = 1.07.
            const double heldR = std::max(faceR, std::min(1.0, (rg > 1.65 ? 1.65 : 1.15) / rg));
            if (heldB != faceB || heldR != faceR)
                tune.notes << QStringLiteral("face white balance held at the skin");
            tune.faceWhiteBalanceR = heldR;
            tune.faceWhiteBalanceB = heldB;
        } else {
            // Too little masked skin to judge by, so the mid-tone gains apply in full.
            tune.faceWhiteBalanceR = fR;
            tune.faceWhiteBalanceB = fB;
        }
    }

    // 9. Denoise.
    tune.denoisePercent = is(issue, "underexposed") || m.lumaP50 < 60 ? 20 : 0;

    // 10. Percents.
    tune.brightnessPercent = std::clamp(static_cast<int>(std::lround(e)), -30, 40);
    tune.contrastPercent = std::clamp(static_cast<int>(std::lround(c)), -20, 30);
    // Needs no clamp here, as step 5 already bounded it.
    tune.saturationPercent = static_cast<int>(std::lround(a));
    tune.highlightsPercent = std::clamp(static_cast<int>(std::lround(h)), -40, 0);
    tune.shadowsPercent = std::clamp(static_cast<int>(std::lround(s)), 0, 40);
    // Tags follow the order of the steps, for example "Dark, Flat".
    tune.summary = tags.isEmpty() ? QStringLiteral("Balanced") : tags.join(QStringLiteral(", "));
    return tune;
}

} // namespace tavelo

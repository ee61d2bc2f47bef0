/*
 * Chooses a set of processor settings for a photo from a few cues. PigmentSignals::derive reduces
 * the measurement and the classification to flags and a cast, the same kind of values
 * PigmentLook::of takes to pick one of four recipes. White-balance gains come from the measured
 * tune, or are 1.0 without one; the line-art recipe doesn't use it. A monochrome photo then has
 * its chosen recipe switched to black and white.
 */
#include "tavelo_shared/lab/pigment_look.h"

namespace tavelo {
namespace {

constexpr double kCoolCast = -0.06;

// Lifts cyan skies (band 4) toward blue and deepens them with the blue band (5).
const MixerList kSkyHues = {0, 0, 0, 0, 0.3, 0, 0, 0};
// Positions count from zero: band 4 gets 0.2 and band 5 gets 0.25.
const MixerList kSkySaturations = {0, 0, 0, 0, 0.2, 0.25, 0, 0};
const MixerList kSkyLuminances = {0, 0, 0, 0, 0, 0, 0, 0};

void addSkyMixer(PigmentLook& look, double cast)
{
    // A cast of exactly -0.06 still gets the sky mixer; only values below it are skipped.
    if (cast < kCoolCast)
        return; // a cool photo's sky needs no more blue
    look.mixerHues = kSkyHues;
    look.mixerSaturations = kSkySaturations;
    look.mixerLuminances = kSkyLuminances;
}

PigmentLook portraitRecipe(const std::optional<MeasuredTune>& tune)
{
    PigmentLook look;
    look.warmth = -0.075;
    look.blacks = 0.15;
    // Uses the face gains, where the landscape and object recipes take the gains for the whole
    // photo.
    look.whiteBalanceR = tune ? tune->faceWhiteBalanceR : 1.0;
    look.whiteBalanceB = tune ? tune->faceWhiteBalanceB : 1.0;
    look.skinRose = 0.43;
    look.hairSaturation = 0.7;
    look.skinLift = 0.35;
    look.skinSaturation = 0.87;
    look.eyeWhites = 1.0;
    look.lumConserve = 1.0;
    look.note = QStringLiteral(
        "defaults + deeper blacks + muted dark fields + pale-rose skin in face regions + clean eye whites");
    return look;
}

PigmentLook lineArtRecipe()
{
    PigmentLook look;
    look.nearInkSnap = 26;
    look.nearInkRamp = 40;
    look.lumConserve = 1.0;
    look.blackAndWhite = true;
    look.blackAndWhiteCurve = false;
    look.note = QStringLiteral("line art: defaults, no push, snap pulled in so greys dither, Black and White only");
    return look;
}

PigmentLook landscapeRecipe(const std::optional<MeasuredTune>& tune, double cast)
{
    PigmentLook look;
    look.saturation = 1.22;
    look.vibrance = 0.16;
    look.contrast = 1.175;
    look.highlights = 0.09;
    look.warmth = -0.075;
    look.blacks = 0.09;
    look.whites = 0.06;
    look.whiteBalanceR = tune ? tune->whiteBalanceR : 1.0;
    look.whiteBalanceB = tune ? tune->whiteBalanceB : 1.0;
    look.lumConserve = 1.0;
    addSkyMixer(look, cast);
    look.note = QStringLiteral("landscape: half the photographer recipe, no clarity, skies kept smooth");
    return look;
}

PigmentLook objectsRecipe(const std::optional<MeasuredTune>& tune, double cast)
{
    PigmentLook look;
    look.saturation = 1.3;
    look.vibrance = 0.16;
    look.warmth = -0.075;
    look.blacks = 0.15;
    look.whiteBalanceR = tune ? tune->whiteBalanceR : 1.0;
    look.whiteBalanceB = tune ? tune->whiteBalanceB : 1.0;
    look.paletteMapping = 0.6;
    look.nearInkRamp = 60;
    addSkyMixer(look, cast);
    look.note =
        QStringLiteral("photographer recipe (no black lift) + muted dark fields, neutral tone (objects, 2026-11-02)");
    return look;
}

} // namespace

PigmentSignals PigmentSignals::derive(const std::optional<PhotoMeasurement>& measurement, const PhotoClass& photoClass,
                                      std::optional<double> maskSkinShare)
{
    PigmentSignals cues;
    const auto& scene = photoClass.sceneType;
    // Any one of the three cues is enough, and none needs the measurement, so this flag is set
    // even when the function returns early below.
    cues.portrait = photoClass.hasFaces
                    || (scene && (*scene == QLatin1String("portrait") || *scene == QLatin1String("group")))
                    || (maskSkinShare && *maskSkinShare > 0.005);
    if (!measurement)
        return cues;
    const PhotoMeasurement& m = *measurement;
    // The sample count matters because an empty measurement has saturation 0 and would pass as
    // colourless.
    const bool colourless = m.sampleCount >= 1 && m.meanSaturation <= 0.06;
    cues.landscape = m.skyShare >= 0.25 || m.foliageShare >= 0.3;
    // Mostly bright with some real dark: the median is at least 215 while the darkest 1% reaches
    // 80 or below, as with dark strokes on white paper.
    cues.lineArt = colourless && m.lumaP50 >= 215 && m.lumaP1 <= 80;
    cues.monochrome = colourless && m.colorfulShare <= 0.005;
    // Taken from the means of the whole photo, unlike castForWhiteBalance, which prefers the
    // mid-tones, so the two can differ for one photo.
    cues.cast = m.meanG > 0 ? (m.meanR - m.meanB) / m.meanG : 0.0;
    return cues;
}

PigmentLook PigmentLook::of(bool portrait, bool landscape, bool lineArt, const std::optional<MeasuredTune>& tune,
                            bool monochrome, double cast)
{
    // The order settles overlaps: portrait wins over line art, and line art over landscape.
    // Objects is the fallback when no flag is set.
    PigmentLook look = portrait    ? portraitRecipe(tune)
                       : lineArt   ? lineArtRecipe()
                       : landscape ? landscapeRecipe(tune, cast)
                                   : objectsRecipe(tune, cast);
    // Line art is already black and white and keeps its own values. For the others, skin lift and
    // eye whites are cleared because the portrait recipe may have set them.
    if (monochrome && !look.blackAndWhite) {
        look.denoise = 0.3;
        look.skinLift = 0;
        look.eyeWhites = 0;
        look.blackAndWhite = true;
        look.blackAndWhiteCurve = false;
        look.blackAndWhiteGreyGamma = 1.0;
        look.note += QStringLiteral(" · monochrome photo: Black and White only, tone as is");
    }
    return look;
}

} // namespace tavelo

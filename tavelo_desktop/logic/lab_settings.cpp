/*
 * Gathers the photo lab's tuning values from several sources into one settings value, and writes
 * that value out as JSON or as a short label. Measured tunes become percents first, and percents
 * are converted by the shared enhancement record, so both follow the same conversion. Looks skip
 * that step and are copied field by field. The factories start from a default-constructed value,
 * so what they leave alone keeps its initial setting, and the label is judged against those same
 * defaults.
 */
#include "tavelo_desktop/logic/lab_settings.h"

#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tavelo {
namespace {

// Differences up to this are rounding, not a change.
constexpr double kDescribeTolerance = 0.0005;

// The bound itself does not count as a change: 1.0004 against 1.0 is the same, 1.002 is different.
bool differs(double value, double reference) { return std::abs(value - reference) > kDescribeTolerance; }

QString fixed2(double value) { return QString::number(value, 'f', 2); }

Json mixerJson(const MixerList& list)
{
    // Starts as an explicit array, so a list without entries is still written as an array.
    Json out = Json::array();
    for (double v : list)
        out.push_back(v);
    return out;
}

} // namespace

const LabSettings& LabSettings::pipelineDefaults()
{
    // Built once, on the first call; the returned reference stays valid until the program's static
    // objects are destroyed.
    static const LabSettings defaults;
    return defaults;
}

LabSettings LabSettings::fromPercents(const LabPercents& p, const DefaultEnhancements& defaults)
{
    // A temporary record that exists only for its accessors, which turn percents and the given
    // defaults into pipeline values. It must be filled before the accessors below are read.
    ImageEnhancementSettings record;
    record.processingMode = ImageProcessingMode::photo;
    record.saturationPercent = p.saturation;
    record.contrastPercent = p.contrast;
    record.brightnessPercent = p.brightness;
    record.sharpnessPercent = p.sharpness;
    record.clarityPercent = p.clarity;
    record.vibrancePercent = p.vibrance;
    record.brilliancePercent = p.brilliance;
    record.highlightsPercent = p.highlights;
    record.shadowsPercent = p.shadows;
    record.warmthPercent = p.warmth;
    record.blacksPercent = p.blacks;
    record.whitesPercent = p.whites;
    record.denoisePercent = p.denoise;
    record.whiteBalanceR = p.whiteBalanceR;
    // Green is the fixed reference; only red and blue are adjustable in the percents.
    record.whiteBalanceG = 1.0;
    record.whiteBalanceB = p.whiteBalanceB;
    record.gamma = 1.2;

    // Fields with no percent behind them, such as the palette mapping, the skin controls and the
    // mixer lists, keep their initial values.
    LabSettings s;
    s.saturation = record.saturation(defaults);
    s.vibrance = record.vibrance(defaults);
    s.contrast = record.contrast(defaults);
    s.brightness = record.brightness(defaults);
    s.sharpness = record.sharpness(defaults);
    s.clarity = record.clarity(defaults);
    s.brilliance = record.brilliance(defaults);
    s.shadows = record.shadows(defaults);
    s.highlights = record.highlights(defaults);
    s.denoise = record.denoise(defaults);
    s.warmth = record.warmth(defaults);
    // Blacks and whites come from the record alone; unlike the accessors above, these two take no
    // defaults.
    s.blacks = record.blacks();
    s.whites = record.whites();
    // The white balance gains are not percents, so they are taken over without conversion.
    s.whiteBalanceR = p.whiteBalanceR;
    s.whiteBalanceB = p.whiteBalanceB;
    s.note = p.note;
    return s;
}

LabSettings LabSettings::fromLook(const PigmentLook& look)
{
    // A look's numbers are copied with no conversion, so they must already be in the pipeline's
    // own units, not percents. A new look field takes effect only once it is copied here too.
    LabSettings s;
    s.saturation = look.saturation;
    s.vibrance = look.vibrance;
    s.contrast = look.contrast;
    s.highlights = look.highlights;
    s.denoise = look.denoise;
    s.warmth = look.warmth;
    s.blacks = look.blacks;
    s.whites = look.whites;
    s.whiteBalanceR = look.whiteBalanceR;
    s.whiteBalanceB = look.whiteBalanceB;
    s.paletteMapping = look.paletteMapping;
    s.nearInkSnap = look.nearInkSnap;
    s.nearInkRamp = look.nearInkRamp;
    s.blackAndWhite = look.blackAndWhite;
    s.blackAndWhiteCurve = look.blackAndWhiteCurve;
    s.blackAndWhiteGreyGamma = look.blackAndWhiteGreyGamma;
    s.skinRose = look.skinRose;
    s.hairSaturation = look.hairSaturation;
    s.skinLift = look.skinLift;
    s.skinSaturation = look.skinSaturation;
    s.eyeWhites = look.eyeWhites;
    s.lumConserve = look.lumConserve;
    s.mixerHues = look.mixerHues;
    s.mixerSaturations = look.mixerSaturations;
    s.mixerLuminances = look.mixerLuminances;
    s.note = look.note;
    // Fixed for every look: the pipeline's tone, with the dark-field and hue-depth holds on.
    s.brightness = 1.0;
    s.sharpness = 0.05;
    s.clarity = 0.18;
    s.brilliance = 0;
    s.shadows = 0;
    s.gamma = 1.2;
    s.darkFieldMute = 1.0;
    s.hairGolden = 0;
    s.violetRedPull = 1.5;
    s.blueDepth = 0.7;
    s.tealDepth = 1.0;
    s.orangeDepth = 0.5;
    return s;
}

LabSettings LabSettings::fromMeasured(const MeasuredTune& tune, const DefaultEnhancements& defaults)
{
    // The summary and the notes share one text: summary "Dim" with notes "lift" and "soft" gives
    // "Dim · lift, soft". Without notes no separator is added.
    QString note = tune.summary;
    if (!tune.notes.isEmpty())
        note += QStringLiteral(" · ") + tune.notes.join(QStringLiteral(", "));
    // Vibrance, brilliance, blacks and whites are not taken from the tune and stay at the initial
    // values of the percents.
    LabPercents p;
    p.brightness = tune.brightnessPercent;
    p.contrast = tune.contrastPercent;
    p.saturation = tune.saturationPercent;
    p.clarity = tune.clarityPercent;
    p.sharpness = tune.sharpnessPercent;
    p.highlights = tune.highlightsPercent;
    p.shadows = tune.shadowsPercent;
    p.denoise = tune.denoisePercent;
    // A tune shifts colour through its red and blue gains, so warmth is held at zero.
    p.warmth = 0;
    p.whiteBalanceR = tune.whiteBalanceR;
    p.whiteBalanceB = tune.whiteBalanceB;
    p.note = note;
    return fromPercents(p, defaults);
}

LabSettings LabSettings::copyWith(const LabSettingsChanges& changes) const
{
    // The copy leaves the original untouched. Only the two fields below can be changed this way,
    // and an absent optional means "keep", so a present zero does overwrite.
    LabSettings copy = *this;
    if (changes.hairGolden)
        copy.hairGolden = *changes.hairGolden;
    if (changes.note)
        copy.note = *changes.note;
    return copy;
}

Json LabSettings::toJson() const
{
    // Only the keys listed here are written. The note and fields such as skinRose, hairGolden and
    // darkFieldMute are not among them, so the object alone does not describe every setting.
    Json out = Json::object();
    out["saturation"] = saturation;
    out["vibrance"] = vibrance;
    out["contrast"] = contrast;
    out["brightness"] = brightness;
    out["sharpness"] = sharpness;
    out["clarity"] = clarity;
    out["brilliance"] = brilliance;
    out["shadows"] = shadows;
    out["highlights"] = highlights;
    out["denoise"] = denoise;
    out["warmth"] = warmth;
    out["blacks"] = blacks;
    out["whites"] = whites;
    out["whiteBalanceR"] = whiteBalanceR;
    out["whiteBalanceG"] = whiteBalanceG;
    out["whiteBalanceB"] = whiteBalanceB;
    out["gamma"] = gamma;
    out["mouthGamma"] = mouthGamma;
    out["paletteMapping"] = paletteMapping;
    out["errorDiffusion"] = errorDiffusion;
    out["nearInkSnap"] = nearInkSnap;
    out["nearInkRamp"] = nearInkRamp;
    out["warmToneV2"] = warmToneV2;
    // An unset mixer list leaves its key out altogether, which keeps "no list" distinct from a
    // list of zeros.
    if (mixerHues)
        out["mixerHues"] = mixerJson(*mixerHues);
    if (mixerSaturations)
        out["mixerSaturations"] = mixerJson(*mixerSaturations);
    if (mixerLuminances)
        out["mixerLuminances"] = mixerJson(*mixerLuminances);
    return out;
}

QString LabSettings::describe() const
{
    const LabSettings& d = pipelineDefaults();
    QStringList parts;
    // Prints the value itself, not its distance from the default: saturation 1.25 against a
    // default of 1.1 gives "sat 1.25". Equal fields add nothing, which keeps the label short.
    const auto add = [&](const char* token, double value, double reference) {
        if (differs(value, reference))
            parts << QLatin1String(token) + QLatin1Char(' ') + fixed2(value);
    };
    add("sat", saturation, d.saturation);
    add("vib", vibrance, d.vibrance);
    add("con", contrast, d.contrast);
    add("bri", brightness, d.brightness);
    add("sha", sharpness, d.sharpness);
    add("cla", clarity, d.clarity);
    add("bril", brilliance, d.brilliance);
    add("shd", shadows, d.shadows);
    add("hl", highlights, d.highlights);
    add("den", denoise, d.denoise);
    add("wrm", warmth, d.warmth);
    add("blk", blacks, d.blacks);
    add("wht", whites, d.whites);
    // The gains are compared with neutral 1.0 rather than with the defaults. One differing gain
    // prints the whole triple, as in "wb 1.05/1.00/1.00", where the middle figure is fixed text.
    if (differs(whiteBalanceR, 1.0) || differs(whiteBalanceB, 1.0))
        parts << QStringLiteral("wb ") + fixed2(whiteBalanceR) + QStringLiteral("/1.00/") + fixed2(whiteBalanceB);
    add("snap", paletteMapping, d.paletteMapping);
    add("ink", nearInkSnap, d.nearInkSnap);
    add("ramp", nearInkRamp, d.nearInkRamp);
    add("dark", darkFieldMute, d.darkFieldMute);
    add("rose", skinRose, d.skinRose);
    add("gold", hairGolden, d.hairGolden);
    add("hsat", hairSaturation, d.hairSaturation);
    add("slift", skinLift, d.skinLift);
    add("ssat", skinSaturation, d.skinSaturation);
    add("eyes", eyeWhites, d.eyeWhites);
    add("violet", violetRedPull, d.violetRedPull);
    add("depth", blueDepth, d.blueDepth);
    add("teal", tealDepth, d.tealDepth);
    add("orange", orangeDepth, d.orangeDepth);
    add("lumC", lumConserve, d.lumConserve);
    // The token depends on the saturation list alone and carries no numbers. The list has to be
    // present before it is searched, and one holding only zeros adds nothing.
    if (mixerSaturations
        && std::any_of(mixerSaturations->begin(), mixerSaturations->end(), [](double v) { return v != 0; }))
        parts << QStringLiteral("mixer");
    // "defaults" means that none of the fields compared above differ; gamma and errorDiffusion,
    // for instance, are not compared and do not show in the label.
    return parts.isEmpty() ? QStringLiteral("defaults") : parts.join(QStringLiteral(" · "));
}

} // namespace tavelo

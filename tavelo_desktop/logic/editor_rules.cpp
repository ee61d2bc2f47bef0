/*
 * Works out what the editor needs from the values passed in: the options of a processing run, the
 * slider table, file names, status tones and icon names. The slider table ties each label to the
 * setting it reads and the change it writes, and withSliderPercentsFrom walks it, so its copying
 * follows the table. A processing run takes either fixed values or those the settings yield for
 * the orientation and defaults, with the colour mix added as a separate last step. The only
 * lasting state is the constant slider table.
 */
#include "tavelo_desktop/logic/editor_rules.h"

#include "tavelo_shared/models/default_enhancements.h"

#include "tavelo_desktop/models/tavelo_image_info.h"

namespace tavelo {

const std::array<EditorSlider, 10>& editorSliders()
{
    using S = ImageEnhancementSettings;
    using C = ImageEnhancementChanges;
    // Built on the first call and then shared, so the returned reference stays valid. Both
    // pointers of a row must name the same quantity, or withSliderPercentsFrom would write one
    // slider's value into another. Adding a row also means changing the array size here and in the
    // header.
    static const std::array<EditorSlider, 10> sliders = {{
        {"Saturation", &S::saturationPercent, &C::saturationPercent},
        {"Contrast", &S::contrastPercent, &C::contrastPercent},
        {"Brightness", &S::brightnessPercent, &C::brightnessPercent},
        {"Sharpness", &S::sharpnessPercent, &C::sharpnessPercent},
        {"Clarity", &S::clarityPercent, &C::clarityPercent},
        {"Vibrance", &S::vibrancePercent, &C::vibrancePercent},
        {"Brilliance", &S::brilliancePercent, &C::brilliancePercent},
        {"Shadows", &S::shadowsPercent, &C::shadowsPercent},
        {"Highlights", &S::highlightsPercent, &C::highlightsPercent},
        {"Warmth", &S::warmthPercent, &C::warmthPercent},
    }};
    return sliders;
}

ImageEnhancementSettings withSliderPercentsFrom(const ImageEnhancementSettings& base,
                                                const ImageEnhancementSettings& from)
{
    ImageEnhancementChanges changes;
    // All ten changes are set, zeros included, so a slider put back to 0 in `from` is also 0 in
    // the result.
    for (const EditorSlider& slider : editorSliders())
        changes.*(slider.change) = from.*(slider.field);
    return base.copyWith(changes);
}

EinkProcessOptions editorRunOptions(const ImageEnhancementSettings& settings, const DefaultEnhancements& defaults,
                                    bool isLandscape, bool aiCopyInput, bool withColorMix)
{
    // Needed for either input, because the colour mix at the end comes from it even when the fixed
    // values are used.
    const EnhancementProcessingArguments a = settings.processingArguments(isLandscape, defaults);
    EinkProcessOptions o;
    // Both branches fill the same list of adjustments. A new one belongs in both, or one kind of
    // run would silently keep the initial value of EinkProcessOptions.
    if (aiCopyInput) {
        // The copy is already enhanced: only a light, fixed touch.
        o.contrast = 1.1;
        o.brightness = 1.0;
        o.saturation = 1.1;
        o.vibrance = 0.1;
        o.sharpness = 0.05;
        o.clarity = 0.18;
        o.brilliance = o.shadows = o.highlights = o.warmth = o.blacks = o.whites = 0.0;
        o.denoise = 0.8;
        o.gamma = 1.2;
        o.dithering = std::string("jarvis");
        o.applyAutoLevels = false;
        o.paletteMapping = 0.3;
        o.errorDiffusion = 0.9;
        o.customCrop = std::nullopt;
    } else {
        o.contrast = a.contrast;
        o.brightness = a.brightness;
        o.saturation = a.saturation;
        o.vibrance = a.vibrance;
        o.sharpness = a.sharpness;
        o.clarity = a.clarity;
        o.brilliance = a.brilliance;
        o.shadows = a.shadows;
        o.highlights = a.highlights;
        o.warmth = a.warmth;
        o.blacks = a.blacks;
        o.whites = a.whites;
        o.denoise = a.denoise;
        o.gamma = a.gamma;
        o.dithering = a.dithering;
        o.applyAutoLevels = a.applyAutoLevels;
        o.paletteMapping = a.paletteMapping;
        o.errorDiffusion = a.errorDiffusion;
        // The crop's rotation is not applied, as the photo server reads stored crops.
        if (a.customCrop)
            o.customCrop = CustomCrop::fromCropParameters(*a.customCrop);
    }
    // Without the mix these three fields keep the initial values of EinkProcessOptions.
    if (withColorMix) {
        o.colorMixerHues = a.colorMixerHues;
        o.colorMixerSaturations = a.colorMixerSaturations;
        o.colorMixerLuminances = a.colorMixerLuminances;
    }
    return o;
}

QString editorBaseName(const TaveloImageInfo& image)
{
    const QString path = image.localPath.value_or(image.id);
    // Paths may come from Windows, so both separators end a folder.
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // With no separator both searches give -1, so the cut starts at 0 and keeps the whole text, as
    // for a plain identifier.
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last extension goes: "a.edit.jpg" gives "a.edit". A dot in first place does not
    // start an extension, so ".hidden" stays whole and the result is not emptied.
    return dot > 0 ? name.left(dot) : name;
}

QString exportFileName(const QString& baseName, bool isLandscape)
{
    return baseName + (isLandscape ? QStringLiteral("_landscape.bin") : QStringLiteral("_portrait.bin"));
}

StatusTone statusTone(const QString& text)
{
    // The success mark is tested first, so a text holding both marks counts as success.
    if (text.contains(QStringLiteral("✓")))
        return StatusTone::success;
    if (text.contains(QStringLiteral("✗")))
        return StatusTone::failure;
    return StatusTone::info;
}

QString sourceIconName(const QString& source)
{
    // The comparison is exact and case-sensitive; any other source, an empty one included, falls
    // through to the general image icon.
    if (source == QLatin1String("local"))
        return QStringLiteral("folder");
    if (source == QLatin1String("google"))
        return QStringLiteral("cloud");
    if (source == QLatin1String("ai"))
        return QStringLiteral("wand_stars");
    return QStringLiteral("image");
}

} // namespace tavelo

#include "tavelo_shared/processing/enhance/enhancement_setup.h"

namespace tavelo {

EnhanceArgs enhanceArgsFrom(const EinkProcessParams& p, std::optional<FaceRects> faceRectsInPixels)
{
    EnhanceArgs a;
    a.saturation = p.saturation;
    a.vibrance = p.vibrance;
    a.contrast = p.contrast;
    a.brightness = p.brightness;
    a.sharpness = p.sharpness;
    a.warmth = p.warmth;
    a.exposure = p.exposure;
    a.blacks = p.blacks;
    a.whites = p.whites;
    a.brilliance = p.brilliance;
    a.shadows = p.shadows;
    a.highlights = p.highlights;
    a.fieldHighlights = p.fieldHighlights;
    a.paletteMapping = p.paletteMapping;
    a.warmToneV2 = p.warmToneV2;
    a.darkFieldMute = p.darkFieldMute;
    a.sceneSaturation = p.sceneSaturation;
    a.sceneVibrance = p.sceneVibrance;
    a.skinShadowLift = p.skinShadowLift;
    a.skinShadowLiftGated = p.skinShadowLiftGated;
    a.violetRedPull = p.violetRedPull;
    a.blueDepth = p.blueDepth;
    a.tealDepth = p.tealDepth;
    a.orangeDepth = p.orangeDepth;
    a.skinLight = p.skinLight;
    a.faceRects = std::move(faceRectsInPixels);
    a.skinChromaFloor = p.skinChromaFloor;
    a.colorMixerHues = p.colorMixerHues;
    a.colorMixerSaturations = p.colorMixerSaturations;
    a.colorMixerLuminances = p.colorMixerLuminances;
    return a;
}

EnhanceGlobals enhanceSetup(const EinkImage& image, const EnhanceArgs& args, const Bytes* hair, const Bytes* skin)
{
    const int width = image.width();
    const int ch = image.channels();
    const int stride = image.rowStride();
    const uint8_t* data = image.data();
    auto at = [=](std::size_t p, int c) -> double {
        const std::size_t y = p / static_cast<std::size_t>(width);
        const std::size_t x = p % static_cast<std::size_t>(width);
        return data[y * stride + x * ch + c];
    };
    return enhanceSetupWith(
        width, image.height(), args, hair, skin, [&](std::size_t p) { return at(p, 0); },
        [&](std::size_t p) { return at(p, 1); }, [&](std::size_t p) { return at(p, 2); });
}

} // namespace tavelo

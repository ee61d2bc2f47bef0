#pragma once
// What the enhancement pass needs around its pixel loop: the slider record
// shared by every row band (EnhanceArgs) and the per-picture values computed
// once from the whole picture (EnhanceGlobals: person plane, skin gates and,
// once built, the dark-field map). enhanceSetup builds the globals for a
// preview image; the panel pass uses the same rules over its planes.

#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/processing/enhance/hue_corrections.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/people/person_plane.h"
#include "tavelo_shared/processing/people/skin_shadow_lift_gate.h"

#include <optional>
#include <vector>

namespace tavelo {

// The enhancement's values of one run, copied from EinkProcessParams (fields
// of the same name, by enhanceArgsFrom in stage_inputs.h). Created once per picture and never changed; every band
// gets its own copy.
struct EnhanceArgs {
    double saturation = 1.0;
    double vibrance = 0.0;
    double contrast = 1.0;
    double brightness = 1.0;
    double sharpness = 0.0;
    double warmth = 0.0;
    double exposure = 1.0; // fixed
    double blacks = 0.0;
    double whites = 0.0;
    double brilliance = 0.0;
    double shadows = 0.0;
    double highlights = 0.0;
    double fieldHighlights = 0.0; // fixed
    double paletteMapping = 0.0;
    bool warmToneV2 = false;
    double darkFieldMute = 0.0;
    double sceneSaturation = 1.0; // fixed
    double sceneVibrance = 0.0;   // fixed
    double skinShadowLift = 0.0;  // fixed
    bool skinShadowLiftGated = true;
    double violetRedPull = 0.0;         // fixed
    double blueDepth = 0.0;             // fixed
    double tealDepth = 1.0;             // fixed
    double orangeDepth = 0.0;           // fixed
    double skinLight = 0.0;             // fixed
    std::optional<FaceRects> faceRects; // working pixels; read by the set-up only
    double skinChromaFloor = 0.0;       // fixed
    std::optional<std::vector<double>> colorMixerHues;
    std::optional<std::vector<double>> colorMixerSaturations;
    std::optional<std::vector<double>> colorMixerLuminances;
};

// Per-picture values of the pass (or a band's cut-down copy: the two planes
// then hold only the band's rows).
struct EnhanceGlobals {
    std::optional<Bytes> personPlane;    // 1 = person
    double skinShadowLiftAmount = 0.0;   // 0 when the lift does not act
    std::optional<Bytes> faceLightPlane; // 1 inside an enlarged face
    std::optional<SkinTint> skinTint;
    std::optional<DarkFieldMap> darkFieldMap; // built by the pass at its first field pixel
};

// The set-up rules over any picture read through accessors (index
// y * width + x, value on 0..255). The luma of the skin gate is read from the
// picture before the pass.
template<class RAt, class GAt, class BAt>
EnhanceGlobals enhanceSetupWith(int width, int height, const EnhanceArgs& args, const Bytes* hair, const Bytes* skin,
                                RAt rAt, GAt gAt, BAt bAt)
{
    const std::size_t n = checkedPixelCount(width, height, "enhancement");
    if (skin)
        requirePlaneSize(skin->size(), n, "skin plane");
    if (hair)
        requirePlaneSize(hair->size(), n, "hair plane");
    EnhanceGlobals globals;
    if (args.darkFieldMute > 0 || args.sceneSaturation != 1 || args.sceneVibrance != 0 || args.fieldHighlights != 0) {
        globals.personPlane = closedPersonPlane(skin, hair, width, height);
    }
    if (args.skinShadowLift > 0 && skin) {
        // Ungated, the whole lift acts.
        const double gate =
            args.skinShadowLiftGated ? skinShadowLiftGate(
                *skin, n, [&](std::size_t i) { return 0.299 * rAt(i) + 0.587 * gAt(i) + 0.114 * bAt(i); })
                                     : 1.0;
        globals.skinShadowLiftAmount = args.skinShadowLift * gate;
    }
    if (args.skinLight != 0)
        globals.faceLightPlane = faceLightGate(args.faceRects, width, height);
    if (args.skinChromaFloor > 0 && skin)
        globals.skinTint = skinTint(*skin, n, rAt, gAt, bAt);
    return globals;
}

// The set-up of a preview picture (8-bit RGB or RGBA).
EnhanceGlobals enhanceSetup(const EinkImage& image, const EnhanceArgs& args, const Bytes* hair, const Bytes* skin);

} // namespace tavelo

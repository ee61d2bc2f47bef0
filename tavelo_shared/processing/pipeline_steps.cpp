/*
 * Prepares a photo for dithering in two phases. runPrologue puts the photo, masks and face
 * rectangles on one W x H grid, folds the masks and applies the print curve. After the caller's
 * own filters, assembleDitherMaps derives the maps from the planes, changing those planes on the
 * way, and ditherInputsWith points the ditherer at the maps. A StageTimer passed through the
 * prologue collects the laps.
 */
#include "tavelo_shared/processing/pipeline_steps.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/image/crop_apply.h"
#include "tavelo_shared/processing/people/portrait_folds.h"
#include "tavelo_shared/processing/people/skin_regions.h"
#include "tavelo_shared/processing/preview/preview_bands.h"
#include "tavelo_shared/processing/stage_inputs.h"
#include "tavelo_shared/processing/tone/print_curve.h"

namespace tavelo {

void StageTimer::mark(const char* stage)
{
    if (!stage)
        return;
    const auto now = Clock::now();
    _laps.emplace_back(stage, std::chrono::duration<double, std::milli>(now - _last).count());
    _last = now;
}

long long StageTimer::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _start).count();
}

std::string StageTimer::text() const
{
    std::string out;
    // The cast drops fractions, so a lap of 0.9 ms reads 0. The last lap also ends in the
    // separator, so a caller can append more text directly.
    for (const auto& [stage, ms] : _laps)
        out += stage + " " + std::to_string(static_cast<long long>(ms)) + " · ";
    return out;
}

Prologue runPrologue(const EinkProcessParams& p, EinkImage photo, int W, int H, const PreviewBands* bands,
                     StageTimer& timer, const PrologueMarks& marks)
{
    Prologue out;
    {
        // The masks need the size of the photo before its resize, so this block has to stay ahead
        // of the assignment to photo below. Each mask plane comes with a size of its own, which
        // may differ from the photo's.
        MaskInputs masks = maskInputsThroughCrop(p, photo.width(), photo.height());
        if (masks.faceRects)
            out.faceRects = faceRectsAfterResize(*masks.faceRects, photo.width(), photo.height(), W, H);
        if (masks.skinPlane)
            out.skin = skinPlaneAfterResize(*masks.skinPlane, masks.skinWidth, masks.skinHeight, W, H);
        if (masks.hairPlane)
            out.hair = skinPlaneAfterResize(*masks.hairPlane, masks.hairWidth, masks.hairHeight, W, H, "hair plane");
    }

    if (photo.width() != W || photo.height() != H) {
        photo = bands ? bands->resizeAndCrop(photo, W, H) : resizeAndCrop(photo, W, H);
        if (marks.logResize) {
            EinkProcessorCore::log("[EinkCore] Resized to: " + std::to_string(photo.width()) + "x"
                                   + std::to_string(photo.height()));
        }
    }
    timer.mark(marks.resize);

    if (out.skin && out.hair) {
        // Both planes are moved in and come back in the result, so out.skin and out.hair hold
        // nothing usable until the two assignments below.
        ScalpFold fold = foldScalpFuzz(photo, std::move(*out.skin), std::move(*out.hair));
        out.hair = std::move(fold.hair);
        out.skin = std::move(fold.skin);
        if (fold.report)
            EinkProcessorCore::log("[EinkCore] " + *fold.report);
    }
    // Works on the skin plane as the scalp fold left it, and also runs when there is no hair
    // plane. Both folds read the photo before the print curve changes its tones.
    if (out.skin) {
        BareSkinFold fold = foldBareSkin(photo, std::move(*out.skin));
        out.skin = std::move(fold.skin);
        if (fold.report)
            EinkProcessorCore::log("[EinkCore] " + *fold.report);
    }
    timer.mark(marks.folds);

    out.photo = applyPrintCurve(photo, p.printCurve);
    timer.mark(marks.printCurve);
    return out;
}

DitherMaps assembleDitherMaps(const EinkProcessParams& p, RgbPlanes& planes, const RgbPlanes* snapshot,
                              const Bytes* skin, const FaceRects* faceRects)
{
    const int W = planes.width;
    const int H = planes.height;
    const std::size_t n = planes.pixelCount();
    DitherMaps maps;
    if (snapshot) {
        maps.biasMaps = buildBiasMaps(snapshot->r, snapshot->g, snapshot->b, n);
        // Without regions the planes keep their values and regionMap stays empty, while the bias
        // maps are still set.
        if (std::optional<SkinRegions> regions = buildSkinRegions(snapshot->r, snapshot->g, snapshot->b, W, H)) {
            // The lifted planes are what the gate and the ditherer read from here on.
            applySkinRegionLift(planes.r, planes.g, planes.b, snapshot->r, snapshot->g, snapshot->b, *regions, n);
            // Moved out only after the lift, which still reads the regions.
            maps.regionMap = std::move(regions->classMap);
        }
    }
    maps.skinGate = skinRegionGate(p, skin, faceRects, W, H, planes.r, planes.g, planes.b);
    return maps;
}

DitherInputs ditherInputsWith(const EinkProcessParams& p, const DitherMaps& maps, const Bytes* hair)
{
    DitherInputs in = ditherInputsFrom(p);
    // An absent map becomes a null pointer. The others point into the caller's maps, so passing a
    // temporary here would leave them dangling.
    in.biasMaps = maps.biasMaps ? &*maps.biasMaps : nullptr;
    in.regionMap = maps.regionMap ? &*maps.regionMap : nullptr;
    in.skinGate = maps.skinGate ? &*maps.skinGate : nullptr;
    in.hairPlane = hair;
    return in;
}

} // namespace tavelo

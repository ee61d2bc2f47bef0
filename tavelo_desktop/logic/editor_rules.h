#pragma once
// What the photo editor decides from its state: the values of a preview,
// export or send run, the names it suggests, and how a status text and a
// photo's source are shown. Pure functions; the editor page calls them.

#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QString>

#include <array>

namespace tavelo {

struct DefaultEnhancements;

struct TaveloImageInfo;

// The ten adjustment sliders, in the order the editor shows them.
struct EditorSlider {
    const char* label;
    std::int64_t ImageEnhancementSettings::*field;
    std::optional<std::int64_t> ImageEnhancementChanges::*change;
};
const std::array<EditorSlider, 10>& editorSliders();

// `base` with the ten slider percents taken from `from` (what the crop page
// hands back); everything else of `base` kept.
ImageEnhancementSettings withSliderPercentsFrom(const ImageEnhancementSettings& base,
                                                const ImageEnhancementSettings& from);

// The values of one run. With the AI-enhanced copy as input the adjustments
// are fixed and no crop is applied (the copy is already enhanced); the colour
// mix follows the settings either way, and is left out when `withColorMix` is
// false (export and send, like the photo server, do not apply it).
EinkProcessOptions editorRunOptions(const ImageEnhancementSettings& settings, const DefaultEnhancements& defaults,
                                    bool isLandscape, bool aiCopyInput, bool withColorMix);

// The file name of the photo's local path (else of its identifier) without
// folder and extension.
QString editorBaseName(const TaveloImageInfo& image);
// "<base>_portrait.bin" or "<base>_landscape.bin".
QString exportFileName(const QString& baseName, bool isLandscape);

// A status text's look follows its mark alone.
enum class StatusTone { success, failure, info };
StatusTone statusTone(const QString& text);

// The Material icon of a photo's source: "local", "google", "ai", others.
QString sourceIconName(const QString& source);

} // namespace tavelo

#pragma once
// The user's global starting point of photo preparation: twelve absolute
// values from which every photo's percent sliders are measured. Held by
// DefaultEnhancementsService; copy freely.

#include "tavelo_shared/processing/look_parameters.h"
#include "tavelo_shared/util/json_fwd.h"

#include <cstddef>
#include <optional>

namespace tavelo {

struct DefaultEnhancementsChanges {
    std::optional<double> saturation{};
    std::optional<double> vibrance{};
    std::optional<double> contrast{};
    std::optional<double> brightness{};
    std::optional<double> sharpness{};
    std::optional<double> clarity{};
    std::optional<double> brilliance{};
    std::optional<double> shadows{};
    std::optional<double> highlights{};
    std::optional<double> denoise{};
    std::optional<double> warmth{};
    std::optional<double> gamma{};
};

struct DefaultEnhancements {
    double saturation = look::saturation.builtIn;
    double vibrance = look::vibrance.builtIn;
    double contrast = look::contrast.builtIn;
    double brightness = look::brightness.builtIn;
    double sharpness = look::sharpness.builtIn;
    double clarity = look::clarity.builtIn;
    double brilliance = look::brilliance.builtIn;
    double shadows = look::shadows.builtIn;
    double highlights = look::highlights.builtIn;
    double denoise = look::denoise.builtIn;
    double warmth = look::warmth.builtIn;
    double gamma = look::gamma.builtIn;

    // The twelve keys in field order, each a real.
    Json toJson() const;
    // Missing or null keys take the built-in default; a non-number throws
    // JsonReadError; other keys are ignored.
    static DefaultEnhancements fromJson(const Json& object);

    DefaultEnhancements copyWith(const DefaultEnhancementsChanges& changes = {}) const;

    bool operator==(const DefaultEnhancements& other) const = default;
    std::size_t hashCode() const;
};

} // namespace tavelo

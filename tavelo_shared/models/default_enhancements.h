#pragma once
// The user's global starting point of photo preparation: twelve absolute
// values from which every photo's percent sliders are measured. Held by
// DefaultEnhancementsService; copy freely.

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
    double saturation = 1.1;
    double vibrance = 0.1;
    double contrast = 1.1;
    double brightness = 1.0;
    double sharpness = 0.05;
    double clarity = 0.18;
    double brilliance = 0.0;
    double shadows = 0.0;
    double highlights = 0.0;
    double denoise = 0.8;
    double warmth = 0.0;
    double gamma = 1.2;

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

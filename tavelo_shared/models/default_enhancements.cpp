/*
 * Stores, reads, changes and hashes the twelve preparation values. The built-in defaults fill gaps
 * when reading, whereas copyWith fills them from the object it is called on. A new field needs
 * adding in each of these methods, as only equality picks it up by itself.
 */
#include "tavelo_shared/models/default_enhancements.h"

#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <functional>

namespace tavelo {

Json DefaultEnhancements::toJson() const
{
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
    out["gamma"] = gamma;
    return out;
}

DefaultEnhancements DefaultEnhancements::fromJson(const Json& object)
{
    requireJsonObject(object, "defaults");
    // A default-constructed object supplies the value for each missing key, so a record holding
    // only "contrast" keeps that number and gets the other eleven built-in ones. The user's
    // current defaults play no part.
    const DefaultEnhancements builtIn;
    DefaultEnhancements d;
    d.saturation = strictReal(object, "saturation").value_or(builtIn.saturation);
    d.vibrance = strictReal(object, "vibrance").value_or(builtIn.vibrance);
    d.contrast = strictReal(object, "contrast").value_or(builtIn.contrast);
    d.brightness = strictReal(object, "brightness").value_or(builtIn.brightness);
    d.sharpness = strictReal(object, "sharpness").value_or(builtIn.sharpness);
    d.clarity = strictReal(object, "clarity").value_or(builtIn.clarity);
    d.brilliance = strictReal(object, "brilliance").value_or(builtIn.brilliance);
    d.shadows = strictReal(object, "shadows").value_or(builtIn.shadows);
    d.highlights = strictReal(object, "highlights").value_or(builtIn.highlights);
    d.denoise = strictReal(object, "denoise").value_or(builtIn.denoise);
    d.warmth = strictReal(object, "warmth").value_or(builtIn.warmth);
    d.gamma = strictReal(object, "gamma").value_or(builtIn.gamma);
    return d;
}

DefaultEnhancements DefaultEnhancements::copyWith(const DefaultEnhancementsChanges& c) const
{
    // Starting from a full copy means an empty change set returns the same values. A change of 0.0
    // counts as given, since presence decides and not the number.
    DefaultEnhancements d = *this;
    d.saturation = c.saturation.value_or(d.saturation);
    d.vibrance = c.vibrance.value_or(d.vibrance);
    d.contrast = c.contrast.value_or(d.contrast);
    d.brightness = c.brightness.value_or(d.brightness);
    d.sharpness = c.sharpness.value_or(d.sharpness);
    d.clarity = c.clarity.value_or(d.clarity);
    d.brilliance = c.brilliance.value_or(d.brilliance);
    d.shadows = c.shadows.value_or(d.shadows);
    d.highlights = c.highlights.value_or(d.highlights);
    d.denoise = c.denoise.value_or(d.denoise);
    d.warmth = c.warmth.value_or(d.warmth);
    d.gamma = c.gamma.value_or(d.gamma);
    return d;
}

std::size_t DefaultEnhancements::hashCode() const
{
    // Equal objects must hash alike, so this covers the fields that operator== compares; order
    // counts because the running value is multiplied by 31 at each step.
    std::size_t h = 17;
    for (double v : {saturation, vibrance, contrast, brightness, sharpness, clarity, brilliance, shadows, highlights,
                     denoise, warmth, gamma})
        h = h * 31 + std::hash<double>{}(v);
    return h;
}

} // namespace tavelo

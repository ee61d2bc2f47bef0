#include "tavelo_shared/services/default_enhancements_service.h"

#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

#include <exception>
#include <stdexcept>

namespace tavelo {

DefaultEnhancementsService::DefaultEnhancementsService(QObject* parent) : QObject(parent) {}

DefaultEnhancementsService& DefaultEnhancementsService::instance()
{
    static DefaultEnhancementsService service;
    return service;
}

void DefaultEnhancementsService::setCurrent(const DefaultEnhancements& defaults)
{
    if (defaults == _current)
        return;
    _current = defaults;
    emit currentChanged();
}

void DefaultEnhancementsService::applyToBaselines(const DefaultEnhancements& d)
{
    ImageEnhancementSettings::baseSaturation = d.saturation;
    ImageEnhancementSettings::baseVibrance = d.vibrance;
    ImageEnhancementSettings::baseContrast = d.contrast;
    ImageEnhancementSettings::baseBrightness = d.brightness;
    ImageEnhancementSettings::baseSharpness = d.sharpness;
    ImageEnhancementSettings::baseClarity = d.clarity;
    ImageEnhancementSettings::baseBrilliance = d.brilliance;
    ImageEnhancementSettings::baseShadows = d.shadows;
    ImageEnhancementSettings::baseHighlights = d.highlights;
    ImageEnhancementSettings::baseDenoise = d.denoise;
    ImageEnhancementSettings::baseWarmth = d.warmth;
    ImageEnhancementSettings::baseGamma = d.gamma;
}

QCoro::Task<> DefaultEnhancementsService::initialize()
{
    const Preferences& prefs = Preferences::instance();
    if (prefs.contains(preferenceKey)) {
        try {
            const QString text = prefs.getString(preferenceKey);
            const std::optional<Json> json = parseJson(text.toUtf8());
            if (!json)
                throw JsonReadError("stored text is not JSON");
            setCurrent(DefaultEnhancements::fromJson(*json));
        } catch (const std::exception& e) {
            logLine(QStringLiteral("DefaultEnhancements"),
                    QStringLiteral("Failed to load: ") + QString::fromUtf8(e.what()));
        }
    }
    // Also when nothing was stored: the baselines always follow the current set.
    applyToBaselines(_current);
    co_return;
}

QCoro::Task<> DefaultEnhancementsService::save(DefaultEnhancements defaults)
{
    setCurrent(defaults);
    applyToBaselines(_current);
    // A refused write fails the save; the set and the baselines stay new.
    if (!Preferences::instance().setValue(preferenceKey, QString::fromStdString(dumpJson(_current.toJson()))))
        throw std::runtime_error("The processing defaults could not be saved: the preference store refused the write");
    co_return;
}

} // namespace tavelo

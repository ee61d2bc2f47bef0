/*
 * Holds one set of photo processing defaults in memory and mirrors it as JSON text under one
 * preference key. Loading and saving both go through setCurrent, which ignores an equal set and
 * otherwise emits the change signal. A failed load is logged and swallowed, while a failed save is
 * thrown to the caller.
 */
#include "tavelo_shared/services/default_enhancements_service.h"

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
    // Assigned before the signal, so a slot that reads current() already sees the new set.
    _current = defaults;
    emit currentChanged();
}

QCoro::Task<> DefaultEnhancementsService::initialize()
{
    const Preferences& prefs = Preferences::instance();
    if (prefs.contains(preferenceKey)) {
        try {
            const QString text = prefs.getString(preferenceKey);
            const std::optional<Json> json = parseJson(text.toUtf8());
            // Thrown into the handler just below, so text that cannot be parsed leaves _current
            // untouched, as does a failure in fromJson.
            if (!json)
                throw JsonReadError("stored text is not JSON");
            setCurrent(DefaultEnhancements::fromJson(*json));
        } catch (const std::exception& e) {
            logLine(QStringLiteral("DefaultEnhancements"),
                    QStringLiteral("Failed to load: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return;
}

QCoro::Task<> DefaultEnhancementsService::save(DefaultEnhancements defaults)
{
    setCurrent(defaults);
    // A refused write fails the save; the set stays new.
    if (!Preferences::instance().setValue(preferenceKey, QString::fromStdString(dumpJson(_current.toJson()))))
        throw std::runtime_error("The processing defaults could not be saved: the preference store refused the write");
    co_return;
}

} // namespace tavelo

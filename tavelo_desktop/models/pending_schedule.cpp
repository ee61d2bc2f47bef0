/*
 * Stores a schedule as three integers and reads it back, all or nothing. Unlike the readers that
 * throw JsonFieldError, fromJson answers a bad record with none, so the caller has no exception to
 * handle.
 */
#include "tavelo_desktop/models/pending_schedule.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {

QString PendingSchedule::toString() const
{
    return QStringLiteral("PendingSchedule(%1-%2, %3m)").arg(wakeHourStart).arg(wakeHourEnd).arg(updateIntervalMinutes);
}

Json PendingSchedule::toJson() const
{
    Json j = Json::object();
    j["wake_hour_start"] = wakeHourStart;
    j["wake_hour_end"] = wakeHourEnd;
    j["update_interval_minutes"] = updateIntervalMinutes;
    return j;
}

std::optional<PendingSchedule> PendingSchedule::fromJson(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    auto intAt = [&](const char* key) -> std::optional<int> {
        auto it = json.find(key);
        return it == json.end() ? std::nullopt : jsonIntegerAsInt(*it);
    };
    const auto start = intAt("wake_hour_start");
    const auto end = intAt("wake_hour_end");
    const auto interval = intAt("update_interval_minutes");
    // Tests presence, not value, so a start hour of 0 is accepted.
    if (!start || !end || !interval)
        return std::nullopt;
    // Filled by position, so the order must follow the member declarations.
    return PendingSchedule{*start, *end, *interval};
}

} // namespace tavelo

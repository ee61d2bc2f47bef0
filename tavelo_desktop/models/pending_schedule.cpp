#include "tavelo_desktop/models/pending_schedule.h"

#include <limits>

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
        if (it == json.end() || !it->is_number_integer())
            return std::nullopt;
        // Read through int a figure out of its range would wrap round to another hour or interval.
        if (it->is_number_unsigned())
            return it->get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<int>::max())
                ? std::optional<int>(static_cast<int>(it->get<unsigned long long>()))
                : std::nullopt;
        const long long n = it->get<long long>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(n);
    };
    const auto start = intAt("wake_hour_start");
    const auto end = intAt("wake_hour_end");
    const auto interval = intAt("update_interval_minutes");
    if (!start || !end || !interval)
        return std::nullopt;
    return PendingSchedule{*start, *end, *interval};
}

} // namespace tavelo

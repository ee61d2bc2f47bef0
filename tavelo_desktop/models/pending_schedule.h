#pragma once
// A schedule saved while a standalone frame was away, sent to the frame the
// next time it is connected. The JSON is also the body of the frame's
// schedule endpoint.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

struct PendingSchedule {
    int wakeHourStart = 0; // 0 to 23
    int wakeHourEnd = 0;
    int updateIntervalMinutes = 0;

    QString toString() const;
    Json toJson() const;
    // None unless `json` is an object whose three keys all hold integers.
    static std::optional<PendingSchedule> fromJson(const Json& json);

    bool operator==(const PendingSchedule&) const = default;
};

} // namespace tavelo

#pragma once
// The short description of an image source that the photo-server interface
// lists and adds.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

struct ImageSourceConfig {
    QString id;
    QString type;
    QString name;
    std::optional<QString> path;
    OptionalJson config; // an object when set
    std::optional<int> imageCount;

    Json toJson() const;
    static ImageSourceConfig fromJson(const Json& json); // throws JsonFieldError
};

} // namespace tavelo

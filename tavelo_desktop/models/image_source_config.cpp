/*
 * Converts an image source's description to and from JSON. Optional members are left out of the
 * output when unset, and reading fills in a type and a name when they are missing.
 */
#include "tavelo_desktop/models/image_source_config.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {

Json ImageSourceConfig::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["type"] = type.toStdString();
    j["name"] = name.toStdString();
    if (path)
        j["path"] = path->toStdString();
    if (config)
        j["config"] = *config;
    if (imageCount)
        j["image_count"] = *imageCount;
    return j;
}

ImageSourceConfig ImageSourceConfig::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("an image source should be an object");
    ImageSourceConfig c;
    c.id = readJsonText(json, {"id"}).value_or(QString());
    c.type = readJsonText(json, {"type"}).value_or(QStringLiteral("local_folder"));
    c.path = readJsonText(json, {"path"});
    const auto name = readJsonText(json, {"name"});
    // Needs c.path to be read already. Without a name, the last part of the path serves:
    // "/photos/Trips" gives "Trips".
    c.name = name ? *name : (c.path ? c.path->split(QLatin1Char('/')).last() : QStringLiteral("Unknown"));
    if (const Json* config = readJsonObject(json, {"config"}))
        c.config = *config;
    c.imageCount = readJsonInt(json, {"image_count"});
    return c;
}

} // namespace tavelo

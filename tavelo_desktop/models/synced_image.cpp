/*
 * Describes a photo stored on a frame and converts it to and from JSON. The sync time travels as
 * text, written by isoTime and read by parseIsoTime.
 */
#include "tavelo_desktop/models/synced_image.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

namespace tavelo {

QString SyncedImage::toString() const
{
    return QStringLiteral("SyncedImage(") + id + QStringLiteral(", ") + orientation + QStringLiteral(", synced: ")
           + isoTime(syncedAt) + QLatin1Char(')');
}

Json SyncedImage::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["originalPath"] = originalPath.toStdString();
    j["orientation"] = orientation.toStdString();
    j["syncedAt"] = isoTime(syncedAt).toStdString();
    // An unset source is written as null, which fromJson reads back as none.
    j["source"] = jsonTextOrNull(source);
    return j;
}

SyncedImage SyncedImage::fromJson(const Json& json)
{
    if (!json.is_object())
        throw JsonFieldError("a synced image should be an object");
    SyncedImage s;
    s.id = requireJsonText(json, "id");
    s.originalPath = requireJsonText(json, "originalPath");
    s.orientation = readJsonText(json, {"orientation"}).value_or(QStringLiteral("landscape"));
    // The text is read strictly and kept, so the error below can quote it. readJsonTimeLenient
    // would hide an unreadable time by returning none.
    const QString syncedAt = requireJsonText(json, "syncedAt");
    const auto time = parseIsoTime(syncedAt);
    if (!time)
        throw JsonFieldError("\"syncedAt\" is not a time: " + syncedAt.toStdString());
    s.syncedAt = *time;
    s.source = readJsonText(json, {"source"});
    return s;
}

} // namespace tavelo

/*
 * Reads albums and photos out of the cloud library's JSON and writes photos back as JSON. Both
 * readers fetch keys through member(), which treats null and absent alike, and turn ids and names
 * into text with jsonValueText(). An element that lacks what the lab needs yields none, while a
 * count or time that is not a usable number throws CloudLibraryError, so callers must handle both
 * outcomes.
 */
#include "tavelo_desktop/services/photo_lab/cloud_library_records.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {
namespace {

const Json* member(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A number truncated to a whole one; none for anything else (or one no
// 64-bit integer holds).
std::optional<std::int64_t> truncatedNumber(const Json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (!value.is_number())
        return std::nullopt;
    // Unsigned and fractional numbers come through here: 12.9 gives 12 and -3.7 gives -3. The
    // bounds stay just inside the 64-bit range of about 9.22e18, since casting a double from
    // outside that range is undefined.
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18)
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

} // namespace

QString jsonValueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_float())
        return formatRealQ(value.get<double>());
    // Integers, booleans and containers end here, so a numeric id 42 becomes the text 42.
    return QString::fromStdString(dumpJson(value));
}

std::optional<CloudAlbum> CloudAlbum::fromJson(const Json& element)
{
    if (!element.is_object())
        return std::nullopt;
    const Json* id = member(element, "id");
    if (!id)
        return std::nullopt;
    CloudAlbum album;
    album.id = jsonValueText(*id);
    if (const Json* name = member(element, "name"))
        album.name = jsonValueText(*name);
    if (const Json* count = member(element, "photo_count")) {
        const auto whole = truncatedNumber(*count);
        if (!whole)
            throw CloudLibraryError(QStringLiteral("albums: \"photo_count\" is not a number"));
        // Clamping before the cast keeps a huge count from wrapping: 3000000000 becomes
        // 2147483647.
        album.photoCount = static_cast<int>(
            std::clamp<std::int64_t>(*whole, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    return album;
}

std::optional<CloudPhoto> CloudPhoto::fromJson(const Json& element)
{
    if (!element.is_object())
        return std::nullopt;
    const Json* id = member(element, "id");
    if (!id)
        return std::nullopt;
    CloudPhoto photo;
    photo.id = jsonValueText(*id);
    if (const Json* collection = member(element, "collection_id"))
        photo.collectionId = jsonValueText(*collection);
    if (const Json* path = member(element, "storage_path"))
        photo.storagePath = jsonValueText(*path);
    if (const Json* asset = member(element, "client_asset_id")) {
        photo.clientAssetId = jsonValueText(*asset);
    } else if (const Json* metadata = member(element, "metadata"); metadata && metadata->is_object()) {
        if (const Json* identifier = member(*metadata, "client_asset_identifier"))
            photo.clientAssetId = jsonValueText(*identifier);
    }
    if (const Json* created = member(element, "created_at")) {
        photo.createdAt = truncatedNumber(*created);
        if (!photo.createdAt)
            throw CloudLibraryError(QStringLiteral("photos: \"created_at\" is not a number"));
    }
    // Tested last, so a malformed "created_at" throws even for a photo that would be dropped here.
    if (photo.storagePath.isEmpty() || photo.clientAssetId.isEmpty())
        return std::nullopt;
    return photo;
}

Json CloudPhoto::toJson() const
{
    Json out = Json::object();
    out["id"] = id.toStdString();
    out["collection_id"] = collectionId.toStdString();
    out["storage_path"] = storagePath.toStdString();
    out["client_asset_id"] = clientAssetId.toStdString();
    // A missing time is written as null, which fromJson reads back as missing.
    out["created_at"] = createdAt ? Json(*createdAt) : Json();
    return out;
}

} // namespace tavelo

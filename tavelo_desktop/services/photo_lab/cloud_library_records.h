#pragma once
// What the cloud photo library lists: the signed-in session, albums and
// photos. Read from the library's JSON by CloudLibraryClient (and from
// "last_run.json" by the lab); copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tavelo {

// A failed cloud operation; the message is meant for the lab's status line and
// never holds a token, a password or the master key.
class CloudLibraryError : public std::runtime_error
{
public:
    explicit CloudLibraryError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

struct CloudSession {
    QString accessToken;
    QString refreshToken; // empty for a session from a pasted token
    QString email;
};

struct CloudAlbum {
    QString id;
    QString name;
    int photoCount = 0;

    // None for an element that is not an object or has no "id"; a
    // "photo_count" that is not a number raises CloudLibraryError.
    static std::optional<CloudAlbum> fromJson(const Json& element);
};

struct CloudPhoto {
    QString id;
    QString collectionId;
    QString storagePath;
    QString clientAssetId; // "client_asset_id", else metadata's "client_asset_identifier"
    std::optional<std::int64_t> createdAt;

    // None for an element without an id, storage path or client asset id; a
    // "created_at" that is not a number raises CloudLibraryError.
    static std::optional<CloudPhoto> fromJson(const Json& element);
    // {"id", "collection_id", "storage_path", "client_asset_id", "created_at"}.
    Json toJson() const;
};

// Any JSON value as text: a string as it is, a number in its decimal form.
QString jsonValueText(const Json& value);

} // namespace tavelo

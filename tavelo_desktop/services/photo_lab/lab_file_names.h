#pragma once
// Turning ids and paths that come from the cloud into file names and URL
// paths the lab can trust: nothing a server sends may name a file outside the
// lab's folders or step out of the URL path it belongs in.

#include <QString>

#include <optional>

namespace tavelo {

// The file-name stem of a photo id: the id itself when it is made of letters,
// digits, "_" and "-" only; otherwise "sha256_" and the hex SHA-256 of its
// UTF-8 bytes. The same id always gives the same stem.
QString labFileStem(const QString& id);

// One URL path segment, percent-encoded (so "/", "?" and "#" stay inside it).
QString urlPathSegment(const QString& text);

// A storage path as URL path segments joined by "/", each percent-encoded;
// none when the path or any segment is empty, "." or "..".
std::optional<QString> storageUrlPath(const QString& storagePath);

} // namespace tavelo

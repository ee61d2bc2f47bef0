#pragma once
// Where this application keeps the AI-enhanced copies of photos: its cache
// folder, as "ai_enhanced_<safe identifier>.jpg". A copy's path is read back
// from stored settings, which a folder's settings file can carry from
// elsewhere, so such a path is only followed when it leads into this folder.

#include <QString>

#include <optional>

namespace tavelo {

// The application cache folder (it may not exist yet).
QString aiEnhancedCopiesFolder();

// The photo's identifier with every UTF-16 unit other than an ASCII letter,
// a digit, "_", "-" and "." replaced by "_".
QString aiEnhancedSafeId(const QString& imageId);
// `folder` + "/ai_enhanced_" + the safe identifier + ".jpg" (an identifier
// ending in ".jpg" keeps it, so the name ends in the extension twice).
QString aiEnhancedCacheFile(const QString& folder, const QString& imageId);

// The file `path` names, with links resolved, when it is an existing file
// inside `folder` (at any depth); none for anything else, a missing file
// included.
std::optional<QString> aiEnhancedCopyInside(const QString& path, const QString& folder);

} // namespace tavelo

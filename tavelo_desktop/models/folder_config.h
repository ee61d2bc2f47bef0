#pragma once
// One folder of the multi-folder image source, with whether its subfolders
// are included. Equality is equality of the path.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

struct FolderConfig {
    QString path;
    QString label;
    bool includeSubfolders = true;
    bool subfoldersChosen = false; // the user has answered the subfolder question

    FolderConfig() = default;
    // Without a label, the last non-empty segment of the path (split at "/" and "\").
    explicit FolderConfig(QString path, std::optional<QString> label = std::nullopt, bool includeSubfolders = true,
                          bool subfoldersChosen = false);

    static QString defaultLabel(const QString& path);

    Json toJson() const;
    static FolderConfig fromJson(const Json& json); // throws JsonFieldError

    bool operator==(const FolderConfig& other) const { return path == other.path; }
};

} // namespace tavelo

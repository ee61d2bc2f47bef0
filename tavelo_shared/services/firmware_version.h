#pragma once
// One firmware release of the backend's firmware table, as the cache keeps it.
// Built only by FirmwareVersion::fromJson from a row that passed the offer rules.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace tavelo {

// A row value of the wrong JSON type: ends the reading of the whole list.
class FirmwareRowError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct FirmwareVersion {
    QString version;
    QString storagePath;
    QString displayModel = QStringLiteral("13_inch");
    bool isPreview = false;
    bool isEnabled = true;
    qint64 binarySize = 0;
    std::optional<QString> checksum; // 64 lower-case hex digits, or none
    QString channel = QStringLiteral("public");
    std::optional<int> rolloutPercentage;

    // Throws FirmwareRowError when a value has the wrong type.
    static FirmwareVersion fromJson(const Json& row);

    // The panel model that the release names by its display model and file name.
    std::optional<QString> namedModel() const;

    // The row's own "display_model" (none when it had none), which namedModel
    // reads: a row without one is named by its file name alone.
    std::optional<QString> rowDisplayModel;
};

// "  ABC… " -> "abc…" when it is exactly 64 hex digits, else none.
std::optional<QString> cleanSha256(const Json& value);
std::optional<QString> cleanSha256(const QString& text);

} // namespace tavelo

/*
 * Turns a backend row into a FirmwareVersion and checks SHA-256 texts. A missing or null field
 * keeps its default, while most values of a wrong JSON type throw FirmwareRowError. Channel and
 * model are settled by the functions of the offer rules, so a release and its row are judged
 * alike.
 */
#include "tavelo_shared/services/firmware_version.h"

#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/util/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {
namespace {

// The value under key, or nullptr when it is missing or null.
const Json* present(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> optText(const Json& row, const char* key)
{
    const Json* v = present(row, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw FirmwareRowError(std::string("firmware row: \"") + key + "\" is not text");
    return QString::fromStdString(v->get<std::string>());
}

} // namespace

std::optional<QString> cleanSha256(const QString& text)
{
    const QString s = text.trimmed().toLower();
    if (s.size() != 64)
        return std::nullopt;
    for (QChar c : s) {
        const bool hex =
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
        if (!hex)
            return std::nullopt;
    }
    return s;
}

std::optional<QString> cleanSha256(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    return cleanSha256(QString::fromStdString(value.get<std::string>()));
}

FirmwareVersion FirmwareVersion::fromJson(const Json& row)
{
    if (!row.is_object())
        throw FirmwareRowError("firmware row is not an object");
    FirmwareVersion out;
    out.version = optText(row, "version").value_or(QString());
    out.storagePath = optText(row, "storage_path").value_or(QString());
    out.rowDisplayModel = optText(row, "display_model");
    // The fallback fills displayModel alone; rowDisplayModel keeps the absence, which namedModel()
    // depends on.
    out.displayModel = out.rowDisplayModel.value_or(kFirmwareModel13);
    optText(row, "created_at"); // only its type matters; the backend orders by it

    if (const Json* v = present(row, "is_enabled")) {
        if (!v->is_boolean())
            throw FirmwareRowError("firmware row: \"is_enabled\" is not a boolean");
        out.isEnabled = v->get<bool>();
    }
    if (const Json* v = present(row, "binary_size")) {
        if (!v->is_number_integer())
            throw FirmwareRowError("firmware row: \"binary_size\" is not an integer");
        out.binarySize = v->get<qint64>();
    }
    if (const Json* v = present(row, "rollout_percentage")) {
        if (!v->is_number())
            throw FirmwareRowError("firmware row: \"rollout_percentage\" is not a number");
        const double d = v->get<double>();
        // Clamped first: converting a real no int holds (1e300) is undefined.
        constexpr double lo = std::numeric_limits<int>::min();
        constexpr double hi = std::numeric_limits<int>::max();
        // The fraction is cut toward zero, so 99.9 gives 99, and 1e300 gives the largest int. A
        // value that is not finite counts as 0.
        out.rolloutPercentage = std::isfinite(d) ? static_cast<int>(std::clamp(std::trunc(d), lo, hi)) : 0;
    }
    // A malformed or non-text checksum becomes none instead of throwing, so one bad digest does
    // not end the list.
    if (const Json* v = present(row, "checksum_sha256"))
        out.checksum = cleanSha256(*v);

    // Taken from the raw row, not through optText, so an unknown or mistyped channel falls back on
    // "is_preview" and does not throw.
    out.channel = firmwareRowChannel(row);
    out.isPreview = out.channel == QLatin1String("preview");
    return out;
}

std::optional<QString> FirmwareVersion::namedModel() const
{
    // Rebuilds the two fields that firmwareRowModel reads. With displayModel in place of
    // rowDisplayModel, a row without a display model would claim "13_inch", and its
    // firmware_10_inch.bin would contradict that and give none.
    Json row = Json::object();
    if (rowDisplayModel)
        row["display_model"] = rowDisplayModel->toStdString();
    row["storage_path"] = storagePath.toStdString();
    return firmwareRowModel(row);
}

} // namespace tavelo

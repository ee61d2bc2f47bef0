/*
 * Decides from a backend row's JSON whether a release may go to frames of one panel model. Fields
 * are read leniently: a missing or mistyped value counts as absent and does not throw.
 * firmwareRowOfferable joins the model, channel and rollout tests, and offerableFirmwareRows
 * applies it to a whole list.
 */
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/util/json.h"

#include <QRegularExpression>

namespace tavelo {
namespace {

std::optional<QString> textAt(const Json& row, const char* key)
{
    if (!row.is_object())
        return std::nullopt;
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

bool isKnownPanelModel(const QString& model) { return kFirmwarePanelModels.contains(model); }

QString firmwareRowChannel(const Json& row)
{
    if (auto channel = textAt(row, "channel")) {
        if (*channel == QLatin1String("public") || *channel == QLatin1String("preview")
            || *channel == QLatin1String("staging"))
            return *channel;
    }
    // Reached when "channel" is missing or holds another word: "beta" with is_preview true still
    // gives "preview".
    const bool preview = row.is_object() && row.contains("is_preview") && row["is_preview"].is_boolean()
                         && row["is_preview"].get<bool>();
    return preview ? QStringLiteral("preview") : QStringLiteral("public");
}

std::optional<QString> firmwareModelOfStoragePath(const std::optional<QString>& storagePath)
{
    // Anchored at the end alone, so folders may come before: "x/firmware_10_inch.bin" gives
    // "10_inch".
    static const QRegularExpression pattern(QStringLiteral("firmware_(10_inch|13_inch)\\.bin$"));
    const auto match = pattern.match(storagePath.value_or(QString()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> firmwareRowModel(const Json& row)
{
    const QString display = textAt(row, "display_model").value_or(QString()).trimmed().toLower();
    const auto fromPath = firmwareModelOfStoragePath(textAt(row, "storage_path"));
    if (display.isEmpty())
        return fromPath;
    // Two names must agree: "13_inch" with firmware_10_inch.bin gives none, so a contradictory row
    // is offered to no model. A path that names no panel does not object.
    if (isKnownPanelModel(display) && (!fromPath || *fromPath == display))
        return display;
    return std::nullopt;
}

bool isBenchFirmwareVersion(const QString& version) { return version.contains(QLatin1String("+bench.")); }

bool firmwareRowOfferable(const Json& row, const QString& model)
{
    if (!isKnownPanelModel(model) || !row.is_object())
        return false;
    // Just an explicit false disables a row; a missing or non-boolean value leaves it enabled.
    if (auto it = row.find("is_enabled"); it != row.end() && it->is_boolean() && !it->get<bool>())
        return false;
    const auto version = textAt(row, "version");
    if (!version || version->isEmpty())
        return false;
    if (isBenchFirmwareVersion(*version))
        return false;
    const auto rowModel = firmwareRowModel(row);
    if (!rowModel || *rowModel != model)
        return false;
    const QString channel = firmwareRowChannel(row);
    if (channel == QLatin1String("staging"))
        return false;
    double rollout = 100;
    if (auto it = row.find("rollout_percentage"); it != row.end() && it->is_number())
        rollout = it->get<double>();
    // Negated so that NaN is refused along with 0 and below.
    if (!(rollout > 0))
        return false;
    // No frame is known here to pick a share of, so a public release at 50 percent is held back
    // from all, while a preview at 50 passes.
    if (channel == QLatin1String("public") && rollout < 100)
        return false;
    return true;
}

Json offerableFirmwareRows(const Json& rows, const QString& model)
{
    Json out = Json::array();
    if (!isKnownPanelModel(model) || !rows.is_array())
        return out;
    for (const Json& row : rows) {
        if (row.is_object() && firmwareRowOfferable(row, model))
            out.push_back(row);
    }
    return out;
}

std::optional<QString> knownFramePanel(const std::optional<QString>& reported, const std::optional<QString>& recorded)
{
    const QString said = reported.value_or(QString()).trimmed().toLower();
    // A reported but unknown panel ends the search with none; the recorded one is not tried, even
    // when it is valid.
    if (!said.isEmpty())
        return isKnownPanelModel(said) ? std::optional<QString>(said) : std::nullopt;
    const QString kept = recorded.value_or(QString()).trimmed().toLower();
    return isKnownPanelModel(kept) ? std::optional<QString>(kept) : std::nullopt;
}

} // namespace tavelo

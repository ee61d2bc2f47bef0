#pragma once
// Which firmware rows may ever be offered to a frame of a panel model, and
// how a frame's panel is named. Pure functions: no network, no disk.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {

inline const QString kFirmwareModel10 = QStringLiteral("10_inch");
inline const QString kFirmwareModel13 = QStringLiteral("13_inch");
// Every per-model loop runs over these, in this order.
inline const QStringList kFirmwarePanelModels = {kFirmwareModel10, kFirmwareModel13};

bool isKnownPanelModel(const QString& model);

// "public", "preview" or "staging".
QString firmwareRowChannel(const Json& row);
std::optional<QString> firmwareModelOfStoragePath(const std::optional<QString>& storagePath);
std::optional<QString> firmwareRowModel(const Json& row);
bool isBenchFirmwareVersion(const QString& version);
bool firmwareRowOfferable(const Json& row, const QString& model);
// The offerable rows in their given order (newest first); a JSON array.
Json offerableFirmwareRows(const Json& rows, const QString& model);

// The frame's panel from what it reports, else from what was recorded for it.
std::optional<QString> knownFramePanel(const std::optional<QString>& reported, const std::optional<QString>& recorded);

} // namespace tavelo

#pragma once
// The pure rules of a frame's Settings tab: the panel model's name, the
// firmware row's label and the removal question.

#include "tavelo_desktop/models/frame_config.h"

#include <QString>

#include <optional>

namespace tavelo {

// "10_inch" -> "Tavelo 10″", "13_inch" -> "Tavelo 13″", another key itself; none when absent.
std::optional<QString> panelModelName(const std::optional<QString>& displayModelKey);
inline const QString kModelUnknownText = QStringLiteral("Detected when connected");

// "v" + the version the screen learned, else the saved one, else "Unknown".
QString firmwareRowLabel(const std::optional<QString>& learned, const std::optional<QString>& saved);

inline const QString kRemoveFrameTitle = QStringLiteral("Remove Frame?");
// Names the frame (its identifier when the name is empty) in straight double quotes.
QString removeFrameQuestion(const FrameConfig& frame);

} // namespace tavelo

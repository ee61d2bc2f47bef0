#pragma once
// The Material icons the settings screens show, by Material Symbols name.

#include "tavelo_desktop/widgets/theme.h"

#include <QIcon>

namespace tavelo {

QIcon settingsIcon(const QString& name, const QColor& color = QColor::fromRgba(theme::kText));

} // namespace tavelo

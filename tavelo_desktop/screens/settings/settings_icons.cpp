/*
 * Gives a null QIcon for every name and colour.
 */
#include "tavelo_desktop/screens/settings/settings_icons.h"

namespace tavelo {

QIcon settingsIcon(const QString&, const QColor&) { return QIcon(); }

} // namespace tavelo

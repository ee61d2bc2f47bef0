/*
 * Gives each connection mode its qualified text name.
 */
#include "tavelo_desktop/models/connection_context.h"

namespace tavelo {

QString connectionModeName(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::directTransfer: return QStringLiteral("ConnectionMode.directTransfer");
    case ConnectionMode::serverMode: return QStringLiteral("ConnectionMode.serverMode");
    case ConnectionMode::homeNetwork: return QStringLiteral("ConnectionMode.homeNetwork");
    case ConnectionMode::unknown: return QStringLiteral("ConnectionMode.unknown");
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn about
    // an unhandled mode.
    return {};
}

} // namespace tavelo

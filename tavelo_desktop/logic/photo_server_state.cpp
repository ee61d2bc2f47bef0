#include "tavelo_desktop/logic/photo_server_state.h"

namespace tavelo {

QString startFailureText(const PhotoServerStartFailure& failure)
{
    if (failure.portInUse)
        return QStringLiteral("Not running: port %1 is in use").arg(failure.port);
    return QStringLiteral("Not running: ") + failure.error;
}

} // namespace tavelo

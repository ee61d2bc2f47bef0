/*
 * Reduces the photo server's situation to one tone and one line of text. The reach is decided
 * first: every remote state returns from the switch, and only a local reach goes on to the in-app
 * server's running flag and last start failure.
 */
#include "tavelo_desktop/logic/photo_server_state.h"

#include "tavelo_desktop/services/server_access/server_interface.h"

namespace tavelo {

QString startFailureText(const PhotoServerStartFailure& failure)
{
    if (failure.portInUse)
        return QStringLiteral("Not running: port %1 is in use").arg(failure.port);
    return QStringLiteral("Not running: ") + failure.error;
}

PhotoServerState photoServerState(ServerReach reach, RemoteProblem problem, bool localRunning,
                                  const std::optional<PhotoServerStartFailure>& startFailure)
{
    using Tone = PhotoServerState::Tone;
    switch (reach) {
    case ServerReach::remote: return {Tone::running, QStringLiteral("Remote · Connected")};
    case ServerReach::connecting: return {Tone::off, QStringLiteral("Remote · Connecting…")};
    // localRunning is not consulted here, so a running in-app server does not hide that the remote
    // one is away.
    case ServerReach::fallback:
        switch (problem) {
        case RemoteProblem::keyUnreadable: return {Tone::trouble, QStringLiteral("Remote · Key not read")};
        case RemoteProblem::keyRefused: return {Tone::trouble, QStringLiteral("Remote · Key refused")};
        case RemoteProblem::unreachable: break;
        }
        return {Tone::trouble, QStringLiteral("Remote · Can't reach")};
    case ServerReach::local: break;
    }
    // Running is tested before the failure, so a failure left from an earlier start does not show
    // while the server runs.
    if (localRunning)
        return {Tone::running, QStringLiteral("Running")};
    if (startFailure)
        return {Tone::trouble, startFailureText(*startFailure)};
    return {Tone::off, QStringLiteral("Stopped")};
}

} // namespace tavelo

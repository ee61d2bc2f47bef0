#pragma once
// What the screens say of the in-app photo server when it could not start.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace tavelo {

enum class RemoteProblem;
enum class ServerReach;

// Why the last start of the photo server failed.
struct PhotoServerStartFailure {
    bool portInUse = false; // another program holds the port
    quint16 port = 0;
    QString error; // the binding or source refresh error
    bool operator==(const PhotoServerStartFailure&) const = default;
};

// "Not running: port 8080 is in use", else "Not running: " and the error.
QString startFailureText(const PhotoServerStartFailure& failure);

// The photo server's state in one line, the same in the sidebar and on the
// Photo server page: the in-app server's in standalone mode, the remote
// server's reach in remote mode (the server standing in for a remote one that
// is away is no photo server of the user's).
struct PhotoServerState {
    enum class Tone { running, off, trouble };
    Tone tone = Tone::off;
    QString text;
    bool isRunning() const { return tone == Tone::running; }
};
PhotoServerState photoServerState(ServerReach reach, RemoteProblem problem, bool localRunning,
                                  const std::optional<PhotoServerStartFailure>& startFailure);

} // namespace tavelo

#pragma once
// How this computer reaches frames right now, as the connection detector last
// saw it: on a frame's own access point, serving photos itself, or neither.
// An immutable value; copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

enum class ConnectionMode { directTransfer, serverMode, homeNetwork, unknown };
QString connectionModeName(ConnectionMode mode); // "ConnectionMode.directTransfer"

struct ConnectionContext {
    ConnectionMode mode = ConnectionMode::unknown;
    std::optional<QString> ssid;      // the frame's Wi-Fi name (direct transfer only)
    OptionalJson transferInfo;        // the frame's "/transfer_info" object (direct transfer only)
    int frameCount = 0;               // frames known to the photo server (server mode)
    std::optional<QString> serverUrl; // the photo server's address (server mode only)
    std::optional<QString> message;
    int bleFrameCount = 0;
    bool bleAvailable = false;
};

} // namespace tavelo

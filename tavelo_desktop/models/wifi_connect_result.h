#pragma once
// The outcome of joining or leaving a Wi-Fi network, with the line the
// screens show. Copy freely.

#include <QString>

namespace tavelo {

struct WifiConnectResult {
    bool success = false;
    QString message;
};

} // namespace tavelo

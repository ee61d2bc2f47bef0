#pragma once
// What the screens say of the in-app photo server when it could not start.

#include <QString>
#include <QtGlobal>

namespace tavelo {

// Why the last start of the photo server failed.
struct PhotoServerStartFailure {
    bool portInUse = false; // another program holds the port
    quint16 port = 0;
    QString error; // the binding or source refresh error
    bool operator==(const PhotoServerStartFailure&) const = default;
};

// "Not running: port 8080 is in use", else "Not running: " and the error.
QString startFailureText(const PhotoServerStartFailure& failure);

} // namespace tavelo

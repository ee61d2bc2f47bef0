#pragma once
// Where a frame's own access point answers. A setting with the frames'
// fixed address as default, so tests point it at a loopback fake frame.

#include <QUrl>

namespace tavelo {

QUrl frameAccessPointUrl();                   // "http://192.168.4.1" unless changed
void setFrameAccessPointUrl(const QUrl& url); // an empty URL restores the default

} // namespace tavelo

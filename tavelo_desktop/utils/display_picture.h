#pragma once
// A photo decoded for showing on screen: turned as the camera stored it,
// HEIC and RAW included, and no larger than a given side. Meant for a worker thread.

#include <QByteArray>
#include <QImage>

namespace tavelo {

// A null image when the bytes cannot be decoded.
QImage decodeForDisplay(const QByteArray& bytes, int maxSide);

} // namespace tavelo

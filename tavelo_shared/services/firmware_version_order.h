#pragma once
// The two orders of firmware version texts. Both look at the first three
// dot-separated parts after one optional leading "v", a missing part being 0.

#include <QString>

namespace tavelo {

// The cache's order: a part that is not wholly decimal digits counts 0
// ("1-rc2" -> 0). True when a is newer than b.
bool isNewerFirmwareVersion(const QString& a, const QString& b);

// The install order: a part counts its leading digits ("1-rc2" -> 1, "rc2" -> 0).
// Positive when a is newer, negative when older, 0 when equal.
int compareFirmwareVersions(const QString& a, const QString& b);

} // namespace tavelo

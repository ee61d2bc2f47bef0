#pragma once
// Whether a frame id reported by a remote photo server and a local frame id
// name the same frame. Servers sometimes know a frame only by its hardware
// suffix ("A1B2C3" for "frame-a1b2c3"), so a suffix counts, but only a real
// one: an empty or short id would otherwise match every frame.

#include <QString>

namespace tavelo {

inline constexpr int kMinHardwareSuffixDigits = 6;

// Equal ids (case ignored), or the shorter one is at least six hexadecimal
// digits and ends the longer one (case ignored). Empty ids never match.
bool frameIdsMatch(const QString& a, const QString& b);

} // namespace tavelo

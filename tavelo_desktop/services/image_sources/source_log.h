#pragma once
// Log lines of the folder source and the source registry: printed as
// "[<component>] <message>" and appended to the crash log once main() has
// opened it (tests and tools without a crash log only print).

#include <QString>

namespace tavelo {

void sourceLog(const QString& component, const QString& message);

} // namespace tavelo

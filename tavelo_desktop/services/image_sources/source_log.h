#pragma once
// Log lines of the folder source and the source registry: printed as
// "[<component>] <message>" and appended to the crash log once main() has
// opened it (tests and tools without a crash log only print). The steps of
// every refresh are only printed: repeated every few minutes, and on every
// refresh a client asks for, they would push what matters out of the log.
// A message carries file names and system errors, so it is written as one
// line whatever they hold (loggableText); a stack trace follows on lines of its own.

#include <QString>

namespace tavelo {

void sourceLog(const QString& component, const QString& message, const QString& stackTrace = {});
// Printed only.
void sourceTrace(const QString& component, const QString& message);

} // namespace tavelo

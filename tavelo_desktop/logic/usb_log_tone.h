#pragma once
// How the USB recovery page colours a line of its activity log, judged from
// the line's words in a fixed order.

#include <QString>

namespace tavelo {

enum class UsbLogTone { error, success, warning, rule, plain };

// "ERROR", "Failed" or "✗": error; "SUCCESS", "✅" or "✓": success;
// "WARNING" or "Warning": warning; a line starting with "═": rule; else plain.
UsbLogTone usbLogTone(const QString& line);

} // namespace tavelo

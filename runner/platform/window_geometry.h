#pragma once
// The runner's window rectangle: origin and size are given in pixels at
// 96 DPI and scaled by the monitor's DPI, each value truncated toward zero.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tavelo::platform {

constexpr double kBaseDpi = 96.0;

QRect scaledWindowRect(QPoint origin, QSize size, int dpi);

} // namespace tavelo::platform

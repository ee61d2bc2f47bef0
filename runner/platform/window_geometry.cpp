/*
 * Scales a window's origin and size to a monitor's DPI.
 */
#include "runner/platform/window_geometry.h"

namespace tavelo::platform {

QRect scaledWindowRect(QPoint origin, QSize size, int dpi)
{
    // Zero or negative DPI counts as 96; 144 gives 1.5, so 1280 becomes 1920.
    const double scale = (dpi > 0 ? dpi : kBaseDpi) / kBaseDpi;
    auto scaled = [scale](int v) { return static_cast<int>(v * scale); };
    return QRect(scaled(origin.x()), scaled(origin.y()), scaled(size.width()), scaled(size.height()));
}

} // namespace tavelo::platform

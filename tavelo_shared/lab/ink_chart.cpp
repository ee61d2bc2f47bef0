#include "tavelo_shared/lab/ink_chart.h"

#include "tavelo_shared/processing/image/panel_image.h"

namespace tavelo {

QByteArray inkChartBinary()
{
    QByteArray panel(static_cast<qsizetype>(kPanelImageBytes), '\0');
    auto* out = reinterpret_cast<uint8_t*>(panel.data());
    // Patch boundaries fall on even columns, so each byte holds one ink twice.
    for (int y = 0; y < kPanelHeight; ++y) {
        const int patchRow = (2 * y) / kPanelHeight;
        for (int x = 0; x < kPanelWidth; x += 2) {
            const int patch = patchRow * 3 + (3 * x) / kPanelWidth;
            const uint8_t code = kInkPanelCodes[static_cast<size_t>(patch)];
            out[(kPanelWidth * y + x) / 2] = static_cast<uint8_t>((code << 4) | code);
        }
    }
    return panel;
}

} // namespace tavelo

/*
 * Turns the median luma of skin pixels into a lift strength from 0 to 1: one function finds the
 * median in a histogram, the other maps it through two ramps.
 */
#include "tavelo_shared/processing/people/skin_shadow_lift_gate.h"

#include "tavelo_shared/processing/eink_processor_core.h"

#include <algorithm>
#include <string>

namespace tavelo {

double skinShadowLiftGateForMedian(double median)
{
    // The first factor falls from 120 to 155, the second rises from 80 to 100: a median of 134
    // gives 0.6 * 1, one of 90 gives 1 * 0.5.
    return std::clamp(1 - (median - 120) / 35, 0.0, 1.0) * std::clamp((median - 80) / 20, 0.0, 1.0);
}

double skinShadowLiftGateFromHistogram(const std::array<uint32_t, 256>& histogram, std::size_t count)
{
    if (count == 0)
        return 0;
    int median = 255;
    std::size_t running = 0;
    for (int j = 0; j < 256; ++j) {
        running += histogram[j];
        // Picks the lower median: of 4 pixels, the bin that holds the second one.
        if (2 * running >= count) {
            median = j;
            break;
        }
    }
    const double gate = skinShadowLiftGateForMedian(median);
    EinkProcessorCore::log("[EinkCore] skin shadow lift gate: skin median lum " + std::to_string(median) + " over "
                           + std::to_string(count) + " px → "
                           + std::to_string(static_cast<long>(std::round(100 * gate))) + "%");
    return gate;
}

} // namespace tavelo

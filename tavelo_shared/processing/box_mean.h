#pragma once
// Sliding box mean of a float plane, used by the surface smoothing.

#include <vector>

namespace tavelo {

// Horizontal then vertical box mean of radius `radius`. Windows are cut at the
// edges and averaged over the samples inside them (no padding). Sums run in
// doubles; the result is stored as floats. Throws std::invalid_argument when
// the plane does not hold width * height values.
std::vector<float> boxMean(const std::vector<float>& plane, int width, int height, int radius);

} // namespace tavelo

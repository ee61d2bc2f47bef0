#pragma once
// Sliding box mean of a float plane, used by the surface smoothing.

#include <vector>

namespace tavelo {

// Horizontal then vertical box mean of radius `radius`. Windows are cut at the
// edges and averaged over the samples inside them (no padding). Sums run in
// doubles; the result is stored as floats. Throws std::invalid_argument when
// the plane does not hold width * height values.
std::vector<float> boxMean(const std::vector<float>& plane, int width, int height, int radius);

// The same into `out` (width * height floats, may be `plane` itself), using
// `scratch` (width * height floats) for the horizontal pass; no allocation
// beyond one row of sums.
void boxMeanInto(const float* plane, float* out, float* scratch, int width, int height, int radius);

} // namespace tavelo

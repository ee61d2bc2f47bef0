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

// The two passes separately, over a share of the plane, so that several
// threads can split one box mean (all rows' horizontal pass must be done
// before any column's vertical pass starts). `lanes` interleaved planes of
// width x height: value j of position x in a row at x * lanes + j; each lane
// is averaged on its own, with the same sums as a plane of its own.
void boxMeanRows(const float* plane, float* across, int width, int lanes, int firstRow, int endRow, int radius);
// Vertical pass of the floats [firstColumn, endColumn) of every row (a row
// holds rowFloats floats: width * lanes).
void boxMeanColumns(const float* across, float* out, int rowFloats, int height, int firstColumn, int endColumn,
                    int radius);

} // namespace tavelo

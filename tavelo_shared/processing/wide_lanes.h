#pragma once
// Whether the pixel stages with an AVX2 build (enhancement lanes, tone fill,
// clarity, denoise) take it: only where the processor has AVX2, and only
// while allowed. Both builds give the same bytes; tests switch the AVX2 one
// off to check the SSE2 one on the same machine.

namespace tavelo {

// True where the processor has AVX2 and allowWideLanes has not switched it off.
bool wideLanes();

// Allowed by default.
void allowWideLanes(bool allowed);

} // namespace tavelo

#pragma once
// Surface smoothing: a bilateral filter of luma on a coarse grid, applied only
// on flat areas and kept away from the person (skin and hair).

#include "tavelo_shared/processing/image/eink_image.h"

#include <functional>

namespace tavelo {

// In place on the three planes. Any non-zero byte of the hair or skin plane
// (both optional, width * height bytes) marks a person pixel; those and their
// surroundings are left alone. Each changed pixel gets the same luma delta on
// all three channels, rounded to the nearest integer.
// With `threads` above 1 the steps are shared out over that many threads
// (the calling one among them); the bytes are the same for any count.
void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* hairPlane,
                         const Bytes* skinPlane, int threads = 1);

// Runs job(0) .. job(parts - 1) at the same time, each on a thread of its
// own (the parts wait for each other), and returns when all are done.
using SmoothingThreads = std::function<void(int parts, const std::function<void(int)>& job)>;

// As above, on threads that `runParts` lends (at least `threads` at once;
// null: threads started for the call).
void surfaceSmoothArrays(Bytes& r, Bytes& g, Bytes& b, int width, int height, const Bytes* hairPlane,
                         const Bytes* skinPlane, int threads, const SmoothingThreads* runParts);

// Image form for the previews: the image smoothed, in its own bytes when the
// caller hands them over.
EinkImage applySurfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane, int threads = 1);

// As above, on threads that `runParts` lends (at least `threads` at once)
// instead of threads started for the call.
EinkImage applySurfaceSmooth(EinkImage image, const Bytes* hairPlane, const Bytes* skinPlane, int threads,
                             const SmoothingThreads& runParts);

// On x86-64 machines with AVX2 splatting and slicing run a build of
// themselves for AVX2 (same bytes). Tests switch that off to check the
// portable build too.
void allowWideSurfaceSmoothing(bool allowed);

} // namespace tavelo

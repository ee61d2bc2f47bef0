#pragma once
// Process-wide allocator settings for picture processing. Call once at start,
// before other threads start where that can be arranged (the application and
// the bench tools do); the processing code itself never changes process-wide
// state.

#include <cstddef>

namespace tavelo {

// Blocks from this size up are mappings of their own, returned to the system
// when freed: a 1200-pixel row band of 100 rows of floats is one.
inline constexpr std::size_t kPictureBufferBytes = 512 * 1024;

// Gives picture-sized buffers mappings of their own and keeps the heaps for
// small blocks, so memory a burst of photos took is handed back when the
// burst ends instead of staying with the threads that used it. No effect
// outside glibc.
void processingAllocatorTuning();

// Hands the free pages the heaps still hold back to the system. For the end
// of a burst (the photo server's queue running empty), not after every run:
// the next run would fault the pages in again.
void releaseFreedProcessingMemory();

} // namespace tavelo

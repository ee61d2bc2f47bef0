#pragma once
// Process-wide allocator settings for picture processing. Call once at start
// (the application and the bench tools do); the processing code itself never
// changes process-wide state.

namespace tavelo {

// Keeps picture-sized buffers (up to 32 MB) on the heap and keeps freed heap
// memory mapped, so a run reuses the pages of the previous stage or run
// instead of faulting in and zeroing fresh ones; all threads share one heap,
// so what a worker freed can be handed back. No effect outside glibc.
void processingAllocatorTuning();

} // namespace tavelo

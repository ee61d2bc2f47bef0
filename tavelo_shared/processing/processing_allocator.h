#pragma once
// Process-wide allocator settings for picture processing. Call once, before
// the process starts any thread: the program's main does, before Qt starts
// its own (the application's start and the bench tools call it too); the
// processing code itself never changes process-wide state.

namespace tavelo {

// Keeps picture-sized buffers in the heap, so a run and the next one reuse
// pages already faulted in instead of mapping and zeroing fresh ones for
// every buffer, and gives every thread that one heap, so that what a burst
// left free there can be handed back. No effect outside glibc.
void processingAllocatorTuning();

// Hands the free pages the heap still holds back to the system. For the end
// of a burst (the photo server's queue running empty), not after every run:
// the next run would fault the pages in again.
void releaseFreedProcessingMemory();

} // namespace tavelo

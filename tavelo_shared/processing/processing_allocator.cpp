#include "tavelo_shared/processing/processing_allocator.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavelo {

void processingAllocatorTuning()
{
#if defined(__GLIBC__)
    // Only blocks past this (a decoded camera photo) get mappings of their
    // own. The panel planes, float planes and bands stay in the heap and are
    // reused run after run: mapping each afresh cost a quarter of a
    // conversion in page faults.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Up to this much free memory stays at the heap's top between runs,
    // until the end of a burst hands it back.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    // One heap for every thread: a thread's own heap gives back nothing of
    // its top to malloc_trim, so the buffers freed there after a burst would
    // stay (a photo server kept 400 MB after a hundred pictures). glibc
    // fixes the limit for good once threads have made a few heaps, hence
    // the call before any thread starts.
    mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreedProcessingMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace tavelo

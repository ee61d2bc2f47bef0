#include "tavelo_shared/processing/processing_allocator.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavelo {

void processingAllocatorTuning()
{
#if defined(__GLIBC__)
    // Larger blocks still get their own mapping (a decoded camera photo);
    // the panel planes and float buffers stay below this.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Up to this much free memory stays mapped at the top of the heap.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    // One heap for every thread: each worker thread's own heap kept its
    // photos' freed pages for good (a photo server held 400 MB after a
    // hundred pictures, 70 MB with one heap), and the workers allocate
    // whole planes, not often enough to queue for it.
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace tavelo

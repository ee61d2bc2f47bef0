#include "tavelo_shared/processing/processing_allocator.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavelo {

void processingAllocatorTuning()
{
#if defined(__GLIBC__)
    // Picture-sized buffers (a decoded photo, the panel planes, even one
    // worker's band of a float plane) get mappings of their own, handed back
    // the moment they are freed: kept in a heap, a burst of photos prepared
    // side by side left hundreds of megabytes behind in the heaps of the
    // threads that made them, which no trim reaches. Mapping them afresh
    // costs a run less than its timing noise.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPictureBufferBytes));
    // The heaps hold only small blocks now; up to this much free memory
    // stays at a heap's top between runs.
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    // One heap for every thread created from here on, so the trim after a
    // burst (releaseFreedProcessingMemory) reaches what they freed.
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

#include "runner/runner.h"

#include "tavelo_shared/processing/processing_allocator.h"

int main(int argc, char** argv)
{
    // Before Qt starts any thread: the heap settings bind every thread only then.
    tavelo::processingAllocatorTuning();
    return tavelo::runRunner(argc, argv);
}

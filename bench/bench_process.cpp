// processSync and the panel ditherer on real photos, at the values a default
// photo gets. The photo is decoded and fitted outside the timing. Figures:
// time per run, and peak_heap_MB, the most heap one run held at once.
// Reference: Pillow's Floyd-Steinberg on the same picture (dither_peers.py).
#include "photo_fit.h"

#include "tavelo_shared/processing/dither/jjn_ditherer.h"
#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/processing_allocator.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

// ---- heap accounting ---------------------------------------------------------
namespace {
std::atomic<long long> gHeapNow{0};
std::atomic<long long> gHeapPeak{0};

void* track(void* p)
{
    if (!p)
        throw std::bad_alloc();
    const long long now = gHeapNow += static_cast<long long>(malloc_usable_size(p));
    long long peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {}
    return p;
}
void untrack(void* p)
{
    if (p)
        gHeapNow -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void* alignedAlloc(std::size_t size, std::align_val_t align)
{
    const std::size_t a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (size + a - 1) / a * a);
}
} // namespace

void* operator new(std::size_t size) { return track(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size) { return track(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, std::align_val_t align) { return track(alignedAlloc(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return track(alignedAlloc(size, align)); }
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }
void operator delete(void* p, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void* p, std::align_val_t) noexcept { untrack(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { untrack(p); }

namespace {

using namespace tavelo;

struct BenchPhoto {
    const char* name;
    const char* path;
};

const BenchPhoto kPhotos[] = {
    {"astronaut.png", TAVELO_TEST_PHOTOS_DIR "/astronaut.png"},
    {"landing_5120x2880.jpg", TAVELO_BENCH_PHOTOS_DIR "/landing_5120x2880.jpg"},
};

void reportPeakHeap(benchmark::State& state, long long before)
{
    state.counters["peak_heap_MB"] = static_cast<double>(gHeapPeak.load() - before) / (1024.0 * 1024.0);
}

// The third argument is the worker count: 1 runs every stage on the calling
// thread (serial), more cut the stages around the ditherer into that many
// row bands on the process's pool (sized to this machine's cores).
void BM_ProcessSync(benchmark::State& state)
{
    const bool landscape = state.range(1) != 0;
    const int workers = static_cast<int>(state.range(2));
    const std::string path = kPhotos[state.range(0)].path;
    const EinkProcessParams params(bench::defaultPhotoFields(bench::fitPhoto(path, landscape), landscape));
    EinkProcessorCore::setLogSink(nullptr);
    EinkProcessorCore::processSync(params, nullptr, workers); // the pool's threads start outside the timing
    const long long before = gHeapNow.load();
    gHeapPeak = before;
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processSync(params, nullptr, workers));
    reportPeakHeap(state, before);
    state.SetLabel(std::string(kPhotos[state.range(0)].name) + (landscape ? " landscape" : " portrait")
                   + (workers == 1 ? ", serial" : ", " + std::to_string(workers) + " workers"));
}
BENCHMARK(BM_ProcessSync)->ArgsProduct({{0, 1}, {0, 1}, {1, 2, 4, 8}})->Unit(benchmark::kMillisecond);

// The second argument picks the loop's build: 2 the AVX-512 one, 1 the AVX2
// one (where the machine has them; otherwise the next one down), 0 the
// portable one.
void BM_JjnDither(benchmark::State& state)
{
    const std::string path = kPhotos[state.range(0)].path;
    const bool wide = state.range(1) != 0;
    const bool widest = state.range(1) == 2;
    const bench::FittedPhoto photo = bench::fitPhoto(path, false);
    const RgbPlanes planes =
        readRgbPlanes(EinkImage::wrap(photo.rgba.data(), photo.rgba.size(), photo.width, photo.height, 4));
    allowWideDitherLoop(wide);
    allowAvx512DitherLoop(widest);
    const long long before = gHeapNow.load();
    gHeapPeak = before;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jjnDitherArrays(planes, {.errorDiffusion = 0.9, .nearInkSnap = 64.8}));
    }
    reportPeakHeap(state, before);
    allowWideDitherLoop(true);
    allowAvx512DitherLoop(true);
    state.SetLabel(std::string(kPhotos[state.range(0)].name)
                   + (widest ? "" : (wide ? ", AVX2 loop" : ", portable loop")));
}
BENCHMARK(BM_JjnDither)->ArgsProduct({{0, 1}, {2, 1, 0}})->Unit(benchmark::kMillisecond);

// The reference figure, measured in the same run.
void printPillowReference()
{
    const std::string script = TAVELO_BENCH_DIR "/dither_peers.py";
    for (const BenchPhoto& photo : kPhotos) {
        const std::string command =
            "/usr/bin/python3 '" + script + "' '" + std::string(photo.path) + "' --runs 7 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return;
        char line[256];
        while (std::fgets(line, sizeof line, pipe))
            std::printf("reference %s: %s", photo.name, line);
        pclose(pipe);
    }
}

} // namespace

int main(int argc, char** argv)
{
    tavelo::processingAllocatorTuning();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    printPillowReference();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

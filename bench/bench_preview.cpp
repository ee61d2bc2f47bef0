// The editor's previews on a real photo at the values a default photo gets:
// the serial preview at previewScale 1 and 2, the band-parallel preview at
// scale 2 with 1, 2, 4 and 8 workers, and the basic processor. Wall-clock
// times (the band workers are threads). The photo is decoded and fitted
// outside the timing. Reference: processSync on the same photo, same run.
#include "photo_fit.h"

#include "tavelo_shared/processing/eink_processor_basic.h"
#include "tavelo_shared/processing/eink_processor_core.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavelo;

const EinkProcessParamsFields& photoFields()
{
    static const EinkProcessParamsFields fields = [] {
        const std::string path = std::string(TAVELO_SHARED_DIR) + "/photos/astronaut.png";
        return bench::defaultPhotoFields(bench::fitPhoto(path, false), false);
    }();
    return fields;
}

EinkProcessParams recordAt(double scale, bool basic = false)
{
    EinkProcessParamsFields f = photoFields();
    f.isPreview = true;
    f.previewScale = scale;
    f.useBasicProcessor = basic;
    return EinkProcessParams(f);
}

void BM_PreviewSerial(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(static_cast<double>(state.range(0)));
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(EinkProcessorCore::processPreviewPixelsSync(params));
    state.SetLabel("previewScale " + std::to_string(state.range(0)));
}
BENCHMARK(BM_PreviewSerial)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewSerialPng(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(1.0);
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(EinkProcessorCore::processPreviewSync(params));
    state.SetLabel("previewScale 1, PNG");
}
BENCHMARK(BM_PreviewSerialPng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewParallel(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(2.0);
    const int workers = static_cast<int>(state.range(0));
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(EinkProcessorCore::processPreviewPixelsParallel(params, workers));
    state.SetLabel("previewScale 2, " + std::to_string(workers) + " workers");
}
BENCHMARK(BM_PreviewParallel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BasicProcessor(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(1.0, true);
    EinkProcessorCore::setLogSink(nullptr);
    const bool panel = state.range(0) != 0;
    for (auto _ : state) {
        if (panel) benchmark::DoNotOptimize(EinkProcessorBasic::processSync(params));
        else benchmark::DoNotOptimize(EinkProcessorBasic::processPreviewSync(params));
    }
    state.SetLabel(panel ? "panel image" : "preview PNG");
}
BENCHMARK(BM_BasicProcessor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the panel pipeline on the same photo.
void BM_ProcessSyncReference(benchmark::State& state)
{
    const EinkProcessParams params(photoFields());
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(EinkProcessorCore::processSync(params));
    state.SetLabel("panel pipeline, reference");
}
BENCHMARK(BM_ProcessSyncReference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// EinkAppProcessor::process end to end (decode, fit, panel run in its worker)
// on a real photo, beside the reference: processSync alone on the same fitted
// picture. Also the decode-and-fit step alone. Target: process within 2x of
// the reference.
#include "landing_photo.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_shared/processing/eink_processor_core.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

using namespace tavelo;

using bench::landingPhotoBytes;

int canvasWidth(bool landscape) { return landscape ? 1600 : 1200; }
int canvasHeight(bool landscape) { return landscape ? 1200 : 1600; }

void BM_AppProcess(benchmark::State& state)
{
    const bool landscape = state.range(0) != 0;
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state) {
        const QByteArray panel = QCoro::waitFor(EinkAppProcessor::process(bytes, landscape));
        if (panel.size() != 960000)
            state.SkipWithError("wrong panel size");
    }
}

void BM_ProcessSyncFitted(benchmark::State& state)
{
    const bool landscape = state.range(0) != 0;
    EinkWorkerRecord record;
    record.canvas = EinkAppProcessor::decodeAndFit(landingPhotoBytes(), canvasWidth(landscape), canvasHeight(landscape),
                                                   std::nullopt);
    record.isLandscape = landscape;
    const EinkProcessParams params = EinkAppProcessor::paramsToCore(record, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processSync(params));
}

void BM_DecodeAndFit(benchmark::State& state)
{
    const bool landscape = state.range(0) != 0;
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EinkAppProcessor::decodeAndFit(bytes, canvasWidth(landscape), canvasHeight(landscape), std::nullopt));
}

} // namespace

BENCHMARK(BM_AppProcess)->ArgName("landscape")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessSyncFitted)->ArgName("landscape")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAndFit)->ArgName("landscape")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the event loop the awaits run on
    EinkProcessorCore::setLogSink(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

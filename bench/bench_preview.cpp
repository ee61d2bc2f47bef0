// The editor's previews on a real photo at the values a default photo gets:
// the serial preview at previewScale 1 and 2, the band-parallel preview at
// scale 2 with 1, 2, 4 and 8 workers (also with linear-light dithering), and
// the basic processor. Wall-clock times (the band workers are threads); the
// parallel preview also reports preDitherMs, the milliseconds of its stages
// before dithering from its summary line. The photo is decoded and fitted
// outside the timing. References, same run:
// processSync on the same photo, and the parallel speed the machine offers at
// the moment. Last, the filter stages alone on the photo at the panel size:
// surface smoothing (on the calling thread, there also on the portable build,
// and shared over 8 threads), the enhancement pass, clarity and denoise (each
// with its AVX2 build where the processor has one, and with SSE2 alone), and
// the white-balance and gamma fill, and the band stages of the parallel
// preview against their serial forms.
#include "photo_fit.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/enhance/enhancement.h"
#include "tavelo_shared/processing/filters/clarity.h"
#include "tavelo_shared/processing/filters/denoise.h"
#include "tavelo_shared/processing/filters/sharpening.h"
#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/lanes/wide_lanes.h"
#include "tavelo_shared/processing/preview/eink_processor_basic.h"
#include "tavelo_shared/processing/preview/preview_bands.h"
#include "tavelo_shared/processing/processing_allocator.h"
#include "tavelo_shared/processing/stage_inputs.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tavelo;

const EinkProcessParamsFields& photoFields()
{
    static const EinkProcessParamsFields fields = [] {
        const std::string path = TAVELO_TEST_PHOTOS_DIR "/astronaut.png";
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
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processPreviewPixelsSync(params));
    state.SetLabel("previewScale " + std::to_string(state.range(0)));
}
BENCHMARK(BM_PreviewSerial)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewSerialPng(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(1.0);
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processPreviewSync(params));
    state.SetLabel("previewScale 1, PNG");
}
BENCHMARK(BM_PreviewSerialPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// The milliseconds of the stages before dithering, from the summary line's timings.
long long gPreDitherMs = 0;
void sumPreDither(std::string_view line)
{
    const std::size_t from = line.find("stages: ");
    const std::size_t to = line.find(" dither ");
    if (from == std::string_view::npos || to == std::string_view::npos)
        return;
    // Entries "<stage> <ms> · ": the number after each entry's last blank.
    const std::string stages(line.substr(from + 8, to + 1 - from - 8));
    for (std::size_t end = stages.find(" · "); end != std::string::npos; end = stages.find(" · ", end + 1)) {
        gPreDitherMs += std::atoll(stages.c_str() + stages.rfind(' ', end - 1) + 1);
    }
}

void BM_PreviewParallel(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(2.0);
    const int workers = static_cast<int>(state.range(0));
    gPreDitherMs = 0;
    EinkProcessorCore::setLogSink(sumPreDither);
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processPreviewPixelsParallel(params, workers));
    EinkProcessorCore::setLogSink(nullptr);
    state.counters["preDitherMs"] =
        benchmark::Counter(static_cast<double>(gPreDitherMs), benchmark::Counter::kAvgIterations);
    state.SetLabel("previewScale 2, " + std::to_string(workers) + " workers");
}
BENCHMARK(BM_PreviewParallel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the linear-light dithering choice, whose pre-pass (a power
// per channel and pixel) the ditherer shares out over the workers.
void BM_PreviewParallelLinearLight(benchmark::State& state)
{
    EinkProcessParamsFields f = photoFields();
    f.isPreview = true;
    f.previewScale = 2.0;
    f.linearizeDither = true;
    const EinkProcessParams params(f);
    const int workers = static_cast<int>(state.range(0));
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processPreviewPixelsParallel(params, workers));
    state.SetLabel("previewScale 2, linear light, " + std::to_string(workers) + " workers");
}
BENCHMARK(BM_PreviewParallelLinearLight)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BasicProcessor(benchmark::State& state)
{
    const EinkProcessParams params = recordAt(1.0, true);
    EinkProcessorCore::setLogSink(nullptr);
    const bool panel = state.range(0) != 0;
    for (auto _ : state) {
        if (panel)
            benchmark::DoNotOptimize(EinkProcessorBasic::processSync(params));
        else
            benchmark::DoNotOptimize(EinkProcessorBasic::processPreviewSync(params));
    }
    state.SetLabel(panel ? "panel image" : "preview PNG");
}
BENCHMARK(BM_BasicProcessor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the panel pipeline on the same photo.
void BM_ProcessSyncReference(benchmark::State& state)
{
    const EinkProcessParams params(photoFields());
    EinkProcessorCore::setLogSink(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(EinkProcessorCore::processSync(params));
    state.SetLabel("panel pipeline, reference");
}
BENCHMARK(BM_ProcessSyncReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// How much parallel speed the machine offers right now: a fixed amount of
// plain arithmetic split over 1 or 8 threads (ideal: 8 times faster).
void BM_ThreadCapacityReference(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr long kSteps = 100'000'000;
    for (auto _ : state) {
        std::vector<std::thread> pool;
        std::vector<double> sums(threads);
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&sums, t, threads] {
                double sum = 0;
                for (long i = 0; i < kSteps / threads; ++i)
                    sum += static_cast<double>(i) * 1e-9;
                sums[t] = sum;
            });
        }
        for (auto& thread : pool)
            thread.join();
        benchmark::DoNotOptimize(sums);
    }
    state.SetLabel(std::to_string(threads) + " threads, reference");
}
BENCHMARK(BM_ThreadCapacityReference)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The photo as the panel's working planes (the fitted photo is 1200 x 1600).
const RgbPlanes& photoPlanes()
{
    static const RgbPlanes planes = [] {
        const EinkProcessParamsFields& f = photoFields();
        RgbPlanes p(f.preDecodedWidth, f.preDecodedHeight);
        for (std::size_t i = 0; i < p.pixelCount(); ++i) {
            p.r[i] = f.preDecodedRgba[i * 4];
            p.g[i] = f.preDecodedRgba[i * 4 + 1];
            p.b[i] = f.preDecodedRgba[i * 4 + 2];
        }
        return p;
    }();
    return planes;
}

// Args: threads, and 0 to keep splatting and slicing on the portable build
// where the machine has AVX2.
void BM_SurfaceSmoothing(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool wide = state.range(1) != 0;
    allowWideSurfaceSmoothing(wide);
    for (auto _ : state) {
        state.PauseTiming();
        RgbPlanes p = photoPlanes();
        state.ResumeTiming();
        surfaceSmoothArrays(p.r, p.g, p.b, p.width, p.height, nullptr, nullptr, threads);
        benchmark::DoNotOptimize(p.r.data());
    }
    allowWideSurfaceSmoothing(true);
    state.SetLabel("1200x1600, " + std::to_string(threads) + " threads" + (wide ? "" : ", portable build"));
}
BENCHMARK(BM_SurfaceSmoothing)->Args({1, 1})->Args({1, 0})->Args({8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: the AVX2 builds where the processor has them; 0: SSE2 only.
std::string lanesLabel(benchmark::State& state)
{
    const bool wide = state.range(0) != 0;
    allowWideLanes(wide);
    return wide ? (wideLanes() ? ", AVX2" : ", SSE2 (no AVX2 here)") : ", SSE2";
}

void BM_Enhancement(benchmark::State& state)
{
    const std::string lanes = lanesLabel(state);
    const EnhanceArgs args = enhanceArgsFrom(EinkProcessParams(photoFields()), std::nullopt);
    for (auto _ : state) {
        state.PauseTiming();
        RgbPlanes p = photoPlanes();
        state.ResumeTiming();
        enhancementsArrays(p, args, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(p.r.data());
    }
    allowWideLanes(true);
    state.SetLabel("1200x1600, default photo values" + lanes);
}
BENCHMARK(BM_Enhancement)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClarityAndDenoise(benchmark::State& state)
{
    const std::string lanes = lanesLabel(state);
    const bool clarity = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        RgbPlanes p = photoPlanes();
        state.ResumeTiming();
        if (clarity)
            clarityArrays(p.r, p.g, p.b, p.width, p.height, nullptr, 0.18);
        else
            denoiseArrays(p.r, p.g, p.b, p.width, p.height, 0.8);
        benchmark::DoNotOptimize(p.r.data());
    }
    allowWideLanes(true);
    state.SetLabel(std::string(clarity ? "clarity 0.18, 1200x1600" : "denoise 0.8, 1200x1600") + lanes);
}
BENCHMARK(BM_ClarityAndDenoise)->ArgsProduct({{1, 0}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The panel pipeline's first pass (white balance and gamma into the planes)
// at a default photo's gamma, without and with a white balance.
void BM_ToneFill(benchmark::State& state)
{
    const EinkProcessParamsFields& f = photoFields();
    const EinkImage photo =
        EinkImage::wrap(f.preDecodedRgba.data(), f.preDecodedRgba.size(), f.preDecodedWidth, f.preDecodedHeight, 4);
    ToneSetup tone;
    tone.inlineGamma = true;
    tone.invGamma = 1.0 / f.gamma;
    tone.mouthInv = tone.invGamma;
    tone.whiteBalance = state.range(0) != 0;
    if (tone.whiteBalance) {
        tone.gainR = 1.08;
        tone.gainB = 0.93;
    }
    RgbPlanes planes(f.preDecodedWidth, f.preDecodedHeight);
    for (auto _ : state) {
        fillToneArrays(photo, planes, tone);
        benchmark::DoNotOptimize(planes.r.data());
    }
    state.SetLabel(tone.whiteBalance ? "1200x1600, gamma and white balance" : "1200x1600, gamma");
}
BENCHMARK(BM_ToneFill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The band stages of the parallel preview on the photo at the panel size,
// at a default photo's values: 0 workers runs the serial stage function, else
// PreviewBands with that many workers (one for all iterations, so its
// threads are started once). Args: stage (0 gamma, 1 denoise 0.3
// then clarity, 2 enhancement (a default photo's values do not sharpen),
// 3 final denoise, 4 sharpening), workers.
void BM_BandStages(benchmark::State& state)
{
    const int stage = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const EinkProcessParamsFields& f = photoFields();
    const EinkProcessParams params(f);
    const EinkImage photo = EinkImage::fromBytes(f.preDecodedRgba, f.preDecodedWidth, f.preDecodedHeight, 4).toRgb();
    const EnhanceArgs args = enhanceArgsFrom(params, std::nullopt);
    const PreviewBands bands(std::max(1, workers));
    const bool serial = workers == 0;
    for (auto _ : state) {
        EinkImage out;
        switch (stage) {
        case 0: out = serial ? applyGamma(photo, nullptr, 1.3) : bands.gamma(photo, nullptr, 1.3); break;
        case 1:
            out = serial ? applyClarity(applyDenoise(photo, 0.3), nullptr, 0.18)
                         : bands.clarity(bands.denoise(photo, 0.3), nullptr, 0.18);
            break;
        case 2:
            out = serial ? applyEnhancementsAdvanced(photo, args, nullptr, nullptr, nullptr)
                         : bands.enhance(photo, args, nullptr, nullptr, nullptr);
            break;
        case 3: out = serial ? applyDenoise(photo, 0.8) : bands.denoise(photo, 0.8); break;
        default: out = serial ? applySharpening(photo, 1.3) : bands.sharpen(photo, 1.3); break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    static const char* names[] = {"gamma", "denoise+clarity", "enhance", "final denoise", "sharpen"};
    state.SetLabel(std::string(names[std::clamp(stage, 0, 4)]) + ", "
                   + (serial ? std::string("serial") : std::to_string(workers) + " workers"));
}
BENCHMARK(BM_BandStages)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The allocator is set up as the application sets it up.
int main(int argc, char** argv)
{
    tavelo::processingAllocatorTuning();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

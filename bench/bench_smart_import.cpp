// Smart import's work on one real photo: the pre-cleanup judgement (decode,
// then the blur score), the content hash and the picture sent to the vision
// service, beside the reference: decoding the photo alone, which any
// judgement of its size has to pay.
#include "landing_photo.h"
#include "tavelo_desktop/services/smart_import/smart_import_rules.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>

namespace {

using namespace tavelo;

using bench::landingPhotoBytes;

void BM_DecodeReference(benchmark::State& state)
{
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(decodePhoto(bytes));
}

void BM_DecodeAndBlurScore(benchmark::State& state)
{
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(blurScore(decodePhoto(bytes)));
}

void BM_BlurScoreDecoded(benchmark::State& state)
{
    const QImage image = decodePhoto(landingPhotoBytes());
    for (auto _ : state)
        benchmark::DoNotOptimize(blurScore(image));
}

void BM_Sha256(benchmark::State& state)
{
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

void BM_VisionJpeg(benchmark::State& state)
{
    const QByteArray bytes = landingPhotoBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(visionJpeg(bytes));
}

} // namespace

BENCHMARK(BM_DecodeReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAndBlurScore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlurScoreDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisionJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // image plug-ins
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

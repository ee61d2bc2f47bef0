// The decode step alone: PhotoIntake::read of a JPEG for the portrait and the
// landscape panel (only the clip's columns and rows, through libjpeg-turbo),
// beside the peer, Qt's JPEG reader decoding the same clip to the same
// picture, and the fit onto the panel canvas that follows either.
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_intake.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>

namespace {

using namespace tavelo;

// 0 the landscape landing photo, 1 its portrait cut.
QByteArray photo(int which)
{
    QFile file(
        QStringLiteral(TAVELO_BENCH_PHOTOS_DIR)
        + (which == 0 ? QStringLiteral("/landing_5120x2880.jpg") : QStringLiteral("/landing_portrait_1622x2880.jpg")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

IntakeRequest requestFor(bool landscape)
{
    const int w = landscape ? 1600 : 1200;
    const int h = landscape ? 1200 : 1600;
    IntakeRequest request;
    request.region = [w, h](QSize upright) {
        return EinkAppProcessor::sourceRectFor(upright.width(), upright.height(), std::nullopt, w, h);
    };
    request.drawnSize = QSize(w, h);
    return request;
}

void BM_IntakeRead(benchmark::State& state)
{
    const QByteArray bytes = photo(int(state.range(0)));
    const IntakeRequest request = requestFor(state.range(1) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(PhotoIntake::read(bytes, request));
}

// Qt's reader on the clip and size the intake asks for.
void BM_QtReaderSameClip(benchmark::State& state)
{
    const QByteArray bytes = photo(int(state.range(0)));
    const bool landscape = state.range(1) != 0;
    QImageReader probe;
    QBuffer probeBuffer;
    probeBuffer.setData(bytes);
    probeBuffer.open(QIODevice::ReadOnly);
    probe.setDevice(&probeBuffer);
    const QSize size = probe.size();
    const QRectF region = requestFor(landscape).region(size);
    const QRect clip = region.toAlignedRect().intersected(QRect(QPoint(), size));
    const int reduction = PhotoIntake::jpegReduction(region.size(), requestFor(landscape).drawnSize);
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "jpeg");
        reader.setAutoTransform(true);
        if (clip != QRect(QPoint(), size))
            reader.setClipRect(clip);
        if (reduction > 1)
            reader.setScaledSize(
                QSize((clip.width() + reduction - 1) / reduction, (clip.height() + reduction - 1) / reduction));
        benchmark::DoNotOptimize(reader.read());
    }
}

void BM_DecodeAndFit(benchmark::State& state)
{
    const QByteArray bytes = photo(int(state.range(0)));
    const bool landscape = state.range(1) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EinkAppProcessor::decodeAndFit(bytes, landscape ? 1600 : 1200, landscape ? 1200 : 1600, std::nullopt));
}

} // namespace

BENCHMARK(BM_IntakeRead)
    ->ArgNames({"photo", "landscape"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_QtReaderSameClip)
    ->ArgNames({"photo", "landscape"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeAndFit)
    ->ArgNames({"photo", "landscape"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();

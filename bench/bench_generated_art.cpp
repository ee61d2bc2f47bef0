// Generated art end to end: "Neon Agate" and "Flow Field" through
// P5JsRuntime::executeAsync at preview (600 × 800) and panel (1200 × 1600)
// size, and a sketch of 100 lines reaching far beyond the canvas: the run's
// time (the script with its drawing, then the exports) and its peak memory;
// beside the reference, a plain QJSEngine evaluation of the same script text
// that builds the whole command list, in the same run.
// Targets: "Neon Agate" at 1200 × 1600 under 300 MB at its peak; the far
// lines under a second.
#include "tavelo_desktop/services/generated_art/art_templates.h"
#include "tavelo_desktop/services/generated_art/canvas_render.h"
#include "tavelo_desktop/services/generated_art/draw_commands.h"
#include "tavelo_desktop/services/generated_art/p5js_runtime.h"

#include "bench/process_memory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJSEngine>


namespace {

using namespace tavelo;

using bench::peakMemoryMb;
using bench::resetPeakMemory;
using bench::residentMb;

// Takes the commands and does nothing with them: what reading alone costs.
class CountingSink : public DrawCommandSink
{
public:
    void run(const DrawCommand& command) override { sum += static_cast<std::size_t>(command.op); }
    std::size_t sum = 0;
};

// 100 lines whose ends lie a hundred million pixels out, in every direction,
// most crossing the canvas, some of weight 2 to 4.
const QString kFarLines = QStringLiteral(R"JS(
function draw() {
  background(WHITE);
  for (let i = 0; i < 100; i++) {
    const a = i * 0.731, far = 100000000;
    const cx = width / 2 + (i % 7 - 3) * width / 5, cy = height / 2 + (i % 5 - 2) * height / 4;
    stroke(i % 6);
    strokeWeight(1 + i % 4);
    line(cx + Math.cos(a) * far, cy + Math.sin(a) * far, cx - Math.cos(a) * far, cy - Math.sin(a) * far);
  }
}
)JS");

// 0 Neon Agate, 1 Flow Field, 2 the far lines
QString sketch(int which) { return which < 2 ? artTemplates()[which].code : kFarLines; }

constexpr int kFrameId = 3;

void BM_GeneratedArt(benchmark::State& state)
{
    const QString code = sketch(int(state.range(0)));
    const int width = int(state.range(1));
    const int height = width * 4 / 3;
    QCoro::waitFor(P5JsRuntime::initialize());

    // The runtime first, so nothing of the reference is held meanwhile.
    JsArtResult result;
    double peak = 0;
    double start = 0;
    double wallMs = 0;
    for (auto _ : state) {
        resetPeakMemory();
        start = residentMb();
        QElapsedTimer clock;
        clock.start();
        result = QCoro::waitFor(P5JsRuntime().executeAsync(code, kFrameId, width, height));
        wallMs = double(clock.nsecsElapsed()) / 1e6;
        peak = peakMemoryMb();
    }
    if (result.error) {
        state.SkipWithError(result.error->toUtf8().constData());
        return;
    }

    // The reference: the whole command list built as one text.
    QString referenceText;
    double referenceMs = 0;
    double referencePeak = 0;
    double referenceStart = 0;
    {
        resetPeakMemory();
        referenceStart = residentMb();
        QJSEngine engine;
        QElapsedTimer clock;
        clock.start();
        referenceText = engine.evaluate(P5JsRuntime::_buildFullScript(code, kFrameId, width, height)).toString();
        referenceMs = double(clock.nsecsElapsed()) / 1e6;
        referencePeak = peakMemoryMb();
    }
    const QByteArray utf8 = referenceText.toUtf8();
    referenceText.clear();

    // Reading and drawing the reference's whole list in one go (best of three each).
    const std::string_view text(utf8.constData(), std::size_t(utf8.size()));
    double parseMs = 1e300;
    double renderMs = 1e300;
    for (int i = 0; i < 3; ++i) {
        CountingSink sink;
        QElapsedTimer clock;
        clock.start();
        readDrawCommands(text, sink);
        benchmark::DoNotOptimize(sink.sum);
        parseMs = std::min(parseMs, double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        benchmark::DoNotOptimize(_renderCanvasInIsolate(text, width, height));
        renderMs = std::min(renderMs, double(clock.nsecsElapsed()) / 1e6);
    }

    state.counters["run_ms"] = wallMs;
    state.counters["eval_ms"] = double(result.timings.evaluationMs); // the script with its drawing
    state.counters["export_ms"] = double(result.timings.canvasMs);
    state.counters["start_MB"] = start; // resident when the run began (the engine keeps its heap)
    state.counters["peak_MB"] = peak;
    state.counters["ref_eval_ms"] = referenceMs;
    state.counters["ref_start_MB"] = referenceStart;
    state.counters["ref_peak_MB"] = referencePeak;
    state.counters["text_MB"] = double(utf8.size()) / 1e6;
    state.counters["list_parse_ms"] = parseMs;
    state.counters["list_draw_ms"] = std::max(0.0, renderMs - parseMs);
}

} // namespace

BENCHMARK(BM_GeneratedArt)
    ->ArgNames({"sketch", "width"})
    ->Args({0, 600})
    ->Args({0, 1200})
    ->Args({1, 600})
    ->Args({1, 1200})
    ->Args({2, 600})
    ->Args({2, 1200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the event loop the awaits run on
    // A busy machine may need longer than the page's minute; the bench measures, it does not judge.
    P5JsRuntime::setTimeLimit(std::chrono::minutes(10));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

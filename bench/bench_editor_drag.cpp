// The photo editor while a slider is dragged over the 5120 × 2880 landing
// photo: each step moves "Saturation" by one and lets the event loop run for
// one 60 Hz frame, so previews start and finish during the drag as they do
// for a user. Per case it reports the main thread's own work for one step
// (the value change and the events it causes, in CPU time of the UI thread)
// and the longest the event loop went without running a 1 ms heartbeat.
// The reference drags the same page with previews that cost nothing, so the
// difference is what real preview runs take from the window.

#include "bench/landing_photo.h"
#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/editor_slider_row.h"
#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace tavelo {
namespace {

class PhotoBytes : public ImageSource
{
public:
    explicit PhotoBytes(QByteArray bytes) : _bytes(std::move(bytes)) {}
    QString name() const override { return QStringLiteral("Bench"); }
    QString sourceType() const override { return QStringLiteral("local"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override
    {
        QByteArray copy = _bytes;
        co_return copy;
    }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }

private:
    QByteArray _bytes;
};

// Previews that cost nothing: the same small picture at once.
class FreePreviews : public PanelProcessing
{
public:
    FreePreviews()
    {
        QImage image(300, 400, QImage::Format_RGB32);
        image.fill(Qt::gray);
        QBuffer buffer(&_png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    QCoro::Task<QByteArray> process(QByteArray, bool, EinkProcessOptions) override
    {
        co_return QByteArray(960000, '\x11');
    }
    QCoro::Task<QByteArray> processPreviewFast(QByteArray, bool, EinkProcessOptions) override
    {
        QByteArray png = _png;
        co_return png;
    }

private:
    QByteArray _png;
};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        runFor(5);
    }
    return true;
}

void dragSaturation(benchmark::State& state, std::shared_ptr<PanelProcessing> processing)
{
    QTemporaryDir settingsFolder;
    QTemporaryDir copiesFolder;
    EnhancementStorageService store;
    QCoro::Task<> load = store.loadFromFolder(settingsFolder.path());
    QCoro::waitFor(std::move(load));

    TaveloImageInfo photo;
    photo.id = QStringLiteral("landing_5120x2880.jpg");
    photo.source = QStringLiteral("local");
    ImageEditorOptions options;
    options.aiCopiesFolder = copiesFolder.path();
    auto source = std::make_shared<PhotoBytes>(bench::landingPhotoBytes());
    ImageEditorScreen editor(
        photo, source, EditorSettingsStore(store), [] {}, std::nullopt, false, processing, options);
    editor.resize(1600, 1000);
    editor.show();
    if (!waitFor([&] { return editor.previewBytes().has_value() && !editor.isProcessing(); }, 120000)) {
        state.SkipWithError("the first preview never came");
        return;
    }

    QElapsedTimer clock;
    clock.start();
    qint64 lastBeat = 0;
    qint64 worstGap = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstGap = std::max(worstGap, now - lastBeat);
        lastBeat = now;
    });

    QSlider* slider = editor.adjustmentPanel()->slider(QStringLiteral("Saturation"))->slider();
    slider->setSliderDown(true);
    lastBeat = clock.elapsed();
    heartbeat.start(1);
    int value = 0;
    int direction = 1;
    double stepCpu = 0;
    double worstStepCpu = 0;
    for (auto _ : state) {
        if (value == 100 || value == -100)
            direction = -direction;
        value += direction;
        const double before = threadCpuMs();
        slider->setValue(value);
        QCoreApplication::processEvents();
        const double cost = threadCpuMs() - before;
        stepCpu += cost;
        worstStepCpu = std::max(worstStepCpu, cost);
        runFor(16);
    }
    heartbeat.stop();
    slider->setSliderDown(false);
    waitFor([&] { return !editor.isProcessing(); }, 120000);

    state.counters["ui_step_ms"] = benchmark::Counter(stepCpu, benchmark::Counter::kAvgIterations);
    state.counters["ui_worst_step_ms"] = worstStepCpu;
    state.counters["worst_loop_gap_ms"] = static_cast<double>(worstGap);
}

void BM_EditorDrag_RealPreviews(benchmark::State& state)
{
    dragSaturation(state, std::make_shared<EinkPanelProcessing>());
}

void BM_EditorDrag_FreePreviews_Reference(benchmark::State& state)
{
    dragSaturation(state, std::make_shared<FreePreviews>());
}

BENCHMARK(BM_EditorDrag_FreePreviews_Reference)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorDrag_RealPreviews)->Iterations(120)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavelo

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

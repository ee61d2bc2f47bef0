// How long the UI thread goes unanswered while a local Smart Import runs over
// a library of thousands of photos (all three passes, the AI pass against a
// loopback vision service). A 5 ms timer on the UI thread stands in for the
// window: every late tick is a stall the user would feel. Reference, in the
// same run: the same timer over an idle event loop.
//
//   build-release/bench/bench_smart_import_responsiveness            (2000 photos)
//   TAVELO_BENCH_PHOTO_COUNT=5000 build-release/bench/bench_smart_import_responsiveness

#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace tavelo;

// Both the timer interval and the amount taken off each measured gap, so a tick that comes on time
// counts as 0 ms late.
constexpr int kTickMs = 5;

int photoCount()
{
    // An unset variable or one that isn't a number reads as 0, so it falls back to 2000 just as a
    // negative value does.
    const int wanted = qEnvironmentVariableIntValue("TAVELO_BENCH_PHOTO_COUNT");
    return wanted > 0 ? wanted : 2000;
}

// Photos of a camera's shape at a small size, each a little different, some
// blurred and some repeated, so every pass has work.
QString makeLibrary(const QTemporaryDir& dir, int count)
{
    const QString folder = dir.filePath(QStringLiteral("library"));
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        // A fresh image for each photo, with colours and line ends computed from the index alone,
        // so two runs with the same count draw the same library.
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 37) % 360, 120, 180));
        QPainter painter(&image);
        const int seed = i % 10 == 9 ? i - 1 : i; // every tenth repeats its neighbour
        for (int k = 0; k < 24; ++k) {
            painter.setPen(QPen(QColor::fromHsv((seed * 13 + k * 29) % 360, 200, 90 + k * 6), 3));
            painter.drawLine((seed * 7 + k * 53) % 640, (k * 37) % 480, (seed * 11 + k * 71) % 640,
                             (seed + k * 19) % 480);
        }
        // The painter has to let go of the image here, because the blurry branch below replaces
        // the image it was painting on.
        painter.end();
        // Photos 3, 10, 17 and so on lose their detail: shrinking eightfold to 80x60 drops the
        // fine lines, and smooth scaling back keeps the size at 640x480.
        if (i % 7 == 3)
            image = image.scaled(80, 60).scaled(640, 480, Qt::IgnoreAspectRatio, Qt::SmoothTransformation); // blurry
        // The index is padded to five digits, so photo 42 becomes p00042.jpg and names sort in
        // drawing order.
        image.save(QDir(folder).filePath(QStringLiteral("p%1.jpg").arg(i, 5, 10, QLatin1Char('0'))), "JPG", 85);
    }
    return folder;
}

// The gaps between ticks of a 5 ms timer while `running` holds.
struct Stalls {
    // The figures are lateness, not the whole distance between ticks: a tick 62 ms after the
    // previous one counts as 57.
    qint64 longestMs = 0;
    qint64 p99Ms = 0;
    int over50Ms = 0;
    int ticks = 0;
};

// Measures how long the event loop of its own thread is held up. The timer can fire only when that
// loop gets control, so whatever blocks the thread shows up as a late tick. Call start(), let the
// loop run, then stop() for the summary; longestInPhase stays readable until the next start().
class StallMeter
{
public:
    StallMeter()
    {
        _timer.setInterval(kTickMs);
        // Qt's default coarse timers may drift by a few percent to save wake-ups, which would blur
        // the idle reference.
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.elapsed();
            // With the last tick at 100 ms and this one at 112, the gap is 7. A tick that comes
            // early, say at 103, would give a negative number and is held at 0.
            const qint64 gap = std::max<qint64>(0, now - _last - kTickMs);
            _gaps.push_back(gap);
            _last = now;
            if (phase >= 0 && phase < kPhases)
                longestInPhase[phase] = std::max(longestInPhase[phase], gap);
        });
    }
    // Phases 0 to 5 have a slot; a tick under any other value, such as the initial -1, still
    // counts in the overall figures.
    static constexpr int kPhases = 6;
    // The stall is charged to the phase the engine last reported (it ends when the tick comes).
    int phase = -1;
    qint64 longestInPhase[kPhases] = {};

    void start()
    {
        _gaps.clear();
        std::fill(std::begin(longestInPhase), std::end(longestInPhase), 0);
        // No phase until the first progress report, so stalls before it aren't charged to the last
        // phase of an earlier run.
        phase = -1;
        // The clock restarts together with _last = 0, so the first gap is measured from this call.
        _clock.start();
        _last = 0;
        _timer.start();
    }
    Stalls stop()
    {
        _timer.stop();
        Stalls stalls;
        stalls.ticks = static_cast<int>(_gaps.size());
        // Without a single tick the figures stay 0; back() and the index below need at least one
        // element.
        if (_gaps.empty())
            return stalls;
        std::vector<qint64> sorted = _gaps;
        std::sort(sorted.begin(), sorted.end());
        stalls.longestMs = sorted.back();
        // With 600 ticks this takes index 594 of the ascending gaps, so five are at or above it.
        stalls.p99Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        stalls.over50Ms =
            static_cast<int>(std::count_if(sorted.begin(), sorted.end(), [](qint64 g) { return g > 50; }));
        return stalls;
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    std::vector<qint64> _gaps;
};

// Runs the calling thread's event loop until done() holds, which is what lets timers, server
// requests and task callbacks on this thread proceed. It has no time limit: a condition that never
// comes true keeps it here.
void spin(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Counters are assigned, not summed, so after several iterations the last one's figures stand.
void report(benchmark::State& state, const Stalls& stalls)
{
    state.counters["longest_stall_ms"] = static_cast<double>(stalls.longestMs);
    state.counters["p99_stall_ms"] = static_cast<double>(stalls.p99Ms);
    state.counters["stalls_over_50ms"] = stalls.over50Ms;
    state.counters["ticks"] = stalls.ticks;
}

void BM_IdleLoopReference(benchmark::State& state)
{
    StallMeter meter;
    for (auto _ : state) {
        meter.start();
        QElapsedTimer clock;
        clock.start();
        // Three seconds of 5 ms ticks give about 600 samples at best.
        spin([&] { return clock.elapsed() >= 3000; });
        report(state, meter.stop());
    }
}

void BM_LocalSmartImportResponsiveness(benchmark::State& state)
{
    const int count = photoCount();
    QTemporaryDir dir;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    // Keeps the cache inside the temporary directory, which is deleted with dir; it is set before
    // the engine is built.
    prefs.store.setValue(SmartImportService::kDataPathKey, dir.filePath(QStringLiteral("cache/data.json")));
    AiCredentials credentials;
    credentials.openaiApiKey = QStringLiteral("sk-bench");
    bool stored = false;
    QCoro::Task<SecretWriteResult> writing =
        secrets.store.write(QStringLiteral("ai_credentials"), QString::fromStdString(dumpJson(credentials.toJson())));
    QCoro::connect(std::move(writing), qApp, [&](const SecretWriteResult&) { stored = true; });
    spin([&] { return stored; });

    // The vision service: a fixed, valid answer on loopback.
    QHttpServer vision;
    // The content is JSON dumped to a string inside the outer JSON, as a chat completion carries
    // its text, so it must stay a string and not become a nested object.
    const Json message = {{"role", "assistant"},
                          {"content", dumpJson(Json{{"description", "a landscape"},
                                                    {"scene_type", "landscape"},
                                                    {"has_faces", false},
                                                    {"quality_score", 80},
                                                    {"eink_suitability", 8}})}};
    const QByteArray answer = dumpJsonBytes(Json{{"choices", Json::array({Json{{"index", 0}, {"message", message}}})}});
    // The handler runs on this same thread, so the time spent answering is part of the stalls
    // measured.
    vision.route(QStringLiteral("/v1/chat/completions"),
                 [answer] { return QHttpServerResponse(QByteArrayLiteral("application/json"), answer); });
    // Port 0 lets the system choose a free one; a returned 0 means listening failed.
    const quint16 port = vision.listen(QHostAddress::LocalHost, 0);
    if (!port) {
        state.SkipWithError("no loopback port for the vision service");
        return;
    }

    const QString folder = makeLibrary(dir, count);
    ImageSourceManager manager;
    auto folders = std::make_shared<MultiFolderSource>();
    folders->addFolder(FolderConfig(folder));
    manager.addSource(folders);
    bool refreshed = false;
    // The import reads its photos from the manager, so the refresh has to finish before the loop
    // starts.
    QCoro::connect(manager.refreshAllSources(), qApp, [&] { refreshed = true; });
    spin([&] { return refreshed; });

    SmartImportService::Options options;
    options.apiHost = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    options.requestSpacingMs = 0; // the loopback service needs no spacing; the UI thread gets the most work
    SmartImportService engine(options);
    int reports = 0;
    StallMeter meter;
    // The callback holds references to reports and meter, which are declared earlier and so
    // outlive the subscription.
    const auto reporting = engine.progressReported.subscribe([&](const SmartImportProgress& progress) {
        ++reports;
        meter.phase = static_cast<int>(progress.phase);
    });

    for (auto _ : state) {
        // Clearing comes before meter.start(), so its stalls aren't counted, though the
        // benchmark's own time includes it; run_ms covers the import alone.
        QCoro::Task<> cleared = engine.clearCache();
        bool clean = false;
        QCoro::connect(std::move(cleared), qApp, [&] { clean = true; });
        spin([&] { return clean; });

        bool finished = false;
        QString failure;
        QElapsedTimer run;
        meter.start();
        run.start();
        QCoro::connect(
            [&]() -> QCoro::Task<> {
                try {
                    QCoro::Task<SmartImportResult> importing = engine.runImport({}, 200, 150, 100.0, nullptr, manager);
                    co_await std::move(importing);
                } catch (const std::exception& error) {
                    failure = QString::fromUtf8(error.what());
                }
            }(),
            qApp, [&] { finished = true; });
        spin([&] { return finished; });
        // Read before stop(), so sorting the gaps doesn't add to the run time.
        const qint64 elapsed = run.elapsed();
        const Stalls stalls = meter.stop();
        // A failed import leaves before any counter is set, so no figures from a partial run are
        // reported.
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        report(state, stalls);
        state.counters["photos"] = static_cast<int>(manager.allImages().size());
        state.counters["run_ms"] = static_cast<double>(elapsed);
        state.counters["reports"] = reports;
        state.counters["longest_in_pre_cleanup_ms"] = static_cast<double>(meter.longestInPhase[1]);
        state.counters["longest_in_ai_analysis_ms"] = static_cast<double>(meter.longestInPhase[2]);
        // Two phases feed the album figure, and the longer of their worst stalls is shown.
        state.counters["longest_in_albums_ms"] =
            static_cast<double>(std::max(meter.longestInPhase[3], meter.longestInPhase[5]));
    }
}

} // namespace

BENCHMARK(BM_IdleLoopReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration means one whole import, not repeats until a minimum time is reached. Wall time is
// used because CPU time would leave out the waiting.
BENCHMARK(BM_LocalSmartImportResponsiveness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv); // image plug-ins and a GUI event loop, as the window has
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

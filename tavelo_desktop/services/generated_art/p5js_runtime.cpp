/*
 * Runs sketches on one shared script engine and returns preview pixels and the panel image, or an
 * error text. A run waits for the engine, evaluates the script with a canvas stream, then exports
 * that canvas in a worker. Creation, resets and runs share one unlocked state, so they belong on
 * one thread; because others can run at each co_await, flags are set before suspending and the
 * reset count is compared after.
 */
#include "tavelo_desktop/services/generated_art/p5js_runtime.h"

#include "tavelo_desktop/services/generated_art/art_prelude.h"
#include "tavelo_desktop/services/generated_art/art_run_stop.h"
#include "tavelo_desktop/services/generated_art/art_script_engine.h"
#include "tavelo_desktop/services/generated_art/canvas_render.h"
#include "tavelo_shared/util/log.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QtConcurrent>

namespace tavelo {

namespace {

using namespace std::chrono_literals;

// The process-wide runtime, touched only from the thread that runs the page.
struct SharedRuntime {
    std::shared_ptr<ArtScriptEngine> runtime; // none until created
    bool initialized = false;
    bool initializing = false;
    P5JsRuntime::EngineFactory factory;
    std::chrono::milliseconds timeLimit = P5JsRuntime::kDefaultTimeLimit;
    quint64 resets = 0; // a creation begun before a reset is dropped
};

void dropRuntime();

SharedRuntime& shared()
{
    static SharedRuntime* state = [] {
        // The engine's thread is ended before the application object goes.
        qAddPostRoutine(dropRuntime);
        // Never deleted, so a read after the post routine has run still finds the state; only the
        // engine is released.
        return new SharedRuntime;
    }();
    return *state;
}

void dropRuntime()
{
    SharedRuntime& s = shared();
    // Gives up only the shared hold: a run that took its own pointer keeps the engine until it
    // ends.
    s.runtime.reset();
    s.initialized = false;
}

JsArtResult failedResult(int width, int height, QString error)
{
    JsArtResult result;
    result.width = width;
    result.height = height;
    result.error = std::move(error);
    return result;
}

struct TimedRender {
    CanvasRenderResult render;
    qint64 ms = 0;
};

// The exports in a worker. Made outside the coroutine: it only takes plain
// copies, never moves out of the coroutine's frame.
QFuture<TimedRender> startExport(std::shared_ptr<CanvasStream> canvas)
{
    // The captured pointer keeps the canvas alive even if the waiting coroutine is gone. The clock
    // starts inside the worker, so time spent queued is not counted.
    return QtConcurrent::run([canvas] {
        QElapsedTimer clock;
        clock.start();
        TimedRender out;
        out.render = canvas->finish();
        out.ms = clock.elapsed();
        return out;
    });
}

} // namespace

QCoro::Task<void> P5JsRuntime::initialize()
{
    SharedRuntime& s = shared();
    // A second caller returns at once here without an engine; the waiting is done in
    // _ensureInitialized.
    if (s.initialized || s.initializing)
        co_return;
    s.initializing = true;
    const quint64 resets = s.resets;
    QCoro::Task<> yield = QCoro::sleepFor(0ms); // let the caller go on first
    co_await std::move(yield);
    // The reset has already cleared the initializing flag, and a newer creation may have set it
    // again, so this one leaves the flags alone.
    if (s.resets != resets)
        co_return;

    auto engine = std::make_shared<ArtScriptEngine>(s.factory);
    std::optional<QString> failure;
    try {
        QFuture<std::optional<QString>> created = engine->create();
        failure = co_await std::move(created);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Overtaken while creating: the new engine is dropped with its local pointer instead of
    // replacing the current one.
    if (s.resets != resets)
        co_return;
    if (failure) {
        logLine(QStringLiteral("P5JsRuntime"), QStringLiteral("QuickJS init error: ") + *failure);
    } else {
        s.runtime = std::move(engine);
        s.initialized = true;
    }
    // Cleared after a failure as well, so waiters stop polling and the next run can try again.
    s.initializing = false;
}

QCoro::Task<void> P5JsRuntime::_ensureInitialized()
{
    if (!shared().initialized) {
        QCoro::Task<> start = initialize();
        co_await std::move(start);
    }
    // Waits for a creation begun by another caller. It also ends when that creation fails or is
    // reset, so the caller must still check for an engine.
    while (shared().initializing) {
        QCoro::Task<> pause = QCoro::sleepFor(10ms);
        co_await std::move(pause);
    }
}

bool P5JsRuntime::isInitialized() { return shared().initialized; }

bool P5JsRuntime::isInitializing() { return shared().initializing; }

std::chrono::milliseconds P5JsRuntime::timeLimit() { return shared().timeLimit; }

void P5JsRuntime::setTimeLimit(std::chrono::milliseconds limit) { shared().timeLimit = limit; }

void P5JsRuntime::resetForTesting(EngineFactory factory)
{
    dropRuntime();
    // A creation that noted 4 now finds 5 and gives up. Clearing the flag below lets a new one
    // start without waiting for it.
    ++shared().resets;
    shared().initializing = false;
    shared().factory = std::move(factory);
}

QString P5JsRuntime::_buildFullScript(const QString& code, int frameId, int width, int height)
{
    return buildArtScript(code, frameId, width, height);
}

// The arguments are taken by value because they must outlive the suspensions in the body.
QCoro::Task<JsArtResult> P5JsRuntime::executeAsync(QString code, int frameId, int width, int height,
                                                   std::shared_ptr<ArtRunStop> stop) const
{
    QCoro::Task<> ready = _ensureInitialized();
    co_await std::move(ready);
    // Held for the whole run, so a reset meanwhile frees nothing in use.
    const std::shared_ptr<ArtScriptEngine> engine = shared().runtime;
    if (!engine)
        co_return failedResult(width, height, QStringLiteral("QuickJS runtime failed to initialize"));

    // Read once, so the time-out text names the limit this run was given even if the setting
    // changes meanwhile.
    const auto limit = timeLimit();
    // The engine gets this stream first and the export gets it after the evaluation has been
    // awaited, as a stream may be used by only one thread at a time.
    const auto canvas = std::make_shared<CanvasStream>(width, height);
    ScriptOutcome outcome;
    try {
        QFuture<ScriptOutcome> evaluation =
            engine->evaluate(_buildFullScript(code, frameId, width, height), limit, canvas, stop);
        outcome = co_await std::move(evaluation);
    } catch (const std::exception& e) {
        co_return failedResult(width, height, QStringLiteral("JS Exception: ") + QString::fromUtf8(e.what()));
    }
    // Any status but ok ends the run here, so a partly drawn canvas is not exported.
    switch (outcome.status) {
    case ScriptOutcome::Status::ok: break;
    case ScriptOutcome::Status::error:
        co_return failedResult(width, height, QStringLiteral("JS Error: ") + outcome.text);
    case ScriptOutcome::Status::timedOut:
        // A limit of 1500 ms reads as "1.5 s".
        co_return failedResult(width, height,
                               QStringLiteral("JS Error: Sketch stopped: it ran longer than %1 s")
                                   .arg(QString::number(static_cast<double>(limit.count()) / 1000.0)));
    case ScriptOutcome::Status::exception:
        co_return failedResult(width, height, QStringLiteral("JS Exception: ") + outcome.text);
    case ScriptOutcome::Status::stopped: co_return failedResult(width, height, kStoppedError);
    }

    TimedRender timed;
    try {
        QFuture<TimedRender> exported = startExport(canvas);
        timed = co_await std::move(exported);
    } catch (const std::exception& e) {
        co_return failedResult(width, height, QStringLiteral("Canvas Error: ") + QString::fromUtf8(e.what()));
    }

    JsArtResult result;
    result.width = width;
    result.height = height;
    result.timings.evaluationMs = outcome.evaluationMs;
    result.timings.canvasMs = timed.ms;
    // The script can succeed while one of its draw commands failed. The result then carries the
    // error and both timings, but no pixels.
    if (timed.render.error) {
        result.error = timed.render.error;
        co_return result;
    }
    result.rgba = std::move(timed.render.rgba);
    result.binary = std::move(timed.render.binary);
    co_return result;
}

} // namespace tavelo

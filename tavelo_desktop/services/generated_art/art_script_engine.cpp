/*
 * Evaluates scripts on a pool of one thread and turns each result, error or interruption into a
 * ScriptOutcome. create() has to come first; evaluate() then queues a run, and a clean-up job
 * behind it. During a run the script hands commands through the bridge to the run's canvas, and
 * the list it returns is drawn last. A watchdog thread and the caller's ArtRunStop can both
 * interrupt the engine, and run() asks their flags afterwards to tell a halt from an ordinary
 * script error.
 */
#include "tavelo_desktop/services/generated_art/art_script_engine.h"

#include "tavelo_desktop/services/generated_art/art_run_stop.h"
#include "tavelo_desktop/services/generated_art/canvas_render.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJSEngine>
#include <QJSValue>
#include <QThread>
#include <QtConcurrent>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavelo {

// Calls its callback once when an armed deadline passes before disarm().
class ScriptWatchdog
{
public:
    explicit ScriptWatchdog(std::function<void()> onExpired)
        : _onExpired(std::move(onExpired)), _thread([this] { loop(); })
    {
    }

    ~ScriptWatchdog()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    void arm(std::chrono::steady_clock::time_point deadline)
    {
        {
            std::lock_guard lock(_mutex);
            _deadline = deadline;
            ++_generation;
        }
        _wake.notify_all();
    }

    void disarm()
    {
        {
            std::lock_guard lock(_mutex);
            _deadline.reset();
            ++_generation;
        }
        _wake.notify_all();
    }

private:
    void loop()
    {
        std::unique_lock lock(_mutex);
        while (!_stop) {
            if (!_deadline) {
                _wake.wait(lock, [this] { return _stop || _deadline.has_value(); });
                continue;
            }
            // The generation number tells a new arm() or disarm() from the deadline simply
            // passing, even when the new deadline equals the old one. If generation 3 is waited on
            // and arm() makes it 4, the wait ends as changed and the loop takes up the new
            // deadline.
            const auto generation = _generation;
            const auto deadline = *_deadline;
            const bool changed = _wake.wait_until(lock, deadline, [&] { return _stop || _generation != generation; });
            if (!changed) {
                // Clearing the deadline first makes it fire once. The callback runs with the mutex
                // held, so it must not call arm() or disarm(), and a disarm() from another thread
                // returns only after a callback under way has ended.
                _deadline.reset();
                _onExpired();
            }
        }
    }

    std::function<void()> _onExpired;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::optional<std::chrono::steady_clock::time_point> _deadline;
    quint64 _generation = 0;
    bool _stop = false;
    // Declared last, because members are initialised in this order and loop() uses the others as
    // soon as the thread starts.
    std::thread _thread;
};

// The prelude's way to the canvas: it hands over the commands recorded so far
// as JSON text, a few thousand at a time, and drops them.
class ArtCanvasBridge : public QObject
{
    Q_OBJECT
public:
    CanvasStream* canvas = nullptr; // the running run's, if any

    Q_INVOKABLE void draw(const QString& commands)
    {
        if (!canvas)
            return;
        try {
            const QByteArray utf8 = commands.toUtf8();
            canvas->draw(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        } catch (...) {
            canvas->draw("no memory for the commands"); // not JSON: fails the canvas with a reason
        }
    }
};

namespace {

std::unique_ptr<QJSEngine> defaultEngine()
{
    auto engine = std::make_unique<QJSEngine>();
    // console.log from a sketch goes to the debug console.
    engine->installExtensions(QJSEngine::ConsoleExtension);
    return engine;
}

} // namespace

ArtScriptEngine::ArtScriptEngine(Factory factory) : _factory(factory ? std::move(factory) : Factory(defaultEngine))
{
    _watchdog = std::make_unique<ScriptWatchdog>([this] {
        // The flag goes up before the interrupt, so a run that ends because of it already finds
        // the reason.
        _timedOut = true;
        if (QJSEngine* engine = _interruptible.load())
            engine->setInterrupted(true);
    });
    _thread.setMaxThreadCount(1);
    _thread.setExpiryTimeout(-1);
}

ArtScriptEngine::~ArtScriptEngine()
{
    if (QJSEngine* engine = _interruptible.load())
        engine->setInterrupted(true);
    // The engine is deleted on the thread it was made on. (Waiting on the
    // job's future could run it right here instead: the pool is waited on.)
    (void)QtConcurrent::run(&_thread, [this] {
        _interruptible = nullptr;
        _engine.reset();
        _bridge.reset();
    });
    _thread.waitForDone();
}

QFuture<std::optional<QString>> ArtScriptEngine::create()
{
    return QtConcurrent::run(&_thread, [this]() -> std::optional<QString> {
        // A second call keeps the engine there is and reports success.
        if (_engine)
            return std::nullopt;
        try {
            auto engine = _factory();
            if (!engine)
                return QStringLiteral("no engine was made");
            auto bridge = std::make_unique<ArtCanvasBridge>();
            // Without this the engine would take ownership of a parentless object, and its garbage
            // collector could delete what _bridge also deletes.
            QJSEngine::setObjectOwnership(bridge.get(), QJSEngine::CppOwnership);
            engine->globalObject().setProperty(QStringLiteral("__artCanvas"), engine->newQObject(bridge.get()));
            // The members are filled only once the steps above have succeeded, so after a failure
            // _engine stays empty and run() reports that.
            _bridge = std::move(bridge);
            _engine = std::move(engine);
            _interruptible = _engine.get();
            return std::nullopt;
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return QStringLiteral("unknown error");
        }
    });
}

QFuture<ScriptOutcome> ArtScriptEngine::evaluate(QString script, std::chrono::milliseconds limit,
                                                 std::shared_ptr<CanvasStream> canvas, std::shared_ptr<ArtRunStop> stop)
{
    // The job holds both shared pointers, so the raw ones given to run() stay valid until it
    // returns.
    QFuture<ScriptOutcome> outcome =
        QtConcurrent::run(&_thread, [this, script = std::move(script), limit, canvas = std::move(canvas),
                                     stop = std::move(stop)] { return run(script, limit, canvas.get(), stop.get()); });
    // A full-size run leaves millions of recorded commands behind. They are
    // collected right after it, while its caller draws, not inside some later run.
    (void)QtConcurrent::run(&_thread, [this] {
        if (_engine)
            _engine->collectGarbage();
    });
    return outcome;
}

ScriptOutcome ArtScriptEngine::run(const QString& script, std::chrono::milliseconds limit, CanvasStream* canvas,
                                   ArtRunStop* stop)
{
    ScriptOutcome outcome;
    if (!_engine) {
        outcome.status = ScriptOutcome::Status::exception;
        outcome.text = QStringLiteral("the script engine was not created");
        return outcome;
    }
    if (stop && stop->stopped()) {
        outcome.status = ScriptOutcome::Status::stopped;
        return outcome;
    }
    QJSEngine& engine = *_engine;
    QElapsedTimer clock;
    clock.start();
    _timedOut = false;
    // An interrupt ends script code only. The wait for a promise and the drawing in C++ ask this
    // check instead.
    const auto halted = [this, stop] { return _timedOut.load() || (stop && stop->stopped()); };
    if (canvas) {
        canvas->setStopCheck(halted);
        _bridge->canvas = canvas;
    }
    // A stop() that came after the check above is not lost: setInterrupt() calls the new interrupt
    // at once if the flag is already up.
    if (stop)
        stop->setInterrupt([&engine] { engine.setInterrupted(true); });
    _watchdog->arm(std::chrono::steady_clock::now() + limit);
    try {
        QStringList stackTrace;
        QJSValue value = engine.evaluate(script, QString(), 1, &stackTrace);
        // A thrown value need not be an Error: throw "x" gives a plain string, and only the filled
        // stack trace shows the failure.
        bool failed = value.isError() || !stackTrace.isEmpty();

        // A promise is settled first: its reactions run as events of this thread.
        if (!failed && !halted() && value.isObject() && value.property(QStringLiteral("then")).isCallable()) {
            QJSValue settled = engine.newObject();
            const QJSValue handlers =
                engine
                    .evaluate(QStringLiteral("(function (s) { return [function (v) { s.done = true; s.value = v; },"
                                             " function (e) { s.done = true; s.failed = true; s.value = e; }]; })"))
                    .call({settled});
            value.property(QStringLiteral("then"))
                .callWithInstance(value, {handlers.property(0), handlers.property(1)});
            // Leaving this loop because of a halt leaves value undefined; the status that follows
            // from it is replaced after the watchdog is disarmed.
            while (!settled.property(QStringLiteral("done")).toBool() && !halted()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (!settled.property(QStringLiteral("done")).toBool())
                    QThread::msleep(1);
            }
            failed = settled.property(QStringLiteral("failed")).toBool();
            value = settled.property(QStringLiteral("value"));
        }

        if (failed) {
            outcome.status = ScriptOutcome::Status::error;
            outcome.text = value.toString();
        } else {
            outcome.value =
                value.isUndefined() || value.isNull() ? QByteArrayLiteral("null") : value.toString().toUtf8();
            // The rest of the list, still within the time limit.
            if (canvas && !halted()) {
                canvas->draw(
                    std::string_view(outcome.value.constData(), static_cast<std::size_t>(outcome.value.size())));
                outcome.value.clear();
            }
        }
    } catch (const std::exception& e) {
        outcome.status = ScriptOutcome::Status::exception;
        outcome.text = QString::fromUtf8(e.what());
    }
    // Disarming and clearing the interrupt each take the lock under which that interrupt is
    // raised. Past them _timedOut is final, and neither the watchdog nor stop() can undo the
    // setInterrupted(false) below.
    _watchdog->disarm();
    if (stop)
        stop->setInterrupt({});
    if (canvas)
        _bridge->canvas = nullptr;
    // An interrupted script looks like an error up to here, so the halt overrides that status.
    // When both causes apply, the time limit wins.
    if (_timedOut) {
        outcome.status = ScriptOutcome::Status::timedOut;
        outcome.text.clear();
    } else if (stop && stop->stopped()) {
        outcome.status = ScriptOutcome::Status::stopped;
        outcome.text.clear();
    }
    engine.setInterrupted(false); // ready for the next script
    outcome.evaluationMs = clock.elapsed();
    return outcome;
}

} // namespace tavelo

#include "art_script_engine.moc"

#pragma once
// One JavaScript engine on a thread of its own: scripts are evaluated there
// one at a time, in the order they were handed in, while the caller's event
// loop keeps running. A watchdog thread interrupts a script that runs longer
// than its time limit. Made and owned by the generated-art runtime.

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QJSEngine;

namespace tavelo {

class ArtCanvasBridge;
class ArtRunStop;
class CanvasStream;
class ScriptWatchdog;

struct ScriptOutcome {
    enum class Status {
        ok,        // value holds the script's value
        error,     // the script threw or did not parse; text is the engine's error
        timedOut,  // stopped by the watchdog
        exception, // the evaluation call itself failed; text says why
        stopped,   // stopped from outside (ArtRunStop)
    };
    Status status = Status::ok;
    // The value as UTF-8 text ("null" for null or undefined), half the size
    // of the engine's own text, ready for the command reader; empty when it
    // went to the run's canvas.
    QByteArray value;
    QString text;
    qint64 evaluationMs = 0;
};

class ArtScriptEngine
{
public:
    // Makes the engine; may throw or give nothing, which counts as a failure.
    using Factory = std::function<std::unique_ptr<QJSEngine>()>;

    explicit ArtScriptEngine(Factory factory = {});
    // Interrupts a script still running and waits for the thread to finish.
    ~ArtScriptEngine();
    ArtScriptEngine(const ArtScriptEngine&) = delete;
    ArtScriptEngine& operator=(const ArtScriptEngine&) = delete;

    // Makes the engine on its thread: the failure's text, or nothing.
    QFuture<std::optional<QString>> create();
    // A promise the script gives back is settled before its value is read.
    // With a canvas, the command lists the script hands to "__artCanvas.draw"
    // while it runs are drawn at once, and its value, the rest of the list,
    // after it; the time limit covers that drawing too.
    QFuture<ScriptOutcome> evaluate(QString script, std::chrono::milliseconds limit,
                                    std::shared_ptr<CanvasStream> canvas = {}, std::shared_ptr<ArtRunStop> stop = {});

private:
    ScriptOutcome run(const QString& script, std::chrono::milliseconds limit, CanvasStream* canvas, ArtRunStop* stop);

    Factory _factory;
    // Touched only on the engine thread, except for the interrupt.
    std::unique_ptr<QJSEngine> _engine;
    std::unique_ptr<ArtCanvasBridge> _bridge; // what "__artCanvas" reaches
    std::atomic<QJSEngine*> _interruptible{nullptr};
    std::atomic<bool> _timedOut{false};
    std::unique_ptr<ScriptWatchdog> _watchdog;
    // One thread that never expires: the engine belongs to it for good.
    QThreadPool _thread;
};

} // namespace tavelo

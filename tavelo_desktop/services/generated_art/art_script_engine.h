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

class ScriptWatchdog;

struct ScriptOutcome {
    enum class Status {
        ok,        // value holds the script's value
        error,     // the script threw or did not parse; text is the engine's error
        timedOut,  // stopped by the watchdog
        exception, // the evaluation call itself failed; text says why
    };
    Status status = Status::ok;
    // The value as UTF-8 text ("null" for null or undefined), half the size
    // of the engine's own text, ready for the command reader.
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
    QFuture<ScriptOutcome> evaluate(QString script, std::chrono::milliseconds limit);

private:
    ScriptOutcome run(const QString& script, std::chrono::milliseconds limit);

    Factory _factory;
    // Touched only on the engine thread, except for the interrupt.
    std::unique_ptr<QJSEngine> _engine;
    std::atomic<QJSEngine*> _interruptible{nullptr};
    std::atomic<bool> _timedOut{false};
    std::unique_ptr<ScriptWatchdog> _watchdog;
    // One thread that never expires: the engine belongs to it for good.
    QThreadPool _thread;
};

} // namespace tavelo

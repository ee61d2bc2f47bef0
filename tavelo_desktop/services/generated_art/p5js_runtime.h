#pragma once
// Runs short generative-art sketches and turns them into six-ink pictures:
// the sketch is wrapped in the art prelude and evaluated on the one
// JavaScript engine of the process; its recorded draw commands reach the
// canvas in parts while it runs, and the finished canvas is exported in a
// background worker. Instances hold no state; create them freely.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QJSEngine;

namespace tavelo {

class ArtRunStop;

// How long the parts of a run took (diagnostics; the benchmark prints them).
struct JsArtTimings {
    qint64 evaluationMs = 0; // the script with the drawing of its commands
    qint64 canvasMs = 0;     // the two exports
};

struct JsArtResult {
    QByteArray rgba;   // width × height × 4 preview bytes; empty on failure
    QByteArray binary; // the panel image; empty on failure
    int width = 0;
    int height = 0;
    std::optional<QString> error;
    JsArtTimings timings;
};

class P5JsRuntime
{
public:
    static inline constexpr std::chrono::milliseconds kDefaultTimeLimit{60000};

    // Creates the shared engine once; later and concurrent calls return at once.
    static QCoro::Task<void> initialize();
    // Waits for a creation in progress, starting one when none has succeeded.
    static QCoro::Task<void> _ensureInitialized();

    // `stop`, when given, ends the run at once from outside; its result then
    // carries the error kStoppedError.
    QCoro::Task<JsArtResult> executeAsync(QString code, int frameId, int width, int height,
                                          std::shared_ptr<ArtRunStop> stop = {}) const;
    static inline const QString kStoppedError = QStringLiteral("Run stopped");

    static QString _buildFullScript(const QString& code, int frameId, int width, int height);

    static bool isInitialized();
    static bool isInitializing();

    // A sketch still running after this long is stopped (a setting; 60 s unless changed).
    static std::chrono::milliseconds timeLimit();
    static void setTimeLimit(std::chrono::milliseconds limit);

    // Tests: drops the shared engine and sets how the next one is made (the
    // default engine when empty). No run may be in flight.
    using EngineFactory = std::function<std::unique_ptr<QJSEngine>()>;
    static void resetForTesting(EngineFactory factory = {});
};

} // namespace tavelo

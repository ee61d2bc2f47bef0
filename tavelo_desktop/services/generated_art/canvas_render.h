#pragma once
// Plays a sketch's draw-command list onto a fresh six-ink canvas and gives
// back the preview pixels and the panel image. The list may come in parts
// while the sketch still runs (CanvasStream), so the whole command text is
// never held at once; or whole, as a plain function of copied inputs.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tavelo {

class CanvasPlayer;
class EinkCanvas;

struct CanvasRenderResult {
    QByteArray rgba;              // width × height × 4 bytes; empty on failure
    QByteArray binary;            // the panel image; empty on failure
    std::optional<QString> error; // "Command execution error: …"
};

// One canvas fed with consecutive parts of one command list, in order.
// Not thread-safe: one thread at a time draws, then one finishes.
class CanvasStream
{
public:
    CanvasStream(int width, int height);
    ~CanvasStream();
    CanvasStream(const CanvasStream&) = delete;
    CanvasStream& operator=(const CanvasStream&) = delete;

    // Asked before every command; true stops the drawing for good (the
    // run's time is up, or it was stopped).
    void setStopCheck(std::function<bool()> shouldStop);

    // Draws the commands of one JSON list (the next part of the whole).
    // The first failure is kept and every later part ignored.
    void draw(std::string_view commandsUtf8);

    bool stopped() const { return _stopped; }
    const std::optional<QString>& error() const { return _error; }

    // The exports, or the failure with empty buffers.
    CanvasRenderResult finish();

private:
    bool ready();
    void fail(const QString& why);

    int _width;
    int _height;
    std::unique_ptr<EinkCanvas> _canvas;   // made with the first part
    std::unique_ptr<CanvasPlayer> _player; // fill, stroke and weight carry over between parts
    std::function<bool()> _shouldStop;
    bool _stopped = false;
    std::optional<QString> _error;
};

// `commands` is the JSON command list as the script engine returned it.
CanvasRenderResult _renderCanvasInIsolate(const QString& commands, int width, int height);
CanvasRenderResult _renderCanvasInIsolate(std::string_view commandsUtf8, int width, int height);

} // namespace tavelo

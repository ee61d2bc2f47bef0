#pragma once
// Plays a sketch's draw-command list onto a fresh six-ink canvas and gives
// back the preview pixels and the panel image. A plain function of copied
// inputs, run in a background worker once per generated-art run.

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

namespace tavelo {

struct CanvasRenderResult {
    QByteArray rgba;              // width × height × 4 bytes; empty on failure
    QByteArray binary;            // the panel image; empty on failure
    std::optional<QString> error; // "Command execution error: …"
};

// `commands` is the JSON command list as the script engine returned it.
CanvasRenderResult _renderCanvasInIsolate(const QString& commands, int width, int height);
CanvasRenderResult _renderCanvasInIsolate(std::string_view commandsUtf8, int width, int height);

} // namespace tavelo

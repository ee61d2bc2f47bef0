#pragma once
// What the server settings panel says and shows, decided from plain inputs:
// the port a typed address names, a connection error in the user's words,
// and how each kind of headless server download is labelled.

#include <QString>

#include <optional>

namespace tavelo {

// The port of a typed server address: its own port, else 80 for http and 443
// for https (0 for another scheme); none when the text is no address.
std::optional<int> addressPort(const QString& text);

// A failed connection in the user's words, then a line break and the error
// itself (cut to 100 characters and "…").
QString friendlyConnectionError(const QString& errorText);

struct PlatformDisplay {
    QString icon; // Material Symbols name
    QString label;
};

// "linux-headless" is "Linux x64" with a terminal, and so on; an unknown key
// is shown as itself.
PlatformDisplay platformDisplay(const QString& platformKey);

// The container command, ending with the image reference.
QString dockerCommand(const QString& imageReference);

inline const QString kHealthCheckAddress = QStringLiteral("http://your-server:9000/health");

} // namespace tavelo

/*
 * Turns a typed address, an error text, a platform key or an image reference into what the panel
 * shows, each function working from its arguments alone.
 */
#include "tavelo_desktop/logic/server_settings_rules.h"

#include <QUrl>

namespace tavelo {

std::optional<int> addressPort(const QString& text)
{
    // Strict parsing refuses malformed text instead of repairing it. "localhost:9000" also gives
    // none, since "localhost" is read as the scheme and no host remains.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    const int port = url.port(-1);
    if (port >= 0)
        return port;
    if (url.scheme() == QLatin1String("http"))
        return 80;
    if (url.scheme() == QLatin1String("https"))
        return 443;
    return 0;
}

QString friendlyConnectionError(const QString& errorText)
{
    constexpr int kShownLength = 100;
    const QString shown =
        errorText.size() <= kShownLength ? errorText : errorText.left(kShownLength) + QStringLiteral("…");
    // The search runs over the full text, not the shortened one, so a mark past the 100th
    // character still picks the headline. Lower case lets "FormatException" match.
    const QString lower = errorText.toLower();
    const bool answered = lower.contains(QLatin1String("404")) || lower.contains(QLatin1String("500"))
                          || lower.contains(QLatin1String("formatexception"))
                          || lower.contains(QLatin1String("unexpected"));
    const QString headline =
        answered ? QStringLiteral("That address responded, but it doesn't look like a Tavelo server.")
                 : QStringLiteral("Couldn't reach that address. Check the URL and that your server is running.");
    return headline + QLatin1Char('\n') + shown;
}

// Keys are compared exactly, including case.
PlatformDisplay platformDisplay(const QString& platformKey)
{
    if (platformKey == QLatin1String("linux-headless"))
        return {QStringLiteral("terminal"), QStringLiteral("Linux x64")};
    if (platformKey == QLatin1String("linux-arm64-headless"))
        return {QStringLiteral("memory"), QStringLiteral("Linux ARM64")};
    if (platformKey == QLatin1String("macos-headless"))
        return {QStringLiteral("laptop_mac"), QStringLiteral("macOS")};
    if (platformKey == QLatin1String("windows-headless"))
        return {QStringLiteral("window"), QStringLiteral("Windows")};
    if (platformKey == QLatin1String("docker"))
        return {QStringLiteral("package_2"), QStringLiteral("Docker")};
    return {QStringLiteral("computer"), platformKey};
}

QString dockerCommand(const QString& imageReference)
{
    // Host port 9000 leads to 8080 in the container. The image must come last, because docker run
    // passes any words after it to the container as its command.
    return QStringLiteral("docker run -d -p 9000:8080 -v ~/tavelo-data:/data -v ~/Photos:/photos ") + imageReference;
}

} // namespace tavelo

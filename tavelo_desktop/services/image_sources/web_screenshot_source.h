#pragma once
// The image source whose photos are screenshots of web pages (dashboards,
// maps, calendars): each capture starts a headless browser, drives it over
// its debugging protocol, optionally darkens the picture for the panel and
// caches it as a PNG. The main screen registers one with ImageSourceManager.

#include "tavelo_desktop/services/image_sources/image_source.h"

#include <QString>

#include <algorithm>
#include <optional>

namespace tavelo {

// One page to capture.
struct WebScreenshotUrl {
    QString url;
    QString label;

    // The label falls back to the url itself.
    static WebScreenshotUrl fromJson(const Json& json);
    Json toJson() const; // {"url", "label"}

    bool operator==(const WebScreenshotUrl&) const = default;
};

class WebScreenshotSource : public ImageSource
{
public:
    static constexpr int kDefaultWidth = 1600;
    static constexpr int kDefaultHeight = 1200;
    static constexpr int kDefaultWaitMs = 3000;
    static constexpr double kDefaultZoom = 1.0;
    static constexpr int kBrowserStartTimeoutMs = 10000;

    struct Options {
        // The folder "web_screenshots" is made in it; the per-user
        // application-support folder when empty.
        QString applicationSupportFolder;
        int browserStartTimeoutMs = kBrowserStartTimeoutMs;
        int browserCommandTimeoutMs = 30000;
        int sessionCommandTimeoutMs = 60000;
        // How long a capture waits for the page's load before the wait
        // time starts; a page that takes longer is captured as it is then.
        int pageLoadTimeoutMs = 30000;
    };

    WebScreenshotSource();
    explicit WebScreenshotSource(Options options);

    QString name() const override { return QStringLiteral("Web Screenshot"); }
    QString sourceType() const override { return QStringLiteral("web_screenshot"); }
    QString description() const override;
    bool isConfigured() const override { return !_urls.isEmpty(); }

    // Captures every page now; a page that fails keeps its earlier capture,
    // or is left out when it has none.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    // The cached capture, else a fresh one of the page's address.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;

    // {"urls": [...], "width", "height", "wait_ms", "zoom", "boost_contrast"}
    Json getConfig() const override;
    // "urls" replaces the pages when present; every other missing key resets
    // its setting to the default.
    QCoro::Task<> configure(Json settings) override;
    // Forgets the pages and deletes the cache folder.
    QCoro::Task<> disconnect() override;

    // --- settings the web screenshot dialog edits ---------------------------
    QList<WebScreenshotUrl> urls() const { return _urls; }
    int width() const { return _width; }
    int height() const { return _height; }
    double zoom() const { return _zoom; }
    void setZoomLevel(double zoom); // clamped to 0.5..3.0
    bool boostContrast() const { return _boostContrast; }
    void setBoostContrast(bool on) { _boostContrast = on; }
    int waitMs() const { return _waitMs; }
    void setWaitMs(int ms) { _waitMs = std::max(0, ms); }

    // Appends a page when the text is an http or https address; the label
    // defaults to the address's host.
    void addUrl(const QString& url, const QString& label = {});
    // Ignores positions outside the list; drops the page's cache file.
    void removeUrl(int index);

    // PNG bytes of one page at the configured size, zoom and contrast.
    // Throws ImageSourceError.
    QCoro::Task<QByteArray> captureScreenshot(QString url, std::optional<int> waitOverrideMs = std::nullopt);

    // The browser every capture starts: a setting, Debian's chromium on Linux.
    static QString defaultBrowserPath();
    static QString browserPath();
    static void setBrowserPath(const QString& path); // empty restores the default
    static QCoro::Task<bool> isChromeAvailable();
    // Ends every browser a capture still runs, with its profile folder: a
    // capture waiting on its page when the application ends never stops its
    // own. Runs by itself as the application ends.
    static void endRunningBrowsers();
    // Browsers and profile folders an earlier run left behind (it was killed
    // or crashed): ended and removed, at start. An application still running
    // keeps its own.
    static void sweepLeftoverBrowsers();

    // "web_<host>_<8 hex digits>.png", the same in every run.
    static QString cacheFileName(const QString& url);

private:
    struct Capture;
    // The current settings, for one page.
    Capture _captureOf(QString url, int waitMs) const;
    static QCoro::Task<QByteArray> _capture(Capture capture);
    static QByteArray _enhanceForEink(const QByteArray& png);
    QString _getCacheDir();

    Options _options;
    QList<WebScreenshotUrl> _urls;
    int _width = kDefaultWidth;
    int _height = kDefaultHeight;
    int _waitMs = kDefaultWaitMs;
    double _zoom = kDefaultZoom;
    bool _boostContrast = true;
    std::optional<QString> _cacheDir; // resolved in this run
};

} // namespace tavelo

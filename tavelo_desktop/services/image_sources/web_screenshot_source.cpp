#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"

#include "tavelo_desktop/services/image_sources/cdp_connection.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/reply_ptr.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QCoro/QCoroWebSocket>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace tavelo {
namespace {

const QString kComponent = QStringLiteral("WebScreenshot");
const QString kChromeMissing = QStringLiteral("Google Chrome not found. Install Chrome to use web screenshots.");
const QString kStartTimeout = QStringLiteral("Timed out waiting for Chrome to start");

// What a capture step that failed in the browser tells the user, in words
// rather than the protocol's own text (which the log keeps).
QString inWords(const std::exception& failure, const QString& step)
{
    if (const auto* refused = dynamic_cast<const CdpCommandError*>(&failure)) {
        const QString why =
            refused->browserMessage().isEmpty() ? QStringLiteral("it gave no reason") : refused->browserMessage();
        return QStringLiteral("Chrome could not %1: %2").arg(step, why);
    }
    const QString text = QString::fromUtf8(failure.what());
    if (text == QLatin1String("WebSocket closed"))
        return QStringLiteral("Chrome closed its connection while trying to %1").arg(step);
    if (text.startsWith(QLatin1String("CDP command ")))
        return QStringLiteral("Chrome did not answer in time while trying to %1").arg(step);
    return text;
}
constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 3.0;
constexpr int kPollIntervalMs = 50;
constexpr int kSocketOpenTimeoutMs = 10000;
constexpr int kBrowserExitWaitMs = 5000;

void log(const QString& message) { logLine(kComponent, message); }

QString& browserPathSetting()
{
    static QString path;
    return path;
}

// Only web pages: other schemes would let a configured address read local files.
bool isWebAddress(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
           && !url.host().isEmpty();
}

// 32-bit FNV-1a: fixed, so cache file names survive restarts.
quint32 stableHash(const QByteArray& bytes)
{
    quint32 hash = 2166136261u;
    for (const char byte : bytes) {
        hash ^= static_cast<quint8>(byte);
        hash *= 16777619u;
    }
    return hash;
}

bool isLoopback(const QUrl& url)
{
    const QString host = url.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// The browsers running now, by process group, with their profile folders. A
// capture waiting on its page when the application ends never reaches its
// stop(): these go when the application does, so no browser outlives it.
QHash<qint64, QString>& runningBrowsers()
{
    static QHash<qint64, QString> running;
    return running;
}

void endEveryBrowser()
{
    for (auto it = runningBrowsers().cbegin(); it != runningBrowsers().cend(); ++it) {
#ifdef Q_OS_UNIX
        ::kill(static_cast<pid_t>(-it.key()), SIGKILL);
#endif
        QDir(it.value()).removeRecursively();
    }
    runningBrowsers().clear();
}

const QString kProfilePrefix = QStringLiteral("tavelo_browser_");

#ifdef Q_OS_LINUX
// When a process started: with its pid, names it across pid reuse.
QByteArray processStart(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // After the command's name (in parentheses, which it may itself hold): field 22.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(19);
}

// A pipe whose write end only this process holds: it closes when the process
// ends, however it ends, and each browser's guard waits on its read end.
int applicationLifeline()
{
    static const int readEnd = [] {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        return ends[0]; // the write end stays open, unused, for the life of the process
    }();
    return readEnd;
}

// In the browser's process between fork and exec, so only async-signal-safe
// calls. The browser gets a session (and process group) of its own and dies
// with the application; a guard forked into the same group ends the whole
// group (the browser's own helpers too) once the application's lifeline closes.
void guardBrowserGroup(int lifeline, pid_t application)
{
    const bool ownGroup = ::setsid() >= 0;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != application)
        ::_exit(127); // the application went before the signal was set
    if (!ownGroup || lifeline < 0 || ::_Fork() != 0)
        return;
    ::dup2(lifeline, STDIN_FILENO);
    if (::syscall(SYS_close_range, 1u, ~0u, 0u) != 0)
        for (int fd = 1; fd < 1024; ++fd)
            ::close(fd);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {}
    ::kill(0, SIGKILL);
    ::_exit(0);
}
#endif

// A profile folder named for the application that made it, so a later run
// tells its leftovers from the folders of an application still running.
QString profileTemplate()
{
#ifdef Q_OS_LINUX
    const qint64 self = QCoreApplication::applicationPid();
    return QDir::tempPath() + QLatin1Char('/') + kProfilePrefix
           + QStringLiteral("%1-%2_XXXXXX").arg(self).arg(QString::fromLatin1(processStart(self)));
#else
    return QDir::tempPath() + QLatin1Char('/') + kProfilePrefix + QStringLiteral("XXXXXX");
#endif
}

// The browser of one capture: its process (a process group of its own, so
// its helpers die with it) and a fresh profile folder that goes with it.
class BrowserProcess
{
public:
    BrowserProcess() : _process(new QProcess)
    {
        _profile.setAutoRemove(true);
        QObject::connect(_process.get(), &QProcess::readyReadStandardError, _process.get(), [this] { readErrors(); });
        QObject::connect(_process.get(), &QProcess::started, _process.get(), [this] {
            _pid = _process->processId();
            static const bool ended = [] {
                qAddPostRoutine(endEveryBrowser);
                return true;
            }();
            Q_UNUSED(ended);
            runningBrowsers().insert(_pid, _profile.path());
        });
    }
    ~BrowserProcess() { QObject::disconnect(_process.get(), nullptr, nullptr, nullptr); }

    bool hasProfile() const { return _profile.isValid(); }
    QString profilePath() const { return _profile.path(); }
    QProcess* process() const { return _process.get(); }
    bool started() const { return _started; }

    void start(const QString& program, const QStringList& arguments)
    {
        _process->setProgram(program);
        _process->setArguments(arguments);
        _process->setStandardOutputFile(QProcess::nullDevice());
#if defined(Q_OS_LINUX)
        const int lifeline = applicationLifeline();
        const pid_t application = ::getpid();
        _process->setChildProcessModifier([lifeline, application] { guardBrowserGroup(lifeline, application); });
#elif defined(Q_OS_UNIX)
        _process->setChildProcessModifier([] { ::setsid(); });
#endif
        _process->start();
        _started = true;
    }

    bool hasEnded() const { return _process->state() == QProcess::NotRunning; }

    // The browser-level debugging address: from the "DevTools listening on"
    // line on standard error, else from the port file in the profile.
    std::optional<QUrl> debuggerAddress() const
    {
        if (_announced)
            return QUrl(*_announced);
        QFile portFile(_profile.filePath(QStringLiteral("DevToolsActivePort")));
        if (!portFile.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QList<QByteArray> lines = portFile.readAll().split('\n');
        bool ok = false;
        const int port = lines.value(0).trimmed().toInt(&ok);
        const QByteArray path = lines.value(1).trimmed();
        if (!ok || port <= 0 || !path.startsWith("/devtools/browser/"))
            return std::nullopt; // not written whole yet
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path)));
    }

    QCoro::Task<> stop()
    {
        runningBrowsers().remove(_pid);
#ifdef Q_OS_UNIX
        // The whole group: helpers may outlive a browser that ended by itself.
        if (_pid > 0)
            ::kill(static_cast<pid_t>(-_pid), SIGKILL);
#endif
        if (!_started || hasEnded()) {
            _profile.remove();
            co_return;
        }
        _process->kill();
        QProcess* process = _process.get();
        co_await qCoro(process).waitForFinished(kBrowserExitWaitMs);
        _profile.remove();
    }

private:
    // Read as it comes, also after the address was found, so the pipe never fills.
    void readErrors()
    {
        _errorText += QString::fromLocal8Bit(_process->readAllStandardError());
        if (_announced) {
            _errorText.clear();
            return;
        }
        qsizetype lineEnd;
        while ((lineEnd = _errorText.indexOf(QLatin1Char('\n'))) >= 0) {
            const QString line = _errorText.left(lineEnd).trimmed();
            _errorText.remove(0, lineEnd + 1);
            if (!line.contains(QLatin1String("DevTools listening on ")))
                continue;
            const qsizetype start = line.indexOf(QLatin1String("ws://"));
            if (start >= 0) {
                _announced = line.mid(start);
                _errorText.clear();
                return;
            }
        }
    }

    std::unique_ptr<QProcess, DeleteLater> _process;
    QTemporaryDir _profile{profileTemplate()};
    QString _errorText;
    std::optional<QString> _announced;
    bool _started = false;
    qint64 _pid = 0;
};

} // namespace

// Everything one capture needs, copied so the source may go away meanwhile.
struct WebScreenshotSource::Capture {
    QString url;
    int waitMs = 0;
    int width = 0;
    int height = 0;
    double zoom = 1.0;
    bool boostContrast = true;
    QString browserPath;
    Options options;
};

// --- page entries ------------------------------------------------------------

WebScreenshotUrl WebScreenshotUrl::fromJson(const Json& json)
{
    WebScreenshotUrl entry;
    entry.url = jsonQString(json, "url");
    entry.label = jsonQString(json, "label", entry.url);
    return entry;
}

Json WebScreenshotUrl::toJson() const
{
    Json json = Json::object();
    json["url"] = url.toStdString();
    json["label"] = label.toStdString();
    return json;
}

// --- source ------------------------------------------------------------------

WebScreenshotSource::WebScreenshotSource() : WebScreenshotSource(Options{}) {}

WebScreenshotSource::WebScreenshotSource(Options options) : _options(std::move(options)) {}

QString WebScreenshotSource::description() const
{
    if (_urls.isEmpty())
        return QStringLiteral("No URLs configured");
    if (_urls.size() == 1)
        return _urls.first().label;
    return QStringLiteral("%1 URLs configured").arg(_urls.size());
}

void WebScreenshotSource::setZoomLevel(double zoom) { _zoom = std::clamp(zoom, kMinZoom, kMaxZoom); }

void WebScreenshotSource::addUrl(const QString& url, const QString& label)
{
    const QUrl parsed(url);
    if (!isWebAddress(parsed))
        return;
    _urls.append({url, label.isEmpty() ? parsed.host() : label});
}

void WebScreenshotSource::removeUrl(int index)
{
    if (index < 0 || index >= _urls.size())
        return;
    const WebScreenshotUrl removed = _urls.takeAt(index);
    if (_cacheDir) {
        const QString file = QDir(*_cacheDir).filePath(cacheFileName(removed.url));
        if (QFileInfo::exists(file))
            QFile::remove(file);
    }
}

Json WebScreenshotSource::getConfig() const
{
    Json urls = Json::array();
    for (const WebScreenshotUrl& entry : _urls)
        urls.push_back(entry.toJson());
    Json config = Json::object();
    config["urls"] = urls;
    config["width"] = _width;
    config["height"] = _height;
    config["wait_ms"] = _waitMs;
    config["zoom"] = _zoom;
    config["boost_contrast"] = _boostContrast;
    return config;
}

QCoro::Task<> WebScreenshotSource::configure(Json settings)
{
    if (!settings.is_object())
        settings = Json::object();
    if (const Json* urls = jsonFind(settings, "urls"); urls && urls->is_array()) {
        _urls.clear();
        for (const Json& entry : *urls) {
            if (entry.is_object())
                _urls.append(WebScreenshotUrl::fromJson(entry));
        }
    }
    // A size or zoom of zero or less cannot be captured; such values fall back to the defaults.
    const long long width = jsonInt(settings, "width", kDefaultWidth);
    const long long height = jsonInt(settings, "height", kDefaultHeight);
    const double zoom = jsonDouble(settings, "zoom", kDefaultZoom);
    _width = width > 0 && width <= 16384 ? static_cast<int>(width) : kDefaultWidth;
    _height = height > 0 && height <= 16384 ? static_cast<int>(height) : kDefaultHeight;
    _waitMs = static_cast<int>(std::clamp<long long>(jsonInt(settings, "wait_ms", kDefaultWaitMs), 0, 600000));
    _zoom = std::isfinite(zoom) && zoom > 0 ? zoom : kDefaultZoom;
    _boostContrast = jsonBool(settings, "boost_contrast", true);
    co_return;
}

QCoro::Task<> WebScreenshotSource::disconnect()
{
    _urls.clear();
    if (_cacheDir) {
        QDir dir(*_cacheDir);
        if (dir.exists())
            dir.removeRecursively();
        _cacheDir.reset();
    }
    co_return;
}

QString WebScreenshotSource::_getCacheDir()
{
    if (_cacheDir)
        return *_cacheDir;
    const QString base = _options.applicationSupportFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                             : _options.applicationSupportFolder;
    const QString path = QDir(base).filePath(QStringLiteral("web_screenshots"));
    if (base.isEmpty() || !QDir().mkpath(path))
        throw ImageSourceError(QStringLiteral("Cannot create the screenshot cache folder ") + path);
    _cacheDir = path;
    return path;
}

QString WebScreenshotSource::cacheFileName(const QString& url)
{
    const QUrl parsed(url);
    QString host = parsed.isValid() ? parsed.host() : QStringLiteral("unknown");
    for (QChar& c : host) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!keep)
            c = QLatin1Char('_');
    }
    const QString hash = QStringLiteral("%1").arg(stableHash(url.toUtf8()), 8, 16, QLatin1Char('0'));
    return QStringLiteral("web_") + host + QLatin1Char('_') + hash + QStringLiteral(".png");
}

QCoro::Task<QList<TaveloImageInfo>> WebScreenshotSource::getImages()
{
    QList<TaveloImageInfo> images;
    if (_urls.isEmpty())
        co_return images;
    const QDir cacheDir(_getCacheDir());
    // Copied: the dialog may edit the list while pages are being captured.
    const QList<WebScreenshotUrl> urls = _urls;
    const Capture settings = _captureOf(QString(), _waitMs);

    for (const WebScreenshotUrl& entry : urls) {
        const QString path = cacheDir.filePath(cacheFileName(entry.url));
        try {
            Capture capture = settings;
            capture.url = entry.url;
            // Held in a local: GCC 12 may destroy temporaries of an awaited expression twice.
            QCoro::Task<QByteArray> capturing = _capture(std::move(capture));
            const QByteArray png = co_await capturing;
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
                throw ImageSourceError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ")
                                       + file.errorString());
        } catch (const std::exception& error) {
            if (!QFileInfo::exists(path)) {
                log(QStringLiteral("Capture failed for ") + entry.url + QStringLiteral(": ")
                    + QString::fromUtf8(error.what()));
                continue;
            }
        }
        const QFileInfo info(path);
        TaveloImageInfo image;
        image.id = QStringLiteral("web:") + entry.url;
        image.source = QStringLiteral("web_screenshot");
        image.localPath = path;
        image.remoteUrl = entry.url;
        image.createdAt = info.exists() ? info.lastModified() : QDateTime::currentDateTime();
        image.description = entry.label;
        images.append(image);
    }
    co_return images;
}

QCoro::Task<QByteArray> WebScreenshotSource::fetchImageBytes(TaveloImageInfo image)
{
    if (image.localPath && QFileInfo(*image.localPath).isFile()) {
        QFile file(*image.localPath);
        if (!file.open(QIODevice::ReadOnly))
            throw ImageSourceError(QStringLiteral("Cannot read ") + *image.localPath + QStringLiteral(": ")
                                   + file.errorString());
        const QByteArray bytes = file.readAll();
        co_return bytes;
    }
    if (image.remoteUrl) {
        auto capture = captureScreenshot(*image.remoteUrl);
        const QByteArray bytes = co_await capture;
        co_return bytes;
    }
    throw ImageSourceError(QStringLiteral("No URL for web screenshot"));
}

QCoro::Task<QByteArray> WebScreenshotSource::captureScreenshot(QString url, std::optional<int> waitOverrideMs)
{
    Capture capture = _captureOf(std::move(url), waitOverrideMs ? std::max(0, *waitOverrideMs) : _waitMs);
    return _capture(std::move(capture));
}

WebScreenshotSource::Capture WebScreenshotSource::_captureOf(QString url, int waitMs) const
{
    return Capture{std::move(url), waitMs, _width, _height, _zoom, _boostContrast, browserPath(), _options};
}

// --- browser -------------------------------------------------------------------

QString WebScreenshotSource::defaultBrowserPath()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("C:/Program Files/Google/Chrome/Application/chrome.exe");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
#else
    return QStringLiteral("/usr/bin/chromium");
#endif
}

QString WebScreenshotSource::browserPath()
{
    const QString& path = browserPathSetting();
    return path.isEmpty() ? defaultBrowserPath() : path;
}

void WebScreenshotSource::setBrowserPath(const QString& path) { browserPathSetting() = path; }

void WebScreenshotSource::endRunningBrowsers() { endEveryBrowser(); }

void WebScreenshotSource::sweepLeftoverBrowsers()
{
#ifdef Q_OS_LINUX
    const QFileInfoList folders =
        QDir(QDir::tempPath())
            .entryInfoList({kProfilePrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    if (folders.isEmpty())
        return;
    // Every process of this user with its command line, read once.
    struct Running {
        qint64 pid = 0;
        qint64 parent = 0;
        qint64 group = 0;
        QByteArrayList arguments;
    };
    QList<Running> running;
    const uint user = ::getuid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || QFileInfo(QStringLiteral("/proc/") + entry).ownerId() != user)
            continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!commandLine.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        running.append(
            {pid, fields.value(1).toLongLong(), fields.value(2).toLongLong(), commandLine.readAll().split('\0')});
    }
    for (const QFileInfo& folder : folders) {
        const QString path = folder.absoluteFilePath();
        // "<pid>-<start>_XXXXXX" names the application that made it; a folder
        // of an earlier version names nobody.
        const QString name = folder.fileName().mid(kProfilePrefix.size());
        const qsizetype dash = name.indexOf(QLatin1Char('-'));
        const qsizetype underscore = name.indexOf(QLatin1Char('_'));
        bool named = false;
        const qint64 owner = dash > 0 ? name.left(dash).toLongLong(&named) : 0;
        named = named && underscore > dash;
        if (named && processStart(owner) == name.mid(dash + 1, underscore - dash - 1).toLatin1())
            continue; // its application runs
        const QByteArray argument = "--user-data-dir=" + QFile::encodeName(path);
        QList<Running> users;
        for (const Running& process : running)
            if (process.arguments.contains(argument))
                users.append(process);
        // Nobody's: only when no application holds it any more (its browser an orphan).
        if (!named && std::any_of(users.cbegin(), users.cend(), [](const Running& p) { return p.parent != 1; }))
            continue;
        for (const Running& process : users)
            ::kill(static_cast<pid_t>(process.group == process.pid ? -process.pid : process.pid), SIGKILL);
        QDir(path).removeRecursively();
        log(QStringLiteral("Removed a browser profile an earlier run left (%1 browser process(es) ended)")
                .arg(users.size()));
    }
#endif
}

QCoro::Task<bool> WebScreenshotSource::isChromeAvailable() { co_return QFileInfo(browserPath()).isFile(); }

QCoro::Task<QByteArray> WebScreenshotSource::_capture(Capture capture)
{
    if (!QFileInfo(capture.browserPath).isFile())
        throw ImageSourceError(kChromeMissing);
    if (!isWebAddress(QUrl(capture.url)))
        throw ImageSourceError(QStringLiteral("Only http and https pages can be captured: ") + capture.url);

    auto browser = std::make_unique<BrowserProcess>();
    if (!browser->hasProfile())
        throw ImageSourceError(QStringLiteral("Cannot create a browser profile folder"));
    QStringList arguments{
        QStringLiteral("--headless=new"),
        QStringLiteral("--hide-scrollbars"),
        QStringLiteral("--window-size=%1,%2").arg(capture.width).arg(capture.height),
        QStringLiteral("--remote-debugging-port=0"),
        QStringLiteral("--remote-debugging-address=127.0.0.1"),
        QStringLiteral("--user-data-dir=") + browser->profilePath(),
        // Nothing but the page: no sign-in, updates, field trials or prefetching.
        QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-quic"),
        QStringLiteral("--disable-gpu"),
        // The profile is thrown away after the capture: the browser keeps its
        // own password store rather than asking the desktop's keyring.
        QStringLiteral("--password-store=basic"),
        QStringLiteral("--use-mock-keychain"),
    };
#ifdef Q_OS_UNIX
    // The browser's sandbox refuses to start as root; everyone else keeps it.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
#endif
    // A blank first page: the browser's own start page would load from the
    // network and swap the page target away from under the capture.
    arguments << QStringLiteral("about:blank");

    std::unique_ptr<CdpConnection, DeleteLater> connection;
    QByteArray png;
    std::exception_ptr failure;
    // What the browser is asked to do now, for a failure told in words.
    QString step = QStringLiteral("get a page ready");
    try {
        browser->start(capture.browserPath, arguments);

        std::optional<QUrl> address;
        QElapsedTimer waited;
        waited.start();
        const std::chrono::milliseconds pollInterval(kPollIntervalMs);
        while (!(address = browser->debuggerAddress())) {
            if (browser->hasEnded() || waited.elapsed() >= capture.options.browserStartTimeoutMs)
                throw ImageSourceError(kStartTimeout);
            co_await QCoro::sleepFor(pollInterval);
        }
        if (!isLoopback(*address))
            throw ImageSourceError(QStringLiteral("Browser debugging address is not on this computer: ")
                                   + address->toString());

        std::unique_ptr<QWebSocket, DeleteLater> socket(new QWebSocket);
        QWebSocket* opening = socket.get();
        const std::chrono::milliseconds openTimeout(kSocketOpenTimeoutMs);
        const QUrl socketUrl = *address;
        const bool opened = co_await qCoro(opening).open(socketUrl, openTimeout);
        if (!opened)
            throw ImageSourceError(QStringLiteral("Cannot connect to Chrome: ") + socket->errorString());
        connection.reset(new CdpConnection(socket.release(), capture.options.browserCommandTimeoutMs,
                                           capture.options.sessionCommandTimeoutMs));
        CdpConnection* cdp = connection.get();

        auto getTargets = cdp->send(QStringLiteral("Target.getTargets"));
        const Json targets = co_await getTargets;
        QString targetId;
        if (const Json* infos = jsonFind(targets, "targetInfos"); infos && infos->is_array()) {
            for (const Json& info : *infos) {
                if (jsonString(info, "type") == "page") {
                    targetId = jsonQString(info, "targetId");
                    break;
                }
            }
        }
        if (targetId.isEmpty()) {
            Json blank = Json::object();
            blank["url"] = "about:blank";
            auto create = cdp->send(QStringLiteral("Target.createTarget"), blank);
            const Json created = co_await create;
            targetId = jsonQString(created, "targetId");
        }

        Json attachParams = Json::object();
        attachParams["targetId"] = targetId.toStdString();
        attachParams["flatten"] = true;
        auto attach = cdp->send(QStringLiteral("Target.attachToTarget"), attachParams);
        const Json attached = co_await attach;
        const QString sessionId = jsonQString(attached, "sessionId");

        auto enable = cdp->sendSession(sessionId, QStringLiteral("Page.enable"));
        co_await enable;

        // The page is laid out at size ÷ zoom and drawn at the zoom, so the
        // picture keeps its size while text and drawings grow.
        Json metrics = Json::object();
        metrics["width"] = std::lround(capture.width / capture.zoom);
        metrics["height"] = std::lround(capture.height / capture.zoom);
        metrics["deviceScaleFactor"] = capture.zoom;
        metrics["mobile"] = false;
        auto emulate = cdp->sendSession(sessionId, QStringLiteral("Emulation.setDeviceMetricsOverride"), metrics);
        co_await emulate;

        step = QStringLiteral("open the page");
        const QString loadEvent = QStringLiteral("Page.loadEventFired");
        const int loadsBefore = cdp->eventCount(sessionId, loadEvent);
        Json navigateParams = Json::object();
        navigateParams["url"] = capture.url.toStdString();
        auto navigate = cdp->sendSession(sessionId, QStringLiteral("Page.navigate"), navigateParams);
        const Json navigated = co_await navigate;
        // A page that did not load would be captured as the browser's error
        // page and replace the last good capture.
        if (const QString loadError = jsonQString(navigated, "errorText"); !loadError.isEmpty())
            throw ImageSourceError(QStringLiteral("Page could not be loaded: ") + loadError);

        // Right after the navigation the page is still being put in place and
        // cannot be captured, so even a wait of 0 waits for its load first;
        // then the fixed wait gives scripts, maps and charts their time.
        QCoro::Task<bool> loading =
            cdp->waitForEvent(sessionId, loadEvent, loadsBefore, capture.options.pageLoadTimeoutMs);
        if (const bool loaded = co_await std::move(loading); !loaded)
            log(QStringLiteral("Page did not finish loading within %1 s, capturing it as it is: %2")
                    .arg(capture.options.pageLoadTimeoutMs / 1000.0)
                    .arg(capture.url));
        const std::chrono::milliseconds wait(capture.waitMs);
        co_await QCoro::sleepFor(wait);

        step = QStringLiteral("take the picture of the page");
        Json shotParams = Json::object();
        shotParams["format"] = "png";
        auto shoot = cdp->sendSession(sessionId, QStringLiteral("Page.captureScreenshot"), shotParams);
        const Json shot = co_await shoot;
        const Json* data = jsonFind(shot, "data");
        if (data && data->is_string())
            png = QByteArray::fromBase64(QByteArray::fromStdString(data->get<std::string>()));
        // No bytes would stand in for the page and replace its last good capture.
        if (png.isEmpty())
            throw ImageSourceError(QStringLiteral("CDP screenshot returned no data"));

        if (capture.boostContrast) {
            QFuture<QByteArray> boosting = QtConcurrent::run([png] { return _enhanceForEink(png); });
            png = co_await boosting;
        }
    } catch (const std::exception& error) {
        // The protocol's own text goes to the log; the caller gets words.
        const QString words = inWords(error, step);
        if (words != QString::fromUtf8(error.what()))
            log(QStringLiteral("Capture of %1 failed: %2").arg(capture.url, QString::fromUtf8(error.what())));
        failure = std::make_exception_ptr(ImageSourceError(words));
    } catch (...) {
        failure = std::current_exception();
    }

    if (connection) {
        connection->dispose();
        connection.reset();
    }
    co_await browser->stop();
    if (failure)
        std::rethrow_exception(failure);
    co_return png;
}

QByteArray WebScreenshotSource::_enhanceForEink(const QByteArray& png)
{
    try {
        QImage image;
        if (!image.loadFromData(png, "PNG"))
            return png;
        // Four bytes a pixel, alpha (or padding) last and never touched.
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
        if (image.isNull())
            throw std::runtime_error("cannot convert the picture");

        // c × c ÷ 255: light tones darken, text and thin lines gain contrast.
        std::array<uchar, 256> curve{};
        for (int c = 0; c < 256; ++c)
            curve[c] = static_cast<uchar>(c * c / 255);
        const int width = image.width();
        for (int y = 0; y < image.height(); ++y) {
            uchar* pixel = image.scanLine(y);
            for (int x = 0; x < width; ++x, pixel += 4) {
                pixel[0] = curve[pixel[0]];
                pixel[1] = curve[pixel[1]];
                pixel[2] = curve[pixel[2]];
            }
        }

        QBuffer out;
        out.open(QIODevice::WriteOnly);
        if (!image.save(&out, "PNG"))
            throw std::runtime_error("cannot encode the picture");
        return out.data();
    } catch (const std::exception& error) {
        log(QStringLiteral("Enhancement failed, using raw image: ") + QString::fromUtf8(error.what()));
        return png;
    }
}

} // namespace tavelo

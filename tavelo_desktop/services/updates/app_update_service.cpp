/*
 * Carries an update through three coroutines, called in order: checkForUpdates keeps the feed's
 * newest row in _latestRelease, downloadUpdate fetches that release and keeps the file's path in
 * _downloadedFilePath, and installAndRestart passes the path to the launcher. The later two return
 * false at once when the step before has left them nothing. Check and download each hold a flag
 * against a second run of themselves. All three report through _lastError, so its text belongs to
 * the step that wrote it last. They use the service after each wait, so it must outlive them.
 */
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/log.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>

#include <algorithm>
#include <array>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("AppUpdate"), message); }

// Clears a flag on every way out of an operation.
class FlagScope
{
public:
    // In a coroutine this object lives in the coroutine's frame, so the flag stays set across each
    // co_await and falls on co_return or an exception.
    explicit FlagScope(bool& flag) : _flag(flag) { _flag = true; }
    ~FlagScope() { _flag = false; }

private:
    bool& _flag;
};

// The leading digits of each of the first three parts ("1.8.0-beta" is
// 1.8.0, "1.7.7+2" is 1.7.7); a missing part or one without digits counts
// 0. None when the version does not begin with a digit.
std::optional<std::array<long long, 3>> numericParts(QString text)
{
    // Only one small "v" is dropped: "v1.8.0" reads as 1.8.0, while "V1.8.0" has a first part
    // without leading digits and gives none.
    if (text.startsWith(QLatin1Char('v')))
        text.remove(0, 1);
    const QStringList parts = text.split(QLatin1Char('.'));
    std::array<long long, 3> out{0, 0, 0};
    // Parts that are not there keep their 0, so "1.8" equals 1.8.0, and a fourth part is ignored.
    // For "1.7.7+2" the third part is "7+2", whose leading digits give 7.
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 3); ++i) {
        const QString& p = parts[i];
        qsizetype digits = 0;
        // Compares with plain 0 to 9 because QChar::isDigit would also accept the digits of other
        // scripts.
        while (digits < p.size() && p[digits] >= QLatin1Char('0') && p[digits] <= QLatin1Char('9'))
            ++digits;
        if (digits > 12) // no release is numbered so; not worth a wrapped number
            return std::nullopt;
        // Only the first part must have digits: "1.x.3" still reads as 1.0.3, but "beta.1" gives
        // none.
        if (digits == 0 && i == 0)
            return std::nullopt;
        out[static_cast<size_t>(i)] = digits ? p.left(digits).toLongLong() : 0;
    }
    return out;
}

} // namespace

DesktopRelease DesktopRelease::fromJson(const Json& row)
{
    if (!row.is_object())
        throw std::runtime_error("release row is not an object");
    // A missing or null column gives an empty text, while any other type throws. An empty version
    // is harmless later: numericParts finds no digit in it, so it never counts as newer.
    auto text = [&](const char* key) -> QString {
        auto it = row.find(key);
        if (it == row.end() || it->is_null())
            return {};
        if (!it->is_string())
            throw std::runtime_error(std::string("release row: \"") + key + "\" is not text");
        return QString::fromStdString(it->get<std::string>());
    };
    DesktopRelease release;
    release.version = text("version");
    release.downloadUrl = text("download_url");
    text("platform");
    text("release_notes");
    text("created_at"); // read leniently elsewhere; only its type matters here
    // The flag's value is not kept, since the query in checkForUpdates already asks for enabled
    // rows only.
    if (auto it = row.find("is_enabled"); it != row.end() && !it->is_null() && !it->is_boolean())
        throw std::runtime_error("release row: \"is_enabled\" is not a boolean");
    return release;
}

bool isNewerAppVersion(const QString& release, const QString& current)
{
    const auto a = numericParts(release);
    const auto b = numericParts(current);
    // A version that cannot be read on either side answers false, so a malformed release is not
    // offered.
    if (!a || !b)
        return false;
    // The first part that differs decides, compared as numbers: 1.10.0 against 1.9.9 compares 10
    // with 9 and is newer, which a text comparison would get wrong.
    for (size_t i = 0; i < 3; ++i) {
        if ((*a)[i] != (*b)[i])
            return (*a)[i] > (*b)[i];
    }
    return false;
}

AppUpdateSettings AppUpdateSettings::defaults()
{
    AppUpdateSettings s;
    s.backend = CloudBackendSettings::fromPreferences();
#ifdef Q_OS_WIN
    const QString profile = qEnvironmentVariable("USERPROFILE");
    s.downloadsFolder = profile.isEmpty() ? QStringLiteral("C:/Downloads") : profile + QStringLiteral("/Downloads");
#else
    s.downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
#endif
    return s;
}

AppUpdateService::AppUpdateService(AppUpdateSettings settings, std::unique_ptr<UpdateLauncher> launcher)
    : _settings(std::move(settings)), _launcher(std::move(launcher)), _nam(std::make_unique<QNetworkAccessManager>())
{
}

AppUpdateService::~AppUpdateService() = default;

AppUpdateService& AppUpdateService::instance()
{
    // Lives for the whole process; never destroyed after the event loop is gone.
    static auto* service = new AppUpdateService();
    return *service;
}

void AppUpdateService::_setProgress(double value)
{
    // Stored before the notice goes out, so a subscriber that reads downloadProgress() sees the
    // value it was just told.
    _downloadProgress = value;
    progressChanged.notify(value);
}

QString AppUpdateService::fileNameFor(const DesktopRelease& release)
{
    // QUrl::fileName() leaves out the query, so an address ending in "files/App.exe?x=1" gives
    // "App.exe". A last segment such as "latest" has no dot and leads to the name built from the
    // version. Both come from the feed, so both pass through safeFileNamePart before they become
    // part of a local path.
    const QString segment = QUrl(release.downloadUrl).fileName();
    if (!segment.isEmpty() && segment.contains(QLatin1Char('.')))
        return safeFileNamePart(segment);
    return QStringLiteral("TaveloDesktop_") + safeFileNamePart(release.version) + QStringLiteral(".exe");
}

QCoro::Task<bool> AppUpdateService::checkForUpdates()
{
    // A call during a running check does not wait for it or send a second request; it returns what
    // is known so far.
    if (_isChecking)
        co_return _updateAvailable;
    FlagScope checking(_isChecking);
    _lastError.reset();

    const QString platform = QStringLiteral("windows");
    QNetworkRequest request(_settings.backend.url(
        QStringLiteral("/rest/v1/desktop_releases?select=version,platform,download_url,release_notes,created_at,"
                       "is_enabled&platform=eq.%1&is_enabled=eq.true&order=created_at.desc&limit=1")
            .arg(platform)));
    _settings.backend.addRestHeaders(request);
    request.setTransferTimeout(_settings.checkTimeoutMs);
    ReplyPtr reply(_nam->get(request));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get());

    // Zero marks an answer that did not arrive whole. It passes by both status branches below and
    // ends in failedCheck, so a partial body is never parsed.
    const int status = answer.whole() ? answer.status : 0;
    // Leaves _latestRelease and _updateAvailable as they were, so being offline does not withdraw
    // an update found earlier.
    auto failedCheck = [this](const QString& description) {
        _lastError = QStringLiteral("Could not check for updates");
        log(QStringLiteral("Update check failed (offline?): ") + description);
        return false;
    };
    // A backend without the table counts as having no updates, not as an error, so _lastError
    // stays unset.
    if (status == 404) {
        log(QStringLiteral("desktop_releases table not found - skipping update check"));
        _updateAvailable = false;
        co_return false;
    }
    if (status != 0 && status != 200) {
        _lastError = QStringLiteral("Failed to check for updates: %1").arg(status);
        log(*_lastError);
        co_return false;
    }
    if (!answer.whole())
        co_return failedCheck(answer.errorText);

    const auto body = parseJson(answer.body);
    if (!body || !body->is_array())
        co_return failedCheck(QStringLiteral("the answer is not a list"));
    if (body->empty()) {
        log(QStringLiteral("No releases found for platform: ") + platform);
        _updateAvailable = false;
        co_return false;
    }
    DesktopRelease release;
    try {
        // The query sorts by created_at, newest first, with a limit of one, so this is the latest
        // row by date, not by version number.
        release = DesktopRelease::fromJson(body->front());
    } catch (const std::exception& e) {
        co_return failedCheck(QString::fromUtf8(e.what()));
    }
    // Kept even when it is not newer than this build. downloadUpdate looks only at _latestRelease,
    // so whether to offer the download is for the caller to decide from _updateAvailable.
    _latestRelease = release;
    _updateAvailable = isNewerAppVersion(release.version, kAppCurrentVersion);
    if (_updateAvailable)
        log(QStringLiteral("✅ Update available: v%1 (current: v%2)").arg(release.version, kAppCurrentVersion));
    else
        log(QStringLiteral("✓ App is up to date (v%1)").arg(kAppCurrentVersion));
    updateAvailableChanged.notify(_updateAvailable);
    co_return _updateAvailable;
}

QCoro::Task<bool> AppUpdateService::downloadUpdate()
{
    if (!_latestRelease || _isDownloading)
        co_return false;
    FlagScope downloading(_isDownloading);
    _lastError.reset();
    _setProgress(0.0);

    // A copy, because a check that finishes during the wait below may replace _latestRelease.
    const DesktopRelease release = *_latestRelease;
    log(QStringLiteral("Downloading from: ") + release.downloadUrl);
    const QString path = QDir(_settings.downloadsFolder).filePath(fileNameFor(release));
    log(QStringLiteral("Saving to: ") + path);

    // Unlike a failed check, a failed download is also announced to the failed subscribers.
    auto fail = [this](const QString& description) {
        _lastError = QStringLiteral("Download failed: ") + description;
        failed.notify(*_lastError);
        log(QStringLiteral("❌ ") + *_lastError);
        return false;
    };

    const QUrl url(release.downloadUrl);
    // The address comes from the feed, so other schemes, such as file, are refused before any
    // request is made. QUrl lower-cases the scheme, so "HTTPS" passes too.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        co_return fail(QStringLiteral("unsupported address %1").arg(release.downloadUrl));
    // Checked before the request, so a missing folder is reported without transferring anything.
    if (!QFileInfo(_settings.downloadsFolder).isDir())
        co_return fail(QStringLiteral("the folder %1 does not exist").arg(_settings.downloadsFolder));
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(_settings.downloadTimeoutMs);
    ReplyPtr reply(_nam->get(request));
    // Progress only when the server named the length (Qt fills in a total at the end otherwise).
    QNetworkReply* raw = reply.get();
    // Connected before the wait, so early reports are not missed. With raw as the context object
    // the connection ends with the reply. For example, 5 MB received of 20 MB reports 0.25.
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [this, raw](qint64 received, qint64 total) {
        if (total > 0 && received > 0 && raw->header(QNetworkRequest::ContentLengthHeader).isValid())
            _setProgress(static_cast<double>(received) / static_cast<double>(total));
    });
    // Written to the file as it comes: an installer of any size holds only a small buffer.
    const FileDownload download =
        co_await downloadPeerFile(raw, path, AnswerBounds{_settings.downloadLimitBytes, _settings.downloadDeadlineMs});

    // Every outcome but saved returns here, before _downloadedFilePath is touched, so the path of
    // an earlier successful download stays.
    switch (download.check) {
    case FileDownload::Check::saved: break;
    case FileDownload::Check::notOk: co_return fail(QStringLiteral("Download failed: %1").arg(download.answer.status));
    case FileDownload::Check::notWritten: co_return fail(download.writeError);
    default: co_return fail(download.answer.errorText);
    }

    // Set before the notices, so a subscriber to downloaded can call installAndRestart at once.
    // The 1.0 also completes the progress of a server that named no length, which had stayed at 0.
    _downloadedFilePath = path;
    _setProgress(1.0);
    downloaded.notify(path);
    log(QStringLiteral("✅ Downloaded: %1 (%2 MB)")
            .arg(path, QString::number(static_cast<double>(download.size) / 1024.0 / 1024.0, 'f', 1)));
    co_return true;
}

// True means that the launcher took the file, either by starting it or by showing its folder;
// nothing here ends the running application.
QCoro::Task<bool> AppUpdateService::installAndRestart()
{
    if (!_downloadedFilePath)
        co_return false;
    const QString path = *_downloadedFilePath;
    // The user may have moved or deleted the file since the download.
    if (!QFileInfo::exists(path)) {
        _lastError = QStringLiteral("Downloaded file not found");
        co_return false;
    }
    log(QStringLiteral("Installing update: ") + path);
    log(QStringLiteral("🪟 Installing Windows update..."));

    auto fail = [this](const QString& description) {
        _lastError = QStringLiteral("Failed to install update: ") + description;
        log(QStringLiteral("❌ ") + *_lastError);
        return false;
    };
    QString error;
    // An archive, or any file where installers are not started, is only shown.
    if (path.endsWith(QLatin1String(".zip")) || !_launcher->canRunInstallers()) {
        if (!_launcher->showInFolder(path, &error))
            co_return fail(error);
        co_return true;
    }
    // Downloaded code runs only when its publisher's signature checks out.
    if (!_launcher->verifySignature(path, &error))
        co_return fail(error);
    if (!_launcher->startInstaller(path, &error))
        co_return fail(error);
    co_return true;
}

void AppUpdateService::dismissUpdate()
{
    // Only the offer is withdrawn: _latestRelease stays, and a later check that finds the release
    // again sets the flag anew.
    _updateAvailable = false;
    updateAvailableChanged.notify(false);
}

} // namespace tavelo

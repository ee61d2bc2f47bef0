#pragma once
// Keeps the application itself current: asks the cloud backend's release feed
// for the newest enabled release, downloads it with progress and hands it to
// the system. One per process, through AppUpdateService::instance(); start-up
// runs checkForUpdates, the main screen shows the result.

#include "tavelo_desktop/services/updates/app_update_launcher.h"
#include "tavelo_shared/services/cloud_backend_settings.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace tavelo {

// The version this build is.
inline const QString kAppCurrentVersion = QStringLiteral("1.7.7");

// One row of the release feed "desktop_releases".
struct DesktopRelease {
    QString version;
    QString downloadUrl;

    // Throws std::runtime_error when a column has the wrong type.
    static DesktopRelease fromJson(const Json& row);
    QString displayVersion() const { return QStringLiteral("v") + version; }
};

// True when the release version is newer than the current one by the
// leading digits of its first three parts (one leading "v" allowed), so
// "1.8.0-beta" is newer than 1.7.7 and "1.7.7+2" is not. A version that does
// not begin with a digit is never newer.
bool isNewerAppVersion(const QString& release, const QString& current = kAppCurrentVersion);

struct AppUpdateSettings {
    CloudBackendSettings backend;
    QString downloadsFolder; // where release files are saved; not created
    int checkTimeoutMs = 10'000;
    int downloadTimeoutMs = 60'000;                   // without receiving anything
    int downloadDeadlineMs = 60 * 60'000;             // in all
    qint64 downloadLimitBytes = 1024LL * 1024 * 1024; // far above any installer
    static AppUpdateSettings defaults();
};

class AppUpdateService
{
public:
    explicit AppUpdateService(AppUpdateSettings settings = AppUpdateSettings::defaults(),
                              std::unique_ptr<UpdateLauncher> launcher = UpdateLauncher::createDefault());
    ~AppUpdateService();
    AppUpdateService(const AppUpdateService&) = delete;
    AppUpdateService& operator=(const AppUpdateService&) = delete;

    static AppUpdateService& instance();

    // What the service reports, to every subscriber until its subscription goes.
    Listeners<bool> updateAvailableChanged;
    Listeners<double> progressChanged;
    Listeners<const QString&> downloaded; // the downloaded file's path
    Listeners<const QString&> failed;     // a download's failure, in words

    QCoro::Task<bool> checkForUpdates();
    QCoro::Task<bool> downloadUpdate();
    QCoro::Task<bool> installAndRestart();
    void dismissUpdate();

    const std::optional<DesktopRelease>& latestRelease() const { return _latestRelease; }
    bool updateAvailable() const { return _updateAvailable; }
    bool isChecking() const { return _isChecking; }
    bool isDownloading() const { return _isDownloading; }
    double downloadProgress() const { return _downloadProgress; }
    const std::optional<QString>& downloadedFilePath() const { return _downloadedFilePath; }
    const std::optional<QString>& lastError() const { return _lastError; }

    // The file name a release is saved under: the address's last segment when
    // it has a ".", else "TaveloDesktop_<version>.exe"; always made safe.
    static QString fileNameFor(const DesktopRelease& release);

private:
    void _setProgress(double value);

    AppUpdateSettings _settings;
    std::unique_ptr<UpdateLauncher> _launcher;
    std::unique_ptr<QNetworkAccessManager> _nam;

    std::optional<DesktopRelease> _latestRelease;
    bool _updateAvailable = false;
    bool _isChecking = false;
    bool _isDownloading = false;
    double _downloadProgress = 0.0;
    std::optional<QString> _downloadedFilePath;
    std::optional<QString> _lastError;
};

} // namespace tavelo

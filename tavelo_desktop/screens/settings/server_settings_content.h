#pragma once
// "Server Settings": whether the application runs its photo server itself
// (standalone) or uses a photo server on another machine (remote, tested
// before it is used), with a guide to deploying that headless server. The
// panel only reads the ServerProvider and calls it; it stores nothing itself.
// Shown in a side sheet (showServerSettingsSideSheet) and, by the onboarding
// wizard, in a dialog of its own.

#include "tavelo_desktop/services/updates/headless_releases.h"
#include "tavelo_shared/services/cloud_backend_settings.h"

#include <QCoroTask>
#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QVBoxLayout;

namespace tavelo {

class BusyButton;
class ServerProvider;
class SideSheet;

struct ServerSettingsOptions {
    CloudBackendSettings backend = CloudBackendSettings::fromPreferences(); // the release feed
    int releaseTimeoutMs = 10000;
    // Opens a download in the user's browser (QDesktopServices when unset).
    std::function<void(const QUrl&)> openUrl;
};

class ServerSettingsContent : public QWidget
{
    Q_OBJECT
public:
    // `close` runs from the header's close button and after a successful Connect.
    ServerSettingsContent(ServerProvider& provider, std::function<void()> close, ServerSettingsOptions options = {},
                          QWidget* parent = nullptr);
    ~ServerSettingsContent() override;

    QLineEdit* urlField() const { return _urlField; }
    QLineEdit* keyField() const { return _keyField; }
    BusyButton* testButton() const { return _test; }
    QPushButton* connectButton() const { return _connect; }
    // The message under the remote form, empty when none is shown.
    QString message() const { return _message.value_or(QString()); }
    bool lastTestSucceeded() const { return _success; }
    bool isTesting() const { return _testing; }
    bool isRemoteFormShown() const { return _remoteForm; }
    bool isDeploymentExpanded() const { return _expanded; }
    bool isLoadingReleases() const { return _loadingReleases; }
    const QList<HeadlessRelease>& headlessReleases() const { return _releases; }
    std::optional<QString> latestVersion() const { return _latestVersion; }

    // The panel's actions, as its controls run them.
    QCoro::Task<bool> testConnection();
    QCoro::Task<> connectToServer();
    QCoro::Task<> switchToStandalone();
    void selectRemoteMode();
    void toggleDeployment();
    QCoro::Task<> loadHeadlessReleases();
    void copyToClipboard(const QString& text, const QString& label);
    // Only http and https addresses are opened; anything else does nothing.
    void openDownloadUrl(const QString& url);

signals:
    void releasesChanged();

private:
    class ModeCard;

    QWidget* buildRemoteForm();
    QWidget* buildStatusBlock();
    QWidget* buildHelpBlock();
    QWidget* buildDeployment();
    void rebuildDeploymentBox();
    void redraw();

    ServerProvider& _provider;
    std::function<void()> _close;
    ServerSettingsOptions _options;
    std::shared_ptr<QNetworkAccessManager> _nam;

    bool _testing = false;
    std::optional<QString> _message;
    bool _success = false;
    bool _remoteForm = false;
    bool _expanded = false;
    QList<HeadlessRelease> _releases;
    bool _loadingReleases = false;
    std::optional<QString> _latestVersion;

    ModeCard* _standaloneCard = nullptr;
    ModeCard* _remoteCard = nullptr;
    QWidget* _form = nullptr;
    QLineEdit* _urlField = nullptr;
    QLineEdit* _keyField = nullptr;
    QLabel* _messageBox = nullptr;
    BusyButton* _test = nullptr;
    QPushButton* _connect = nullptr;
    QLabel* _statusDot = nullptr;
    QLabel* _statusText = nullptr;
    QWidget* _statusUrlRow = nullptr;
    QLabel* _statusUrl = nullptr;
    QLabel* _deployArrow = nullptr;
    QWidget* _deployBox = nullptr;
    QVBoxLayout* _deployBoxLayout = nullptr;
    QWidget* _deployDynamic = nullptr;
};

// The panel in a side sheet at the right of the window; a click outside closes it.
SideSheet* showServerSettingsSideSheet(QWidget* anyWidgetInWindow, ServerProvider& provider,
                                       ServerSettingsOptions options = {});

} // namespace tavelo

#pragma once
// The per-frame firmware window: the frame's version and panel size, whether
// a newer release exists and is already on this computer, the preview-builds
// switch, and the update, forced re-flash or move onto the frame's Wi-Fi.
// After an install on a standalone frame it rejoins the frame's access point
// by itself and waits until the frame answers. The frame screen opens it with
// its services and callbacks; it closes with accept() after a completed update.

#include "tavelo_desktop/logic/firmware_dialog_view.h"
#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/services/updates/firmware_install_service.h"
#include "tavelo_desktop/widgets/spinner.h"

#include <QDialog>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace tavelo {

class FirmwareCacheService;
class FrameGate;
class ToggleSwitch;

// What became of an update the dialog asked for.
enum class FirmwareUpdateOutcome {
    installed, // it reached the frame, which restarts
    queued,    // the frame takes it at its next check-in
    failed,    // nothing went, and nothing is waiting (the opener said why)
};

// What the opener does for the dialog.
struct FirmwareDialogCallbacks {
    // Saves the frame with a changed setting.
    std::function<QCoro::Task<void>(FrameConfig)> onFrameUpdated;
    // Installs (on the frame's own access point) or queues the update.
    std::function<QCoro::Task<FirmwareUpdateOutcome>()> onUpdate;
    // Installs the offered release even over the same or a newer one.
    std::function<QCoro::Task<bool>(bool allowDowngrade)> onForceReflash;
    // Brings the computer onto the frame's Wi-Fi (the opener closes this dialog).
    std::function<QCoro::Task<void>()> onConnect;
};

struct FirmwareDialogTimings {
    int rebootWaitMs = 10'000; // before the first join after an install
    int joinRetryMs = 5'000;   // between joins
    int checkEveryMs = 2'000;  // between questions to the frame
    int checkTimeoutMs = 5'000;
    int closeDelayMs = 2'000; // after a completed update
    int noticeMs = 3'000;     // "Frame will update on next scheduled wake"
};

// How the dialog reaches the frame; tests put loopback stand-ins here.
struct FirmwareDialogSeams {
    // Joins a Wi-Fi network; WifiConnectService::connectToNetwork when unset.
    std::function<QCoro::Task<WifiConnectResult>(QString ssid, QString password)> join;
    // The one way to the frame's access point; without it the dialog asks the frame nothing.
    FrameGate* gate = nullptr;
    FirmwareDialogTimings timings;
};

class FirmwareDialog : public QDialog
{
    Q_OBJECT
public:
    using Callbacks = FirmwareDialogCallbacks;
    using Timings = FirmwareDialogTimings;
    using Seams = FirmwareDialogSeams;

    static constexpr int kWidth = 360;
    static constexpr int kMaxJoins = 5;
    static constexpr int kMaxChecks = 15;

    FirmwareDialog(FirmwareCacheService& cache, FrameConfig frame, ConnectionContext connectionContext,
                   std::optional<QString> frameFirmwareVersion, Callbacks callbacks, Seams seams = {},
                   QWidget* parent = nullptr);
    ~FirmwareDialog() override;

    // The state, for tests and screen readers.
    bool isLoading() const { return _loading; }
    bool isBusy() const { return _busy; }
    bool isReconnecting() const { return _reconnecting; }
    std::optional<QString> statusText() const { return _status; }
    bool previewBuildsEnabled() const { return _enablePreviewBuilds; }
    const std::optional<FirmwarePlan>& plan() const { return _plan; }
    FirmwareDialogView view() const;

    // The dialog's operations, as its buttons and switch run them.
    // Installs (direct transfer) or queues the update through onUpdate.
    QCoro::Task<> update();
    // Installs the offered release again, after asking.
    QCoro::Task<> forceReflash();
    // Saves the preview setting, then switches to, or downloads, the release
    // it now offers.
    QCoro::Task<> togglePreviewBuilds(bool value);
    // One question to the frame after it was rejoined, as the timer asks it.
    void checkFrameReachable();
    // Questions to the frame still waiting for their answer.
    int checksInFlight() const { return _checksInFlight; }

    QPushButton* primaryButton() const { return _primary; }
    QPushButton* updateOnNextWakeButton() const { return _nextWake; }
    ToggleSwitch* previewSwitch() const { return _previewSwitch; }
    QToolButton* closeButton() const { return _close; }

signals:
    // Every change of the status line, in order (tests follow the sequence).
    void statusChanged(const QString& text);

protected:
    void done(int result) override;
    bool event(QEvent* event) override;

private:
    // As tall as the rows need at the fixed width.
    void fitHeight();
    bool isOpen() const { return _open; }
    bool isDirect() const { return _route == FirmwareRoute::direct; }
    void buildUi();
    void refresh();
    void setStatus(const QString& text);
    void onPrimary();
    void onUpdateOnNextWake();
    // After an install, whatever came of it: the images it may have downloaded, and the release that went.
    void afterInstallAttempt(std::optional<QString> sentVersion);

    QCoro::Task<> refreshVersions();
    QCoro::Task<> runConnect();
    // What follows a completed install: the rejoin on a standalone frame, else closing.
    void afterInstall();
    void startReconnectionPolling();
    QCoro::Task<> attemptWifiReconnect(quint64 run);
    QCoro::Task<> askFrame(int number, quint64 run);
    void endReconnection(const QString& status);
    void closeWithTrueLater();

    FirmwareCacheService& _cache;
    FrameConfig _frame;
    FirmwareRoute _route = FirmwareRoute::onDemand;
    QString _refusal; // why nothing goes to the frame now (route refused)
    std::optional<QString> _frameFirmwareVersion;
    Callbacks _callbacks;
    Seams _seams;
    // Held by the work in flight, so a closed dialog frees nothing it still uses.

    bool _open = true;
    bool _loading = true;
    bool _busy = false;
    std::optional<QString> _status;
    bool _reconnecting = false;
    int _attempts = 0;
    // One number per reconnection; answers that belong to an ended one are dropped.
    quint64 _reconnectRun = 0;
    int _lastCheckShown = 0;
    int _checksInFlight = 0;
    bool _closing = false;
    QTimer _reachTimer;
    bool _enablePreviewBuilds = false;
    std::optional<FirmwarePlan> _plan;
    std::optional<QString> _sentVersion;

    QToolButton* _close = nullptr;
    QLabel* _versionValue = nullptr;
    QLabel* _displayValue = nullptr;
    QWidget* _checkingRow = nullptr;
    QWidget* _updateRow = nullptr;
    QLabel* _targetChip = nullptr;
    QLabel* _readyIcon = nullptr;
    QLabel* _readyText = nullptr;
    QLabel* _previewTag = nullptr;
    QWidget* _sizeUnknownRow = nullptr;
    QWidget* _upToDateRow = nullptr;
    QWidget* _checkFailedRow = nullptr;
    QLabel* _checkFailedText = nullptr;
    QFrame* _previewBox = nullptr;
    ToggleSwitch* _previewSwitch = nullptr;
    QWidget* _downloadNote = nullptr;
    QLabel* _modeIcon = nullptr;
    QLabel* _modeText = nullptr;
    QLabel* _statusLabel = nullptr;
    QFrame* _reconnectBox = nullptr;
    QLabel* _reconnectStatus = nullptr;
    BusyButton* _primary = nullptr;
    QPushButton* _nextWake = nullptr;
};

} // namespace tavelo

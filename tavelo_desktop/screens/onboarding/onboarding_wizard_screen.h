#pragma once
// The add-frame wizard: finds a new frame over Bluetooth (or by its typed
// Wi-Fi name), takes its pairing code, lets the user name and set it up,
// configures it and registers it. Opened by the main screen in a side sheet
// through showOnboardingSideSheet, which answers with the registered frame.
// Steps: 0 select, 1 configure, 2 photos and 3 home Wi-Fi (home mode only),
// 4 success and first connection.

#include "tavelo_desktop/logic/onboarding_rules.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/platform/ble_central.h"
#include "tavelo_desktop/screens/settings/server_settings_content.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tavelo {

class BlePresenceService;
class BusyButton;
class Clock;
class ImageExclusionService;
class DiscoveredFrames;
class FrameApClient;
class FrameGate;
class FrameManager;
class ImageSourceManager;
class Preferences;
class SecretNotKeptBanner;
class SecretStore;
class ServerHandle;
class ServerProvider;
class ServerTransferService;
class FirmwareCacheService;

class OnboardingWizardScreen : public QWidget
{
    Q_OBJECT
public:
    // What the wizard works on; all borrowed from the application's services.
    struct Services {
        FrameManager& frames;
        ServerTransferService& server;
        ServerProvider& provider;
        ImageSourceManager& imageSources; // the photo server's sources
        BlePresenceService& presence;
        BleCentral& central; // adapter state and device names
        Preferences& preferences;
        SecretStore& secrets;
        // The one way to a frame's access point: the new frame's own, or nothing.
        FrameGate& gate;
        // Held by work in flight, so closing the window while it waits frees
        // nothing it still uses.
        std::shared_ptr<void> keepAlive;
        // The Photos page as the main window shows it, for the Photo Sources
        // dialog; without it the dialog does not open.
        std::function<QWidget*(QWidget* parent)> photoSourcesPage;
        // Deadlines of the first connection and the check-in watch; the
        // system clock when null.
        const Clock* clock = nullptr;
        // The way to the photo server (the remote one's sources and frames);
        // none: a remote server is not asked.
        std::shared_ptr<ServerHandle> handle;
    };

    // Every wait of the wizard, so tests run them shortened.
    struct Timings {
        int scanStepMs = 1000;
        int scanSteps = 8;
        int adapterStateMs = 3000;
        int autoConfirmMs = 200;
        int handoffRetryMs = 2000;
        int serverSettleMs = 500;
        int apSuccessCloseMs = 1000;
        int apFailureCloseMs = 500;
        // The follow-up after provisioning.
        int initialJoinWaitMs = 5000;
        int connectionPollMs = 2000;
        int joinPauseAfterSuccessMs = 8000;
        int joinPauseAfterFailureMs = 4000;
        int finishDelayMs = 1200;
        int checkinPollMs = 3000;
    };

    // What the wizard does outside itself; tests give fakes.
    struct Seams {
        // What could not be cached, none when the firmware is ready.
        std::function<QCoro::Task<std::optional<QString>>()> preCacheFirmware;
        // Brings the computer onto the frame's access point; true once there.
        std::function<QCoro::Task<bool>(QWidget* context, QString apPassword, QString apSsid)> joinFrameNetwork;
        // Sends home Wi-Fi and server to the frame over its access point, as
        // the gate let them through to it; the frame's address on its home
        // network, or none.
        using ConfigureViaAccessPoint = std::function<QCoro::Task<std::optional<QString>>(
            std::shared_ptr<FrameApClient> frame, std::function<void(QString)> onStatus, QString ssid, QString password,
            QString serverUrl)>;
        ConfigureViaAccessPoint configureViaAccessPoint;
        std::function<QList<onboarding::InterfaceFacts>()> interfaces;
        ServerSettingsOptions serverSettings;
        // Joins a Wi-Fi network (WifiConnectService::connectToNetwork when empty).
        std::function<QCoro::Task<WifiConnectResult>(QString ssid, QString password)> joinWifi;
        // The folder picker of step 2: a path, or none when cancelled.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)> pickFolder;
        Timings timings;
    };
    static Seams applicationSeams(BlePresenceService& presence, FirmwareCacheService& firmware, FrameGate& gate);

    using OnComplete = std::function<void(std::optional<FrameConfig>)>;

    OnboardingWizardScreen(Services services, Seams seams, OnComplete onComplete, bool inSideSheet = true,
                           QWidget* parent = nullptr);
    ~OnboardingWizardScreen() override;

    // --- state ----------------------------------------------------------------
    int currentStep() const { return _currentStep; }
    bool isScanning() const { return _isScanning; }
    bool isConfiguring() const { return _isConfiguring; }
    std::optional<QString> errorMessage() const { return _errorMessage; }
    std::optional<BleDevice> selectedDevice() const { return _selectedDevice; }
    std::optional<QString> selectedDeviceName() const { return _selectedDeviceName; }
    QString frameName() const { return _frameName; }
    FrameMode mode() const { return _mode; }
    int intervalMinutes() const { return _intervalMinutes; }
    QString orientation() const { return _orientation; }
    bool useFullPassword() const { return _useFullPassword; }
    bool manualEntry() const { return _manualEntry; }
    bool autoConfirmCode() const { return _autoConfirmCode; }
    std::optional<FrameConfig> createdFrame() const { return _createdFrame; }
    QString apConfigStatus() const { return _apConfigStatus; }
    // False once the wizard asked to be closed.
    bool isShown() const { return !_closed; }

    // --- what the user sees -----------------------------------------------------
    QToolButton* closeButton() const { return _closeButton; }
    QPushButton* backButton() const { return _backButton; }
    BusyButton* primaryButton() const { return _primaryButton; }
    QLineEdit* codeField() const { return _codeField; }
    QLineEdit* manualCodeField() const { return _manualCodeField; }
    QLineEdit* fullPasswordField() const { return _fullPasswordField; }
    QLineEdit* manualPasswordField() const { return _manualPasswordField; }
    QLineEdit* manualSsidField() const { return _manualSsidField; }
    QLineEdit* frameNameField() const { return _frameNameField; }
    QLineEdit* homeSsidField() const { return _homeSsidField; }
    QLineEdit* homePasswordField() const { return _homePasswordField; }
    QPushButton* rescanButton() const { return _rescanButton; }
    // The progress dots: labels, and per dot whether it is reached and shows a check.
    QStringList dotLabels() const;
    bool dotReached(int index) const { return _currentStep >= index; }
    bool dotShowsCheck(int index) const { return _currentStep > index; }
    // Step 0: the count line and the tiles' names, in the list's order.
    QString foundCountText() const;
    QStringList tileNames() const;
    void tapTile(int index);
    // Which body step 0 shows: "scanning", "frames", "none" or "manual".
    QString selectBody() const;
    QWidget* manualBox() const { return _manualBox; }
    QWidget* confirmBox() const { return _confirmBox; }
    QPushButton* showOnFrameButton() const { return _showOnFrameButton; }
    // Step 1.
    QString serveLocationRemoteTitle() const;
    bool serveLocationPickerShown() const;
    QString intervalHintText() const;

    // --- the steps' actions, as the controls run them ----------------------------
    void nextStep();
    void previousStep();
    QCoro::Task<> requestCloseWizard();
    void resetWizardState();
    QCoro::Task<> startScan();
    void selectDevice(const BleDevice& device);
    QCoro::Task<> confirmSelection();
    void setUseFullPassword(bool on);
    void setManualEntry(bool on);
    QCoro::Task<> showQrOnFrame(BleDevice device);
    void setMode(FrameMode mode);
    void setOrientation(const QString& orientation);
    void setIntervalMinutes(int minutes);
    QCoro::Task<> tapThisComputer();
    QCoro::Task<> openServerSettingsDialog();
    QCoro::Task<> configureFrame();
    QString resolveServerUrl() const;
    QString getLocalServerUrl() const;

    // Step 2: the photo source check.
    bool gateOk() const { return _gateOk; }
    bool gateChecking() const { return _gateChecking; }
    int gateFolderCount() const { return _gateFolderCount; }
    int gateImageCount() const { return _gateImageCount; }
    std::optional<QString> gateError() const { return _gateError; }
    std::optional<QString> gateEmptyFolder() const { return _gateEmptyFolder; }
    QCoro::Task<> gateAddLocalFolder();
    QCoro::Task<> gateManageRemoteSources();
    void setShowHomePassword(bool on);
    bool showHomePassword() const { return _showHomePassword; }

    // Step 4 and the follow-up.
    bool isConnectingToFrame() const { return _isConnectingToFrame; }
    bool frameConnected() const { return _frameConnected; }
    QString connectionStatus() const { return _connectionStatus; }
    bool connectionFailed() const { return _connectionFailed; }
    int connectionPollCount() const { return _connectionPollCount; }
    bool checkedIn() const { return _checkedIn; }
    bool checkinSlow() const { return _checkinSlow; }
    bool isCheckinWatchRunning() const { return _checkinTimer.isActive(); }
    bool isConnectionPollRunning() const { return _connectionPollTimer.isActive(); }
    void copyToClipboard(const QString& value, const QString& label);
    void retryWifiCredentials();
    void addAnotherFrame();
    void goToFrame();
    QCoro::Task<> pollCheckin();

    // Sends the first schedule to a standalone frame on its access point and
    // stores the interval it reports. Runs on after the wizard has closed, so
    // it holds only the registry and the frame.
    static QCoro::Task<> pushStandaloneSchedule(FrameGate& gate, FrameManager& frames, FrameConfig created,
                                                int intervalMinutes, std::shared_ptr<void> keepAlive);

signals:
    // After every redraw (tests and the success step wait on it).
    void changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Hooks of the later steps: the photo-source check and home Wi-Fi (2, 3),
    // the success step (4) and the follow-up after provisioning. They do
    // nothing yet; the pages stand empty.
    virtual QWidget* buildPhotosStep();
    virtual QWidget* buildHomeWifiStep();
    virtual QWidget* buildSuccessStep();
    virtual QCoro::Task<> refreshSourceGate();
    // The user's Try again while the remote server is not reached: the
    // keyring, when it kept the server's key back, and then the server.
    QCoro::Task<> tryRemoteServerAgain();
    virtual void connectToFrameWifi(int initialDelayMs);
    virtual void startCheckinWatch();
    bool _gateOk = false;
    bool _gateChecking = false;
    bool _checkedIn = false;

private:
    class StepDots;

    // Steps 2 to 4.
    void redrawPhotosStep();
    void redrawHomeWifiStep();
    void redrawSuccessStep();
    QCoro::Task<> keepPasswordAgain();
    QWidget* buildCredentialRowWithCopy(const QString& label, QLabel** value, QWidget* parent);
    const Clock& clock() const;
    void startConnectionPolling();
    QCoro::Task<> checkFrameConnection();
    QCoro::Task<> runJoin(int initialDelayMs);
    void endJoin();
    QString frameNetworkName() const;

    // Skeleton.
    void buildUi();
    QWidget* buildHeader();
    QWidget* buildNavigationButtons();
    QLabel* buildErrorBox(QWidget* parent);
    void redraw();
    void onTextChanged();
    bool primaryEnabled() const;
    QCoro::Task<> loadSavedWiFiCredentials();
    QCoro::Task<> preCacheFirmware();
    void subscribeToPresence();
    void unsubscribeFromPresence();
    void setError(std::optional<QString> message);

    // Step 0.
    QWidget* buildSelectStep();
    QWidget* buildManualSetupUi(QWidget* parent);
    void redrawSelectStep();
    void rebuildTiles();
    void onBleFramesChanged(const DiscoveredFrames& frames);
    QString displayNameForDevice(const BleDevice& device) const;
    void onPinComplete();
    QCoro::Task<std::optional<QString>> bluetoothUnavailableReason();

    // Step 1.
    QWidget* buildConfigureStep();
    void redrawConfigureStep();

    // Provisioning.
    QCoro::Task<bool> configureFrameViaAP(QString password, QString serverUrl, QString ssid);
    QCoro::Task<> saveWiFiCredentials();
    QString frameWifiName() const;

    Services _services;
    Seams _seams;
    OnComplete _onComplete;
    bool _inSideSheet = true;
    bool _closed = false;
    bool _startedScan = false;

    int _currentStep = 0;
    bool _isScanning = false;
    bool _isConfiguring = false;
    std::optional<QString> _errorMessage;
    std::optional<BleDevice> _selectedDevice;
    std::optional<QString> _selectedDeviceName;
    QString _apPassword; // in memory only; never logged or shown
    bool _useFullPassword = false;
    bool _manualEntry = false;
    QString _frameName;
    FrameMode _mode = FrameMode::standalone;
    int _intervalMinutes = 60;
    QString _orientation = QStringLiteral("portrait");
    bool _showHomePassword = false;
    std::optional<FrameConfig> _createdFrame;
    QString _apConfigStatus;
    bool _autoConfirmCode = true;
    Subscription _presenceChanged;
    int _providerListener = -1;
    QTimer _autoConfirmTimer;
    QString _tilesSignature;

    // Skeleton widgets.
    QToolButton* _closeButton = nullptr;
    StepDots* _dots = nullptr;
    QStackedWidget* _pages = nullptr;
    QWidget* _navigation = nullptr;
    QPushButton* _backButton = nullptr;
    BusyButton* _primaryButton = nullptr;
    QList<QLabel*> _errorBoxes;

    // Step 0 widgets.
    QPushButton* _rescanButton = nullptr;
    QWidget* _scanningBox = nullptr;
    QWidget* _framesBox = nullptr;
    QLabel* _countLine = nullptr;
    QVBoxLayout* _tilesLayout = nullptr;
    QList<QWidget*> _tiles;
    QWidget* _confirmBox = nullptr;
    QLabel* _confirmPrompt = nullptr;
    QLineEdit* _codeField = nullptr;
    QLineEdit* _fullPasswordField = nullptr;
    QPushButton* _confirmSwitch = nullptr;
    QPushButton* _showOnFrameButton = nullptr;
    QWidget* _noFramesBox = nullptr;
    QWidget* _manualBox = nullptr;
    QLineEdit* _manualSsidField = nullptr;
    QLabel* _manualCodeLabel = nullptr;
    QLineEdit* _manualCodeField = nullptr;
    QLineEdit* _manualPasswordField = nullptr;
    QPushButton* _manualSwitch = nullptr;

    // Step 1 widgets.
    QWidget* _selectedCard = nullptr;
    QLabel* _selectedTitle = nullptr;
    QLabel* _selectedIdentity = nullptr;
    QLineEdit* _frameNameField = nullptr;
    QList<QWidget*> _orientationCards;
    QList<QPushButton*> _intervalChips;
    QLabel* _intervalHint = nullptr;
    QList<QWidget*> _modeCards;
    QWidget* _servePicker = nullptr;
    QWidget* _thisComputerRow = nullptr;
    QWidget* _remoteRow = nullptr;
    QPushButton* _serveTryAgain = nullptr; // asks the remote server (and its key) again

    // Step 3 fields (laid out by the home Wi-Fi step).
    QLineEdit* _homeSsidField = nullptr;
    QLineEdit* _homePasswordField = nullptr;

    // Step 2 state and widgets.
    int _gateFolderCount = 0;
    int _gateImageCount = 0;
    onboarding::RemoteSourceKinds _gateRemoteKinds; // a remote server's sources, by kind
    std::optional<QString> _gateError;
    std::optional<QString> _gateEmptyFolder;
    bool _gateAddingFolder = false;
    QLabel* _photosExplanation = nullptr;
    QWidget* _gateSpinner = nullptr;
    QWidget* _gateCard = nullptr;
    QLabel* _gateSummary = nullptr;
    QPushButton* _gateCardButton = nullptr;
    QPushButton* _gateAddButton = nullptr;
    QWidget* _gateWarning = nullptr;
    QLabel* _gateErrorBox = nullptr;
    QPushButton* _gateTryAgain = nullptr;
    QAction* _homePasswordEye = nullptr;

    // Follow-up state.
    bool _isConnectingToFrame = false;
    bool _frameConnected = false;
    QString _connectionStatus;
    bool _connectionFailed = false;
    int _connectionPollCount = 0;
    // Raised when the wizard starts over for another frame: answers about the one before are dropped.
    int _setupRound = 0;
    QTimer _connectionPollTimer;
    std::optional<QDateTime> _checkinWatchStart;
    QTimer _checkinTimer;
    bool _checkinSlow = false;

    // Step 4 widgets.
    QLabel* _successHeadline = nullptr;
    QLabel* _successLine = nullptr;
    QWidget* _checkinCard = nullptr;
    QLabel* _checkinMark = nullptr;
    QWidget* _checkinSpinner = nullptr;
    QLabel* _checkinHeadline = nullptr;
    QLabel* _checkinText = nullptr;
    QPushButton* _checkinRetry = nullptr;
    QWidget* _stayOpenNote = nullptr;
    QWidget* _apCard = nullptr;
    // The new frame's password, when the keyring did not keep it.
    SecretNotKeptBanner* _passwordNotKept = nullptr;
    Subscription _secretKept;
    QLabel* _apNetworkValue = nullptr;
    QLabel* _apPasswordValue = nullptr;
    QWidget* _connectedBadge = nullptr;
    BusyButton* _connectButton = nullptr;
    QWidget* _statusBox = nullptr;
    QWidget* _statusSpinner = nullptr;
    QLabel* _statusIcon = nullptr;
    QLabel* _statusText = nullptr;
    QLabel* _connectHint = nullptr;
    QPushButton* _addAnotherButton = nullptr;
    QPushButton* _mainButton = nullptr;
};

// Shows the wizard in a side sheet over the window of `context`; answers with
// the frame it registered, or none when it was closed without one.
QCoro::Task<std::optional<FrameConfig>> showOnboardingSideSheet(QWidget* context,
                                                                OnboardingWizardScreen::Services services,
                                                                OnboardingWizardScreen::Seams seams);

} // namespace tavelo

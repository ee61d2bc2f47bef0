#pragma once
// The full-window page that flashes a frame over USB: the firmware cache's
// state, how to flash, the serial port with the chip found on it, the frame
// size and recovery image, the Flash button with its progress, and the
// activity log of everything the flashing service does. Pushed on the
// window's page stack from the settings dialog's "USB Recovery"; it makes
// its flashing service through the factory it is given and reads the
// application's firmware cache, whose two callbacks it holds while open.

#include "tavelo_desktop/services/updates/usb_flash_service.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_shared/util/listeners.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tavelo {

class FirmwareCacheService;

class UsbFlashScreen : public QWidget
{
    Q_OBJECT
public:
    enum class View { initializing, error, main };

    static constexpr int kMaxLogLines = 500;
    static constexpr int kScrollDelayMs = 50;
    static constexpr int kScrollAnimationMs = 200;

    UsbFlashScreen(FirmwareCacheService& cache, UsbFlashServiceFactory makeService, QWidget* parent = nullptr);
    ~UsbFlashScreen() override;

    // The page's state, for tests and screen readers.
    View view() const;
    std::optional<QString> errorText() const { return _error; }
    bool isScanning() const { return _scanning; }
    const QList<SerialPortInfo>& ports() const { return _ports; }
    std::optional<SerialPortInfo> selectedPort() const { return _selectedPort; }
    std::optional<QMap<QString, QString>> chipFacts() const { return _chipFacts; }
    // The port the chip facts shown were read from.
    std::optional<QString> chipFactsPort() const { return _chipFactsPort; }
    std::optional<QString> frameSize() const { return _frameSize; }
    const QList<UsbFirmwareVersion>& offeredImages() const { return _offered; }
    std::optional<UsbFirmwareVersion> selectedImage() const { return _selectedImage; }
    bool isLoadingImages() const { return _loadingImages; }
    bool isFlashing() const { return _flashing; }
    double progress() const { return _progress; }
    QString statusText() const { return _statusText; }
    bool flashSucceeded() const { return _flashSucceeded; }
    const QStringList& logLines() const { return _logLines; }

    // What the page's controls do.
    QCoro::Task<> initialize();
    QCoro::Task<> scanPorts();
    void selectPort(const QString& name);
    void chooseFrameSize(const std::optional<QString>& model);
    void selectImage(int index);
    QCoro::Task<> flash();
    void clearLog();
    void back();

    // The Back button of the view shown now.
    QToolButton* backButton() const;
    QPushButton* retryButton() const { return _retry; }
    QPushButton* cacheButton() const { return _cacheButton; }
    QPushButton* refreshPortsButton() const { return _refreshPorts; }
    QComboBox* portList() const { return _portCombo; }
    QComboBox* sizeList() const { return _sizeCombo; }
    QComboBox* imageList() const { return _imageCombo; }
    QPushButton* flashButton() const { return _flashButton; }
    QPushButton* clearLogButton() const { return _clearLog; }
    QPlainTextEdit* logView() const { return _log; }
    // The "Flash Successful!" dialog while it is open.
    QDialog* successDialog() const { return _success; }

signals:
    // Back was chosen; the page has left its page stack if it was on one.
    void backRequested();
    // Any change of what the page shows.
    void changed();

private:
    void buildUi();
    QWidget* buildInitializingView();
    QWidget* buildErrorView();
    QWidget* buildMainView();
    QWidget* buildHeader();
    QToolButton* makeBackButton(QWidget* parent);
    QWidget* backRow(QWidget* parent);
    QWidget* buildControls();
    QWidget* buildLogPane();
    QFrame* buildCacheCard();
    QFrame* buildInstructionsCard();
    QFrame* buildPortCard();
    QFrame* buildFirmwareCard();
    QFrame* buildProgressCard();

    void refresh();
    void refreshCacheCard();
    void refreshPorts();
    void refreshFirmware();
    void refreshFlash();
    void appendLog(const QString& line);
    void scrollLogToEnd();
    QCoro::Task<> refreshFirmwareCache();
    QCoro::Task<> readChipFacts();
    QCoro::Task<> loadImages();
    void showSuccess(const UsbFirmwareVersion& image);

    FirmwareCacheService& _cache;
    // Shared with the work in flight: a flash goes on after the page closed.
    std::shared_ptr<UsbFlashService> _service;
    // The cache's callbacks before this page took them, put back when it closes.
    Subscription _cacheStatus;
    Subscription _cacheProgress;

    bool _initializing = false;
    std::optional<QString> _error;
    QList<SerialPortInfo> _ports;
    std::optional<SerialPortInfo> _selectedPort;
    bool _scanning = false;
    std::optional<QMap<QString, QString>> _chipFacts;
    std::optional<QString> _chipFactsPort; // the port `_chipFacts` were read from
    int _chipReads = 0;
    std::optional<QString> _frameSize;
    QList<UsbFirmwareVersion> _offered;
    std::optional<UsbFirmwareVersion> _selectedImage;
    bool _loadingImages = false;
    bool _listHadRows = false;
    bool _flashing = false;
    std::optional<QString> _flashPort; // the port the running flash writes through, once its download ended
    double _progress = 0.0;
    QString _statusText;
    bool _flashSucceeded = false;
    QStringList _logLines;
    QTimer _scrollTimer;
    // While the cache downloads: its last callback may come before it is done.
    QTimer _cacheWatch;

    QStackedWidget* _views = nullptr;
    QWidget* _initializingView = nullptr;
    QWidget* _errorView = nullptr;
    QWidget* _mainView = nullptr;
    QLabel* _errorLabel = nullptr;
    QPushButton* _retry = nullptr;
    QWidget* _troubleshooting = nullptr; // tips for a failed download; not for a tool this system cannot run
    QList<QToolButton*> _backButtons;    // one per view

    QFrame* _cacheCard = nullptr;
    QLabel* _cacheIcon = nullptr;
    Spinner* _cacheSpinner = nullptr;
    QLabel* _cacheTitle = nullptr;
    QLabel* _cacheSubtitle = nullptr;
    QLabel* _cachePercent = nullptr;
    QProgressBar* _cacheBar = nullptr;
    QPushButton* _cacheButton = nullptr;

    BusyButton* _refreshPorts = nullptr;
    QLabel* _portsMessage = nullptr;
    QComboBox* _portCombo = nullptr;
    QWidget* _chips = nullptr;
    QWidget* _chipName = nullptr;
    QLabel* _chipNameText = nullptr;
    QWidget* _chipMac = nullptr;
    QLabel* _chipMacText = nullptr;

    Spinner* _imagesSpinner = nullptr;
    QComboBox* _sizeCombo = nullptr;
    QLabel* _imagesMessage = nullptr;
    QComboBox* _imageCombo = nullptr;
    QLabel* _installLine = nullptr;

    BusyButton* _flashButton = nullptr;
    QFrame* _progressCard = nullptr;
    Spinner* _progressSpinner = nullptr;
    QLabel* _progressDone = nullptr;
    QLabel* _progressStatus = nullptr;
    QLabel* _progressPercent = nullptr;
    QProgressBar* _progressBar = nullptr;

    QPushButton* _clearLog = nullptr;
    QPlainTextEdit* _log = nullptr;
    QPointer<QDialog> _success;
};

} // namespace tavelo

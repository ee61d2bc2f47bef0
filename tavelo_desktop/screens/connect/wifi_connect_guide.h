#pragma once
// The modal dialog that brings the computer onto a frame's own Wi-Fi network:
// shows the network name and password, wakes the frame, joins, and probes the
// frame until it answers. Open it through showWithCredentials().

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QWidget;

namespace tavelo {

class BlePresenceService;
class FrameGate;
class Spinner;

class WifiConnectGuide : public QDialog
{
    Q_OBJECT
public:
    struct Timings {
        int pollEvery = 2000;
        int checkTimeout = 5000;
        int closeDelay = 500;
        int pauseSettle = 250;
        int loopWait = 2000;
        int wakeCooldown = 25000;
        int copyMessage = 1000;
    };

    // What the dialog does outside itself: joining a network, waking the
    // frame, pausing and resuming the Bluetooth presence scan. Tests give fakes.
    struct Seams {
        std::function<QCoro::Task<WifiConnectResult>(QString ssid, QString password)> join;
        std::function<QCoro::Task<bool>(QString bleName)> wake;
        std::function<void()> pausePresence;
        std::function<void()> resumePresence;
        // Which frame the access point is, weighed against the network being joined.
        std::function<QCoro::Task<FrameLink>(FrameConfig expected, int timeoutMs)> askFrame;
        Timings timings;
    };
    // Joins through WifiConnectService, wakes through BleWakeService, asks the frame through the gate.
    static Seams applicationSeams(BlePresenceService& presence, FrameGate& gate);

    // Failed joins in a row after which the dialog stops joining and says why.
    static constexpr int kMaxFailedJoins = 3;

    WifiConnectGuide(Seams seams, std::optional<QString> apSsid, std::optional<QString> apPassword, bool autoConnect,
                     QWidget* parent = nullptr);
    // For a registered frame: its Wi-Fi name and password fill the form, and
    // its id weighs the access point's answer beside the name typed. With no
    // name to go by, an access point that cannot say which frame it is is not
    // taken for this one.
    WifiConnectGuide(Seams seams, FrameConfig frame, bool autoConnect, QWidget* parent = nullptr);
    ~WifiConnectGuide() override;

    // True when the frame answered, false when the user closed the dialog.
    static QCoro::Task<bool> showWithCredentials(QWidget* context, Seams seams, std::optional<QString> apPassword,
                                                 std::optional<QString> apSsid);
    static QCoro::Task<bool> showForFrame(QWidget* context, Seams seams, FrameConfig frame);

    std::function<void()> onConnected;
    std::function<void()> onCancel;

    // What the dialog shows, for tests and screen readers.
    QString statusText() const { return _status; }
    // The line added under the status when another frame's access point answered; empty when none did.
    QString otherFrameText() const;
    bool isConnected() const { return _connected; }
    bool credentialsConfirmed() const { return _confirmed; }
    bool autoConnectRunning() const { return _autoConnectRunning; }
    int attempts() const { return _attempts; }

    QLineEdit* ssidField() const { return _ssidField; }
    QLineEdit* passwordField() const { return _passwordField; }
    QPushButton* connectButton() const { return _connectButton; }
    QPushButton* editButton() const { return _editButton; }
    QPushButton* saveButton() const { return _saveButton; }
    QToolButton* closeButton() const { return _closeButton; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void buildUi();
    void refresh();
    void setStatus(const QString& text);
    void startPolling();
    void checkConnection();
    QCoro::Task<void> runAutoConnect();
    QCoro::Task<void> askFrame(FrameConfig expected);
    void copyValue(const QString& label, const QString& value);
    void shutDown();

    Seams _seams;
    FrameConfig _meant; // the frame being joined, as far as it is known
    bool _autoConnect = false;

    QTimer _pollTimer;
    QTimer _cooldownTimer;
    bool _connected = false;
    // Why the last join failed, once the dialog stopped joining; it stays shown until the user tries again.
    std::optional<QString> _joinFailure;
    // Another frame's access point that answered the last check, and the network that was meant. It is shown
    // beside the status, never over it: the join's reason is what the user needs.
    struct OtherFrame {
        QString reached;
        QString meant;
    };
    std::optional<OtherFrame> _otherFrame;
    int _attempts = 0;
    QString _status;
    bool _autoConnectRunning = false;
    bool _presencePaused = false;
    bool _passwordShown = false;
    bool _confirmed = false;
    bool _wakeAllowed = true;
    bool _shutDown = false;

    QLabel* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    QToolButton* _closeButton = nullptr;
    QStackedWidget* _body = nullptr;
    QWidget* _steps = nullptr;
    QWidget* _credentialsPanel = nullptr;
    QWidget* _form = nullptr;
    QLabel* _ssidValue = nullptr;
    QLabel* _passwordValue = nullptr;
    QLabel* _statusLine = nullptr;
    QLabel* _otherFrameLine = nullptr;
    QLabel* _copyMessage = nullptr;
    QPushButton* _connectButton = nullptr;
    Spinner* _spinner = nullptr;
    QPushButton* _editButton = nullptr;
    QPushButton* _saveButton = nullptr;
    QToolButton* _eyeButton = nullptr;
    QLineEdit* _ssidField = nullptr;
    QLineEdit* _passwordField = nullptr;
};

} // namespace tavelo

#pragma once
// The "Guides" page: the documentation site in an embedded browser view. The
// computer is often on a frame's own Wi-Fi, which reaches no internet: a load
// that stalls leads to a check of the frame's access point and then to a short
// explanation with "Try again" instead of an endless blank view. Made by the
// main screen at the site's root and by the frame screen's troubleshooting
// dialog at a page of its own; each opening starts afresh.

#include "tavelo_desktop/screens/guides/guides_view.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace tavelo {

class FrameGate;
class Spinner;

class GuidesScreen : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kTroubleshootingPath = QStringLiteral("/troubleshooting/#frame-not-checking-in");

    struct Options {
        QUrl baseUrl = defaultBaseUrl();
        // Whether a frame's access point answers (the computer is on a frame's
        // Wi-Fi, not the internet); without one the page cannot tell.
        FrameGate* frames = nullptr;
        GuidesViewFactory makeView = webGuidesViewFactory();
        int stallMs = 8000;     // a load still running this long leads to the probe
        int fallbackMs = 12000; // and, without a frame answering, this much more to the message
        int probeTimeoutMs = 3000;
    };

    // The documentation site: "--guides-address" for a run, else the product's.
    static QUrl defaultBaseUrl();
    // The address a page opens at: the base, the path ("/" when none) and the
    // embedding parameters, after a "?" or, when the path has one, an "&".
    static QString startAddress(const QUrl& baseUrl, const std::optional<QString>& path);

    explicit GuidesScreen(std::optional<QString> path = std::nullopt, QWidget* parent = nullptr);
    GuidesScreen(std::optional<QString> path, Options options, QWidget* parent = nullptr);
    ~GuidesScreen() override;

    QString startUrl() const { return startAddress(_options.baseUrl, _path); }
    bool isLoading() const { return _loading; }
    bool hasFailed() const { return _failed; }
    bool isOnFrameNetwork() const { return _onFrameNetwork; }
    bool isWatchdogRunning() const;
    bool isProbing() const { return _probing; }
    // No frame answered: the page waits the further while before the message.
    bool isWaitingFurther() const { return isWatchdogRunning() && _watchdogWaitsFurther; }
    // The browser view, or null where the platform has none.
    GuidesView* view() const { return _view; }
    QLabel* messageTitle() const { return _title; }
    QLabel* messageText() const { return _text; }
    QPushButton* tryAgainButton() const { return _tryAgain; }

    void tryAgain();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildMessage();
    void loadStart();
    void armStallWatchdog();
    void onStalled();
    QCoro::Task<> probeThenWait();
    QCoro::Task<> probeFrameNetwork();
    void fail();
    void redraw();
    void closePage();
    bool stillWaiting() const { return !_closed && _loading && !_failed; }

    std::optional<QString> _path;
    Options _options;
    bool _loading = true;
    bool _failed = false;
    bool _onFrameNetwork = false;
    bool _closed = false;
    bool _probing = false;
    bool _watchdogWaitsFurther = false; // else it waits for the stall
    quint64 _armed = 0; // counts armings of the watchdog
    QPointer<QTimer> _watchdog;

    QStackedWidget* _stack = nullptr;
    GuidesView* _view = nullptr;
    QWidget* _message = nullptr;
    QLabel* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _text = nullptr;
    QPushButton* _tryAgain = nullptr;
    Spinner* _spinner = nullptr;
};

} // namespace tavelo

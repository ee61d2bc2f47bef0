#pragma once
// A short message at the bottom of a window that says what just happened,
// coloured by its meaning. Any page shows one with
//     WindowNotice::show(this, Notice::success(QStringLiteral("Saved")));
// without knowing the screen around it: the notice goes to the host of the
// application window the widget belongs to (the window that opened a dialog),
// made there the first time one is shown. A window that keeps a place for it
// (a widget named WindowNoticeHost::kSlotName with a QHBoxLayout, hidden while
// no notice shows) has it stand there, and its pages make room: a notice never
// lies over a control. Elsewhere it floats above everything the window holds.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace tavelo {

struct Notice {
    enum class Kind { success, caution, failure };

    static constexpr int kDefaultMs = 4000;
    static constexpr int kCopiedMs = 2000; // "<label> copied to clipboard"

    QString text;
    Kind kind = Kind::success;
    int durationMs = kDefaultMs;
    // With an action ("Undo") the notice stays until the action runs or the
    // user closes it; durationMs is then ignored.
    QString actionLabel;
    std::function<void()> action;

    static Notice success(QString text, int durationMs = kDefaultMs);
    static Notice caution(QString text, int durationMs = kDefaultMs);
    static Notice failure(QString text, int durationMs = kDefaultMs);
    // label + " copied to clipboard", for two seconds.
    static Notice copied(const QString& label);

    Notice withAction(QString label, std::function<void()> run) &&;
};

// The bar itself: stands in the window's place for it, or floats over the
// bottom of the window and follows its size. One notice at a time; a new one
// replaces the one shown.
class WindowNoticeHost : public QFrame
{
    Q_OBJECT
public:
    // The object name of the place a window keeps for its notices.
    static inline const QString kSlotName = QStringLiteral("windowNoticeSlot");

    explicit WindowNoticeHost(QWidget* window);

    void present(Notice notice);
    void dismiss();

    bool isShowing() const { return _current.has_value(); }
    // The notice shown now, if any.
    const std::optional<Notice>& current() const { return _current; }
    QString text() const { return _current ? _current->text : QString(); }

    // When the notice shown goes by itself, in ms from when it was shown;
    // none for a notice that waits for the user.
    std::optional<int> dismissAfterMs() const;

    // Durations are multiplied by this (tests run them fast).
    void setTimeScale(qreal scale) { _timeScale = scale; }

    // The host of the widget's window, made on first use. Null for a null widget.
    static WindowNoticeHost* of(QWidget* anyWidgetInWindow);
    // The same without making one.
    static WindowNoticeHost* find(const QWidget* anyWidgetInWindow);

signals:
    void shown(const QString& text, tavelo::Notice::Kind kind);
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void restyle(Notice::Kind kind);

    std::optional<Notice> _current;
    QTimer _timer;
    qreal _timeScale = 1.0;
    QLabel* _text = nullptr;
    QPushButton* _action = nullptr;
    QToolButton* _close = nullptr;
    // Stands in the window's place when the page around it shows, else floats over the window.
    void _standWhereSeen();

    QPointer<QWidget> _window;
    QPointer<QWidget> _slot; // the window's place for it, if it keeps one
};

struct WindowNotice {
    // Shows the notice in the window that holds the widget; false without one.
    static bool show(QWidget* anyWidgetInWindow, Notice notice);
};

} // namespace tavelo

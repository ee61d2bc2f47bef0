/*
 * Shows one short message at a time in a bar that belongs to the outermost window.
 * WindowNotice::show() finds or makes the host, and present() fills the bar, moves it into the
 * window's slot or over its foot, and starts the timer. The timeout, the close button and the
 * action button all end in dismiss(). _current holds the notice on show and is empty otherwise,
 * which is how the other methods know whether one is up.
 */
#include "tavelo_desktop/widgets/window_notice.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

constexpr int kMargin = 16;    // from the window's edges
constexpr int kMaxWidth = 640; // a notice reads as one line, not a banner

struct Look {
    QRgb background;
    QRgb foreground;
};

Look lookOf(Notice::Kind kind)
{
    switch (kind) {
    case Notice::Kind::failure: return {theme::kRed, theme::kText};
    case Notice::Kind::caution: return {theme::kOrange, theme::kOnAccent};
    // Success shares the return below, which also gives the function a result after the switch.
    case Notice::Kind::success: break;
    }
    return {theme::kAccent, theme::kOnAccent};
}

// The application window a widget belongs to: a dialog's notice shows at the
// foot of the window that opened it, clear of the dialog's own buttons.
QWidget* noticeWindow(const QWidget* widget)
{
    QWidget* window = widget->window();
    // Climbs from opener to opener, so a dialog opened by another dialog still leads to the window
    // without a parent.
    while (window->parentWidget())
        window = window->parentWidget()->window();
    return window;
}

} // namespace

Notice Notice::success(QString text, int durationMs)
{
    return Notice{std::move(text), Kind::success, durationMs, {}, {}};
}

Notice Notice::caution(QString text, int durationMs)
{
    return Notice{std::move(text), Kind::caution, durationMs, {}, {}};
}

Notice Notice::failure(QString text, int durationMs)
{
    return Notice{std::move(text), Kind::failure, durationMs, {}, {}};
}

Notice Notice::copied(const QString& label)
{
    return success(label + QStringLiteral(" copied to clipboard"), kCopiedMs);
}

// Callable only on a temporary, as in Notice::success(text).withAction(label, run). With an empty
// label present() shows no button and the notice times out as usual.
Notice Notice::withAction(QString label, std::function<void()> run) &&
{
    actionLabel = std::move(label);
    action = std::move(run);
    return std::move(*this);
}

WindowNoticeHost::WindowNoticeHost(QWidget* window) : QFrame(window)
{
    setObjectName(QStringLiteral("windowNotice"));
    setAttribute(Qt::WA_StyledBackground);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("noticeText"));
    // Wrapping makes the height depend on the width, which place() takes into account.
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _text->setFont(theme::textStyle(theme::TextRole::BodyMedium).font);

    _action = new QPushButton(this);
    _action->setObjectName(QStringLiteral("noticeAction"));
    _action->setCursor(Qt::PointingHandCursor);
    _action->setFlat(true);
    connect(_action, &QPushButton::clicked, this, [this] {
        // The notice goes first: the action may show the next one.
        std::function<void()> run = _current ? _current->action : nullptr;
        dismiss();
        if (run)
            run();
    });

    _close = new QToolButton(this);
    _close->setObjectName(QStringLiteral("noticeClose"));
    _close->setToolTip(QStringLiteral("Dismiss"));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    _close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    connect(_close, &QToolButton::clicked, this, &WindowNoticeHost::dismiss);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 8, 10);
    layout->setSpacing(12);
    layout->addWidget(_text, 1);
    layout->addWidget(_action);
    layout->addWidget(_close);

    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &WindowNoticeHost::dismiss);
    QFrame::hide();
    // Where the window keeps a place for it, the notice stands there and what the
    // window shows makes room while it speaks; elsewhere (or while a full-window
    // page hides that place) it floats over the foot.
    _window = window;
    // Looked up once, so the slot and its horizontal layout must exist before the window's first
    // notice; otherwise the bar floats.
    QWidget* slot = window->findChild<QWidget*>(kSlotName);
    if (slot && qobject_cast<QHBoxLayout*>(slot->layout())) {
        _slot = slot;
        setMaximumWidth(kMaxWidth);
        _slot->hide();
    }
    // A floating bar is in no layout, so it has to watch the window for size changes.
    window->installEventFilter(this);
}

void WindowNoticeHost::_standWhereSeen()
{
    // Asks about the slot's parent, because the slot itself is hidden between notices.
    const bool inPlace = _slot && _slot->parentWidget() && _slot->parentWidget()->isVisible();
    auto* row = _slot ? qobject_cast<QHBoxLayout*>(_slot->layout()) : nullptr;
    if (inPlace && row && parentWidget() != _slot) {
        setParent(_slot);
        // As wide as the row allows up to its widest, in the middle.
        row->addStretch(1);
        // The large stretch gives the bar nearly all the width up to its maximum of 640; the two
        // small ones share what is left.
        row->addWidget(this, 1000);
        row->addStretch(1);
    } else if (!inPlace && _window && parentWidget() != _window) {
        // Empties the row so that stretches do not pile up at the next move into the slot.
        // Deleting a layout item leaves its widget alive.
        if (row)
            while (QLayoutItem* item = row->takeAt(0))
                delete item;
        setParent(_window);
    }
}

void WindowNoticeHost::present(Notice notice)
{
    // Stops the previous notice's countdown, which could otherwise close this one early.
    _timer.stop();
    restyle(notice.kind);
    _text->setText(notice.text);
    const bool hasAction = !notice.actionLabel.isEmpty();
    _action->setText(notice.actionLabel);
    _action->setVisible(hasAction);
    // Taken before the move below; as local copies they stay valid for the signal even if _current
    // changes.
    const QString text = notice.text;
    const Notice::Kind kind = notice.kind;
    const int duration = notice.durationMs;
    _current = std::move(notice);
    // Must come before place(), which measures against the current parent.
    _standWhereSeen();
    // Floating over a full-window page (the editor keeps no place for it), it passes over the page for its seconds.
    setProperty("passingNotice", parentWidget() != _slot);
    place();
    QFrame::show();
    if (_slot && parentWidget() == _slot)
        _slot->show();
    raise();
    // A time scale of 0.01 turns 4000 ms into 40. With an action no timer starts, so the notice
    // waits for the user.
    if (!hasAction)
        _timer.start(std::max(0, static_cast<int>(std::lround(duration * _timeScale))));
    emit shown(text, kind);
}

void WindowNoticeHost::dismiss()
{
    _timer.stop();
    // A repeated call ends here, so dismissed() is sent once at most for a notice. One replaced
    // through present() sends none.
    if (!_current)
        return;
    _current.reset();
    QFrame::hide();
    // Hiding the slot gives its room back to the page.
    if (_slot)
        _slot->hide();
    emit dismissed();
}

std::optional<int> WindowNoticeHost::dismissAfterMs() const
{
    if (!_current || !_timer.isActive())
        return std::nullopt;
    // The full interval, not the time still left.
    return _timer.interval();
}

void WindowNoticeHost::restyle(Notice::Kind kind)
{
    const Look look = lookOf(kind);
    // The names match those set in the constructor, which keeps each rule to its own widget.
    setStyleSheet(QStringLiteral("#windowNotice { background: %1; border-radius: 8px; }"
                                 "#noticeText { color: %2; }"
                                 "#noticeAction { color: %2; font-weight: 600; border: none; padding: 4px 8px; }"
                                 "#noticeClose { border: none; }")
                      .arg(theme::rgba(look.background, 1.0), theme::rgba(look.foreground, 1.0)));
}

void WindowNoticeHost::place()
{
    const QWidget* area = parentWidget();
    // Inside the slot the row layout sets the geometry.
    if (!area || area == _slot)
        return;
    // A window 1000 wide gives width 640 at x 180; one 400 wide gives 368 at x 16. Below 32 the
    // width stops at 0.
    const int width = std::max(0, std::min(area->width() - 2 * kMargin, kMaxWidth));
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
    setGeometry((area->width() - width) / 2, area->height() - height - kMargin, width, height);
}

bool WindowNoticeHost::eventFilter(QObject* watched, QEvent* event)
{
    // In the slot the parent is not the watched window, so nothing is done. A hidden bar is
    // skipped too, as present() places it afresh.
    if (watched == parentWidget() && event->type() == QEvent::Resize && _current)
        place();
    return QFrame::eventFilter(watched, event);
}

WindowNoticeHost* WindowNoticeHost::find(const QWidget* anyWidgetInWindow)
{
    if (!anyWidgetInWindow)
        return nullptr;
    // The search goes through all descendants, so it also finds a bar standing in the slot.
    return noticeWindow(anyWidgetInWindow)->findChild<WindowNoticeHost*>();
}

WindowNoticeHost* WindowNoticeHost::of(QWidget* anyWidgetInWindow)
{
    if (WindowNoticeHost* host = find(anyWidgetInWindow))
        return host;
    // The new host is a child of the window, which therefore owns it and lets find() return it
    // next time.
    return anyWidgetInWindow ? new WindowNoticeHost(noticeWindow(anyWidgetInWindow)) : nullptr;
}

bool WindowNotice::show(QWidget* anyWidgetInWindow, Notice notice)
{
    WindowNoticeHost* host = WindowNoticeHost::of(anyWidgetInWindow);
    if (!host)
        return false;
    host->present(std::move(notice));
    return true;
}

} // namespace tavelo

/*
 * Lays a modal sheet over a whole window and moves a panel in from the right. One number, _shown,
 * runs from 0 to 1 and sets both the panel's position and the strength of the dimming. slide()
 * drives it, by animation or in one jump, and layOut() turns it into geometry. Closing goes one
 * way: dismiss() marks the sheet, gives the focus back, emits closed() and slides out, after which
 * the sheet deletes itself.
 */
#include "tavelo_desktop/widgets/side_sheet.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {
constexpr qreal kScrimOpacity = 0.55;
constexpr int kShadowWidth = 14;
} // namespace

int SideSheet::standardWidth(int windowWidth)
{
    if (windowWidth > 1200)
        return 480;
    // A window 1000 wide gives 420; 800 gives 336, raised to 380; 1200 gives 504, cut to 480, so
    // the width does not jump at the limit above.
    return std::clamp(static_cast<int>(std::lround(windowWidth * 0.42)), 380, 480);
}

SideSheet* SideSheet::open(QWidget* anyWidgetInWindow, QWidget* content, Options options)
{
    // The sheet becomes a child of the top-level window, which owns it until it deletes itself.
    // The given widget must not be null.
    auto* sheet = new SideSheet(anyWidgetInWindow->window(), content, std::move(options));
    sheet->show();
    sheet->raise();
    sheet->slide(true);
    return sheet;
}

SideSheet::SideSheet(QWidget* window, QWidget* content, Options options)
    : QWidget(window), _options(std::move(options)), _content(content)
{
    setObjectName(QStringLiteral("sideSheet"));
    setFocusPolicy(Qt::StrongFocus);
    // Read before slide() moves the focus to the content, as dismiss() returns it to this widget.
    _previousFocus = QApplication::focusWidget();

    _panel = new QWidget(this);
    _panel->setObjectName(QStringLiteral("sideSheetPanel"));
    _panel->setAttribute(Qt::WA_StyledBackground);
    _panel->setStyleSheet(QStringLiteral("#sideSheetPanel { background: %1; border-left: 1px solid %2; }")
                              .arg(theme::rgba(theme::kWindowBackground, 1.0), theme::rgba(theme::kAccent, 0.12)));
    auto* layout = new QVBoxLayout(_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the content a child of the panel, so it is deleted along with the sheet.
    layout->addWidget(content);

    _animation = new QVariantAnimation(this);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _shown = value.toReal();
        layOut();
        update();
    });
    // This also fires at the end of the slide in, where _closing is still false and the sheet must
    // stay.
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        if (_closing)
            deleteLater();
    });
    // A child widget does not follow its parent's size by itself, so the sheet watches the window
    // for resizes.
    window->installEventFilter(this);
    layOut();
}

void SideSheet::layOut()
{
    const QWidget* window = parentWidget();
    setGeometry(window->rect());
    // As wide as asked, or as its content needs when that is more; never wider than the window.
    const int wanted = std::max(_options.width(window->width()), _panel->minimumSizeHint().width());
    const int width = std::min(wanted, window->width());
    // The panel keeps its full width and is pushed past the right edge. With a window of 1000, a
    // panel of 420 and _shown at 0.5, x is 1000 - 210 = 790.
    const int x = window->width() - static_cast<int>(std::lround(width * _shown));
    _panel->setGeometry(x, 0, width, window->height());
}

void SideSheet::slide(bool in)
{
    _animation->stop();
    const qreal target = in ? 1.0 : 0.0;
    // Without an animation there is no finished signal, so this branch has to delete the sheet
    // itself.
    if (_options.slideMs <= 0) {
        _shown = target;
        layOut();
        if (!in)
            deleteLater();
    } else {
        // Starts from the current position, so a sheet dismissed halfway in turns back from there
        // without a jump.
        _animation->setStartValue(_shown);
        _animation->setEndValue(target);
        _animation->setDuration(_options.slideMs);
        _animation->setEasingCurve(in ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
        _animation->start();
    }
    if (in)
        _content->setFocus(Qt::PopupFocusReason);
}

void SideSheet::dismiss()
{
    // A second call does nothing, so closed() is emitted once per sheet.
    if (_closing)
        return;
    _closing = true;
    setAttribute(Qt::WA_TransparentForMouseEvents); // the window is usable again at once
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Emitted before the slide starts, while the sheet is still in view. A receiver must not
    // delete the sheet directly, because slide() runs on it next.
    emit closed();
    slide(false);
}

bool SideSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        layOut();
    return QWidget::eventFilter(watched, event);
}

void SideSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Fully open, the alpha is 255 * 0.55, cut to 140; it fades with the panel.
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(255 * kScrimOpacity * _shown)));
    // A soft shadow along the panel's left edge lifts it off the window.
    const QRect edge(_panel->x() - kShadowWidth, 0, kShadowWidth, height());
    QLinearGradient shadow(edge.topLeft(), edge.topRight());
    shadow.setColorAt(0.0, QColor(0, 0, 0, 0));
    shadow.setColorAt(1.0, QColor(0, 0, 0, static_cast<int>(110 * _shown)));
    painter.fillRect(edge, shadow);
}

void SideSheet::mousePressEvent(QMouseEvent* event)
{
    // The sheet is modal: presses outside the panel never reach the window.
    if (_options.dismissible && !_panel->geometry().contains(event->position().toPoint()))
        dismiss();
    // Accepted even when the sheet cannot be dismissed, since an ignored press would go on to the
    // parent window.
    event->accept();
}

void SideSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && _options.dismissible) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool SideSheet::focusNextPrevChild(bool next)
{
    QWidget* current = QApplication::focusWidget();
    QWidget* candidate = current ? current : _panel;
    // The chain is a ring through the whole window; stop after one round.
    for (int steps = 0; steps < 2000; ++steps) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        // With no focused widget this never matches, and the step limit ends the walk.
        if (candidate == current)
            break;
        if (_panel->isAncestorOf(candidate) && (candidate->focusPolicy() & Qt::TabFocus) && candidate->isVisible()
            && candidate->isEnabled()) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // True even if no other widget qualifies: Tab counts as handled and the focus stays where it
    // is.
    return true;
}

} // namespace tavelo

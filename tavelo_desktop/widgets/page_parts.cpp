/*
 * Builds the pieces that pages and dialogs share: styled and icon labels, slim scroll bars, a bare
 * modal dialog, a vertical scroll area and two button style sheets. Most functions are independent
 * and return a new widget or a style string for the caller to place. fitDialogToText() instead
 * adjusts an existing dialog, and it needs the layout and its contents to be in place.
 */
#include "tavelo_desktop/widgets/page_parts.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QDialog>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

QLabel* styledLabel(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent, bool wordWrap)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(wordWrap);
    // The role supplies the text style, and its colour is replaced by the caller's before it is
    // applied.
    TextStyle style = theme::textStyle(role);
    style.color = color;
    style.applyTo(label);
    return label;
}

QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Rendered for the parent's pixel ratio; with no parent, iconPixmap() falls back to the
    // application's.
    label->setPixmap(theme::iconPixmap(name, color, size, parent));
    label->setFixedSize(size, size);
    label->setProperty("iconName", name); // which icon, for whoever reads the page
    return label;
}

void slimScrollBar(QScrollBar* bar)
{
    // A slim bar without arrows, in the text colour, as the rest of the theme.
    if (bar->orientation() == Qt::Horizontal) {
        // The first arg() call fills %1 with the width, the second fills %2 and %3 with the
        // resting and hovered handle colours, at 0.18 and 0.32 opacity.
        bar->setStyleSheet(
            QStringLiteral("QScrollBar:horizontal { background: transparent; height: %1px; margin: 2px 2px 0 2px; }"
                           "QScrollBar::handle:horizontal { background: %2; border-radius: 3px; min-width: 32px; }"
                           "QScrollBar::handle:horizontal:hover { background: %3; }"
                           "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
                           "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
                .arg(kSlimScrollBarWidth)
                .arg(theme::rgba(theme::kText, 0.18), theme::rgba(theme::kText, 0.32)));
        return;
    }
    bar->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: %1px; margin: 2px 2px 2px 0; }"
                       "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 32px; }"
                       "QScrollBar::handle:vertical:hover { background: %3; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(kSlimScrollBarWidth)
            .arg(theme::rgba(theme::kText, 0.18), theme::rgba(theme::kText, 0.32)));
}

QDialog* pageDialog(QWidget* parent, const QString& objectName, const QString& title, const QSize& size)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setFixedSize(size);
    // The rule names the dialog by its object name, so the background is not applied to child
    // widgets as a bare property would be. The name must therefore be usable as a style sheet
    // identifier.
    dialog->setStyleSheet(
        QStringLiteral("#%1 { background: %2; }").arg(objectName, theme::rgba(theme::kWindowBackground, 1.0)));
    // The layout is there from the start and has no margins; callers add to dialog->layout()
    // rather than setting another.
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    return dialog;
}

// Gives a dialog of limited width the height its wrapped text needs. It does nothing without a
// height-for-width layout, or when the height is fixed, as it is for a dialog from pageDialog().
void fitDialogToText(QDialog* dialog)
{
    // Style sheet fonts and paddings are applied by polishing, and the measurements below depend
    // on them.
    dialog->ensurePolished();
    QLayout* layout = dialog->layout();
    if (!layout || !layout->hasHeightForWidth() || dialog->minimumHeight() == dialog->maximumHeight())
        return;
    layout->activate();
    // Unbounded, the window takes the width it wishes and the height for it already.
    if (dialog->sizeHint().width() <= dialog->maximumWidth())
        return;
    const int width = dialog->maximumWidth();
    // With a maximum width of 480 and a wish for 700, the text wraps at 480 and needs more height
    // than the size hint tells. If that comes to 260, the minimum height becomes at least 260.
    const int height = layout->totalHeightForWidth(width);
    if (height <= 0)
        return;
    // Only ever raises the minimum, so a larger one set by the caller stands.
    dialog->setMinimumHeight(std::max(dialog->minimumHeight(), height));
    dialog->resize(width, height);
}

QScrollArea* verticalScroll(QWidget* body, QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width and grows at least to the height its layout needs,
    // which is what makes rows wrap and only the vertical bar scroll.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->setAutoFillBackground(false);
    // Never wider than what shows it: its rows wrap or elide to the width they get, and
    // nothing can scroll the column sideways out of reach.
    body->setSizePolicy(QSizePolicy::Ignored, body->sizePolicy().verticalPolicy());
    // From here the scroll area owns the body and deletes it along with itself.
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    slimScrollBar(scroll->verticalScrollBar());
    wheelOnlyWhenFocused(body);
    return scroll;
}

QString outlinedButtonStyle(const QString& padding, int radius)
{
    // All five values go in through one arg() call, so the order is by number and not by place: %4
    // is the radius and %5 the padding, though %3 appears after them.
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: %4px;"
                          " padding: %5; font-weight: 600; }"
                          "QPushButton:hover { background: %3; }")
               .arg(theme::rgba(theme::kAccent, 1.0), theme::rgba(theme::kAccent, 0.6),
                    theme::rgba(theme::kAccent, 0.1), QString::number(radius), padding)
           + theme::disabledButtonRule(QStringLiteral("QPushButton"), true);
}

QString filledButtonStyle(QRgb background, const QString& padding, int radius, bool bold)
{
    // The optional weight fills %5 inside the braces; when not bold it leaves nothing behind. The
    // disabled rule follows as a separate block, since among rules of equal weight the later one
    // wins.
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: %4;%5 }")
               .arg(theme::rgba(background, 1.0), theme::rgba(theme::kOnAccent, 1.0), QString::number(radius), padding,
                    bold ? QStringLiteral(" font-weight: 600;") : QString())
           + theme::disabledButtonRule(QStringLiteral("QPushButton"));
}

} // namespace tavelo

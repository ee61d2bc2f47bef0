/*
 * Builds small themed widgets and pictures whose colours come from the caller. Each function that
 * creates a widget hands it to the given parent, which then owns and deletes it. Icon labels,
 * cards, chips and bars get their colours from a separate restyling function, which can be called
 * again on the finished widget when its state changes. The style sheet ones replace the whole
 * sheet, so nothing of the earlier colour remains. No state is kept between calls.
 */
#include "tavelo_desktop/screens/firmware/firmware_look.h"

#include "tavelo_desktop/widgets/icons.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>

namespace tavelo::firmware_look {

namespace {
// Multiplies the opacity by the colour's own alpha instead of replacing it: a half-transparent
// colour at 0.10 comes out at 0.05, and 1.0 keeps the colour as it is.
QString css(const QColor& color, qreal opacity) { return theme::rgba(color.rgba(), opacity * color.alphaF()); }
} // namespace

QIcon icon(const QString& name, const QColor& color) { return theme::icon(name, color); }

// Swaps the picture but leaves the label's size alone, so a label from iconLabel should get the
// size it was made with.
void setIcon(QLabel* label, const QString& name, const QColor& color, int size)
{
    label->setPixmap(theme::iconPixmap(name, color, size, label));
}

QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    setIcon(label, name, color, size);
    return label;
}

QLabel* text(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // A local copy, so the colour set here stays with this label and does not change the role's
    // style elsewhere.
    TextStyle style = theme::textStyle(role);
    style.color = color;
    style.applyTo(label);
    return label;
}

QFrame* card(const QString& objectName, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    // Must come before tintCard, which builds its selector from this name. The name has to be
    // non-empty and valid as a style sheet id, and renaming the card later would stop the rule
    // from matching.
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground);
    tintCard(frame, std::nullopt);
    return frame;
}

// Without a tint the card returns to its neutral look. The id selector keeps the border and fill
// off the widgets inside the card, which inherit its style sheet.
void tintCard(QFrame* card, const std::optional<QColor>& tint)
{
    const QString name = card->objectName();
    if (!tint) {
        card->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                                .arg(name, theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kText, 0.06)));
        return;
    }
    card->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                            .arg(name, css(*tint, 0.10), css(*tint, 0.35)));
}

void styleChip(QLabel* chip, const QColor& color)
{
    chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 2px 8px; }")
                            .arg(css(color, 1.0), css(color, 0.18)));
}

QLabel* chip(const QString& text, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(theme::textStyle(theme::TextRole::LabelMedium).font);
    styleChip(label, color);
    return label;
}

// The text label starts empty and the caller fills it through textOut, which may be null. The
// label belongs to the chip, so the pointer is valid only as long as the chip lives.
QWidget* iconChip(const QString& iconName, const QColor& color, QWidget* parent, QLabel** textOut)
{
    auto* chip = new QFrame(parent);
    chip->setObjectName(QStringLiteral("iconChip"));
    chip->setAttribute(Qt::WA_StyledBackground);
    chip->setStyleSheet(QStringLiteral("#iconChip { background: %1; border-radius: 8px; }").arg(css(color, 0.14)));
    auto* layout = new QHBoxLayout(chip);
    layout->setContentsMargins(8, 3, 10, 3);
    layout->setSpacing(6);
    layout->addWidget(iconLabel(iconName, color, 14, chip));
    auto* label = new QLabel(chip);
    monoFont(color, {12.0, 500, {}, {}}, theme::textStyle(theme::TextRole::LabelMedium).font).applyTo(label);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    if (textOut)
        *textOut = label;
    return chip;
}

void styleBar(QProgressBar* bar, const QColor& color)
{
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                           .arg(theme::rgba(theme::kText, 0.1), css(color, 1.0)));
}

QProgressBar* thinBar(const QColor& color, QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // Values are thousandths: 425 fills 42.5 percent of the bar.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    styleBar(bar, color);
    return bar;
}

QPixmap badge(const QString& text, const QColor& color, qreal devicePixelRatio)
{
    QFont font = theme::textStyle(theme::TextRole::LabelSmall).font;
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    // Measured only after weight and letter spacing are set, since both change the text's width.
    const QFontMetrics metrics(font);
    const QSize size(metrics.horizontalAdvance(text) + 12, metrics.height() + 4);
    // The size is in logical pixels and the pixmap in device pixels: a 52 by 18 badge at ratio 2
    // gets 104 by 36. Setting the ratio before painting lets the drawing below use logical
    // coordinates.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so it is cleared to keep the corners outside the
    // rounded shape transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = color;
    fill.setAlphaF(0.2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 4, 4);
    painter.setPen(color);
    painter.setFont(font);
    painter.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, text);
    return pixmap;
}

} // namespace tavelo::firmware_look

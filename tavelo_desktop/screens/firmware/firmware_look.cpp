#include "tavelo_desktop/screens/firmware/firmware_look.h"

#include <QFrame>
#include <QLabel>

namespace tavelo::firmware_look {

namespace {
QString css(const QColor& color, qreal opacity)
{
    return theme::rgba(color.rgba(), opacity * color.alphaF());
}
} // namespace

QIcon icon(const QString&, const QColor&)
{
    return {};
}

void setIcon(QLabel* label, const QString& name, const QColor& color, int size)
{
    label->setPixmap(icon(name, color).pixmap(size, size));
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
    TextStyle style = theme::textStyle(role);
    style.color = color;
    style.applyTo(label);
    return label;
}

QFrame* card(const QString& objectName, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground);
    tintCard(frame, std::nullopt);
    return frame;
}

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

} // namespace tavelo::firmware_look

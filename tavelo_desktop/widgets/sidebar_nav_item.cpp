#include "tavelo_desktop/widgets/sidebar_nav_item.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavelo {

using theme::rgba;

SidebarNavItem::SidebarNavItem(const QString& icon, const QString& label, const QString& subtitle, QWidget* parent)
    : TappableFrame(parent)
{
    setObjectName(QStringLiteral("navItem"));
    setCursor(Qt::PointingHandCursor);

    _iconName = icon;
    _icon = new QLabel(this);
    _icon->setFixedWidth(22);
    _label = new QLabel(label, this);
    _label->setObjectName(QStringLiteral("navLabel"));
    _dot = new QLabel(this);
    _dot->setPixmap(theme::dot(6, QColor::fromRgba(theme::kAccent), this));
    _dot->hide();
    _subtitle = new QLabel(subtitle, this);
    _subtitle->setObjectName(QStringLiteral("navSubtitle"));

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(_label);
    titleRow->addWidget(_dot);
    titleRow->addStretch(1);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addLayout(titleRow);
    texts->addWidget(_subtitle);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(10);
    layout->addWidget(_icon);
    layout->addLayout(texts, 1);
    restyle();
}

QString SidebarNavItem::label() const { return _label->text(); }
QString SidebarNavItem::subtitle() const { return _subtitle->text(); }

void SidebarNavItem::setSelected(bool selected)
{
    _selected = selected;
    restyle();
}

void SidebarNavItem::setActive(bool active, const QString& subtitle)
{
    const bool changed = active != _active;
    _active = active;
    _subtitle->setText(subtitle);
    _dot->setVisible(active);
    if (changed) {
        if (active) {
            _glow = new QGraphicsDropShadowEffect(this);
            _glow->setOffset(0, 0);
            _glow->setBlurRadius(16);
            setGraphicsEffect(_glow);
            _dotOpacity = new QGraphicsOpacityEffect(_dot);
            _dot->setGraphicsEffect(_dotOpacity);
            setPulse(1.0);
        } else {
            setGraphicsEffect(nullptr); // deletes the effect
            _dot->setGraphicsEffect(nullptr);
            _glow = nullptr;
            _dotOpacity = nullptr;
        }
        restyle();
    }
}

void SidebarNavItem::setPulse(qreal value)
{
    if (!_active || !_glow)
        return;
    QColor glow = QColor::fromRgba(theme::kAccent);
    glow.setAlphaF(0.35 * value);
    _glow->setColor(glow);
    _dotOpacity->setOpacity(value);
}

void SidebarNavItem::restyle()
{
    setStyleSheet(_selected
                      ? QStringLiteral("#navItem { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(rgba(theme::kAccent, 0.15), rgba(theme::kAccent, 1.0))
                      : QStringLiteral(
                          "#navItem { background: transparent; border: 1px solid transparent; border-radius: 10px; }"));
    // Selected: the filled icon in the accent; otherwise the outlined one at half strength.
    QColor iconColour = QColor::fromRgba(theme::kAccent);
    iconColour.setAlphaF(_selected ? 1.0 : 0.5);
    _icon->setPixmap(
        theme::iconPixmap(_selected ? _iconName + QStringLiteral("-fill") : _iconName, iconColour, 20, this));

    TextStyle label = theme::textStyle(theme::TextRole::BodyMedium);
    label.font.setWeight(_selected ? QFont::Medium : QFont::Normal);
    label.color = _selected ? QColor::fromRgba(theme::kText) : QColor(255, 255, 255, 178);
    label.applyTo(_label);

    TextStyle sub = theme::textStyle(theme::TextRole::LabelSmall);
    sub.color = QColor(255, 255, 255, _active ? 200 : 110);
    sub.applyTo(_subtitle);
}

} // namespace tavelo

#include "tavelo_desktop/widgets/sidebar_nav_item.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <utility>

// Qt's own blur, the one its drop shadow uses (exported, not in a public header):
// the cached glow then looks exactly like the shadow it replaces.
Q_WIDGETS_EXPORT void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality, bool alphaOnly,
                                   int transposed = 0);

namespace tavelo {

using theme::rgba;

constexpr qreal kGlowAlpha = 0.9; // of the dot's halo at the pulse's peak

// The halo around an active entry's dot. A drop shadow would blur the dot
// again at every pulse step; this one blurs it once per size and colour and
// then only draws that picture at the pulse's strength. Its margins are the
// drop shadow's.
class SidebarNavItem::CachedGlow : public QGraphicsDropShadowEffect
{
public:
    explicit CachedGlow(QObject* parent) : QGraphicsDropShadowEffect(parent)
    {
        setOffset(0, 0);
        setBlurRadius(16);
        setColor(QColor::fromRgba(theme::kAccent));
    }

    void setStrength(qreal strength)
    {
        if (strength == _strength)
            return;
        _strength = strength;
        update();
    }

    int renders() const { return _renders; }

protected:
    void draw(QPainter* painter) override
    {
        const QRect bounds = boundingRect().toAlignedRect();
        if (_glow.isNull() || _glowBounds != bounds || _glowColour != color()) {
            // Taken as Qt's drop shadow takes it; kept relative to the entry.
            QPoint offset;
            const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, PadToEffectiveBoundingRect);
            if (source.isNull()) {
                drawSource(painter);
                return;
            }
            QImage shape(source.size(), QImage::Format_ARGB32_Premultiplied);
            shape.setDevicePixelRatio(source.devicePixelRatio());
            shape.fill(0);
            {
                QPainter p(&shape);
                p.setCompositionMode(QPainter::CompositionMode_Source);
                p.drawPixmap(0, 0, source);
            }
            QImage blurred(shape.size(), QImage::Format_ARGB32_Premultiplied);
            blurred.setDevicePixelRatio(shape.devicePixelRatio());
            blurred.fill(0);
            {
                QPainter p(&blurred);
                qt_blurImage(&p, shape, blurRadius(), false, true);
            }
            {
                QPainter p(&blurred);
                p.setCompositionMode(QPainter::CompositionMode_SourceIn);
                p.fillRect(blurred.rect(), color());
            }
            _glow = QPixmap::fromImage(std::move(blurred));
            _glowOffset = offset - painter->worldTransform().map(QPointF()).toPoint();
            _glowBounds = bounds;
            _glowColour = color();
            ++_renders;
        }
        if (_strength > 0) {
            const qreal opacity = painter->opacity();
            painter->setOpacity(opacity * _strength);
            painter->drawPixmap(_glowOffset, _glow);
            painter->setOpacity(opacity);
        }
        drawSource(painter);
    }

private:
    QPixmap _glow;
    QPoint _glowOffset;
    QRect _glowBounds;
    QColor _glowColour;
    qreal _strength = 1.0;
    int _renders = 0;
};

SidebarNavItem::SidebarNavItem(const QString& icon, const QString& label, const QString& subtitle, QWidget* parent)
    : TappableFrame(parent)
{
    setObjectName(QStringLiteral("navItem"));
    setCursor(Qt::PointingHandCursor);
    // One entry of the sidebar's navigation; "selected" says it is the current one.
    setProperty("navigationEntry", true);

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
    setProperty("selected", selected);
    restyle();
}

void SidebarNavItem::setActive(bool active, const QString& subtitle)
{
    const bool changed = active != _active;
    const bool newText = subtitle != _subtitle->text();
    _active = active;
    _subtitle->setText(subtitle);
    _dot->setVisible(active);
    Q_UNUSED(newText);
    if (changed) {
        // Only the dot glows: a glowing entry would read as the selected one.
        if (active) {
            _glow = new CachedGlow(_dot);
            _dot->setGraphicsEffect(_glow);
            setPulse(1.0);
        } else {
            _dot->setGraphicsEffect(nullptr); // deletes the effect
            _glow = nullptr;
        }
        restyle();
    }
}

int SidebarNavItem::glowRenders() const { return _glow ? _glow->renders() : 0; }

void SidebarNavItem::setPulse(qreal value)
{
    if (!_active || !_glow)
        return;
    _glow->setStrength(kGlowAlpha * value);
    // The dot fades by its own colour: an effect inside the glow's source
    // would render offscreen again at every step.
    QColor dot = QColor::fromRgba(theme::kAccent);
    dot.setAlphaF(value);
    _dot->setPixmap(theme::dot(6, dot, this));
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

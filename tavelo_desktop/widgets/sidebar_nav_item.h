#pragma once
// One navigation entry of the sidebar: icon (a Material Symbols name; the
// filled variant shows while selected), label and a subtitle below it.
// An active entry shows a small accent dot after its label, with a halo that
// pulses; only the selected entry is tinted and outlined, so one entry reads
// as current.

#include "tavelo_desktop/widgets/tappable_frame.h"

class QLabel;

namespace tavelo {

class SidebarNavItem : public TappableFrame
{
    Q_OBJECT
public:
    SidebarNavItem(const QString& icon, const QString& label, const QString& subtitle, QWidget* parent = nullptr);

    void setSelected(bool selected);
    void setActive(bool active, const QString& subtitle);
    // The pulse value (0.3 to 1.0) an active entry's dot and its halo follow.
    void setPulse(qreal value);

    QString label() const;
    QString subtitle() const;
    bool isSelected() const { return _selected; }
    bool isActive() const { return _active; }
    // How many times the halo has been blurred (it is drawn from a cache).
    int glowRenders() const;

private:
    class CachedGlow;
    void restyle();

    QString _iconName;
    QLabel* _icon = nullptr;
    QLabel* _label = nullptr;
    QLabel* _dot = nullptr;
    QLabel* _subtitle = nullptr;
    bool _selected = false;
    bool _active = false;
    CachedGlow* _glow = nullptr;
};

} // namespace tavelo

/*
 * Builds a row of flat buttons and styles them by the selected index. A click only emits
 * tabClicked; the look changes when the owner calls setSelected, so the owner decides whether a
 * click switches the page.
 */
#include "tavelo_desktop/screens/frame_detail/frame_tab_bar.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace tavelo {

FrameTabBar::FrameTabBar(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(24);
    const QStringList names{QStringLiteral("Photos"), QStringLiteral("Schedule"), QStringLiteral("Settings")};
    for (int i = 0; i < names.size(); ++i) {
        auto* tab = new QPushButton(names[i], this);
        tab->setObjectName(QStringLiteral("frameTab"));
        tab->setCursor(Qt::PointingHandCursor);
        tab->setFlat(true);
        // i is captured by value, so each button reports its own position, which is also its index
        // in _tabs.
        connect(tab, &QPushButton::clicked, this, [this, i] { emit tabClicked(i); });
        _tabs << tab;
        row->addWidget(tab);
    }
    row->addStretch(1);
    setSelected(0);
}

void FrameTabBar::setSelected(int index)
{
    // Restyles all tabs, not just the two that change. An index that no tab has leaves them all
    // dim.
    _selected = index;
    for (int i = 0; i < _tabs.size(); ++i) {
        const bool on = i == index;
        QFont font = theme::textStyle(theme::TextRole::TitleSmall).font;
        font.setPixelSize(15);
        font.setWeight(on ? QFont::Bold : QFont::Normal);
        _tabs[i]->setFont(font);
        // An unselected tab keeps a transparent 2 px underline, so its text does not move when the
        // accent colour appears. Keyboard focus shows there as a fainter accent.
        _tabs[i]->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: transparent; border: none; border-bottom: 2px solid %2;"
                           " border-radius: 0; padding: 6px 2px; }"
                           "QPushButton:hover { color: %3; }"
                           "QPushButton:focus { outline: none; border-bottom-color: %4; }")
                .arg(on ? theme::rgba(theme::kText, 1.0) : theme::rgba(theme::kText, 0.55),
                     on ? theme::rgba(theme::kAccent, 1.0) : QStringLiteral("transparent"),
                     theme::rgba(theme::kText, 0.9),
                     on ? theme::rgba(theme::kAccent, 1.0) : theme::rgba(theme::kAccent, 0.4)));
    }
}

} // namespace tavelo

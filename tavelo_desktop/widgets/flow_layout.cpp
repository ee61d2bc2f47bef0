#include "tavelo_desktop/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace tavelo {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

void FlowLayout::addTrailingWidget(QWidget* widget)
{
    addWidget(widget);
    _trailing = _items.back();
}

void FlowLayout::addGrowingWidget(QWidget* widget)
{
    addWidget(widget);
    _growing = _items.back();
}

QLayoutItem* FlowLayout::itemAt(int index) const { return _items.value(index); }

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= _items.size())
        return nullptr;
    if (_items.at(index) == _trailing)
        _trailing = nullptr;
    if (_items.at(index) == _growing)
        _growing = nullptr;
    return _items.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const
{
    // As narrow as the widest item: everything else wraps.
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = spacing();
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // The items of the line being filled, placed once its height is known:
    // each centred on the line, so a label sits level with the buttons beside it.
    QList<std::pair<QLayoutItem*, QRect>> line;
    const auto placeLine = [&] {
        // The growing item takes the width left at the line's end; what follows it moves right.
        const auto growing =
            std::find_if(line.begin(), line.end(), [this](const auto& placed) { return placed.first == _growing; });
        const bool trailed =
            std::any_of(line.cbegin(), line.cend(), [this](const auto& placed) { return placed.first == _trailing; });
        if (growing != line.end() && !trailed) {
            const int free = area.right() - line.back().second.right();
            const int room = growing->first->maximumSize().width() - growing->second.width();
            const int grow = std::max(0, std::min(free, room));
            growing->second.setWidth(growing->second.width() + grow);
            for (auto after = growing + 1; after != line.end(); ++after)
                after->second.translate(grow, 0);
        }
        if (apply)
            for (const auto& [item, box] : line)
                item->setGeometry(box.translated(0, _topAligned ? 0 : (lineHeight - box.height()) / 2));
        line.clear();
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        QSize hint = item->sizeHint();
        hint.setWidth(std::min(hint.width(), std::max(area.width(), item->minimumSize().width())));
        // A new line when this item would pass the right edge (never for the first on a line).
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            placeLine();
            x = area.x();
            y += lineHeight + gap;
            lineHeight = 0;
        }
        // The trailing item ends its line at the right edge.
        const int left = item == _trailing ? std::max(x, area.right() + 1 - hint.width()) : x;
        line.append({item, QRect(QPoint(left, y), hint)});
        x = left + hint.width() + gap;
        lineHeight = std::max(lineHeight, hint.height());
    }
    placeLine();
    const QMargins m = contentsMargins();
    return y + lineHeight - rect.y() + m.bottom();
}

} // namespace tavelo

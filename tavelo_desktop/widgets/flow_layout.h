#pragma once
// A layout that lines its widgets up left to right and wraps them onto the
// next line when the width runs out (chips, tags, a toolbar). Its height
// follows the width it is given; an item wider than a whole line gets the
// line's width. A trailing widget sits at the right end of the last line; a
// growing widget takes the width its line leaves free (a field beside its label).

#include <QLayout>
#include <QList>

namespace tavelo {

class FlowLayout : public QLayout
{
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    // Added last: the widget that ends the last line at its right edge (a toolbar's main action).
    void addTrailingWidget(QWidget* widget);
    // Added like any other; on its line it also takes the width left free at the line's end.
    void addGrowingWidget(QWidget* widget);
    // Items of different heights on a line: centred on it (the default, for chips beside labels) or at its top.
    void setTopAligned(bool top) { _topAligned = top; }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return static_cast<int>(_items.size()); }

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (only measures unless `apply`); the height used.
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    QLayoutItem* _trailing = nullptr;
    QLayoutItem* _growing = nullptr;
    bool _topAligned = false;
};

} // namespace tavelo

#pragma once
// The frame page's row of tabs, "Photos", "Schedule" and "Settings": the
// selected one bold with an accent underline, the others dim. The selection
// lives in the page only.

#include <QList>
#include <QWidget>

class QPushButton;

namespace tavelo {

class FrameTabBar : public QWidget
{
    Q_OBJECT
public:
    explicit FrameTabBar(QWidget* parent = nullptr);

    void setSelected(int index);
    int selected() const { return _selected; }
    QPushButton* tab(int index) const { return _tabs.value(index); }

signals:
    void tabClicked(int index);

private:
    QList<QPushButton*> _tabs;
    int _selected = 0;
};

} // namespace tavelo

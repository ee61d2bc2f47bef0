// The flow layout's growing widget: it takes the width its line leaves free,
// on a line shared with others and on a line of its own.
#include "tavelo_desktop/widgets/flow_layout.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

QWidget* box(QWidget* parent, int width)
{
    auto* widget = new QWidget(parent);
    widget->setMinimumSize(width, 20);
    widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return widget;
}

} // namespace

TEST(FlowLayout, TheGrowingWidgetTakesTheFreeWidthOfItsLine)
{
    struct Case {
        int width;
        int fieldWidth; // the growing widget's
        int after;      // where the widget after it starts (y for a new line)
        bool wrapped;
    };
    // 100 + 10 + 120 + 10 + 150 = 390: one line from 390, else the last on a line of its own below.
    for (const Case& c :
         {Case{600, 330, 450, false}, Case{470, 200, 320, false}, Case{380, 270, 30, true}, Case{250, 140, 30, true}}) {
        QWidget parent;
        auto* flow = new FlowLayout(&parent, 10);
        QWidget* label = box(&parent, 100);
        QWidget* field = box(&parent, 120);
        QWidget* last = box(&parent, 150);
        flow->addWidget(label);
        flow->addGrowingWidget(field);
        flow->addWidget(last);
        parent.resize(c.width, 100);
        flow->setGeometry(QRect(0, 0, c.width, 100));
        EXPECT_EQ(field->width(), c.fieldWidth) << c.width;
        if (c.wrapped) {
            EXPECT_EQ(last->y(), c.after) << c.width;
        } else {
            EXPECT_EQ(last->x(), c.after) << c.width;
            EXPECT_EQ(last->geometry().right(), c.width - 1) << "the line ends at the edge, " << c.width;
        }
    }
}

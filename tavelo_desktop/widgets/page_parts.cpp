#include "tavelo_desktop/widgets/page_parts.h"

#include <QLabel>
#include <QScrollArea>

namespace tavelo {

QLabel* styledLabel(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent, bool wordWrap)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(wordWrap);
    TextStyle style = theme::textStyle(role);
    style.color = color;
    style.applyTo(label);
    return label;
}

QScrollArea* verticalScroll(QWidget* body, QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

} // namespace tavelo

/*
 * Keeps full-window pages in last-in, first-out order and carries the keyboard focus across it.
 * Pushing records which widget of the covered page had the focus, and popping walks that list
 * backwards, so the page uncovered gets its own focus back. Pages added or removed by other means
 * would put the list out of step.
 */
#include "tavelo_desktop/widgets/page_stack.h"

#include <QApplication>

namespace tavelo {

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("pageStack")); }

PageStack* PageStack::of(const QWidget* widget)
{
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(w))
            return stack;
    }
    return nullptr;
}

void PageStack::push(QWidget* page)
{
    if (!page || indexOf(page) >= 0)
        return;
    if (count() > 0) {
        QWidget* focused = QApplication::focusWidget();
        // A null entry is stored when the focus lay elsewhere, so entries and covered pages still
        // match in number.
        _focus.append(focused && currentWidget()->isAncestorOf(focused) ? focused : nullptr);
    }
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
    emit pagePushed(page);
}

bool PageStack::pop(QWidget* page)
{
    const int from = page ? indexOf(page) : count() - 1;
    // Refuses index 0, and also -1, which an empty stack or a page not on this stack gives.
    if (from < 1)
        return false;
    // _focus holds one entry per page below the top: taking the last with each
    // removed page leaves the focus of the page that shows again.
    QPointer<QWidget> focus;
    while (count() > from) {
        QWidget* gone = widget(count() - 1);
        removeWidget(gone);
        gone->hide();
        gone->deleteLater();
        focus = _focus.isEmpty() ? nullptr : _focus.takeLast();
    }
    QWidget* shown = widget(count() - 1);
    setCurrentWidget(shown);
    shown->show();
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
    else
        shown->setFocus(Qt::OtherFocusReason);
    emit pagePopped();
    return true;
}

void PageStack::popToFirst()
{
    if (count() > 1)
        pop(widget(1));
}

} // namespace tavelo

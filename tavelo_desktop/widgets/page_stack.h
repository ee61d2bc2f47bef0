#pragma once
// The window's stack of full-window pages: the home screen at the bottom and
// the pages pushed over it (USB recovery, the photo editor, ...). The window
// makes one; a page reaches it through PageStack::of(this), so it needs to
// know neither the home screen nor who pushed it.

#include <QList>
#include <QPointer>
#include <QStackedWidget>

namespace tavelo {

class PageStack : public QStackedWidget
{
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);

    // The stack `widget` lies on, or null.
    static PageStack* of(const QWidget* widget);

    // Takes the page, shows it over the whole stack and gives it the focus.
    void push(QWidget* page);
    // Removes `page` and every page above it (the top page when null) and
    // shows the one below; the first page never goes. False when nothing was
    // removed. Removed pages are deleted once control returns to the event
    // loop, so a page may pop itself from its own Back button.
    bool pop(QWidget* page = nullptr);
    // Back to the first page.
    void popToFirst();

    QWidget* top() const { return currentWidget(); }
    int depth() const { return count(); }

signals:
    void pagePushed(QWidget* page);
    void pagePopped();

private:
    // Where the focus was on each page when another was pushed over it.
    QList<QPointer<QWidget>> _focus;
};

} // namespace tavelo

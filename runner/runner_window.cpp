/*
 * Places a hidden top-level window, fills it with one child and hands keyboard focus to that
 * child. create() sets title, geometry and title bar before onCreate() runs, and show() is a
 * separate step. Closing and destruction both go through destroyWindow(), whose flag stops a
 * second onDestroy() until create() clears it.
 */
#include "runner/runner_window.h"

#include "runner/platform/platform.h"
#include "runner/platform/window_geometry.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>

namespace tavelo {

namespace {
int g_liveWindows = 0;
}

RunnerWindow::RunnerWindow() { ++g_liveWindows; }

RunnerWindow::~RunnerWindow()
{
    // The subclass part is already gone here, so this reaches the base onDestroy(); a subclass's
    // override runs only if destroyWindow() came earlier.
    destroyWindow();
    --g_liveWindows;
}

int RunnerWindow::liveWindowCount() { return g_liveWindows; }

bool RunnerWindow::create(const QString& title, QPoint origin, QSize size)
{
    _destroyed = false;
    setWindowTitle(title);
    const int dpi = platform::monitorDpiAt(origin);
    platform::setWindowRectInPixels(this, platform::scaledWindowRect(origin, size, dpi));
    platform::setDarkTitleBar(this);
    return onCreate();
}

bool RunnerWindow::show()
{
    const bool wasVisible = isVisible();
    QWidget::show();
    return wasVisible;
}

void RunnerWindow::destroyWindow()
{
    if (_destroyed)
        return;
    // Set before onDestroy(), so a nested call returns at once.
    _destroyed = true;
    onDestroy();
    hide();
}

void RunnerWindow::setChildContent(QWidget* child)
{
    _child = child;
    auto* box = qobject_cast<QVBoxLayout*>(layout());
    if (!box) {
        box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
    }
    // Deleting a layout item leaves its widget alive, still owned by its parent.
    while (QLayoutItem* item = box->takeAt(0))
        delete item;
    child->setParent(this);
    box->addWidget(child);
    child->show();
    child->setFocus();
}

void RunnerWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    destroyWindow();
    if (_quitOnClose)
        QCoreApplication::quit();
}

void RunnerWindow::changeEvent(QEvent* event)
{
    // The QPointer turns null when the child is deleted, so this check stays valid.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && _child)
        _child->setFocus();
    else if (event->type() == QEvent::ThemeChange)
        platform::setDarkTitleBar(this);
    QWidget::changeEvent(event);
}

bool RunnerWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    if (platform::isColorizationChange(eventType, message))
        platform::setDarkTitleBar(this);
    return QWidget::nativeEvent(eventType, message, result);
}

} // namespace tavelo

/*
 * Watches the window's events from outside and reports file drags as signals. The constructor
 * installs the object as an event filter; eventFilter then accepts a drag or drop that holds local
 * files, emits the matching signal and returns true, which keeps the event from the window itself.
 * Returning false lets the window handle it as usual.
 */
#include "runner/plugins/desktop_drop_plugin.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace tavelo {

namespace {

// Drops URLs that are not local files, so a mixed drag yields just its files and a link from a
// browser yields an empty list.
QStringList localFiles(const QMimeData* mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

DesktopDropPlugin::DesktopDropPlugin(QWidget* window) : _window(window)
{
    // Without setAcceptDrops Qt sends the window no drag events to filter.
    if (_window) {
        _window->setAcceptDrops(true);
        _window->installEventFilter(this);
    }
}

DesktopDropPlugin::~DesktopDropPlugin()
{
    // The QPointer is null if the window was destroyed first.
    if (_window)
        _window->removeEventFilter(this);
}

bool DesktopDropPlugin::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* e = static_cast<QDragEnterEvent*>(event);
        if (localFiles(e->mimeData()).isEmpty())
            return false;
        e->acceptProposedAction();
        emit dragEntered(e->position());
        return true;
    }
    case QEvent::DragMove: {
        auto* e = static_cast<QDragMoveEvent*>(event);
        // Not checked for files again, since Qt sends moves only after the enter was accepted.
        e->acceptProposedAction();
        emit dragUpdated(e->position());
        return true;
    }
    case QEvent::DragLeave: emit dragExited(); return true;
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        const QStringList paths = localFiles(e->mimeData());
        if (paths.isEmpty())
            return false;
        e->acceptProposedAction();
        emit filesDropped(paths, e->position());
        return true;
    }
    default: return false;
    }
}

} // namespace tavelo

#include "tavelo_desktop/widgets/dialog_answer.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/side_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>

#include <coroutine>
#include <utility>

namespace tavelo {

namespace {

// Carries the end of a dialog or sheet to the coroutine that waits for it.
// It belongs to that coroutine, so it outlives the dialog: a resume addressed
// to the dialog itself is dropped when the dialog is deleted first, which is
// what a dialog that deletes itself on close does.
class ModalEnd : public QObject
{
public:
    // Ends as rejected once `modal` is gone, if nothing ended it before. With
    // `deleteFirst`, a closed dialog whose deletion is still pending is deleted
    // before the waiter goes on (a deferred deletion waits for the event loop
    // level it was asked at, which a waiter in a nested loop may never see).
    ModalEnd(QObject* modal, bool deleteFirst) : _modal(modal), _deleteFirst(deleteFirst)
    {
        connect(modal, &QObject::destroyed, this, [this] {
            _modal = nullptr;
            end(QDialog::Rejected);
            goOn();
        });
    }

    bool ended() const { return _ended; }
    void end(int code)
    {
        if (_ended)
            return;
        _ended = true;
        _code = code;
        goOn();
    }

    // A dialog goes when the view it asks about is hidden or closed: its
    // question is moot then, and its asker is not left waiting.
    void closeWithParent(QDialog* dialog)
    {
        _parent = dialog->parentWidget();
        if (_parent)
            _parent->installEventFilter(this);
    }

    // The waiting coroutine is gone: nothing may resume it any more.
    void abandon()
    {
        _ended = true;
        _waiting = {};
        if (_parent)
            _parent->removeEventFilter(this);
    }

    // Always resumes from the event loop, also when the dialog ended as it opened.
    struct Wait {
        ModalEnd* end;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting)
        {
            end->_waiting = waiting;
            end->goOn();
        }
        int await_resume() const noexcept { return end->_code; }
    };
    Wait wait() { return Wait{this}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == _parent && event->type() == QEvent::Hide && !event->spontaneous() && !_ended)
            if (auto* dialog = qobject_cast<QDialog*>(_modal.data()))
                dialog->reject();
        return false;
    }

private:
    void goOn()
    {
        if (!_ended || !_waiting || _resumeQueued)
            return;
        _resumeQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!_waiting)
                    return;
                if (_deleteFirst && _modal)
                    delete _modal.data();
                std::exchange(_waiting, {}).resume();
            },
            Qt::QueuedConnection);
    }

    QPointer<QObject> _modal;
    bool _deleteFirst;
    bool _ended = false;
    bool _resumeQueued = false;
    int _code = QDialog::Rejected;
    std::coroutine_handle<> _waiting;
    QPointer<QWidget> _parent;
};

// Deleted later: the coroutine may end inside the carrier's own queued call.
struct Abandon {
    void operator()(ModalEnd* end) const
    {
        end->abandon();
        end->deleteLater();
    }
};

using ModalEndPtr = std::unique_ptr<ModalEnd, Abandon>;

} // namespace

QCoro::Task<int> openAndWait(QDialog* dialog, std::function<void(int code)> onDone)
{
    ModalEndPtr end(new ModalEnd(dialog, true));
    ModalEnd* carrier = end.get();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished() comes from done() while the dialog still exists.
    QObject::connect(dialog, &QDialog::finished, carrier, [carrier, onDone](int code) {
        if (carrier->ended())
            return;
        if (onDone)
            onDone(code);
        carrier->end(code);
    });
    carrier->closeWithParent(dialog);
    fitDialogToText(dialog);
    // The window the dialog was asked over takes the keyboard back when it ends.
    const QPointer<QWidget> owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    dialog->open();
    const int code = co_await carrier->wait();
    // A window system that activates nothing when a dialog goes would leave the
    // keys going nowhere until the user clicks the window.
    if (owner && owner->isVisible() && !QApplication::activeWindow())
        owner->activateWindow();
    co_return code;
}

QCoro::Task<> untilClosed(SideSheet* sheet)
{
    ModalEndPtr end(new ModalEnd(sheet, false));
    ModalEnd* carrier = end.get();
    QObject::connect(sheet, &SideSheet::closed, carrier, [carrier] { carrier->end(QDialog::Accepted); });
    co_await carrier->wait();
}

} // namespace tavelo

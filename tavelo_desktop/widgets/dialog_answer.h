#pragma once
// The one way to ask a dialog and wait for its answer. The dialog is opened
// window-modal over its parent and deletes itself once closed. The answer
// always comes, whatever ends the dialog: a button, Enter or Escape, its close
// button, its parent or window closing or being deleted. The asker goes on
// from the event loop once the dialog's own closing is over, never inside it,
// and finds the dialog gone by then.
//     auto* dialog = new UploadFolderDialog(sources, parent);
//     std::optional<QString> id = co_await choiceOf(dialog, [dialog] { return dialog->chosen(); });
//
//     const int code = co_await openAndWait(dialog); // done()'s code; Rejected when there was none

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <memory>
#include <type_traits>

namespace tavelo {

class SideSheet;

// Opens `dialog` and gives the code it was done() with; QDialog::Rejected when
// it ended any other way. `onDone` runs with that code as the dialog is done,
// while it still exists: the place to read what was typed or chosen in it.
QCoro::Task<int> openAndWait(QDialog* dialog, std::function<void(int code)> onDone = {});

// What `chosen` gives as the dialog is accepted; an empty answer when it ends
// any other way. `chosen` returns an optional (or another type whose empty
// value means "nothing").
template<typename Chosen>
QCoro::Task<std::invoke_result_t<Chosen&>> choiceOf(QDialog* dialog, Chosen chosen)
{
    using Answer = std::invoke_result_t<Chosen&>;
    auto answer = std::make_shared<Answer>();
    QCoro::Task<int> waiting = openAndWait(dialog, [answer, chosen](int code) mutable {
        if (code == QDialog::Accepted)
            *answer = chosen();
    });
    co_await std::move(waiting);
    co_return std::move(*answer);
}

// Waits until `sheet` has slid out, or is gone with its window.
QCoro::Task<> untilClosed(SideSheet* sheet);

} // namespace tavelo

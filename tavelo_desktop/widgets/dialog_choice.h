#pragma once
// Opening a choosing dialog and waiting for its choice: the dialog is shown
// window-modal over its parent, deletes itself once closed, and the answer is
// what `chosen` gives at the moment it is accepted; none when it is left.
//     auto* dialog = new UploadFolderDialog(sources, parent);
//     std::optional<QString> id = co_await choiceOf(dialog, [dialog] { return dialog->chosen(); });

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class QDialog;

namespace tavelo {

QCoro::Task<std::optional<QString>> choiceOf(QDialog* dialog, std::function<std::optional<QString>()> chosen);

} // namespace tavelo

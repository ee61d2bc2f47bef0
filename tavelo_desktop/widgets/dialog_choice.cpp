/*
 * Shows a dialog without a nested event loop and suspends the caller until it finishes, then
 * returns what was read from it on acceptance.
 */
#include "tavelo_desktop/widgets/dialog_choice.h"

#include <QDialog>

#include <QCoro/QCoroSignal>

#include <memory>

namespace tavelo {

QCoro::Task<std::optional<QString>> choiceOf(QDialog* dialog, std::function<std::optional<QString>()> chosen)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Shared by the handler and this coroutine; stays empty unless accepted.
    auto answer = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [answer, chosen] { *answer = chosen(); });
    dialog->show();
    auto finishing = qCoro(dialog, &QDialog::finished);
    co_await std::move(finishing);
    co_return *answer;
}

} // namespace tavelo

#pragma once
// A yes-or-no question in a small modal dialog: a title, a sentence and two
// buttons. Only the confirm button answers yes; Cancel, Escape or closing
// the dialog answer no.
//     if (!co_await ConfirmDialog::ask(this, title, body, QStringLiteral("Install 2.9.4")))
//         co_return;

#include <QDialog>

#include <QCoroTask>

class QPushButton;

namespace tavelo {

class ConfirmDialog : public QDialog
{
    Q_OBJECT
public:
    ConfirmDialog(const QString& title, const QString& body, const QString& confirmLabel, QWidget* parent,
                  const QString& cancelLabel = QStringLiteral("Cancel"));

    QPushButton* confirmButton() const { return _confirm; }
    QPushButton* cancelButton() const { return _cancel; }

    // Opens the question over `parent` and answers once it is closed.
    static QCoro::Task<bool> ask(QWidget* parent, QString title, QString body, QString confirmLabel,
                                 QString cancelLabel = QStringLiteral("Cancel"));

private:
    QPushButton* _confirm = nullptr;
    QPushButton* _cancel = nullptr;
};

} // namespace tavelo

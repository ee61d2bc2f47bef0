#pragma once
// A yes-or-no question in a small modal dialog: a title, a sentence and two
// buttons. Only the confirm button answers yes; Cancel, Escape or closing
// the dialog answer no.
//     if (!co_await ConfirmDialog::ask(this, title, body, QStringLiteral("Install 2.9.4")))
//         co_return;

#include <QDialog>
#include <QRgb>

#include <QCoroTask>

class QPushButton;

namespace tavelo {

// An optional symbol beside the title and the confirm button's colour (the theme's when 0).
struct ConfirmLook {
    QString icon;
    QRgb iconColor = 0;
    QRgb confirmColor = 0;
};

class ConfirmDialog : public QDialog
{
    Q_OBJECT
public:
    using Look = ConfirmLook;

    ConfirmDialog(const QString& title, const QString& body, const QString& confirmLabel, QWidget* parent,
                  const QString& cancelLabel = QStringLiteral("Cancel"), const Look& look = Look());

    QPushButton* confirmButton() const { return _confirm; }
    QPushButton* cancelButton() const { return _cancel; }

    // Opens the question over `parent` and answers once it is closed.
    static QCoro::Task<bool> ask(QWidget* parent, QString title, QString body, QString confirmLabel,
                                 QString cancelLabel = QStringLiteral("Cancel"));
    static QCoro::Task<bool> ask(QWidget* parent, QString title, QString body, QString confirmLabel, Look look);

private:
    static QCoro::Task<bool> answerOf(ConfirmDialog* dialog);

    QPushButton* _confirm = nullptr;
    QPushButton* _cancel = nullptr;
};

} // namespace tavelo

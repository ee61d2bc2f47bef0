/*
 * Builds a modal question from its texts and an optional look, and turns the way it closes into a
 * bool. Both ask() overloads create the dialog on the heap and pass it to answerOf, which opens it
 * through openAndWait and suspends until it has ended. openAndWait also sees to the deletion, so
 * the asker must not keep or delete the dialog.
 */
#include "tavelo_desktop/widgets/confirm_dialog.h"

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

ConfirmDialog::ConfirmDialog(const QString& title, const QString& body, const QString& confirmLabel, QWidget* parent,
                             const QString& cancelLabel, const Look& look)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("confirmDialog"));
    setWindowTitle(title);
    setModal(true);
    setFixedWidth(380);
    // The selector names this object, so the background does not spread to the labels and buttons
    // inside.
    setStyleSheet(QStringLiteral("#confirmDialog { background: %1; }").arg(theme::rgba(theme::kPanelSurface, 1.0)));

    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("confirmTitle"));
    heading->setWordWrap(true);
    theme::textStyle(theme::TextRole::TitleMedium).applyTo(heading);
    auto* text = new QLabel(body, this);
    text->setObjectName(QStringLiteral("confirmBody"));
    text->setWordWrap(true);
    TextStyle bodyStyle = theme::textStyle(theme::TextRole::BodyMedium);
    bodyStyle.color = QColor(255, 255, 255, 200);
    bodyStyle.applyTo(text);

    _cancel = new QPushButton(cancelLabel, this);
    _cancel->setFlat(true);
    // Otherwise Cancel would become the default button on getting the focus and take Enter away
    // from the confirm button.
    _cancel->setAutoDefault(false);
    _confirm = new QPushButton(confirmLabel, this);
    _confirm->setDefault(true);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    // Without an icon the heading stands alone in the column and iconColor goes unused; with one,
    // a colour of 0 means the theme's accent.
    if (look.icon.isEmpty()) {
        layout->addWidget(heading);
    } else {
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(10);
        auto* symbol = new QLabel(this);
        symbol->setPixmap(
            theme::iconPixmap(look.icon, QColor::fromRgba(look.iconColor ? look.iconColor : theme::kAccent), 22, this));
        titleRow->addWidget(symbol);
        titleRow->addWidget(heading, 1);
        layout->addLayout(titleRow);
    }
    layout->addWidget(text);
    layout->addLayout(buttons);
    if (look.confirmColor)
        _confirm->setStyleSheet(filledButtonStyle(look.confirmColor, QStringLiteral("6px 16px")));
    _confirm->setFocus();
    fitDialogToText(this);
}

// Not a coroutine itself: the dialog is built from the strings before this returns, so nothing
// suspended refers to them.
QCoro::Task<bool> ConfirmDialog::ask(QWidget* parent, QString title, QString body, QString confirmLabel,
                                     QString cancelLabel)
{
    return answerOf(new ConfirmDialog(title, body, confirmLabel, parent, cancelLabel));
}

QCoro::Task<bool> ConfirmDialog::ask(QWidget* parent, QString title, QString body, QString confirmLabel, Look look)
{
    return answerOf(new ConfirmDialog(title, body, confirmLabel, parent, QStringLiteral("Cancel"), look));
}

QCoro::Task<bool> ConfirmDialog::answerOf(ConfirmDialog* dialog)
{
    QCoro::Task<int> answering = openAndWait(dialog);
    const int code = co_await std::move(answering);
    // Cancel, a parent that gets hidden and a dialog destroyed before it ended all arrive as
    // Rejected, so each of them reads as no.
    co_return code == QDialog::Accepted;
}

} // namespace tavelo

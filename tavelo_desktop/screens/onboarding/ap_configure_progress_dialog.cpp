/*
 * Shows a frameless modal dialog while a caller-supplied coroutine configures a frame, then
 * reports the outcome and closes itself. run() opens it, the first show event starts
 * runConfigure(), and status lines pass through _status to redraw(). When the coroutine ends,
 * finish() stores the result and arms a timer that closes the dialog. The result has to be stored
 * before closing, because run() picks it up in the closing callback.
 */
#include "tavelo_desktop/screens/onboarding/ap_configure_progress_dialog.h"

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <memory>

namespace tavelo {

ApConfigureProgressDialog::ApConfigureProgressDialog(QString ssid, QString password, QString serverUrl,
                                                     Configure configure, Timings timings, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), _ssid(std::move(ssid)), _password(std::move(password)),
      _serverUrl(std::move(serverUrl)), _configure(std::move(configure)), _timings(timings)
{
    setObjectName(QStringLiteral("apConfigureProgress"));
    setModal(true);
    setFixedWidth(340);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#apConfigureProgress { background: %1; border: 1px solid %2; border-radius: 14px; }")
                      .arg(theme::rgba(theme::kPanelSurface, 1.0), theme::rgba(theme::kText, 0.12)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 26, 24, 24);
    layout->setSpacing(12);
    _spinner = new Spinner(48, this);
    _spinner->setColor(QColor::fromRgba(theme::kAccent));
    layout->addWidget(_spinner, 0, Qt::AlignHCenter);
    // The mark shares the spinner's place and size; redraw() shows one or the other, so the layout
    // does not jump when the work ends.
    _mark = new QLabel(this);
    _mark->setFixedSize(48, 48);
    layout->addWidget(_mark, 0, Qt::AlignHCenter);
    _title = styledLabel(QString(), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), this);
    _title->setObjectName(QStringLiteral("apConfigureTitle"));
    _title->setAlignment(Qt::AlignCenter);
    layout->addWidget(_title);
    _statusLabel = styledLabel(QString(), theme::TextRole::BodyMedium, QColor(255, 255, 255, 210), this);
    _statusLabel->setObjectName(QStringLiteral("apConfigureStatus"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(_statusLabel);
    _hint = styledLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 140), this);
    _hint->setObjectName(QStringLiteral("apConfigureHint"));
    _hint->setAlignment(Qt::AlignCenter);
    // The hint contains the network name, so plain text keeps a name such as "<b>Home</b>" from
    // being rendered as markup.
    _hint->setTextFormat(Qt::PlainText);
    layout->addWidget(_hint);
    redraw();
}

QString ApConfigureProgressDialog::title() const { return _title->text(); }
// isHidden() reports whether the label itself was hidden. isVisible() would also be false whenever
// the dialog is not on screen.
QString ApConfigureProgressDialog::hintText() const { return _hint->isHidden() ? QString() : _hint->text(); }

// Derives the whole look from _done, _succeeded, _status and _ssid, so callers set those first.
// The width is fixed, so adjustSize() changes only the height, for instance when the hint
// disappears.
void ApConfigureProgressDialog::redraw()
{
    _spinner->setVisible(!_done);
    _mark->setVisible(_done);
    if (_done) {
        const bool ok = _succeeded.value_or(false);
        _mark->setPixmap(theme::iconPixmap(ok ? QStringLiteral("check_circle") : QStringLiteral("error"),
                                           QColor::fromRgba(ok ? theme::kAccent : theme::kError), 48, this));
    }
    _title->setText(
        !_done ? QStringLiteral("Configuring Frame")
               : (_succeeded.value_or(false) ? QStringLiteral("Success") : QStringLiteral("Connection Failed")));
    _statusLabel->setText(_status);
    _hint->setText(QStringLiteral("Testing connection to \"%1\"...\nThis may take up to 20 seconds.").arg(_ssid));
    _hint->setVisible(!_done);
    adjustSize();
}

// A dialog can be shown more than once, and _started keeps the credentials from being sent again.
void ApConfigureProgressDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (_started)
        return;
    _started = true;
    runConfigure();
}

// Escape and the window's close request both arrive here and are ignored until the timer in
// finish() has set _closing.
void ApConfigureProgressDialog::reject()
{
    if (_closing)
        QDialog::reject();
}

// Treats an exception and an empty optional alike, as a failure. An address that is present but
// empty still counts as success.
QCoro::Task<> ApConfigureProgressDialog::runConfigure()
{
    QPointer<ApConfigureProgressDialog> self(this);
    std::optional<QString> address;
    try {
        QCoro::Task<std::optional<QString>> configuring = _configure(
            [self](QString line) {
                if (self && !self->_done) {
                    self->_status = std::move(line);
                    self->redraw();
                }
            },
            _ssid, _password, _serverUrl);
        address = co_await std::move(configuring);
    } catch (const std::exception&) {
        address.reset();
    }
    if (!self)
        co_return;
    _done = true;
    if (!address) {
        _succeeded = false;
        redraw();
        // Uses the last progress line as the reason. If none arrived, the result is "error:Sending
        // Wi-Fi credentials to frame...".
        finish(QStringLiteral("error:") + _status, _timings.failureCloseMs);
    } else {
        _succeeded = true;
        _status = QStringLiteral("Frame connected to Wi-Fi!");
        redraw();
        finish(address->isEmpty() ? QStringLiteral("unknown") : *address, _timings.successCloseMs);
    }
}

void ApConfigureProgressDialog::finish(const QString& result, int afterMs)
{
    _result = result;
    // The delay leaves the outcome readable, by default 1000 ms on success and 500 ms on failure.
    // Passing this as context cancels the timer if the dialog is destroyed first.
    QTimer::singleShot(afterMs, this, [this] {
        _closing = true;
        done(QDialog::Accepted);
    });
}

QCoro::Task<std::optional<QString>> ApConfigureProgressDialog::run(QWidget* parent, QString ssid, QString password,
                                                                   QString serverUrl, Configure configure,
                                                                   Timings timings)
{
    auto* dialog = new ApConfigureProgressDialog(std::move(ssid), std::move(password), std::move(serverUrl),
                                                 std::move(configure), timings, parent);
    // Shared with the closing callback, so nothing has to be read from the dialog after the wait.
    // It stays empty if the dialog ends before finish() has run.
    auto result = std::make_shared<std::optional<QString>>();
    QCoro::Task<int> answering = openAndWait(dialog, [dialog, result](int) { *result = dialog->resultText(); });
    co_await std::move(answering);
    co_return *result;
}

} // namespace tavelo

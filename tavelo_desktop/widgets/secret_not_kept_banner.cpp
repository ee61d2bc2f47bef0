/*
 * Builds a red warning frame with an icon, a headline, a body text and a button, for two kinds of
 * failure that differ in names, icon, button label and what a click does first. Changes of text,
 * folding or open state all go through _applyFold(), which derives what each part shows from the
 * stored full text. The button only reports back by a signal; the work is left to whoever is
 * connected.
 */
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"

#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/widgets/note_line.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/secret_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavelo {

SecretNotKeptBanner::SecretNotKeptBanner(QWidget* parent, Kind kind) : QFrame(parent)
{
    const bool unread = kind == Kind::unreadable;
    const QString name = unread ? QStringLiteral("secretUnreadableBanner") : QStringLiteral("secretNotKeptBanner");
    setObjectName(name);
    // The #name selector limits the background and border to this frame; a bare rule would cascade
    // to the widgets inside it.
    setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                      .arg(name, theme::rgba(theme::kRed, 0.12), theme::rgba(theme::kRed, 0.5)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(
        iconLabel(unread ? QStringLiteral("lock") : QStringLiteral("key_off"), QColor::fromRgba(theme::kRed), 20, this),
        0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    _line = new NoteLine(QColor::fromRgba(theme::kRed), this);
    connect(_line, &NoteLine::openChanged, this, [this] { _applyFold(); });
    column->addWidget(_line);
    _body = new QWidget(this);
    auto* body = new QHBoxLayout(_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    _text = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kRed), _body);
    _text->setObjectName(unread ? QStringLiteral("secretUnreadableText") : QStringLiteral("secretNotKeptText"));
    body->addWidget(_text, 1);
    _action = new BusyButton(unread ? QStringLiteral("Try again") : QStringLiteral("Save again"), _body);
    _action->setObjectName(unread ? QStringLiteral("readSecretAgain") : QStringLiteral("saveSecretAgain"));
    // In a dialog, Enter could otherwise press this button.
    _action->setAutoDefault(false);
    _action->setStyleSheet(filledButtonStyle(theme::kRed, QStringLiteral("6px 14px")));
    connect(_action, &QPushButton::clicked, this, [this, unread] {
        // The user asked: a keyring that refused is asked again, once.
        if (unread)
            SecretStore::instance().askAgain();
        // Comes after askAgain(), because a directly connected slot runs, and may read the secret,
        // before the emit returns.
        emit actionRequested();
    });
    body->addWidget(_action, 0, Qt::AlignVCenter);
    column->addWidget(_body);
    row->addLayout(column, 1);
    _applyFold();
    // There is no text yet, and an explicit hide keeps the banner from appearing when its parent
    // is shown.
    hide();
}

void SecretNotKeptBanner::setText(const QString& text)
{
    _full = text;
    _applyFold();
    setVisible(!text.isEmpty());
}

QString SecretNotKeptBanner::text() const { return _full; }

void SecretNotKeptBanner::setFoldable(bool foldable)
{
    _foldable = foldable;
    _applyFold();
}

void SecretNotKeptBanner::_applyFold()
{
    const NoteWords words = noteWords(_full);
    _line->setHeadline(words.headline);
    _line->setVisible(_foldable);
    _text->setText(_foldable ? words.details : _full);
    // Folded and closed, only the headline is left, and the button is hidden along with the text;
    // when not foldable, the body is shown whatever the line's open state.
    _body->setVisible(!_foldable || _line->isOpen());
    layout()->setContentsMargins(_foldable ? QMargins(14, 8, 10, 8) : QMargins(14, 10, 14, 10));
}

void SecretNotKeptBanner::setBusy(bool busy) { _action->setBusy(busy); }

} // namespace tavelo

#include "tavelo_desktop/widgets/secret_not_kept_banner.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/secret_store.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tavelo {

SecretNotKeptBanner::SecretNotKeptBanner(QWidget* parent, Kind kind) : QFrame(parent)
{
    const bool unread = kind == Kind::unreadable;
    const QString name = unread ? QStringLiteral("secretUnreadableBanner") : QStringLiteral("secretNotKeptBanner");
    setObjectName(name);
    setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                      .arg(name, theme::rgba(theme::kRed, 0.12), theme::rgba(theme::kRed, 0.5)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(
        iconLabel(unread ? QStringLiteral("lock") : QStringLiteral("key_off"), QColor::fromRgba(theme::kRed), 20, this),
        0, Qt::AlignTop);
    _text = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kRed), this);
    _text->setObjectName(unread ? QStringLiteral("secretUnreadableText") : QStringLiteral("secretNotKeptText"));
    row->addWidget(_text, 1);
    _action = new BusyButton(unread ? QStringLiteral("Try again") : QStringLiteral("Save again"), this);
    _action->setObjectName(unread ? QStringLiteral("readSecretAgain") : QStringLiteral("saveSecretAgain"));
    _action->setAutoDefault(false);
    _action->setStyleSheet(filledButtonStyle(theme::kRed, QStringLiteral("6px 14px")));
    connect(_action, &QPushButton::clicked, this, [this, unread] {
        // The user asked: a keyring that refused is asked again, once.
        if (unread)
            SecretStore::instance().askAgain();
        emit actionRequested();
    });
    row->addWidget(_action, 0, Qt::AlignVCenter);
    hide();
}

void SecretNotKeptBanner::setText(const QString& text)
{
    _text->setText(text);
    setVisible(!text.isEmpty());
}

QString SecretNotKeptBanner::text() const { return _text->text(); }

void SecretNotKeptBanner::setBusy(bool busy) { _action->setBusy(busy); }

} // namespace tavelo

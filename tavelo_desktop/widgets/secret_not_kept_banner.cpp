#include "tavelo_desktop/widgets/secret_not_kept_banner.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tavelo {

SecretNotKeptBanner::SecretNotKeptBanner(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("secretNotKeptBanner"));
    setStyleSheet(QStringLiteral("#secretNotKeptBanner { background: %1; border: 1px solid %2; border-radius: 10px; }")
                      .arg(theme::rgba(theme::kRed, 0.12), theme::rgba(theme::kRed, 0.5)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(iconLabel(QStringLiteral("key_off"), QColor::fromRgba(theme::kRed), 20, this), 0, Qt::AlignTop);
    _text = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kRed), this);
    _text->setObjectName(QStringLiteral("secretNotKeptText"));
    row->addWidget(_text, 1);
    _saveAgain = new BusyButton(QStringLiteral("Save again"), this);
    _saveAgain->setObjectName(QStringLiteral("saveSecretAgain"));
    _saveAgain->setAutoDefault(false);
    _saveAgain->setStyleSheet(filledButtonStyle(theme::kRed, QStringLiteral("6px 14px")));
    connect(_saveAgain, &QPushButton::clicked, this, &SecretNotKeptBanner::saveAgainRequested);
    row->addWidget(_saveAgain, 0, Qt::AlignVCenter);
    hide();
}

void SecretNotKeptBanner::setText(const QString& text)
{
    _text->setText(text);
    setVisible(!text.isEmpty());
}

QString SecretNotKeptBanner::text() const { return _text->text(); }

void SecretNotKeptBanner::setBusy(bool busy) { _saveAgain->setBusy(busy); }

} // namespace tavelo

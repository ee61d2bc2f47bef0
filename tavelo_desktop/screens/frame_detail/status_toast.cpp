/*
 * Keeps one status line in a small card. The constructor builds an icon label and a text label
 * once and leaves the card hidden. After that setMessage is the only way in: statusLookFor turns
 * the text's mark into an icon, a text colour and a tint, and setMessage applies them and shows
 * the card.
 */
#include "tavelo_desktop/screens/frame_detail/status_toast.h"

#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>

namespace tavelo {

StatusLook statusLookFor(const QString& text)
{
    // Read before the "✓" test because both marks can appear: "✓ 3 sent, ✗ 1 failed" gets the
    // check icon and accent text, but the error tint.
    const bool fault = text.contains(QStringLiteral("✗"));
    const QRgb tint = fault ? theme::kError : theme::kAccent;
    if (text.contains(QStringLiteral("✓")))
        return {QStringLiteral("check_circle"), theme::kAccent, tint};
    if (fault)
        return {QStringLiteral("error"), theme::kError, tint};
    if (isCautionStatus(text))
        return {QStringLiteral("warning"), theme::kOrange, theme::kOrange};
    return {QStringLiteral("info"), qRgba(255, 255, 255, 179), tint};
}

StatusToast::StatusToast(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("statusToast"));
    setMaximumWidth(kMaxWidth);
    _icon = new QLabel(this);
    _icon->setFixedSize(18, 18);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("statusText"));
    _label->setWordWrap(true);
    // Lines from the top, beside the icon: a text given more height than it needs stays level with it.
    _label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 16, 10);
    row->setSpacing(10);
    row->addWidget(_icon, 0, Qt::AlignTop);
    row->addWidget(_label, 1);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 120));
    setGraphicsEffect(shadow);
    hide();
}

void StatusToast::setMessage(const QString& text)
{
    // An unchanged text that is already shown, or already hidden when empty, costs no restyling.
    // The visibility test also lets the same text through when the card is not on screen at the
    // moment.
    if (text == _text && isVisible() == !text.isEmpty())
        return;
    _text = text;
    if (text.isEmpty()) {
        hide();
        return;
    }
    _look = statusLookFor(text);
    setStyleSheet(QStringLiteral("#statusToast { background: %1; border: 1px solid %2; border-radius: 10px; }")
                      .arg(theme::rgba(0xFF1F2520, 0.97), theme::rgba(_look.tint, 0.6)));
    // The icon takes the tint, as the border does, not the text colour.
    _icon->setPixmap(theme::iconPixmap(_look.icon, QColor::fromRgba(_look.tint), 18, this));
    TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
    style.font.setPixelSize(12);
    style.color = QColor::fromRgba(_look.textColor);
    style.applyTo(_label);
    _label->setText(statusShownText(text));
    // Read aloud whole: the mark tells a listener what the icon tells a reader.
    _label->setAccessibleName(text);
    show();
}

} // namespace tavelo

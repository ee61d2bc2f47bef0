/*
 * Builds a row of an elided headline and a flat toggle button, and keeps the open state that the
 * button shows. A click and a call from code both go through setOpen(), which redraws the button
 * and emits openChanged() on a real change. Showing or hiding the details is left to whoever
 * listens to that signal.
 */
#include "tavelo_desktop/widgets/note_line.h"

#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace tavelo {

NoteLine::NoteLine(const QColor& textColour, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    _headline = new ElidedLabel(QString(), this);
    _headline->setObjectName(QStringLiteral("noteHeadline"));
    TextStyle style = theme::textStyle(theme::TextRole::BodyMedium);
    style.color = textColour;
    style.font.setWeight(QFont::DemiBold);
    style.applyTo(_headline);
    row->addWidget(_headline, 1);
    _toggle = new QPushButton(QStringLiteral("Details"), this);
    _toggle->setObjectName(QStringLiteral("noteDetails"));
    _toggle->setFlat(true);
    // Inside a dialog a push button is auto-default, and Enter could press it.
    _toggle->setAutoDefault(false);
    _toggle->setCursor(Qt::PointingHandCursor);
    _toggle->setLayoutDirection(Qt::RightToLeft); // the chevron after the word
    _toggle->setStyleSheet(
        QStringLiteral("#noteDetails { color: %1; border: none; padding: 2px 4px; font-weight: 600; }")
            .arg(theme::rgba(textColour.rgba(), 1.0)));
    connect(_toggle, &QPushButton::clicked, this, [this] { setOpen(!_open); });
    row->addWidget(_toggle, 0, Qt::AlignVCenter);
    // Gives the button its first wording and icon; _open is false already, so no signal goes out.
    setOpen(false);
}

void NoteLine::setHeadline(const QString& text) { _headline->setFullText(text); }

QString NoteLine::headline() const { return _headline->fullText(); }

void NoteLine::setOpen(bool open)
{
    // Compared before _open is overwritten; a repeated call refreshes the button but stays silent.
    const bool changed = open != _open;
    _open = open;
    _toggle->setText(open ? QStringLiteral("Less") : QStringLiteral("Details"));
    _toggle->setToolTip(open ? QStringLiteral("Show this note as one line")
                             : QStringLiteral("Show what this note says in full, and what you can do"));
    // The tint is read from the headline's palette, so the headline must exist before the first
    // call.
    _toggle->setIcon(theme::icon(open ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                                 _headline->palette().color(QPalette::WindowText)));
    if (changed)
        emit openChanged(open);
}

} // namespace tavelo

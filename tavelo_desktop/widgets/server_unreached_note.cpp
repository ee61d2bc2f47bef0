/*
 * Builds two bordered notes for pages that depend on a remote server: one reports a failed
 * connection and offers a retry, the other shows changes that are still waiting. Each keeps a line
 * that can be opened next to its full text, and a private fold step decides which of the two is
 * visible. Constructors, setters and the line's openChanged signal all end in that step, so the
 * layout follows from the stored state and not from the order of calls. Neither note contacts a
 * server: the owner supplies the words and, for a retry, the callback.
 */
#include "tavelo_desktop/widgets/server_unreached_note.h"

#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/logic/status_marks.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/note_line.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

ServerUnreachedNote::ServerUnreachedNote(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("serverUnreachedNote"));
    // The rule is tied to the object name so that the border and fill stay on this frame and do
    // not cascade to the labels inside it.
    setStyleSheet(QStringLiteral("#serverUnreachedNote { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kError, 0.08), theme::rgba(theme::kError, 0.45)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    _iconName = QStringLiteral("cloud_off");
    _icon = iconLabel(_iconName, QColor::fromRgba(theme::kError), 28, this);
    row->addWidget(_icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    // A general headline stands in until setFailure brings the real one; the detail below starts
    // out empty.
    const remote_library::LibraryFailure words = remote_library::libraryFailure(true, QString());
    _line = new NoteLine(QColor::fromRgba(theme::kText), this);
    _line->setHeadline(words.title);
    connect(_line, &NoteLine::openChanged, this, [this] { _applyFold(); });
    column->addWidget(_line);
    _title = styledLabel(words.title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), this);
    column->addWidget(_title);
    _detail = styledLabel(QString(), theme::TextRole::BodyMedium, QColor(255, 255, 255, 190), this);
    _detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_detail);
    _retry = new QPushButton(QStringLiteral("Retry"), this);
    _retry->setObjectName(QStringLiteral("serverUnreachedRetry"));
    _retry->setIcon(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kAccent)));
    _retry->setToolTip(QStringLiteral("Ask the remote photo server again now"));
    _retry->setStyleSheet(outlinedButtonStyle(QStringLiteral("6px 14px")));
    _retry->setCursor(Qt::PointingHandCursor);
    // onRetry is looked up at each click, so it may be set after construction or left empty. The
    // click does not change the button itself; the owner calls setRetrying when its retry starts
    // and ends.
    connect(_retry, &QPushButton::clicked, this, [this] {
        if (onRetry)
            onRetry();
    });
    column->addWidget(_retry, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    // Comes last because the fold step uses the layout and every child made above.
    _applyFold();
}

void ServerUnreachedNote::setFoldable(bool foldable)
{
    _foldable = foldable;
    _applyFold();
}

// Unfolded, the title, detail and button are shown. Foldable, the line takes the title's place and
// the other two appear while it is open. Both carry the same headline, so exactly one of them is
// visible at a time.
void ServerUnreachedNote::_applyFold()
{
    const bool open = !_foldable || _line->isOpen();
    _line->setVisible(_foldable);
    _title->setVisible(!_foldable);
    _detail->setVisible(open);
    _retry->setVisible(open);
    const int iconSize = _foldable ? 20 : 28;
    _icon->setFixedSize(iconSize, iconSize);
    // Drawn again at the new size, not scaled. This is also where an icon name changed by
    // setFailure reaches the screen.
    _icon->setPixmap(theme::iconPixmap(_iconName, QColor::fromRgba(theme::kError), iconSize, this));
    layout()->setContentsMargins(_foldable ? QMargins(14, 8, 10, 8) : QMargins(16, 14, 16, 14));
    // This is the gap between icon and text column; the column keeps its own spacing of 6.
    layout()->setSpacing(_foldable ? 10 : 14);
}

void ServerUnreachedNote::setFailure(RemoteProblem problem, const QString& failure)
{
    const remote_library::LibraryFailure words = remote_library::unreachedFailure(problem, failure);
    _title->setText(words.title);
    _line->setHeadline(words.title);
    // Any problem other than the two key problems gets the cloud icon.
    _iconName = problem == RemoteProblem::keyUnreadable ? QStringLiteral("lock")
                : problem == RemoteProblem::keyRefused  ? QStringLiteral("key_off")
                                                        : QStringLiteral("cloud_off");
    _detail->setText(words.detail);
    // The keyring's words say "Try again": the button is named so.
    _keyUnread = problem == RemoteProblem::keyUnreadable;
    // The button's enabled state is the record of a running retry. Passing it back in keeps that
    // state and rewrites the label for the new _keyUnread, which therefore has to be set first.
    setRetrying(!_retry->isEnabled());
    _retry->setToolTip(_keyUnread ? QStringLiteral("Ask the keyring for the server's key again, then the server")
                                  : QStringLiteral("Ask the remote photo server again now"));
    _applyFold();
}

void ServerUnreachedNote::setRetrying(bool retrying)
{
    _retry->setEnabled(!retrying);
    // For example, an unreadable key gives "Try again" at rest and "Trying again…" while the
    // button is disabled.
    _retry->setText(retrying     ? (_keyUnread ? QStringLiteral("Trying again…") : QStringLiteral("Retrying…"))
                    : _keyUnread ? QStringLiteral("Try again")
                                 : QStringLiteral("Retry"));
}

RemoteChangesNote::RemoteChangesNote(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("remoteChangesNote"));
    setStyleSheet(QStringLiteral("#remoteChangesNote { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kOrange, 0.08), theme::rgba(theme::kOrange, 0.4)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    _icon = new QLabel(this);
    row->addWidget(_icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    _line = new NoteLine(QColor(255, 255, 255, 230), this);
    connect(_line, &NoteLine::openChanged, this, [this] { _applyFold(); });
    column->addWidget(_line);
    _text = styledLabel(QString(), theme::TextRole::BodyMedium, QColor(255, 255, 255, 210), this);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_text);
    row->addLayout(column, 1);
    _applyFold();
    // Hidden while it has no text. setText does not show it, so the owner does that.
    hide();
}

void RemoteChangesNote::setText(const QString& text, const QString& icon)
{
    _icon->setPixmap(theme::iconPixmap(icon, QColor::fromRgba(theme::kOrange), 20, this));
    // The whole text is kept, so text() returns it unchanged and folding can be undone without
    // loss.
    _full = text;
    _applyFold();
}

void RemoteChangesNote::setFoldable(bool foldable)
{
    _foldable = foldable;
    _applyFold();
}

void RemoteChangesNote::_applyFold()
{
    const NoteWords words = noteWords(_full);
    _line->setHeadline(words.headline);
    _line->setVisible(_foldable);
    _text->setText(_foldable ? words.details : _full);
    // When folded, a text without details leaves nothing to open, so the label stays hidden even
    // if the line is open.
    _text->setVisible(!_foldable || (_line->isOpen() && !words.details.isEmpty()));
    layout()->setContentsMargins(_foldable ? QMargins(14, 8, 10, 8) : QMargins(16, 10, 16, 10));
}

} // namespace tavelo

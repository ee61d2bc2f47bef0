/*
 * Draws a card with a heading, a photo count, an optional summary and progress bar, and below them
 * either a photo grid or a placeholder. setTiles feeds the grid and picks which of the two shows.
 * The grid does not scroll by itself: _fitHeight gives it the height of all its rows, and runs
 * again after new tiles or a resize, since both can change the number of rows.
 */
#include "tavelo_desktop/screens/frame_detail/library_section.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavelo {

// Each column takes 156 pixels including one gap; the last column needs no gap after it, hence the
// gap added to the width. A sum of 700 gives 4, as five columns would need 780. The result is then
// held between kMinColumns and kMaxColumns.
int LibrarySection::columnsFor(int width)
{
    return std::clamp((width + LocalPhotoGrid::kGap) / 156, kMinColumns, kMaxColumns);
}

LibrarySection::LibrarySection(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("librarySection"));
    setStyleSheet(QStringLiteral("#librarySection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kText, 0.04), theme::rgba(theme::kText, 0.08)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(QStringLiteral("photo_library"), QColor::fromRgba(theme::kAccent), 20, this));
    header->addWidget(styledLabel(QStringLiteral("Photo Library"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), this));
    header->addStretch(1);
    QColor dim = QColor::fromRgba(theme::kText);
    dim.setAlphaF(0.55);
    _count = styledLabel(QString(), theme::TextRole::BodySmall, dim, this, false);
    _count->setObjectName(QStringLiteral("libraryCount"));
    header->addWidget(_count);
    column->addLayout(header);
    _summary = styledLabel(QString(), theme::TextRole::BodySmall, dim, this); // wraps in a narrow column
    _summary->setObjectName(QStringLiteral("librarySummary"));
    _summary->hide();
    column->addWidget(_summary);
    column->addSpacing(4);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("sendProgress"));
    _progress->setRange(0, 100);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    _progress->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                            " QProgressBar::chunk { background: %2; border-radius: 2px; }")
                                 .arg(theme::rgba(theme::kText, 0.1), QColor::fromRgba(theme::kAccent).name()));
    _progress->hide();
    column->addWidget(_progress);

    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("libraryEmpty"));
    auto* emptyColumn = new QVBoxLayout(_empty);
    emptyColumn->setContentsMargins(0, 32, 0, 32);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    QColor faint = QColor::fromRgba(theme::kText);
    faint.setAlphaF(0.3);
    emptyColumn->addWidget(iconLabel(QStringLiteral("photo_library"), faint, 40, _empty), 0, Qt::AlignHCenter);
    _emptyText = styledLabel(QString(), theme::TextRole::BodyMedium, dim, _empty);
    _emptyText->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(_emptyText);
    emptyColumn->addStretch(1);
    column->addWidget(_empty, 1);

    _grid = new LocalPhotoGrid(this);
    _grid->setObjectName(QStringLiteral("frameLibraryGrid"));
    _grid->columnsFor = &LibrarySection::columnsFor;
    // No scroll bar is needed, because _fitHeight makes the grid as tall as its contents.
    _grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(_grid, 1);
}

void LibrarySection::setTiles(QList<LocalPhotoGrid::Tile> tiles, bool portrait, bool loading)
{
    // Counted before the list is moved into the grid below, after which `tiles` must not be relied
    // on.
    const int count = static_cast<int>(tiles.size());
    _count->setText(QStringLiteral("%1 photos").arg(count));
    _count->setVisible(!(loading && count == 0)); // not "0 photos" before they are counted
    _grid->setPortrait(portrait);
    _grid->setTiles(std::move(tiles), false);
    // The text is set only when it will be seen; with photos present an old text may remain, but
    // its widget is hidden and emptyText() returns an empty string.
    if (count == 0)
        _emptyText->setText(loading ? QStringLiteral("Loading photos...") : QStringLiteral("No photos available"));
    _empty->setVisible(count == 0);
    _grid->setVisible(count > 0);
    _fitHeight();
}

void LibrarySection::setSummary(const QString& text)
{
    _summary->setText(text);
    _summary->setVisible(!text.isEmpty());
}

QString LibrarySection::summary() const { return _summary->text(); }

QString LibrarySection::countText() const { return _count->text(); }

// isVisibleTo(this) asks whether the placeholder would show if the section did, so the answer is
// right even while the section itself is not on screen.
QString LibrarySection::emptyText() const { return _empty->isVisibleTo(this) ? _emptyText->text() : QString(); }

// Takes a fraction from 0 to 1, so 0.456 shows as 46; no value hides the bar. QProgressBar ignores
// a value outside its range, so 1.2 would leave the bar where it was.
void LibrarySection::setProgress(std::optional<double> progress)
{
    _progress->setVisible(progress.has_value());
    if (progress)
        _progress->setValue(static_cast<int>(std::lround(*progress * 100)));
}

// The zero timer runs once control is back in the event loop, and passing `this` as context drops
// the call if the section is destroyed before that.
void LibrarySection::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // The grid lays its tiles out for the new width first.
    QTimer::singleShot(0, this, [this] { _fitHeight(); });
}

void LibrarySection::_fitHeight()
{
    const int count = _grid->count();
    const int columns = std::max(1, _grid->columns());
    // Rounds up so that a part-filled last row counts: 7 photos in 3 columns give (7 + 2) / 3 = 3
    // rows. The minimum of one column above keeps this from dividing by zero.
    const int rows = (count + columns - 1) / columns;
    const int height = rows * (_grid->tileSize().height() + LocalPhotoGrid::kGap);
    // With no photos the height comes to 0 and is raised to 1; the grid is hidden then anyway.
    _grid->setFixedHeight(std::max(height, 1));
}

} // namespace tavelo

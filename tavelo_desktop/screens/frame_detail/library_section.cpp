#include "tavelo_desktop/screens/frame_detail/library_section.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tavelo {

LibrarySection::LibrarySection(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("librarySection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(QStringLiteral("image"), QColor::fromRgba(theme::kAccent), 20, this));
    header->addWidget(
        styledLabel(QStringLiteral("Library"), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), this));
    QColor dim = QColor::fromRgba(theme::kText);
    dim.setAlphaF(0.55);
    _count = styledLabel(QString(), theme::TextRole::BodySmall, dim, this, false);
    _count->setObjectName(QStringLiteral("libraryCount"));
    header->addWidget(_count);
    header->addStretch(1);
    column->addLayout(header);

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

    _empty = styledLabel(QString(), theme::TextRole::BodyMedium, dim, this);
    _empty->setObjectName(QStringLiteral("libraryEmpty"));
    _empty->setAlignment(Qt::AlignHCenter);
    _empty->setContentsMargins(0, 24, 0, 24);
    column->addWidget(_empty);

    _grid = new LocalPhotoGrid(this);
    _grid->setObjectName(QStringLiteral("frameLibraryGrid"));
    // The page scrolls; the grid shows all its rows.
    _grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(_grid);
}

void LibrarySection::setTiles(QList<LocalPhotoGrid::Tile> tiles, bool portrait, bool loading)
{
    const int count = static_cast<int>(tiles.size());
    _count->setText(count == 1 ? QStringLiteral("1 photo") : QStringLiteral("%1 photos").arg(count));
    _grid->setPortrait(portrait);
    _grid->setTiles(std::move(tiles), false);
    if (count == 0)
        _empty->setText(loading ? QStringLiteral("Loading photos...")
                                : QStringLiteral("No photos for this frame yet. Add a photo source above."));
    _empty->setVisible(count == 0);
    _grid->setVisible(count > 0);
    _fitHeight();
}

QString LibrarySection::emptyText() const { return _empty->isVisible() ? _empty->text() : QString(); }

void LibrarySection::setProgress(std::optional<double> progress)
{
    _progress->setVisible(progress.has_value());
    if (progress)
        _progress->setValue(static_cast<int>(std::lround(*progress * 100)));
}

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
    const int rows = (count + columns - 1) / columns;
    const int height = rows * (_grid->tileSize().height() + LocalPhotoGrid::kGap);
    _grid->setFixedHeight(std::max(height, 1));
}

} // namespace tavelo

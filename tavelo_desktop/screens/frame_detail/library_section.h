#pragma once
// A frame's "Photo Library" card on its screen: the heading with the count,
// a line saying where the photos come from, the tiles (the Photos page's
// grid, with the frame's badges and hover buttons; 2 to 8 columns, shaped
// like the frame) or "No photos available", and the progress of a send.
// The screen decides what each tile shows and what its buttons do. The grid
// is as tall as its rows and the tab's page scrolls (one area scrolls each
// way); only the tiles in view are painted, so only theirs are loaded.

#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"

#include <QFrame>

class QLabel;
class QProgressBar;

namespace tavelo {

class LibrarySection : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kMinColumns = 2;
    static constexpr int kMaxColumns = 8;
    // Columns for a grid `width` wide: tiles about 150 wide, 6 apart, 2 to 8 of them.
    static int columnsFor(int width);

    explicit LibrarySection(QWidget* parent = nullptr);

    LocalPhotoGrid* grid() const { return _grid; }
    void setTiles(QList<LocalPhotoGrid::Tile> tiles, bool portrait, bool loading);
    void setSummary(const QString& text);
    QString summary() const;
    QString countText() const;
    // A send's progress (0 to 1); none hides the bar.
    void setProgress(std::optional<double> progress);
    QString emptyText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fitHeight();

    QLabel* _count = nullptr;
    QLabel* _summary = nullptr;
    QWidget* _empty = nullptr;
    QLabel* _emptyText = nullptr;
    QProgressBar* _progress = nullptr;
    LocalPhotoGrid* _grid = nullptr;
};

} // namespace tavelo

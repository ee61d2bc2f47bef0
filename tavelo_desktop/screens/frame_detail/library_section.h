#pragma once
// A frame's photo library on its screen: a heading with the count, the
// tiles (the Photos page's grid, with the frame's badges and hover buttons),
// the progress of a send, and what to say while it loads or is empty. The
// screen decides what each tile shows and what its buttons do.

#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"

#include <QFrame>

class QLabel;
class QProgressBar;

namespace tavelo {

class LibrarySection : public QFrame
{
    Q_OBJECT
public:
    explicit LibrarySection(QWidget* parent = nullptr);

    LocalPhotoGrid* grid() const { return _grid; }
    void setTiles(QList<LocalPhotoGrid::Tile> tiles, bool portrait, bool loading);
    // A send's progress (0 to 1); none hides the bar.
    void setProgress(std::optional<double> progress);
    QString emptyText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fitHeight();

    QLabel* _count = nullptr;
    QLabel* _empty = nullptr;
    QProgressBar* _progress = nullptr;
    LocalPhotoGrid* _grid = nullptr;
};

} // namespace tavelo

// The photo grid fills its rows: as many tiles sit in a row as it sized them
// for, whether its scroll bar shows, is kept free or is switched off. Its
// dashed ring marks the keyboard's place only while the keyboard works it.
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

QList<LocalPhotoGrid::Tile> tiles(int count)
{
    QList<LocalPhotoGrid::Tile> list;
    for (int i = 0; i < count; ++i) {
        LocalPhotoGrid::Tile tile;
        tile.image.id = QString::number(i);
        list << tile;
    }
    return list;
}

// How many tiles the first row holds.
int firstRow(const LocalPhotoGrid& grid)
{
    const int top = grid.tileRect(0).top();
    int count = 0;
    while (count < grid.count() && grid.tileRect(count).top() == top)
        ++count;
    return count;
}

TEST(LocalPhotoGrid, EveryRowHoldsTheColumnsItsTilesAreSizedFor)
{
    struct Case {
        int width;
        int photos; // enough to scroll, or a few
        Qt::ScrollBarPolicy bar;
        bool frameColumns; // a frame's library: 2 to 8 columns of about 150
    };
    const Case cases[] = {
        {640, 60, Qt::ScrollBarAsNeeded, false},  {640, 9, Qt::ScrollBarAsNeeded, false},
        {903, 60, Qt::ScrollBarAsNeeded, true},   {903, 60, Qt::ScrollBarAlwaysOff, true},
        {1001, 60, Qt::ScrollBarAsNeeded, false}, {1001, 60, Qt::ScrollBarAlwaysOff, false},
        {517, 60, Qt::ScrollBarAsNeeded, true},   {788, 60, Qt::ScrollBarAlwaysOff, false},
    };
    for (const Case& c : cases) {
        LocalPhotoGrid grid;
        grid.setVerticalScrollBarPolicy(c.bar);
        if (c.frameColumns)
            grid.columnsFor = [](int width) { return std::clamp((width + LocalPhotoGrid::kGap) / 156, 2, 8); };
        grid.resize(c.width, 400);
        grid.setTiles(tiles(c.photos), false);
        grid.show();
        QApplication::processEvents();
        const QString what = QStringLiteral("%1 wide, %2 photos, bar %3").arg(c.width).arg(c.photos).arg(c.bar);
        ASSERT_GE(grid.columns(), 2) << what.toStdString();
        EXPECT_EQ(firstRow(grid), std::min(grid.columns(), c.photos)) << what.toStdString();
        const QRect last = grid.tileRect(firstRow(grid) - 1);
        EXPECT_LT(last.right(), grid.viewport()->width()) << what.toStdString();
    }
}

TEST(LocalPhotoGrid, TheKeyboardsPlaceShowsOnlyWhileTheKeyboardWorksTheGrid)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Transfer All"), &window);
    auto* grid = new LocalPhotoGrid(&window);
    layout->addWidget(before);
    layout->addWidget(grid);
    grid->setTiles(tiles(6), false);
    window.resize(640, 480);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The focused button gives way (a batch starts): Qt hands the focus on to the grid.
    before->setFocus(Qt::MouseFocusReason);
    before->hide();
    ASSERT_TRUE(grid->hasFocus());
    EXPECT_FALSE(grid->showsKeyboardPlace()) << "no key was pressed";

    // A click on a tile: the pointer's place, not the keyboard's.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, grid->tileRect(2).center());
    EXPECT_TRUE(grid->hasFocus());
    EXPECT_FALSE(grid->showsKeyboardPlace());
    // An arrow key moves the place and shows it; a click hides it again.
    QTest::keyClick(window.windowHandle(), Qt::Key_Right);
    EXPECT_TRUE(grid->showsKeyboardPlace());
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, grid->tileRect(0).center());
    EXPECT_FALSE(grid->showsKeyboardPlace());

    // Tab from the button to the grid shows it at once; leaving the grid takes it away.
    before->show();
    before->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    ASSERT_TRUE(grid->hasFocus());
    EXPECT_TRUE(grid->showsKeyboardPlace());
    before->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(grid->showsKeyboardPlace());
}

} // namespace
} // namespace tavelo::testing

// The "Transfer Image" card alone, fed models by hand and recording what it
// asks of the screen: the grid's columns and tile shapes, the source tabs and
// a filter whose photos are gone, the selection and its select-all, the
// connect-first notice, a running batch, the progress layer and what a tap
// or a hover button does with and without the frame's access point.

#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// The id is what the fixture's recorders log, so tests give short, distinct ids. Only a local
// photo gets a path; one from another source keeps the default localPath.
TaveloImageInfo photo(const QString& id, const QString& source = QStringLiteral("local"))
{
    TaveloImageInfo p;
    p.id = id;
    p.source = source;
    if (source == QLatin1String("local"))
        p.localPath = QStringLiteral("/photos/") + id + QStringLiteral(".jpg");
    return p;
}

// The recorders only log and feed no new model back. A click therefore changes nothing in the
// model by itself, and a test plays the screen's part by editing its own copy and calling show()
// again.
class TransferSectionTest : public ::testing::Test
{
protected:
    // The theme is applied through qApp, so a QApplication must exist before a test of this
    // fixture is constructed.
    TransferSectionTest()
    {
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
        TransferSection::Actions a;
        a.onBrowseFiles = [this] { calls << "browse"; };
        a.onChoosePhotos = [this] { calls << "choose"; };
        a.onAddFolder = [this] { calls << "addFolder"; };
        a.onTransferSelected = [this] { calls << "transferSelected"; };
        a.onTransferImage = [this](const TaveloImageInfo& p) { calls << "send " + p.id; };
        a.onEditImage = [this](const TaveloImageInfo& p) { calls << "edit " + p.id; };
        // A cleared filter arrives as an empty optional and is logged as "none", which keeps it
        // apart from a source name.
        a.onFilterChanged = [this](const std::optional<QString>& f) { calls << "filter " + f.value_or("none"); };
        a.onMultiSelectChanged = [this](bool on) { calls << QStringLiteral("multiSelect %1").arg(on); };
        a.onToggleSelection = [this](const TaveloImageInfo& p) { calls << "toggle " + p.id; };
        // The ids are joined in the order received, so expectations on this entry also fix the
        // order of the new selection.
        a.onSelectionChanged = [this](const QList<TaveloImageInfo>& set) {
            QStringList ids;
            for (const TaveloImageInfo& p : set)
                ids << p.id;
            calls << "selection " + ids.join(',');
        };
        a.onCancelTransfer = [this] { calls << "cancel"; };
        window.resize(1000, 800);
        // The window is the parent and so owns the section; the fixture must not delete it. Being
        // created before window.show(), the section becomes visible along with the window.
        section = new TransferSection(std::move(a), &window);
        // The window has no layout, so the section keeps the size set here until a test resizes
        // it.
        section->resize(1000, 800);
        window.show();
    }

    // Handling the pending events lets posted layout work finish before a test reads sizes or
    // visibility.
    void show(TransferSection::Model model)
    {
        section->setModel(std::move(model));
        QApplication::processEvents();
    }

    // Starts from a model in which sending is allowed and leaves the other fields at their
    // defaults, so each test sets only what it varies.
    static TransferSection::Model connected(QList<TaveloImageInfo> images)
    {
        TransferSection::Model m;
        m.images = std::move(images);
        m.connectionMode = ConnectionMode::directTransfer;
        return m;
    }

    // Gives an empty string both when no host is found and when its notice is not showing, so a
    // comparison with an expected text fails in either case.
    QString notice() const
    {
        WindowNoticeHost* host = WindowNoticeHost::find(section);
        return host && host->isShowing() ? host->text() : QString();
    }
    // isVisibleTo() also counts hidden parents between the widget and the section, but does not
    // depend on whether the window itself is on screen.
    bool shown(QWidget* w) const { return w->isVisibleTo(section); }

    QWidget window;
    TransferSection* section = nullptr;
    QStringList calls;
};

TEST(TransferSectionColumnsTest, ColumnsFollowTheWidthBetweenTwoAndTen)
{
    // The expected values agree with (width + 10) / 160 rounded down and then held between 2 and
    // 10. For 1590 that is 1600 / 160 = 10, while 1589 stays just below and gives 9; 0 gives 0,
    // raised to 2.
    const struct {
        int width;
        int columns;
    } cases[] = {{800, 5}, {250, 2}, {2000, 10}, {600, 3}, {200, 2}, {0, 2}, {470, 3}, {1590, 10}, {1589, 9}};
    for (const auto& c : cases)
        EXPECT_EQ(TransferSection::columnsFor(c.width), c.columns) << c.width;
}

TEST_F(TransferSectionTest, TheGridLaysOutFourByThreeTilesInTheCountedColumns)
{
    QList<TaveloImageInfo> images;
    // Twelve photos are more than the ten columns of the widest case, so the tiles looked up below
    // exist at every width tried.
    for (int i = 0; i < 12; ++i)
        images << photo(QStringLiteral("p%1").arg(i));
    show(connected(images));
    LocalPhotoGrid* grid = section->grid();
    QApplication::processEvents();
    // Measured rather than written as a number, so the loop can give the grid an exact width
    // whatever the card takes for itself.
    const int margins = section->width() - grid->width(); // the card's padding and border
    for (const int width : {800, 250, 2000}) {
        section->resize(width + margins, 800);
        QApplication::processEvents();
        // If the margins changed with the width, the checks below would compare against the wrong
        // width, so the test stops here instead.
        ASSERT_EQ(grid->width(), width);
        EXPECT_EQ(grid->columns(), TransferSection::columnsFor(width)) << width;
        // QRect::right() is the last pixel inside the rectangle, hence the extra 1 in the gap
        // check: a tile ending at pixel 151 and the next starting at 162 are 10 apart.
        const QSize tile = grid->tileSize();
        EXPECT_NEAR(tile.height(), tile.width() * 3 / 4, 1) << width;
        // Gaps of 10 between tiles, no tile past the edge.
        EXPECT_EQ(grid->tileRect(1).left() - grid->tileRect(0).right() - 1, TransferSection::kGap) << width;
        EXPECT_LE(grid->tileRect(grid->columns() - 1).right(), width) << width;
    }
}

TEST_F(TransferSectionTest, AnEmptyLibraryShowsOnlyAllAndTheWaysToAddPhotos)
{
    show(connected({}));
    // A source without photos gets no tab, while "All" stays even at zero.
    EXPECT_EQ(section->tabTexts(), QStringList{"All (0)"});
    EXPECT_EQ(section->highlightedTab(), "All (0)");
    EXPECT_TRUE(shown(section->emptyState()));
    EXPECT_FALSE(shown(section->grid()));
    EXPECT_EQ(section->choosePhotosButton()->text(), "Choose photos to send…");
    EXPECT_EQ(section->addFolderButton()->text(), "Add a photo folder");
    bool caption = false;
    for (QLabel* label : section->emptyState()->findChildren<QLabel*>())
        caption = caption || label->text() == "Send photos to your frame";
    EXPECT_TRUE(caption);
    section->choosePhotosButton()->click();
    section->addFolderButton()->click();
    EXPECT_EQ(calls, (QStringList{"choose", "addFolder"}));
    // No select-all, no count, no send without selection mode.
    EXPECT_FALSE(shown(section->selectAllButton()));
    EXPECT_FALSE(shown(section->transferAllButton()));
    EXPECT_FALSE(shown(section->cancelButton()));
    EXPECT_EQ(tavelo::testing::clippedLabels(section), "");
}

TEST_F(TransferSectionTest, TabsCountEverySourceAndAFilterWhosePhotosAreGoneKeepsItsValue)
{
    TransferSection::Model m =
        connected({photo("a"), photo("b"), photo("g", "google_photos"), photo("x", "ai_generated")});
    show(m);
    EXPECT_EQ(section->tabTexts(), (QStringList{"All (4)", "Local (2)", "Google (1)", "AI (1)"}));
    // Tabs are looked up by their label without the count. The click only reports the wanted
    // filter; the test then puts it into the model itself.
    section->tab("Google")->click();
    section->tab("All")->click();
    EXPECT_EQ(calls, (QStringList{"filter google_photos", "filter none"}));

    m.sourceFilter = QStringLiteral("google_photos");
    show(m);
    EXPECT_EQ(section->highlightedTab(), "Google (1)");
    EXPECT_EQ(section->grid()->count(), 1);

    // The library changed: no Google photo any more.
    m.images = {photo("a"), photo("b")};
    show(m);
    // The section must not reset the filter on its own. With no Google tab left nothing is
    // highlighted, and the empty state replaces the grid although two local photos remain.
    EXPECT_EQ(section->model().sourceFilter, "google_photos");
    EXPECT_EQ(section->tabTexts(), (QStringList{"All (2)", "Local (2)"}));
    EXPECT_EQ(section->highlightedTab(), "");
    EXPECT_TRUE(shown(section->emptyState()));
    EXPECT_FALSE(shown(section->grid()));
}

TEST_F(TransferSectionTest, TheSelectionCountsHiddenPhotosAndSelectAllActsOnTheVisibleOnes)
{
    TransferSection::Model m = connected({photo("a"), photo("b"), photo("g", "google_photos"), photo("d")});
    m.multiSelectMode = true;
    // The local filter hides g, leaving a, b and d visible, while g stays in the selection and is
    // counted.
    m.sourceFilter = QStringLiteral("local");
    m.selectedImages = {photo("a"), photo("b"), photo("g", "google_photos")};
    show(m);
    EXPECT_EQ(section->selectedCountLabel()->text(), "3 selected");
    ASSERT_TRUE(shown(section->transferAllButton()));
    EXPECT_TRUE(section->transferAllButton()->isEnabled());
    EXPECT_EQ(section->selectAllButton()->text(), "Select All");
    section->selectAllButton()->click();
    section->transferAllButton()->click();
    // Select All adds the missing visible photos to the existing selection: a, b, g plus d. The
    // hidden g is neither dropped nor moved. The transfer request carries no photos, so the
    // receiver must know the selection itself.
    EXPECT_EQ(calls, (QStringList{"selection a,b,g,d", "transferSelected"}));

    // All visible selected: "Deselect All" keeps the hidden one.
    calls.clear();
    m.selectedImages = {photo("a"), photo("b"), photo("g", "google_photos"), photo("d")};
    show(m);
    // The label depends on the visible photos alone. Deselecting takes a, b and d out of the four
    // and leaves g.
    EXPECT_EQ(section->selectAllButton()->text(), "Deselect All");
    section->selectAllButton()->click();
    EXPECT_EQ(calls, QStringList{"selection g"});

    // The tiles show who is selected; "Select" turns selection mode off.
    EXPECT_TRUE(section->grid()->tile(0).selected);
    calls.clear();
    section->selectButton()->click();
    EXPECT_EQ(calls, QStringList{"multiSelect 0"});
}

TEST_F(TransferSectionTest, TransferAllNeedsASelectionAndAwayFromTheFrameSaysConnectFirst)
{
    TransferSection::Model m = connected({photo("a"), photo("b"), photo("c"), photo("d")});
    m.multiSelectMode = true;
    show(m);
    EXPECT_EQ(section->selectedCountLabel()->text(), "0 selected");
    EXPECT_FALSE(section->transferAllButton()->isEnabled());

    // The button has to stay enabled here, since click() does nothing on a disabled button and no
    // notice would appear.
    m.connectionMode = ConnectionMode::homeNetwork;
    const struct {
        int selected;
        const char* notice;
    } cases[] = {
        {1, "Connect to the frame first, then tap Transfer All to send this photo."},
        {4, "Connect to the frame first, then tap Transfer All to send these 4 photos."},
    };
    for (const auto& c : cases) {
        // Takes the first photo, then all four, to cover the singular and the plural wording. The
        // second notice must replace the first, as the text showing is compared each time.
        m.selectedImages = m.images.mid(0, c.selected);
        show(m);
        section->transferAllButton()->click();
        EXPECT_EQ(notice(), c.notice);
    }
    // The notice stands in place of the request: transferSelected must not be reported as well. On
    // failure the message lists what was.
    EXPECT_TRUE(calls.isEmpty()) << calls.join(", ").toStdString();
}

TEST_F(TransferSectionTest, ARunningBatchOffersItsCancelAlsoInSelectionModeAndStatesItsProgress)
{
    TransferSection::Model m = connected({photo("a"), photo("b"), photo("c")});
    m.multiSelectMode = true;
    m.selectedImages = m.images;
    m.isBatchTransferring = true;
    m.batchStatus = QStringLiteral("Sending 2 of 3...");
    m.transferProgress = 0.0;
    show(m);
    EXPECT_EQ(section->selectedCountLabel()->text(), "3 selected");
    EXPECT_FALSE(shown(section->transferAllButton()));
    ASSERT_TRUE(shown(section->cancelButton()));
    EXPECT_EQ(section->cancelButton()->text(), "Cancel Transfer");
    section->cancelButton()->click();
    EXPECT_EQ(calls, QStringList{"cancel"});
    // The status block: indeterminate at 0, determinate at 0.3.
    EXPECT_TRUE(shown(section->statusBlock()));
    EXPECT_EQ(section->statusText()->text(), "Sending 2 of 3...");
    EXPECT_TRUE(shown(section->statusBar()));
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // share.
    EXPECT_EQ(section->statusBar()->maximum(), 0);
    m.transferProgress = 0.3;
    show(m);
    EXPECT_GT(section->statusBar()->maximum(), 0);
    // The ratio must come out at 0.3 itself, so the bar's range has to be able to express it: 30
    // of 100 passes, 19 of 64 would not.
    EXPECT_DOUBLE_EQ(double(section->statusBar()->value()) / section->statusBar()->maximum(), 0.3);

    // Asked to stop: "Canceling…", not pressable again.
    m.isCancelling = true;
    show(m);
    EXPECT_EQ(section->cancelButton()->text(), "Canceling…");
    EXPECT_FALSE(section->cancelButton()->isEnabled());

    // Out of selection mode the cancel stays, without the count.
    m.multiSelectMode = false;
    show(m);
    EXPECT_TRUE(shown(section->cancelButton()));
    EXPECT_FALSE(shown(section->selectedCountLabel()));

    // After the batch: the line stays, without its bar; no line, no block.
    m.isBatchTransferring = false;
    // The model still holds a progress of 0.3 and isCancelling, so the end of the batch alone must
    // remove the bar and the cancel button.
    m.batchStatus = QStringLiteral("Sent 3 of 3 photos.");
    show(m);
    EXPECT_TRUE(shown(section->statusBlock()));
    EXPECT_FALSE(shown(section->statusBar()));
    EXPECT_FALSE(shown(section->cancelButton()));
    // A missing status and a present but empty one both mean that there is no line to show.
    for (const std::optional<QString>& none : {std::optional<QString>(), std::optional<QString>(QString())}) {
        m.batchStatus = none;
        show(m);
        EXPECT_FALSE(shown(section->statusBlock()));
    }
}

TEST_F(TransferSectionTest, TheProgressLayerShowsOnlyOnTheTileBeingSentOnceAboveZero)
{
    // Percentages round down, so 100% appears only when everything is sent. Plain truncation is
    // not enough, though: in doubles 0.29 * 100 is slightly below 29 and would give 28%.
    EXPECT_EQ(TransferSection::percentText(0.6), "60%");
    EXPECT_EQ(TransferSection::percentText(0.999), "99%");
    EXPECT_EQ(TransferSection::percentText(0.29), "29%");
    EXPECT_EQ(TransferSection::percentText(1.0), "100%");

    TransferSection::Model m = connected({photo("a"), photo("b")});
    // No batch flag is set here: the layer follows transferringImage and the progress alone.
    m.transferringImage = photo("b");
    m.transferProgress = 0.0;
    show(m);
    EXPECT_FALSE(section->grid()->tile(1).progress.has_value());
    m.transferProgress = 0.6;
    show(m);
    EXPECT_FALSE(section->grid()->tile(0).progress.has_value());
    ASSERT_TRUE(section->grid()->tile(1).progress.has_value());
    EXPECT_DOUBLE_EQ(*section->grid()->tile(1).progress, 0.6);

    // Drawn: the tile being sent is darkened, the other is not.
    QImage white(280, 210, QImage::Format_RGB32);
    white.fill(Qt::white);
    // Both photos get the same white picture, so a difference in brightness can come only from
    // what the grid draws over it.
    section->grid()->thumbnail = [white](const TaveloImageInfo&) { return std::optional<QImage>(white); };
    section->resize(834, 800);
    QApplication::processEvents();
    // Tile rectangles are used directly as image coordinates, which holds while the grab has a
    // device pixel ratio of 1.
    const QImage drawn = section->grid()->viewport()->grab().toImage();
    // Samples a little inside the tile, away from its edge and its middle. Lightness runs from 0
    // to 255, and the two limits below leave a wide band between plain and darkened.
    const QPoint corner(12, 12);
    const QColor plain = drawn.pixelColor(section->grid()->tileRect(0).topLeft() + corner);
    const QColor sending = drawn.pixelColor(section->grid()->tileRect(1).topLeft() + corner);
    EXPECT_GT(plain.lightness(), 230);
    EXPECT_LT(sending.lightness(), 150);
    // Sending: no hover buttons on that tile.
    EXPECT_TRUE(section->grid()->hoverActions(1).isEmpty());
}

TEST_F(TransferSectionTest, ATapSendsOnlyWhenConnectedAndTogglesWithoutSendingInSelectionMode)
{
    TransferSection::Model m = connected({photo("a"), photo("b")});
    show(m);
    // The pointer is kept across later show() calls, so setModel() has to update this grid in
    // place rather than build another.
    LocalPhotoGrid* grid = section->grid();
    const QList<LocalPhotoGrid::HoverAction> hover = grid->hoverActions(0);
    ASSERT_EQ(hover.size(), 2);
    EXPECT_EQ(hover[0].label, "Edit");
    EXPECT_EQ(hover[1].label, "Send");
    EXPECT_EQ(hover[1].colour, theme::kAccent);
    grid->onTap(0);
    // The arguments are the tile and the position in hoverActions(): action 1 is "Send", action 0
    // is "Edit". Calling the handlers directly tests the decision without mouse events.
    grid->onHoverAction(1, 1);
    grid->onHoverAction(1, 0);
    EXPECT_EQ(calls, (QStringList{"send a", "send b", "edit b"}));

    // Away from the frame: tap and "Send" do nothing, "Send" is grey, "Edit" still works.
    calls.clear();
    // An unknown connection counts as not connected, just like any mode without the frame's access
    // point.
    m.connectionMode = ConnectionMode::unknown;
    show(m);
    EXPECT_NE(grid->hoverActions(0)[1].colour, theme::kAccent);
    grid->onTap(0);
    grid->onHoverAction(0, 1);
    grid->onHoverAction(0, 0);
    EXPECT_EQ(calls, QStringList{"edit a"});

    // Selection mode: check boxes instead of hover buttons; a tap toggles and never sends.
    calls.clear();
    m.connectionMode = ConnectionMode::directTransfer;
    m.multiSelectMode = true;
    show(m);
    EXPECT_TRUE(grid->selectionMode());
    EXPECT_TRUE(grid->hoverActions(0).isEmpty());
    grid->onTap(1);
    EXPECT_EQ(calls, QStringList{"toggle b"});
}

TEST_F(TransferSectionTest, AnUnreadablePictureShowsTheBrokenImageTile)
{
    show(connected({photo("a"), photo("bad")}));
    // Neither photo has a picture. Only thumbnailFailed tells them apart: a is still awaited and
    // shows the placeholder, while bad has failed. Both callbacks are replaced after the model was
    // set, and the answers must follow them.
    section->grid()->thumbnail = [](const TaveloImageInfo&) { return std::optional<QImage>(); };
    section->grid()->thumbnailFailed = [](const TaveloImageInfo& p) { return p.id == "bad"; };
    EXPECT_FALSE(section->grid()->showsBrokenImage(0));
    EXPECT_TRUE(section->grid()->showsPlaceholder(0));
    EXPECT_TRUE(section->grid()->showsBrokenImage(1));
}

} // namespace

// The crop page offscreen: geometry in crop-area coordinates, driven by
// synthetic pointer and wheel events; the tone chips; "Done" and its cut.

#include "tavelo_desktop/logic/crop_geometry.h"
#include "tavelo_desktop/screens/editor/crop_cut.h"
#include "tavelo_desktop/screens/editor/crop_screen.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/run_task.h"
#include "tests/support/test_images.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace tavelo::testing {
namespace {

// Counts every read and write, so a test can tell the page never asked.
class CountingPreferences : public MemoryPreferences
{
public:
    // Overrides the read so that it counts first and then answers from the in-memory store; the
    // stored value and the fallback behave as in the base class.
    QVariant value(const QString& key, const QVariant& fallback = {}) const override
    {
        ++reads;
        return MemoryPreferences::value(key, fallback);
    }
    bool setValue(const QString& key, const QVariant& value) override
    {
        // Counted before the refusal is looked at, so a refused write still shows up in writes.
        ++writes;
        return refuse ? false : MemoryPreferences::setValue(key, value);
    }
    // Mutable because value() is const and still has to count.
    mutable int reads = 0;
    int writes = 0;
    // While true, setValue() returns false and stores nothing, which lets a test play a store that
    // cannot be written.
    bool refuse = false;
};

// Compares position and size separately within an absolute tolerance, because expected values such
// as 100 / 0.75 have no exact binary form.
void expectRect(const QRectF& actual, const QRectF& expected, double tolerance = 1e-6)
{
    EXPECT_NEAR(actual.left(), expected.left(), tolerance);
    EXPECT_NEAR(actual.top(), expected.top(), tolerance);
    EXPECT_NEAR(actual.width(), expected.width(), tolerance);
    EXPECT_NEAR(actual.height(), expected.height(), tolerance);
}

// Sends one pointer event straight to the widget, at a point in its own coordinates. Delivery is
// synchronous, so a test can read the geometry on the next line.
void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton)
{
    // The held buttons describe the state after the event, as Qt reports it: a press and a move
    // carry the button, a release carries none. A move also names no button as its cause, hence
    // the NoButton passed as the event's own button below.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove
                                      ? (type == QEvent::MouseMove ? Qt::MouseButtons(button) : Qt::NoButton)
                                      : Qt::MouseButtons(button);
    QMouseEvent event(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// The pointer jumps to the end in a single move, so a result depends only on the start and end
// points and not on a path between them.
void drag(QWidget* w, QPointF from, QPointF to)
{
    mouse(w, QEvent::MouseButtonPress, from);
    mouse(w, QEvent::MouseMove, to);
    mouse(w, QEvent::MouseButtonRelease, to);
}

// Unlike the move inside drag(), no button is held here, so the page sees plain hovering. Sending
// the event directly also spares the test from depending on mouse tracking.
void hover(QWidget* w, QPointF at)
{
    QMouseEvent event(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

void wheel(QWidget* w, QPointF at, int angleDeltaY)
{
    // Only the angle delta is filled in; the pixel delta stays null. Qt counts 120 units for one
    // notch of an ordinary wheel.
    QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, angleDeltaY), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

// The geometry tests need a photo's size, not its pixels: a small picture
// stands in for the 4000 x 3000 one.
CropPageRequest request(QString orientation = QStringLiteral("portrait"), bool lock = true,
                        QByteArray bytes = flatPhotoBytes(40, 30, QColor(90, 140, 200), "JPG"))
{
    CropPageRequest r;
    r.imageBytes = std::move(bytes);
    // The declared size is what the geometry works from; the default 40 x 30 bytes share its 4:3
    // shape. Tests that look at the cut picture pass bytes that really have the declared size.
    r.imageWidth = 4000;
    r.imageHeight = 3000;
    r.initialOrientation = std::move(orientation);
    r.lockOrientation = lock;
    return r;
}

// Drives a page on its own, without a page stack. With the default request the 4000 x 3000 photo
// fits the 1000 x 600 area at a scale of 0.2, so it covers x 100 to 900 and y 0 to 600; the
// coordinates in these tests build on that.
class CropPage : public ::testing::Test
{
protected:
    // The page with its crop area at 1000 x 600, shown and laid out.
    CropScreen* open(CropPageRequest r = request(), Preferences* preferences = nullptr)
    {
        // The fixture owns the page, and opening another replaces it. The preferences are passed
        // as a bare pointer, so a test's store has to be there for as long as the page uses it.
        page = std::make_unique<CropScreen>(std::move(r), preferences);
        page->cropArea()->setFixedSize(1000, 600);
        page->resize(1100, 900);
        page->show();
        // Lets the pending show, resize and layout events run, so that the geometry belongs to the
        // 1000 x 600 area before a test reads it.
        QCoreApplication::processEvents();
        return page.get();
    }
    QWidget* area() const { return page->cropArea(); }
    const CropGeometry& g() const { return page->geometry(); }

    std::unique_ptr<CropScreen> page;
};

// The scale is the smaller of 1000 / 4000 and 600 / 3000, so 0.2, giving 800 x 600 with 100 px
// left over on each side. A portrait crop is 3:4: at the full height of 600 it is 450 wide, and
// centred on x = 500 it starts at 275.
TEST_F(CropPage, FitsThePhotoAndPlacesTheLargestCropCentred)
{
    open();
    EXPECT_EQ(g().baseImageSize(), QSizeF(800, 600));
    EXPECT_EQ(g().imageScale(), 1.0);
    expectRect(g().imageScreenRect(), QRectF(100, 0, 800, 600));
    expectRect(g().cropRect(), QRectF(275, 0, 450, 600));
    EXPECT_EQ(page->hintLabel()->text(), CropScreen::kHint);
    EXPECT_EQ(page->rotationValue()->text(), QStringLiteral("0.0°"));
    EXPECT_EQ(page->resetCropButton()->toolTip(), QStringLiteral("Reset crop"));
    EXPECT_EQ(page->resetRotationButton()->toolTip(), QStringLiteral("Reset rotation"));

    // The photo shows through the crop; around it the area is 60 % darker.
    QImage shown;
    // Grabs again until the centre shows the photo, whose flat colour has a blue of 200; judging
    // the first grab could mean judging an area without the picture.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shown = area()->grab().toImage();
        return shown.pixelColor(500, 300).blue() > 150;
    }));
    const QColor inside = shown.pixelColor(500, 300);
    // x = 150 lies on the photo, which starts at 100, but left of the crop, which starts at 275.
    // Both samples therefore have the same source colour and differ only by the shade.
    const QColor outside = shown.pixelColor(150, 300);
    EXPECT_NEAR(outside.red(), inside.red() * 0.4, 2);
    EXPECT_NEAR(outside.blue(), inside.blue() * 0.4, 2);
    EXPECT_EQ(shown.pixelColor(274, 100), QColor(Qt::white)); // the border, 2 px on the edge
}

TEST_F(CropPage, AGivenOrientationWinsAndALockedPageNeverTouchesThePreference)
{
    CountingPreferences prefs;
    // Seeded through the base class, so the counters stay at zero. The stored value is the
    // opposite of the requested one, so a page that followed the store would show up in the
    // orientation too.
    prefs.MemoryPreferences::setValue(CropScreen::kOrientationKey, QStringLiteral("portrait"));
    open(request(QStringLiteral("landscape"), true), &prefs);
    EXPECT_EQ(page->orientation(), QStringLiteral("landscape"));
    // A landscape crop is 4:3, the photo's own shape, so the largest one covers all of it.
    expectRect(g().cropRect(), QRectF(100, 0, 800, 600));
    EXPECT_EQ(page->orientationRow(), nullptr);
    EXPECT_EQ(prefs.reads, 0);
    EXPECT_EQ(prefs.writes, 0);
}

TEST_F(CropPage, WithoutOrientationOrKeyItStandsAndSwitchingStoresTheChoiceAndStartsOver)
{
    CountingPreferences prefs;
    open(request(QString(), false), &prefs);
    EXPECT_EQ(page->orientation(), QStringLiteral("portrait"));
    ASSERT_NE(page->orientationRow(), nullptr);
    EXPECT_TRUE(page->orientationButton(QStringLiteral("Portrait"))->isChecked());

    // Zoom and angle are moved off their defaults first; otherwise the checks after the switch
    // would pass even if nothing had been reset.
    wheel(area(), QPointF(500, 300), -120);
    page->setRotation(5);
    ASSERT_NE(g().imageScale(), 1.0);

    page->orientationButton(QStringLiteral("Landscape"))->click();
    EXPECT_EQ(prefs.MemoryPreferences::value(CropScreen::kOrientationKey).toString(), QStringLiteral("landscape"));
    EXPECT_EQ(page->orientation(), QStringLiteral("landscape"));
    EXPECT_EQ(g().imageScale(), 1.0);
    EXPECT_EQ(g().rotationDegrees(), 0.0);
    EXPECT_EQ(page->rotationSlider()->value(), 0);
    expectRect(g().cropRect(), QRectF(100, 0, 800, 600));
    EXPECT_TRUE(page->orientationButton(QStringLiteral("Landscape"))->isChecked());

    // A refused write leaves the page as it was.
    prefs.refuse = true;
    // The write comes back false, and the page must then keep landscape: the shown orientation may
    // not run ahead of the stored one.
    page->orientationButton(QStringLiteral("Portrait"))->click();
    EXPECT_EQ(page->orientation(), QStringLiteral("landscape"));
}

TEST_F(CropPage, TheStoredOrientationOpensAnUnlockedPage)
{
    MemoryPreferences prefs;
    prefs.setValue(CropScreen::kOrientationKey, QStringLiteral("landscape"));
    open(request(QString(), false), &prefs);
    EXPECT_EQ(page->orientation(), QStringLiteral("landscape"));
}

// A corner handle reaches 22 px and goes before the inside of the crop, which in turn goes before
// drawing. (710, 10) is 15 and 10 px from the top-right corner, so it resizes although it also
// lies inside the crop.
TEST_F(CropPage, APressPicksItsGestureByWhereItLands)
{
    open(); // crop (275, 0) to (725, 600)
    const struct {
        QPointF at;
        CropDragMode mode;
    } cases[] = {
        {{297, 0}, CropDragMode::resizeNW},    // 22 px from the corner, inclusive
        {{297.01, 0}, CropDragMode::moveRect}, // just beyond the handle, still inside
        {{725, 578}, CropDragMode::resizeSE},  // 22 px above the bottom-right corner
        {{710, 10}, CropDragMode::resizeNE},   {{280, 590}, CropDragMode::resizeSW},
        {{500, 300}, CropDragMode::moveRect},  {{100, 300}, CropDragMode::drawNew},
        {{725, 300}, CropDragMode::drawNew}, // the right edge is outside
    };
    for (const auto& c : cases) {
        mouse(area(), QEvent::MouseButtonPress, c.at);
        EXPECT_EQ(g().dragMode(), c.mode) << c.at.x() << "," << c.at.y();
        // Releasing where the press landed leaves the crop as it was, so the next case still meets
        // the same corners.
        mouse(area(), QEvent::MouseButtonRelease, c.at);
        EXPECT_EQ(g().dragMode(), CropDragMode::none);
    }
}

// Opposite corners share a diagonal: top-left and bottom-right take one cursor, top-right and
// bottom-left the other. The shape is checked both as the page reports it and as set on the area
// widget.
TEST_F(CropPage, HoverShowsTheCursorOfWhatAPressWouldDo)
{
    open();
    const struct {
        QPointF at;
        Qt::CursorShape shape;
    } cases[] = {
        {{500, 300}, Qt::SizeAllCursor}, {{275, 0}, Qt::SizeFDiagCursor},   {{725, 600}, Qt::SizeFDiagCursor},
        {{725, 0}, Qt::SizeBDiagCursor}, {{275, 600}, Qt::SizeBDiagCursor}, {{100, 300}, Qt::CrossCursor},
    };
    for (const auto& c : cases) {
        hover(area(), c.at);
        EXPECT_EQ(page->areaCursor(), c.shape) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(area()->cursor().shape(), c.shape);
    }
}

TEST_F(CropPage, DrawingANewCrop)
{
    open(); // crop (275, 0) to (725, 600): draws start beside it
    const QRectF before = g().cropRect();
    // The pointer moves only 0.5 and 0.6 px, too little to count as drawing, so a stray click
    // beside the crop does not replace it.
    drag(area(), QPointF(150, 300), QPointF(150.5, 300.6)); // a click without motion
    EXPECT_EQ(g().cropRect(), before);

    // The drag spans 5 x 3 px. The shorter side is raised to 60, and at 3:4 the height becomes 60
    // / 0.75 = 80.
    drag(area(), QPointF(150, 300), QPointF(155, 303)); // tiny: the 60-px rule
    expectRect(g().cropRect(), QRectF(150, 300, 60, 80));
    // 150 across and 200 up is exactly 3:4, so the crop ends at the pointer and its bottom-right
    // corner stays at the start.
    drag(area(), QPointF(800, 300), QPointF(650, 100)); // up and to the left of the start
    expectRect(g().cropRect(), QRectF(650, 100, 150, 200));
    // 300 across needs 300 / 0.75 = 400 of height, more than the 100 dragged, so the crop reaches
    // below the pointer.
    drag(area(), QPointF(150, 100), QPointF(450, 200)); // wide: the width decides
    expectRect(g().cropRect(), QRectF(150, 100, 300, 400));

    page.reset();
    // This crop covers the whole photo, so a new one can only be started in the empty strip beside
    // it, here at x = 950. Starting there, 80 px would end at 1030; the push back to the photo's
    // edge at 900 gives a left of 820.
    open(request(QStringLiteral("landscape"))); // crop (100, 0) to (900, 600)
    drag(area(), QPointF(950, 300), QPointF(952, 301));
    // 80 x 60 from the start, then pushed back onto the photo.
    expectRect(g().cropRect(), QRectF(820, 300, 80, 60));
}

// A crop of (150, 200) to (300, 400), drawn beside the first one.
void drawSmallCrop(QWidget* area) { drag(area, QPointF(150, 200), QPointF(300, 400)); }

TEST_F(CropPage, ResizingFromACornerKeepsTheOppositeCornerAndNeverFlips)
{
    open();
    drawSmallCrop(area());
    expectRect(g().cropRect(), QRectF(150, 200, 150, 200));
    // The bottom-right corner dragged past the top-left one: it grows right and down.
    drag(area(), QPointF(300, 400), QPointF(50, 100));
    // The pointer ends 100 px left of and 100 px above the fixed corner (150, 200). Both distances
    // are taken without their sign, and the width decides: 100 wide needs 133.3 high.
    expectRect(g().cropRect(), QRectF(150, 200, 100, 100 / 0.75));

    // The top-left corner dragged out, anchored at the bottom right (250, 333.3).
    const QRectF r = g().cropRect();
    drag(area(), r.topLeft(), r.topLeft() - QPointF(30, 60));
    // The pointer is now 130 px left of the anchor and 193.3 px above it. 130 wide would need only
    // 173.3 high, so the height decides and the width follows as 0.75 * 193.3 = 145.
    const double h = r.bottom() - (r.top() - 60);
    expectRect(g().cropRect(), QRectF(r.right() - 0.75 * h, r.top() - 60, 0.75 * h, h));
}

// Each axis is held back by itself. Moving 1000 right and 50 down stops at x = 900 - 150 = 750 but
// still takes the 50 down; moving 800 up stops at the top and leaves x alone.
TEST_F(CropPage, MovingSlidesAlongTheEdgesAtTheSameSize)
{
    open();
    drawSmallCrop(area());
    drag(area(), QPointF(200, 300), QPointF(1200, 350));
    expectRect(g().cropRect(), QRectF(750, 250, 150, 200));
    drag(area(), QPointF(800, 300), QPointF(800, -500));
    expectRect(g().cropRect(), QRectF(750, 0, 150, 200));
}

TEST_F(CropPage, WheelZoomIsClampedAndIgnoresSmallDeltas)
{
    open();
    // 6 / 120 gives the 0.05, which is too small to zoom at all.
    wheel(area(), QPointF(300, 200), 6); // a delta of 0.05
    EXPECT_EQ(g().imageScale(), 1.0);

    wheel(area(), QPointF(300, 200), 120); // one notch up zooms in about the pointer
    EXPECT_NEAR(g().imageScale(), 1.1, 1e-12);
    // The photo point under the pointer must stay put, so the centre moves away from it by the
    // zoom factor: 300 + 200 * 1.1 = 520 across and 200 + 100 * 1.1 = 310 down.
    EXPECT_NEAR(g().imageCenter().x(), 300 - (300 - 500) * 1.1, 1e-9);
    EXPECT_NEAR(g().imageCenter().y(), 200 - (200 - 300) * 1.1, 1e-9);

    // More notches than the range needs, in both directions. The exact comparisons hold because
    // clamping sets the scale to the limit itself rather than near it.
    for (int i = 0; i < 40; ++i)
        wheel(area(), QPointF(500, 300), 120);
    EXPECT_EQ(g().imageScale(), CropGeometry::kMaxScale);
    for (int i = 0; i < 60; ++i)
        wheel(area(), QPointF(500, 300), -120);
    EXPECT_EQ(g().imageScale(), CropGeometry::kMinScale);
    // Zoomed out, the crop shrinks to stay on the photo.
    EXPECT_LE(g().cropRect().height(), g().imageScreenRect().height() + 1e-9);
}

TEST_F(CropPage, APinchZoomsAboutItsFocalPoint)
{
    open();
    // A native pinch arrives as a begin event, zoom steps and an end event. The drag mode stays on
    // pinchImage between them and returns to none at the end.
    QNativeGestureEvent begin(Qt::BeginNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(500, 300),
                              QPointF(500, 300), QPointF(), 0, QPointF());
    QApplication::sendEvent(area(), &begin);
    QNativeGestureEvent zoom(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(500, 300),
                             QPointF(500, 300), QPointF(), 1.0, QPointF());
    QApplication::sendEvent(area(), &zoom);
    // The zoom step carries an increment, not a factor: 1.0 multiplies the scale by 1 + 1.0.
    EXPECT_NEAR(g().imageScale(), 2.0, 1e-12);
    EXPECT_EQ(g().dragMode(), CropDragMode::pinchImage);
    QNativeGestureEvent end(Qt::EndNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(500, 300),
                            QPointF(500, 300), QPointF(), 0, QPointF());
    QApplication::sendEvent(area(), &end);
    EXPECT_EQ(g().dragMode(), CropDragMode::none);
}

TEST_F(CropPage, StraighteningEnlargesThePhotoBoxAndResizingKeepsTheCropOnThePhoto)
{
    open();
    // The slider counts in hundredths of a degree, so 1500 stands for 15.0.
    page->rotationSlider()->setValue(15 * 100);
    EXPECT_EQ(g().rotationDegrees(), 15.0);
    EXPECT_EQ(page->rotationValue()->text(), QStringLiteral("15.0°"));
    const double c = std::cos(15 * M_PI / 180);
    const double s = std::sin(15 * M_PI / 180);
    // The photo box is the upright rectangle around the turned 800 x 600 photo, about 928 x 786.6,
    // still centred on (500, 300). The portrait crop fits in it unchanged.
    expectRect(g().imageScreenRect(), QRectF(500 - (800 * c + 600 * s) / 2, 300 - (800 * s + 600 * c) / 2,
                                             800 * c + 600 * s, 800 * s + 600 * c));
    expectRect(g().cropRect(), QRectF(275, 0, 450, 600));

    drawSmallCrop(area());
    const QRectF b0 = g().imageScreenRect();
    const QRectF c0 = g().cropRect();
    // When the area changes size, the crop keeps its place and size as fractions of the photo box,
    // not in pixels, so it still frames the same part of the photo.
    area()->setFixedSize(1200, 700);
    QCoreApplication::processEvents();
    const QRectF b1 = g().imageScreenRect();
    const QRectF c1 = g().cropRect();
    EXPECT_NEAR((c1.left() - b1.left()) / b1.width(), (c0.left() - b0.left()) / b0.width(), 1e-9);
    EXPECT_NEAR((c1.top() - b1.top()) / b1.height(), (c0.top() - b0.top()) / b0.height(), 1e-9);
    EXPECT_NEAR(c1.width() / b1.width(), c0.width() / b0.width(), 1e-9);

    // "Reset crop" refits at zoom 1 and keeps the angle.
    wheel(area(), QPointF(200, 200), 120);
    page->resetCropButton()->click();
    EXPECT_EQ(g().imageScale(), 1.0);
    // The middle of the 1200 x 700 area; the wheel step before had moved the centre away from it.
    EXPECT_EQ(g().imageCenter(), QPointF(600, 350));
    EXPECT_EQ(g().rotationDegrees(), 15.0);
    expectRect(g().cropRect(), g().maxCropRectInImage());

    page->resetRotationButton()->click();
    EXPECT_EQ(g().rotationDegrees(), 0.0);
}

TEST_F(CropPage, ChipsSliderAndResetAll)
{
    open();
    ASSERT_EQ(CropScreen::adjustments().size(), 13u);
    QPushButton* contrast = page->chip(QStringLiteral("Contrast"));
    EXPECT_EQ(contrast->text(), QStringLiteral("Contrast"));
    EXPECT_FALSE(page->adjustmentRow()->isVisible());
    contrast->click();
    EXPECT_EQ(page->selectedAdjustment(), QStringLiteral("Contrast"));
    EXPECT_TRUE(page->adjustmentRow()->isVisible());
    page->adjustmentSlider()->setValue(25);
    EXPECT_EQ(page->settings().contrastPercent, 25);
    // A chip shows its value only while that is not zero, as the bare label above and below shows.
    EXPECT_EQ(contrast->text(), QStringLiteral("Contrast: 25"));
    EXPECT_EQ(page->adjustmentValue()->text(), QStringLiteral("25"));

    page->chip(QStringLiteral("Denoise"))->click(); // replaces the selection
    EXPECT_EQ(page->selectedAdjustment(), QStringLiteral("Denoise"));
    page->adjustmentSlider()->setValue(-40);
    // This adjustment has no negative side: -40 ends up as 0, and the chip keeps its bare label.
    EXPECT_EQ(page->settings().denoisePercent, 0);
    EXPECT_EQ(page->chip(QStringLiteral("Denoise"))->text(), QStringLiteral("Denoise"));
    // With contrast still at 25, two settings are now non-zero, one of them not selected, so
    // resetting only the open slider would be noticed.
    page->adjustmentSlider()->setValue(30);

    page->setRotation(3);
    // Taken after the turn, so the later comparison sees only what "reset all" does: it clears the
    // tone settings and leaves crop and angle alone.
    const QRectF crop = g().cropRect();
    page->resetAllButton()->click();
    for (const CropScreen::Adjustment& a : CropScreen::adjustments())
        EXPECT_EQ(page->settings().*(a.field), 0) << a.label;
    EXPECT_EQ(page->selectedAdjustment(), QStringLiteral("Denoise")); // the open slider stays, at 0
    EXPECT_EQ(page->adjustmentValue()->text(), QStringLiteral("0"));
    EXPECT_EQ(g().cropRect(), crop);
    EXPECT_EQ(g().rotationDegrees(), 3.0);

    page->chip(QStringLiteral("Denoise"))->click(); // tapping the selected chip closes it
    EXPECT_FALSE(page->selectedAdjustment());
}

// All zeros give an inactive matrix. A first argument of 100 moves only s, to 1.5; a third of -100
// gives an o of -0.3 * 255 = -76.5.
TEST(CropTone, TheMatrixOfTheThreeLiveAdjustments)
{
    EXPECT_FALSE(toneMatrix(0, 0, 0).active);
    const ToneMatrix saturated = toneMatrix(100, 0, 0);
    EXPECT_TRUE(saturated.active);
    EXPECT_DOUBLE_EQ(saturated.s, 1.5);
    EXPECT_DOUBLE_EQ(saturated.c, 1.0);
    EXPECT_DOUBLE_EQ(saturated.o, 0.0);
    EXPECT_DOUBLE_EQ(toneMatrix(0, 0, -100).o, -76.5);
    const ToneMatrix contrast = toneMatrix(0, 100, 0);
    EXPECT_DOUBLE_EQ(contrast.c, 1.3);
    // This is (1 - 1.3) / 2 * 255 = -38.25, the offset for which 1.3 * 127.5 - 38.25 is 127.5
    // again.
    EXPECT_NEAR(contrast.o, -0.15 * 255, 1e-9);
}

// The start is rounded and held within the picture's pixels, then the size is held between 1 and
// what is left from there: 3999.6 rounds to 4000 and becomes 3999, leaving one pixel. A negative
// start moves to 0 without shortening the cut. In the last case NaN becomes 0, and the huge and
// negative numbers end at the nearest limit.
TEST(CropCut, WholePixelCutsStayInsideThePicture)
{
    const QSize photo(4000, 3000);
    const struct {
        double x, y, w, h;
        QRect expected;
    } cases[] = {
        {0, 0, 2250, 3000, QRect(0, 0, 2250, 3000)},
        {3990, 0, 500, 3000, QRect(3990, 0, 10, 3000)},      // cut at the right edge
        {3999.6, 2999.7, 500, 500, QRect(3999, 2999, 1, 1)}, // at the last pixel: still 1 x 1
        {10.5, 20.5, 0.2, 99.5, QRect(11, 21, 1, 100)},      // halves away from zero
        {-5, -3, 100, 100, QRect(0, 0, 100, 100)},
        {NAN, 1e300, 1e12, -4, QRect(0, 2999, 4000, 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wholePixelCut(c.x, c.y, c.w, c.h, photo), c.expected) << c.x << "," << c.y;
}

TEST(CropCut, RotationTurnsClockwiseIntoTheBoundingBox)
{
    QImage photo(40, 20, QImage::Format_RGB32);
    photo.fill(Qt::white);
    photo.setPixelColor(39, 10, Qt::red); // right edge, middle row
    // From the centre (20, 10) the red pixel lies at (19, 0). A clockwise quarter turn makes that
    // (0, 19), which from the new centre (10, 20) is the pixel (10, 39).
    const QImage turned = rotateNearest(photo, 90);
    EXPECT_EQ(turned.size(), QSize(20, 40));
    // Clockwise: the right edge ends at the bottom.
    EXPECT_EQ(turned.pixelColor(10, 39), QColor(Qt::red));
    const QImage tilted = rotateNearest(photo, 10);
    EXPECT_EQ(tilted.pixelColor(0, 0), QColor(Qt::black)); // a corner of the box outside the photo
    EXPECT_EQ(tilted.pixelColor(tilted.width() / 2, tilted.height() / 2), QColor(Qt::white));
}

// Runs the page as the application does, pushed on a stack and awaited, so that these tests see
// both the result and the page leaving.
class CropDone : public ::testing::Test
{
protected:
    CropDone()
    {
        stack.resize(1100, 900);
        // A plain widget at the bottom gives open() a page to start from and makes a depth of 1
        // mean that the crop page is gone.
        stack.push(new QWidget);
        stack.show();
    }

    // Opens the page on the stack and lays its area out at 1000 x 600.
    CropScreen* push(CropPageRequest r)
    {
        // Each push gets a fresh holder. The callback keeps its own share of it, so it can write
        // even when the fixture has let go.
        answer = std::make_shared<std::optional<std::optional<DesktopCropResult>>>();
        auto holder = answer;
        QCoro::Task<std::optional<DesktopCropResult>> opening = CropScreen::open(stack.top(), std::move(r));
        // The stack is the context object: should it be destroyed first, the callback is not run.
        QCoro::connect(std::move(opening), &stack,
                       [holder](std::optional<DesktopCropResult> result) { *holder = std::move(result); });
        // Relies on open() having pushed the page before it first suspends; otherwise the cast
        // would give null and the next line would crash.
        auto* page = qobject_cast<CropScreen*>(stack.top());
        page->cropArea()->setFixedSize(1000, 600);
        QCoreApplication::processEvents();
        return page;
    }

    PageStack stack;
    // Two levels of optional: an empty outer one means the page has not answered yet, an empty
    // inner one that it closed without a result. Tests wait on the outer level and only then look
    // at the inner one.
    std::shared_ptr<std::optional<std::optional<DesktopCropResult>>> answer;
};

// A JPEG with real pixels at full size, for tests that decode the cut and measure it.
QByteArray bigPhoto(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    return encodedBytes(image, "JPG");
}

TEST_F(CropDone, GivesTheCropInPhotoPixelsAndTheCutPicture)
{
    CropScreen* page = push(request(QStringLiteral("portrait"), true, bigPhoto(4000, 3000)));
    QWidget* area = page->cropArea();
    // Pressing inside the crop moves it, and a move of -1000 stops at the photo's left edge, x =
    // 100.
    drag(area, QPointF(500, 300), QPointF(-500, 300)); // to the display's left edge
    ASSERT_EQ(page->geometry().cropRect(), QRectF(100, 0, 450, 600));

    page->doneButton()->click();
    // The click only starts the work. Done stays disabled meanwhile, so a second click cannot
    // start another cut.
    EXPECT_TRUE(page->isProcessing());
    EXPECT_FALSE(page->doneButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, 20000));
    ASSERT_TRUE(answer->value());
    const DesktopCropResult& result = *answer->value();
    // Screen distances from the photo's corner are divided by the scale of 0.2: (100 - 100) / 0.2
    // = 0, 450 / 0.2 = 2250 and 600 / 0.2 = 3000.
    EXPECT_EQ(result.cropParameters, (CropParameters{0, 0, 2250, 3000, 4000, 3000, 0}));
    EXPECT_EQ(result.orientation, QStringLiteral("portrait"));
    EXPECT_EQ(result.settings.contrastPercent, 0);
    EXPECT_EQ(QImage::fromData(result.croppedBytes).size(), QSize(2250, 3000));
    // Waited for rather than checked at once, since the page may leave the stack only after the
    // answer is in.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stack.depth() == 1; }));
}

TEST_F(CropDone, ATinyAngleIsMeasuredInItsBoxButCutUnrotated)
{
    CropScreen* page = push(request(QStringLiteral("portrait"), true, bigPhoto(4000, 3000)));
    drag(page->cropArea(), QPointF(500, 300), QPointF(-500, 300));
    page->setRotation(0.05);
    const CropParameters crop = page->calculateCropParameters();
    const double a = 0.05 * M_PI / 180;
    const double rw = 4000 * std::cos(a) + 3000 * std::sin(a);
    const double rh = 4000 * std::sin(a) + 3000 * std::cos(a);
    EXPECT_GT(rw, 4000);
    // The crop is measured from the corner of the turned photo's box, about 4002.6 x 3003.5, and
    // not from the photo's own corner. That makes x about 1.31 and y about 1.75, although the crop
    // touches the photo's left and top edges on screen.
    EXPECT_NEAR(crop.x, (100 - 500) / 0.2 + rw / 2, 1e-6);
    EXPECT_NEAR(crop.y, (0 - 300) / 0.2 + rh / 2, 1e-6);
    EXPECT_EQ(crop.rotationDegrees, 0.05);

    page->doneButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, 20000));
    ASSERT_TRUE(answer->value());
    // Cut from the unturned photo, clamped inside it.
    const QImage cut = QImage::fromData(answer->value()->croppedBytes);
    // y = 1.75 rounds to row 2, which leaves 2998 of the 3000 rows. The width has room to spare
    // and stays at 2250.
    EXPECT_EQ(cut.size(), QSize(2250, 3000 - 2));
}

TEST_F(CropDone, UndecodableBytesLeaveThePageOpenAndUsable)
{
    CropScreen* page = push(request(QStringLiteral("landscape"), true, QByteArray("not a picture")));
    page->doneButton()->click();
    // A failure must end the processing state as well, or Done would stay disabled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isProcessing(); }, 10000));
    const QString notice = WindowNoticeHost::find(page)->text();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Crop failed: "))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("Failed to decode image")));
    EXPECT_TRUE(page->doneButton()->isEnabled());
    EXPECT_EQ(stack.top(), page);
    // The outer optional is still empty: a failed cut does not finish the awaited call, and the
    // user can try again or close.
    EXPECT_FALSE(answer->has_value());

    page->closeButton()->click(); // and closing gives none
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }));
    EXPECT_FALSE(answer->value());
}

TEST_F(CropDone, EscapeClosesThePageWithoutAResult)
{
    CropScreen* page = push(request());
    QTest::keyClick(page, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }));
    EXPECT_FALSE(answer->value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return stack.depth() == 1; }));
}

TEST_F(CropDone, ALargePhotoIsCutWhileTheWindowKeepsPainting)
{
    CropPageRequest r = request(QStringLiteral("landscape"), true, bigPhoto(5120, 2880));
    // The default 4000 x 3000 has to be replaced along with the bytes, because the crop is
    // computed from the declared size.
    r.imageWidth = 5120;
    r.imageHeight = 2880;
    CropScreen* page = push(std::move(r));
    page->doneButton()->click();
    // The event loop runs on while the worker cuts: a timer fires before the answer.
    bool ticked = false;
    // Fires only if control returns to the event loop, so a cut made inside the click handler
    // would already be over by the isProcessing() check below.
    QTimer::singleShot(0, &stack, [&] { ticked = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(page->isProcessing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, 30000));
    ASSERT_TRUE(answer->value());
    // The photo is 16:9 and the crop 4:3, so the full height of 2880 allows 2880 * 4 / 3 = 3840 of
    // the 5120 columns.
    EXPECT_NEAR(answer->value()->cropParameters.width, 3840, 1e-6);
    EXPECT_EQ(QImage::fromData(answer->value()->croppedBytes).size(), QSize(3840, 2880));
}

} // namespace
} // namespace tavelo::testing

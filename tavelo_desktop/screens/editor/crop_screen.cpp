/*
 * Shows a photo under a crop frame with straightening and tone controls, and answers once with the
 * cut photo or with none. open() pushes the page and waits on its future; the page's promise is
 * fulfilled by _finish, or by the destructor when the page goes away unanswered. Gestures in the
 * area and the straighten slider change one shared _geometry, the adjustment slider changes
 * _settings, and _refresh copies that state back into the controls. The area paints a reduced copy
 * decoded in a worker, while Done cuts the original bytes in another worker.
 */
#include "tavelo_desktop/screens/editor/crop_screen.h"

#include "tavelo_desktop/screens/editor/crop_cut.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/wheel_focus.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/photo_bytes_reader.h"
#include "tavelo_shared/util/preferences.h"

#include <QCoroFuture>
#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent>

#include <cmath>
#include <exception>

namespace tavelo {

namespace {

using theme::rgba;

constexpr int kDisplaySide = 2048;           // the largest side the shown photo is decoded at
// QSlider holds whole numbers, so an angle is kept as hundredths of a degree: 2.5 degrees is
// position 250.
constexpr int kRotationSteps = 100;          // slider positions per degree
constexpr QRgb kAreaBackground = 0xFF0D0F0E; // behind the photo

void log(const QString& message) { logLine(QStringLiteral("CropScreen"), message); }

QColor dimmed(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kText);
    c.setAlphaF(opacity);
    return c;
}

// Runs in a worker and reports failure as a null image instead of an exception, since the
// watcher's result() would otherwise rethrow it in the window's thread.
QImage decodeForDisplay(const QByteArray& bytes)
{
    try {
        const PhotoKind kind = PhotoKind::of(bytes);
        QImage image;
        if (kind.format() != PhotoFormat::heif) {
            PhotoBytesReader photo(bytes, kind);
            QImageReader& reader = photo.reader();
            // Asks the decoder itself for the smaller picture, which spares the memory of the full
            // one: 6000 x 4000 is read as 2048 x 1365. Smaller photos are left alone, because
            // scaled() would enlarge them. The limit is a square, so a quarter turn from the
            // stored orientation still fits it.
            const QSize stored = reader.size();
            if (stored.isValid() && std::max(stored.width(), stored.height()) > kDisplaySide
                && reader.supportsOption(QImageIOHandler::ScaledSize))
                reader.setScaledSize(stored.scaled(kDisplaySide, kDisplaySide, Qt::KeepAspectRatio));
            image = photo.read();
        }
        if (image.isNull())
            image = decodeCropPhoto(bytes, kind); // HEIC and the formats the reader leaves to our intake
        // Catches the pictures that arrived at full size: those from the fallback decoder and
        // those whose format cannot scale while reading.
        if (std::max(image.width(), image.height()) > kDisplaySide)
            image = image.scaled(kDisplaySide, kDisplaySide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image.convertToFormat(QImage::Format_ARGB32);
    } catch (...) {
        return {};
    }
}

QImage toned(const QImage& picture, const ToneMatrix& m)
{
    if (!m.active || picture.isNull())
        return picture;
    QImage out = picture.convertToFormat(QImage::Format_ARGB32);
    const double wr = 0.2126 * (1 - m.s);
    const double wg = 0.7152 * (1 - m.s);
    const double wb = 0.0722 * (1 - m.s);
    // Clamped before the cast, as qRgba keeps just the low eight bits of each value: 298 would
    // wrap round to 42.
    const auto channel = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = row[x];
            const double r = qRed(p);
            const double g = qGreen(p);
            const double b = qBlue(p);
            const double nr = m.c * ((wr + m.s) * r + wg * g + wb * b) + m.o;
            const double ng = m.c * (wr * r + (wg + m.s) * g + wb * b) + m.o;
            const double nb = m.c * (wr * r + wg * g + (wb + m.s) * b) + m.o;
            row[x] = qRgba(channel(nr), channel(ng), channel(nb), qAlpha(p));
        }
    }
    return out;
}

// An adjustment at 0 shows its bare name, any other its value too, as in "Contrast: 20". The text
// therefore changes and cannot serve as a key for finding the chip.
QString chipText(const char* label, std::int64_t value)
{
    const QString name = QString::fromLatin1(label);
    return value == 0 ? name : QStringLiteral("%1: %2").arg(name).arg(value);
}

QToolButton* iconButton(const QString& icon, const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(theme::icon(icon));
    button->setIconSize(QSize(20, 20));
    button->setFixedSize(36, 36);
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// The photo and the overlay, and the pointer gestures over them.
class CropArea : public QWidget
{
public:
    CropArea(CropScreen* screen, const QByteArray& bytes) : QWidget(screen), _screen(screen)
    {
        setObjectName(QStringLiteral("cropArea"));
        // Without tracking, Qt sends move events only while a button is held, and the cursor could
        // not follow the frame's edges and corners on a plain hover.
        setMouseTracking(true);
        setMinimumSize(200, 160);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAttribute(Qt::WA_AcceptTouchEvents, false);
        _spinner = new Spinner(36, this);
        _spinner->setColor(QColor::fromRgba(theme::kAccent));
        auto* watcher = new QFutureWatcher<QImage>(this);
        // Connected before setFuture, so that a decode that ends at once is still noticed. The
        // watcher belongs to the area: if the page closes first, the connection goes with it and
        // the late picture is dropped.
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
            _picture = watcher->result();
            // The tone may have been set while the picture was still null, so it is applied here
            // to the picture that has just come in.
            _tonedPicture = toned(_picture, _tone);
            watcher->deleteLater();
            _placeSpinner();
            update();
        });
        // The worker gets its own QByteArray handle on the bytes and nothing of the widget, so it
        // can outlive the page.
        watcher->setFuture(QtConcurrent::run([bytes] { return decodeForDisplay(bytes); }));
    }

    bool pictureReady() const { return !_picture.isNull(); }

    void setTone(const ToneMatrix& tone)
    {
        // _refresh calls this after every change, also for a mere rotation step. Recolouring the
        // whole picture is costly, so an unchanged tone ends here.
        if (tone.active == _tone.active && tone.s == _tone.s && tone.c == _tone.c && tone.o == _tone.o)
            return;
        _tone = tone;
        // Computed from the untouched _picture each time. Toning the toned copy again would pile
        // one change on top of the last.
        _tonedPicture = toned(_picture, _tone);
        update();
    }

    // The layout pass: fit or refit the photo in the area as it is now.
    void relayout()
    {
        // The geometry needs a real area and the final aspect ratio; a widget not yet laid out may
        // have neither width nor height.
        if (!_screen->_orientationReady || width() <= 0 || height() <= 0)
            return;
        _screen->_geometry.layout(QSizeF(size()));
        _placeSpinner();
        update();
    }

    Qt::CursorShape cursorShape() const { return _cursor; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        relayout();
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.fillRect(rect(), QColor::fromRgba(kAreaBackground));
        const CropGeometry& g = _screen->_geometry;
        if (!_screen->_orientationReady)
            return;
        if (!_tonedPicture.isNull()) {
            // The logical size the photo is drawn at before zoom. The decoded copy is stretched
            // into it, so the resolution of the display copy has no effect on the geometry. The
            // substitute of 100 x 100 keeps an empty size from giving an empty drawing rectangle.
            QSizeF base = g.baseImageSize();
            if (base.width() <= 0 || base.height() <= 0)
                base = QSizeF(100, 100);
            p.save();
            // The painter applies these to the picture in reverse: it is scaled and turned about
            // its own centre, which the rectangle below puts at the origin, and moved into place
            // last. Another order would swing the photo round the area's corner. Positive angles
            // turn clockwise, as in rotateNearest, so the view and the cut agree.
            p.translate(g.imageCenter());
            p.rotate(g.rotationDegrees());
            p.scale(g.imageScale(), g.imageScale());
            p.drawImage(QRectF(-base.width() / 2, -base.height() / 2, base.width(), base.height()), _tonedPicture);
            p.restore();
        }
        _paintOverlay(p, g.cropRect());
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        // No new drag begins while the cut is running. Moves and releases depend on _dragging, so
        // a refused press makes the rest of that gesture harmless to the crop.
        if (event->button() != Qt::LeftButton || _screen->_isProcessing)
            return;
        _dragging = true;
        _screen->_geometry.scaleStart(event->position(), 1);
        update();
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (_dragging) {
            // One pointer with a scale of 1.0 is a plain drag; the geometry is told the number of
            // pointers to keep it apart from a pinch.
            _screen->_geometry.scaleUpdate(event->position(), 1.0, 1);
            update();
            return;
        }
        _hover(event->position());
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (!_dragging || event->button() != Qt::LeftButton)
            return;
        _dragging = false;
        _screen->_geometry.scaleEnd();
        // The pointer may have ended over another part of the frame, and the cursor was left as it
        // was during the drag.
        _hover(event->position());
        update();
    }

    void wheelEvent(QWheelEvent* event) override
    {
        // One notch (120) is a delta of 1; positive scrolls down, which zooms out.
        const double dy = -event->angleDelta().y() / 120.0;
        // Fine wheels and trackpads send fractions of a notch: an angle delta of 30 arrives here
        // as -0.25, so zooming stays smooth.
        _screen->_geometry.scroll(event->position(), dy);
        event->accept();
        update();
    }

    bool event(QEvent* event) override
    {
        // Trackpad pinches reach a widget through event(), without a handler of their own.
        // Everything else must go on to QWidget, or painting, mouse and resize events would stop
        // working.
        if (event->type() != QEvent::NativeGesture)
            return QWidget::event(event);
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        CropGeometry& g = _screen->_geometry;
        const QPointF at = gesture->position();
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            _pinching = true;
            _pinchScale = 1.0;
            g.scaleStart(at, 2);
            break;
        case Qt::ZoomNativeGesture:
            if (_pinching) {
                // Each zoom event carries only the change since the one before, while scaleUpdate
                // is given the total since the gesture began. Two events of 0.1 make 1.1 and then
                // 1.21.
                _pinchScale *= 1.0 + gesture->value();
                g.scaleUpdate(at, _pinchScale, 2);
            } else {
                g.zoomImageAround(at, 1.0 + gesture->value()); // a lone trackpad scale event
            }
            break;
        case Qt::EndNativeGesture:
            _pinching = false;
            g.scaleEnd();
            break;
        // Gesture types not handled here go to the base class, unaccepted and without a repaint.
        default: return QWidget::event(event);
        }
        update();
        event->accept();
        return true;
    }

private:
    // Picks the cursor for what a press at this point would do. Opposite corners share a diagonal,
    // hence one shape for NW and SE and another for NE and SW.
    void _hover(const QPointF& at)
    {
        Qt::CursorShape shape = Qt::ArrowCursor;
        switch (_screen->_geometry.hitTest(at)) {
        case CropDragMode::moveRect: shape = Qt::SizeAllCursor; break;
        case CropDragMode::resizeNW:
        case CropDragMode::resizeSE: shape = Qt::SizeFDiagCursor; break;
        case CropDragMode::resizeNE:
        case CropDragMode::resizeSW: shape = Qt::SizeBDiagCursor; break;
        case CropDragMode::drawNew: shape = Qt::CrossCursor; break;
        default: break;
        }
        // Moves come in quick succession; the widget's cursor is touched only when the shape
        // changes.
        if (shape == _cursor)
            return;
        _cursor = shape;
        setCursor(shape);
    }

    // No layout holds the spinner, so it is centred by hand after each layout pass and once the
    // decode ends.
    void _placeSpinner()
    {
        _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
        _spinner->setVisible(!_screen->_orientationReady || _picture.isNull());
    }

    static void _paintOverlay(QPainter& p, const QRectF& c)
    {
        if (CropGeometry::isEmptyRect(c))
            return;
        // The area minus the crop: the crop's rectangle cuts a hole in the
        // area's (even-odd filling), also where the two share an edge.
        QPainterPath outside;
        outside.setFillRule(Qt::OddEvenFill);
        // The painter's window is the whole widget here, since the photo's transform was undone by
        // restore() before the overlay is drawn.
        outside.addRect(QRectF(p.window()));
        outside.addRect(c);
        p.fillPath(outside, QColor(0, 0, 0, 153));

        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 2));
        p.drawRect(c);

        QColor guide(Qt::white);
        guide.setAlphaF(0.3);
        p.setPen(QPen(guide, 1));
        for (int i = 1; i <= 2; ++i) {
            // Guides at one and two thirds: a crop starting at 30 and 300 wide gets vertical lines
            // at 130 and 230.
            const double x = c.left() + c.width() * i / 3.0;
            const double y = c.top() + c.height() * i / 3.0;
            p.drawLine(QPointF(x, c.top()), QPointF(x, c.bottom()));
            p.drawLine(QPointF(c.left(), y), QPointF(c.right(), y));
        }

        constexpr double kArm = 22.0;
        constexpr double kSquare = 10.0;
        p.setPen(QPen(Qt::white, 3));
        // The signs point from each corner into the crop: at the top right, -1 and 1 send the arms
        // left and down.
        const struct {
            QPointF corner;
            double sx;
            double sy;
        } corners[] = {{c.topLeft(), 1, 1}, {c.topRight(), -1, 1}, {c.bottomLeft(), 1, -1}, {c.bottomRight(), -1, -1}};
        for (const auto& k : corners) {
            p.drawLine(k.corner, k.corner + QPointF(k.sx * kArm, 0));
            p.drawLine(k.corner, k.corner + QPointF(0, k.sy * kArm));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // Centred on the corner, so half of each square, 5 pixels, reaches beyond the crop on
        // either axis.
        for (const auto& k : corners)
            p.drawRect(QRectF(k.corner.x() - kSquare / 2, k.corner.y() - kSquare / 2, kSquare, kSquare));
    }

    // The page owns the geometry and the busy flag. The area reads and changes them through this
    // pointer and keeps no crop of its own.
    CropScreen* _screen;
    Spinner* _spinner = nullptr;
    QImage _picture;
    // What is painted: _picture after _tone. It must be rebuilt whenever either of them changes.
    QImage _tonedPicture;
    ToneMatrix _tone;
    bool _dragging = false;
    bool _pinching = false;
    // The product of the pinch's steps since it began; set back to 1.0 at each begin.
    double _pinchScale = 1.0;
    Qt::CursorShape _cursor = Qt::ArrowCursor;
};

// One row per adjustment: its label, the member that reads it from the settings, the member that
// changes it, and its lowest value. The label is also the key that _selectedAdjustment and the
// chips' property are compared with, so no two rows may share one. _refresh pairs rows and chips
// by position.
const std::array<CropScreen::Adjustment, 13>& CropScreen::adjustments()
{
    using S = ImageEnhancementSettings;
    using C = ImageEnhancementChanges;
    static const std::array<Adjustment, 13> list = {{
        {"Saturation", &S::saturationPercent, &C::saturationPercent, -100},
        {"Contrast", &S::contrastPercent, &C::contrastPercent, -100},
        {"Brightness", &S::brightnessPercent, &C::brightnessPercent, -100},
        {"Clarity", &S::clarityPercent, &C::clarityPercent, -100},
        {"Sharpness", &S::sharpnessPercent, &C::sharpnessPercent, -100},
        {"Shadows", &S::shadowsPercent, &C::shadowsPercent, -100},
        {"Highlights", &S::highlightsPercent, &C::highlightsPercent, -100},
        {"Warmth", &S::warmthPercent, &C::warmthPercent, -100},
        {"Vibrance", &S::vibrancePercent, &C::vibrancePercent, -100},
        {"Brilliance", &S::brilliancePercent, &C::brilliancePercent, -100},
        {"Blacks", &S::blacksPercent, &C::blacksPercent, -100},
        {"Whites", &S::whitesPercent, &C::whitesPercent, -100},
        {"Denoise", &S::denoisePercent, &C::denoisePercent, 0},
    }};
    return list;
}

CropScreen::CropScreen(CropPageRequest request, Preferences* preferences, QWidget* parent)
    : QWidget(parent), _request(std::move(request)), _preferences(preferences),
      _promise(std::make_shared<QPromise<std::optional<DesktopCropResult>>>()),
      _geometry(_request.imageWidth, _request.imageHeight, cropAspectRatio(QStringLiteral("portrait")))
{
    setObjectName(QStringLiteral("cropScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#cropScreen { background: %1; }").arg(QColor::fromRgba(theme::kBackground).name()));
    // Started before anyone can ask for the future, so whoever waits sees a running operation that
    // ends in _finish or the destructor.
    _promise->start();

    // Must come before the area is made and laid out: the area neither lays out nor paints the
    // photo until the orientation is ready.
    _loadOrientation();

    _area = new CropArea(this, _request.imageBytes);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildTitleBar());
    layout->addWidget(_area, 1);

    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("cropControls"));
    controls->setAttribute(Qt::WA_StyledBackground);
    controls->setStyleSheet(
        QStringLiteral("#cropControls { background: %1; }").arg(QColor::fromRgba(theme::kWindowBackground).name()));
    auto* controlsLayout = new QVBoxLayout(controls);
    controlsLayout->setContentsMargins(20, 10, 20, 14);
    controlsLayout->setSpacing(8);
    // With a locked orientation the row is not built and _orientationButtons stays empty, which
    // the loops over it allow.
    if (!_request.lockOrientation)
        controlsLayout->addWidget(_buildOrientationRow());
    _hint = styledLabel(kHint, theme::TextRole::BodySmall, dimmed(0.6), controls);
    _hint->setObjectName(QStringLiteral("cropHint"));
    _hint->setAlignment(Qt::AlignCenter);
    controlsLayout->addWidget(_hint);
    controlsLayout->addWidget(_buildStraightenRow());
    controlsLayout->addWidget(_buildEnhancementControls());
    layout->addWidget(controls);

    // Has to be last, as it uses the sliders, labels, chips and buttons made above without testing
    // them for null.
    _refresh();
}

CropScreen::~CropScreen()
{
    // A page taken away by other means (the window closing, the stack going
    // back to its first page) answers none.
    if (!_finished) {
        // open() reads a result as soon as the future ends, so the promise needs one even when
        // nobody chose anything.
        _promise->addResult(std::nullopt);
        _promise->finish();
    }
}

QFuture<std::optional<DesktopCropResult>> CropScreen::result() const { return _promise->future(); }

QCoro::Task<std::optional<DesktopCropResult>> CropScreen::open(QWidget* from, CropPageRequest request,
                                                               Preferences* preferences)
{
    PageStack* stack = PageStack::of(from);
    if (!stack) {
        log(QStringLiteral("No page stack to open the crop page on"));
        co_return std::nullopt;
    }
    auto* page = new CropScreen(std::move(request), preferences);
    // Taken before the page is pushed and kept in the coroutine. After the wait neither the page
    // nor `from` is used, and both may be gone by then.
    QFuture<std::optional<DesktopCropResult>> result = page->result();
    stack->push(page);
    std::optional<DesktopCropResult> answer = co_await result;
    co_return answer;
}

Qt::CursorShape CropScreen::areaCursor() const { return _area->cursorShape(); }

QWidget* CropScreen::cropArea() const { return _area; }

// ---- orientation ---------------------------------------------------------------

void CropScreen::_loadOrientation()
{
    // The caller's orientation wins. The stored choice counts only when the user may change it
    // here, so a locked page without a given orientation is portrait whatever was chosen earlier.
    if (!_request.initialOrientation.isEmpty())
        _orientation = _request.initialOrientation;
    else if (_preferences && !_request.lockOrientation)
        _orientation = _preferences->getString(kOrientationKey, QStringLiteral("portrait"));
    else
        _orientation = QStringLiteral("portrait");
    _geometry.setAspectRatio(cropAspectRatio(_orientation));
    _orientationReady = true;
    // The geometry was built with the portrait ratio, so a crop from before the ratio was set is
    // dropped.
    _geometry.clearCrop();
}

void CropScreen::_setOrientation(const QString& value)
{
    if (value == _orientation)
        return;
    // Stored first: if that fails, the page keeps its old orientation and crop, and the view and
    // the stored choice do not drift apart. Without preferences the change simply lasts as long as
    // the page.
    if (_preferences && !_preferences->setValue(kOrientationKey, value)) {
        log(QStringLiteral("Could not store the crop orientation"));
        return;
    }
    _orientation = value;
    _geometry.setAspectRatio(cropAspectRatio(value));
    // The old crop, zoom and angle belonged to the former ratio. All are cleared before relayout()
    // fits the photo afresh, and _refresh then moves the slider back to 0.
    _geometry.clearCrop();
    _geometry.setScale(1.0);
    _geometry.setRotation(0.0);
    _area->relayout();
    _refresh();
}

// The slider and the reset button both end here. _refresh shows the angle the geometry holds
// afterwards, with the slider's signals blocked, so the call does not come round again.
void CropScreen::setRotation(double degrees)
{
    _geometry.setRotation(degrees);
    _area->update();
    _refresh();
}

QPushButton* CropScreen::orientationButton(const QString& label) const
{
    for (QPushButton* button : _orientationButtons)
        if (button->text() == label)
            return button;
    return nullptr;
}

QPushButton* CropScreen::chip(const QString& label) const
{
    // Looked up by the property, since the text gains a number once the adjustment leaves 0.
    for (QPushButton* c : _chips)
        if (c->property("adjustment").toString() == label)
            return c;
    return nullptr;
}

// ---- adjustments -----------------------------------------------------------------

void CropScreen::_selectAdjustment(const QString& label)
{
    // A click on the selected chip closes its slider; the value set with it stays.
    if (_selectedAdjustment == label)
        _selectedAdjustment.reset();
    else
        _selectedAdjustment = label;
    _refresh();
}

void CropScreen::_setAdjustment(const Adjustment& adjustment, int value)
{
    ImageEnhancementChanges changes;
    // Only the chosen member of the change set is filled in, and copyWith builds the new settings
    // from it. The value is held between the row's minimum and 100, so a Denoise of -5 becomes 0.
    changes.*(adjustment.change) = std::max(adjustment.minimum, std::min(100, value));
    _settings = _settings.copyWith(changes);
    _refresh();
}

void CropScreen::_resetAllAdjustments()
{
    // The selection is left alone: an open slider stays open, and _refresh moves it to 0.
    _settings = ImageEnhancementSettings();
    _refresh();
}

// ---- done -------------------------------------------------------------------------

void CropScreen::keyPressEvent(QKeyEvent* event)
{
    // Escape means the same as the close button and, like it, does nothing to the page while a cut
    // is running.
    if (event->key() == Qt::Key_Escape && !_isProcessing) {
        _finish(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

// The one way out for Done, the close button and Escape. A second call does nothing, because a
// promise must not be answered twice.
void CropScreen::_finish(std::optional<DesktopCropResult> result)
{
    if (_finished)
        return;
    // Set before the promise ends and the page is popped: either may lead to the page's
    // destruction, and the destructor must then see that the answer was given.
    _finished = true;
    _promise->addResult(std::move(result));
    _promise->finish();
    emit closeRequested();
    // Popping comes last, since the stack may dispose of the page and no member may be used after
    // that.
    if (PageStack* stack = PageStack::of(this))
        stack->pop(this);
}

QCoro::Task<> CropScreen::_onDone()
{
    // A second click before the first cut ends must not start another worker or answer again.
    if (_isProcessing || _finished)
        co_return;
    // The page can be deleted while the worker runs. This pointer turns null then, and it lives in
    // the coroutine, not in the page.
    QPointer<CropScreen> self(this);
    _isProcessing = true;
    _refresh();

    struct Cut {
        QByteArray jpeg;
        QString error;
    };
    // The crop is copied before the wait, so the JPEG and the parameters handed back describe the
    // same cut.
    const CropParameters crop = _geometry.cropParameters();
    const QByteArray bytes = _request.imageBytes;
    // Decoding, turning, cutting and encoding a large photo takes seconds:
    // a worker does it while the window goes on painting.
    QFuture<Cut> cutting = QtConcurrent::run([bytes, crop]() -> Cut {
        // Errors are carried home as text, so the code after the wait has a single path and no
        // exception leaves the coroutine.
        try {
            // Only the crop is applied, and to the original bytes rather than the display copy.
            // The enhancement settings are not worked into the JPEG; they go back beside it in the
            // result.
            return Cut{applyCrop(bytes, crop), QString()};
        } catch (const std::exception& e) {
            return Cut{QByteArray(), QString::fromUtf8(e.what())};
        } catch (...) {
            return Cut{QByteArray(), QStringLiteral("Unknown error")};
        }
    });
    const Cut cut = co_await cutting;
    // `self` is tested first: if the page is gone, even reading _finished would touch freed
    // memory.
    if (!self || _finished)
        co_return;
    // On failure the page stays open with its crop and settings, and clearing the busy flag lets
    // the user try again or close.
    if (!cut.error.isEmpty()) {
        log(QStringLiteral("Crop failed: %1").arg(cut.error));
        WindowNotice::show(this, Notice::failure(QStringLiteral("Crop failed: ") + cut.error));
        _isProcessing = false;
        _refresh();
        co_return;
    }
    // The page stays marked busy while it closes.
    _finish(DesktopCropResult{crop, cut.jpeg, _settings, _orientation});
}

// ---- the page -----------------------------------------------------------------------

QWidget* CropScreen::_buildTitleBar()
{
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("cropTitleBar"));
    bar->setStyleSheet(QStringLiteral("#cropTitleBar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(QColor::fromRgba(theme::kWindowBackground).name(), rgba(theme::kText, 0.08)));
    bar->setFixedHeight(56);

    _close = iconButton(QStringLiteral("close"), QStringLiteral("Close without cropping"), bar);
    _close->setObjectName(QStringLiteral("cropClose"));
    // The button stays enabled during a cut, so the test is made here, when it is clicked.
    connect(_close, &QToolButton::clicked, this, [this] {
        if (!_isProcessing)
            _finish(std::nullopt);
    });

    auto* title = styledLabel(QStringLiteral("Crop & Enhance"), theme::TextRole::TitleMedium,
                              QColor::fromRgba(theme::kText), bar, false);
    title->setObjectName(QStringLiteral("cropTitle"));

    _resetCrop = iconButton(QStringLiteral("crop_free"), QStringLiteral("Reset crop"), bar);
    _resetCrop->setObjectName(QStringLiteral("resetCrop"));
    connect(_resetCrop, &QToolButton::clicked, this, [this] {
        _geometry.resetCropToFit();
        _area->update();
    });

    _done = new QPushButton(theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kOnAccent)),
                            QStringLiteral("Done"), bar);
    _done->setObjectName(QStringLiteral("cropDone"));
    _done->setToolTip(QStringLiteral("Use this crop"));
    _done->setCursor(Qt::PointingHandCursor);
    _done->setIconSize(QSize(18, 18));
    _done->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 18px"), 6, true));
    _doneSpinner = new ButtonSpinner(_done, QColor::fromRgba(theme::kOnAccent));
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on to its end
    // without its handle.
    connect(_done, &QPushButton::clicked, this, [this] { _onDone(); });

    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 8, 16, 8);
    layout->setSpacing(10);
    layout->addWidget(_close);
    layout->addWidget(title, 1);
    layout->addWidget(_resetCrop);
    layout->addWidget(_done);
    return bar;
}

QWidget* CropScreen::_buildOrientationRow()
{
    _orientationRow = new QWidget(this);
    _orientationRow->setObjectName(QStringLiteral("orientationRow"));
    auto* layout = new QHBoxLayout(_orientationRow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(
        styledLabel(QStringLiteral("Orientation:"), theme::TextRole::BodyMedium, dimmed(0.8), _orientationRow, false));
    const struct {
        const char* label;
        const char* value;
        const char* icon;
    } options[] = {{"Portrait", "portrait", "crop_portrait"}, {"Landscape", "landscape", "crop_landscape"}};
    for (const auto& option : options) {
        auto* button = new QPushButton(theme::icon(QString::fromLatin1(option.icon)), QString::fromLatin1(option.label),
                                       _orientationRow);
        button->setProperty("chip", true);
        button->setProperty("value", QString::fromLatin1(option.value));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        const QString value = QString::fromLatin1(option.value);
        // A click toggles a checkable button. Clicking the current orientation would uncheck it,
        // and _setOrientation returns early for the same value, so _refresh is needed here to
        // check it again.
        connect(button, &QPushButton::clicked, this, [this, value] {
            _setOrientation(value);
            _refresh();
        });
        _orientationButtons << button;
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return _orientationRow;
}

QWidget* CropScreen::_buildStraightenRow()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* icon = iconLabel(QStringLiteral("rotate_right"), dimmed(0.7), 20, row);
    icon->setToolTip(QStringLiteral("Straighten"));
    layout->addWidget(icon);

    _rotationSlider = new QSlider(Qt::Horizontal, row);
    _rotationSlider->setObjectName(QStringLiteral("rotationSlider"));
    // 15 degrees either way, which is -1500 to 1500 in slider positions.
    _rotationSlider->setRange(-15 * kRotationSteps, 15 * kRotationSteps);
    _rotationSlider->setToolTip(QStringLiteral("Straighten"));
    wheelOnlyWhenFocused(_rotationSlider);
    connect(_rotationSlider, &QSlider::valueChanged, this, [this](int position) {
        const double degrees = static_cast<double>(position) / kRotationSteps;
        // Half a slider step, 0.005 degrees, is the tolerance: a position that already stands for
        // the current angle causes no new rotation.
        if (std::abs(degrees - _geometry.rotationDegrees()) < 0.5 / kRotationSteps)
            return;
        setRotation(degrees);
    });
    layout->addWidget(_rotationSlider, 1);

    _rotationValue = new QLabel(row);
    _rotationValue->setObjectName(QStringLiteral("rotationValue"));
    monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(13), _rotationValue->font())
        .applyTo(_rotationValue);
    // Room for the widest text is reserved, so the slider beside it does not change length as the
    // digits change.
    _rotationValue->setMinimumWidth(_rotationValue->fontMetrics().horizontalAdvance(QStringLiteral("-15.0°")) + 4);
    _rotationValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(_rotationValue);

    _resetRotation = iconButton(QStringLiteral("restart_alt"), QStringLiteral("Reset rotation"), row);
    _resetRotation->setObjectName(QStringLiteral("resetRotation"));
    connect(_resetRotation, &QToolButton::clicked, this, [this] { setRotation(0.0); });
    layout->addWidget(_resetRotation);
    return row;
}

QWidget* CropScreen::_buildEnhancementControls()
{
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* chipsRow = new QHBoxLayout;
    chipsRow->setSpacing(8);
    // The chips wrap onto a second line where the window is narrow: nothing scrolls sideways.
    auto* chipsBody = new QWidget(panel);
    chipsBody->setObjectName(QStringLiteral("adjustmentChips"));
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The chips' height depends on how many lines they wrap into; without this flag the layout
    // above would not ask for the height at a given width.
    wrapping.setHeightForWidth(true);
    chipsBody->setSizePolicy(wrapping);
    auto* chipsLayout = new FlowLayout(chipsBody, 6);
    chipsLayout->setContentsMargins(0, 2, 0, 2);
    for (const Adjustment& adjustment : adjustments()) {
        auto* c = new QPushButton(QString::fromLatin1(adjustment.label), chipsBody);
        c->setProperty("chip", true);
        c->setProperty("adjustment", QString::fromLatin1(adjustment.label));
        c->setCheckable(true);
        c->setCursor(Qt::PointingHandCursor);
        const QString label = QString::fromLatin1(adjustment.label);
        connect(c, &QPushButton::clicked, this, [this, label] { _selectAdjustment(label); });
        _chips << c;
        chipsLayout->addWidget(c);
    }
    chipsRow->addWidget(chipsBody, 1);

    _resetAll = new QPushButton(theme::icon(QStringLiteral("restart_alt"), QColor::fromRgba(theme::kAccent)),
                                QStringLiteral("Reset All"), panel);
    _resetAll->setObjectName(QStringLiteral("cropResetAll"));
    _resetAll->setFlat(true);
    _resetAll->setProperty("flat", true);
    _resetAll->setToolTip(QStringLiteral("Set every adjustment back to 0"));
    _resetAll->setCursor(Qt::PointingHandCursor);
    connect(_resetAll, &QPushButton::clicked, this, [this] { _resetAllAdjustments(); });
    chipsRow->addWidget(_resetAll, 0, Qt::AlignVCenter);
    layout->addLayout(chipsRow);

    _adjustmentRow = new QWidget(panel);
    _adjustmentRow->setObjectName(QStringLiteral("adjustmentRow"));
    auto* rowLayout = new QHBoxLayout(_adjustmentRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(10);
    _adjustmentLabel =
        styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _adjustmentRow, false);
    _adjustmentLabel->setMinimumWidth(90);
    rowLayout->addWidget(_adjustmentLabel);
    _adjustmentSlider = new QSlider(Qt::Horizontal, _adjustmentRow);
    _adjustmentSlider->setObjectName(QStringLiteral("adjustmentSlider"));
    wheelOnlyWhenFocused(_adjustmentSlider);
    connect(_adjustmentSlider, &QSlider::valueChanged, this, [this](int value) {
        // With no chip selected there is nothing to write to. Below, the comparison with the
        // current value skips a change that would alter nothing.
        if (!_selectedAdjustment)
            return;
        for (const Adjustment& adjustment : adjustments())
            if (*_selectedAdjustment == QLatin1String(adjustment.label) && _settings.*(adjustment.field) != value)
                _setAdjustment(adjustment, value);
    });
    rowLayout->addWidget(_adjustmentSlider, 1);
    _adjustmentValue = new QLabel(_adjustmentRow);
    _adjustmentValue->setObjectName(QStringLiteral("adjustmentValue"));
    monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(13), _adjustmentValue->font())
        .applyTo(_adjustmentValue);
    _adjustmentValue->setMinimumWidth(_adjustmentValue->fontMetrics().horizontalAdvance(QStringLiteral("-100")) + 4);
    _adjustmentValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rowLayout->addWidget(_adjustmentValue);
    layout->addWidget(_adjustmentRow);
    return panel;
}

// Copies the page's state into its controls and never the other way. Every handler changes the
// state first and then calls this, so the controls cannot hold a value of their own.
void CropScreen::_refresh()
{
    for (QPushButton* button : _orientationButtons)
        button->setChecked(button->property("value").toString() == _orientation);

    // Blocked, or setValue would call the slider's handler and so setRotation and this method
    // again.
    const QSignalBlocker blockRotation(_rotationSlider);
    // Rounded, not cut: 0.29 * 100 is a little under 29 in floating point, and a plain cast would
    // pull the slider back to 28.
    _rotationSlider->setValue(static_cast<int>(std::lround(_geometry.rotationDegrees() * kRotationSteps)));
    _rotationValue->setText(QString::number(_geometry.rotationDegrees(), 'f', 1) + QStringLiteral("°"));

    for (int i = 0; i < static_cast<int>(adjustments().size()); ++i) {
        const Adjustment& adjustment = adjustments()[i];
        // Chips were added in the order of adjustments(), so one index serves both lists.
        QPushButton* c = _chips[i];
        c->setText(chipText(adjustment.label, _settings.*(adjustment.field)));
        c->setChecked(_selectedAdjustment == QLatin1String(adjustment.label));
        if (_selectedAdjustment == QLatin1String(adjustment.label)) {
            // setRange alone can move the slider and signal. Going from Contrast at -40 to Denoise
            // at 30, the new minimum lifts the slider to 0, and the unblocked handler would write
            // that 0 over the 30.
            const QSignalBlocker blockSlider(_adjustmentSlider);
            _adjustmentLabel->setText(QString::fromLatin1(adjustment.label));
            _adjustmentSlider->setRange(adjustment.minimum, 100);
            _adjustmentSlider->setValue(static_cast<int>(_settings.*(adjustment.field)));
            _adjustmentValue->setText(QString::number(_settings.*(adjustment.field)));
        }
    }
    _adjustmentRow->setVisible(_selectedAdjustment.has_value());

    // The preview takes in just these three adjustments; the others change the settings and their
    // chips but not the picture shown here.
    _area->setTone(toneMatrix(_settings.saturationPercent, _settings.contrastPercent, _settings.brightnessPercent));

    _done->setEnabled(!_isProcessing);
    _resetCrop->setEnabled(!_isProcessing);
    // _refresh may run several times during one cut, and a spinner already turning is not started
    // again.
    if (_isProcessing && !_doneSpinner->isRunning())
        _doneSpinner->start();
    else if (!_isProcessing)
        _doneSpinner->stop();
}

} // namespace tavelo

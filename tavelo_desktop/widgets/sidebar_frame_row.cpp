/*
 * Shows one frame as a row that can be selected and perhaps dragged, and reports taps and drops
 * through callbacks that carry the frame's id. The constructor builds everything from the given
 * frame and picture and there are no setters for them, so a changed frame needs a new row.
 * Pictures and signal bars are painted into pixmaps at the screen's pixel ratio and handed to
 * plain labels. A press on the handle starts a drag, and the release then decides between drop and
 * tap.
 */
#include "tavelo_desktop/widgets/sidebar_frame_row.h"

#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tavelo {

// Each limit belongs to the higher step: -60 gives 4 bars, -61 gives 3, -90 gives 1 and -91 gives
// 0. Zero can therefore also mean a frame that is in range but very weak or without a reading.
int bleSignalBars(std::optional<int> rssi, bool inRange)
{
    if (!inRange || !rssi)
        return 0;
    const int value = *rssi;
    if (value >= -60)
        return 4;
    if (value >= -70)
        return 3;
    if (value >= -80)
        return 2;
    if (value >= -90)
        return 1;
    return 0;
}

using theme::kBlue;
using theme::rgba;

namespace {

constexpr int kPictureSide = 28;

} // namespace

QPixmap SidebarFrameRow::bleSignalPixmap(int bars, const QColor& colour) const
{
    // The Bluetooth icon, then four rising bars: as many drawn full as the signal has.
    constexpr int kIcon = 14;
    // Four bars 2 wide at a step of 3 take 3 * 3 + 2 = 11.
    constexpr int kBarsWidth = 11;
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels but painted in logical ones: at a ratio of 2 the 26 x 14 picture
    // holds 52 x 28 pixels and stays sharp.
    QPixmap pixmap(QSize(kIcon + 1 + kBarsWidth, kIcon) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, theme::iconPixmap(QStringLiteral("bluetooth"), colour, kIcon, this));
    QColor empty = colour;
    // Scales the colour's own alpha, so empty bars stay fainter than full ones even when the whole
    // signal is dimmed: 0.5 becomes 0.15.
    empty.setAlphaF(colour.alphaF() * 0.3);
    for (int i = 0; i < 4; ++i) {
        // Heights are 3, 5.5, 8 and 10.5, all standing on the same base one pixel above the bottom
        // edge.
        const qreal height = 3 + i * 2.5;
        painter.fillRect(QRectF(kIcon + 1 + i * 3, kIcon - 1 - height, 2, height), i < bars ? colour : empty);
    }
    return pixmap;
}

// Returns the square as a child of this row; the caller puts it in the layout. Its size is the
// same for each kind, so the names line up from row to row.
QWidget* SidebarFrameRow::buildPicture(const FrameConfig& frame, const SidebarPicture& picture)
{
    auto* square = new QLabel(this);
    square->setObjectName(QStringLiteral("framePicture"));
    square->setFixedSize(kPictureSide, kPictureSide);
    square->setAlignment(Qt::AlignCenter);
    const QColor borderColour = frame.isOnline ? QColor::fromRgba(theme::kAccent) : QColor(128, 128, 128);
    // The same hue as borderColour but weaker, written as style sheet text; the picture and
    // placeholder kinds use it, while the other two have no border.
    const QString border = frame.isOnline ? rgba(theme::kAccent, 0.4) : QStringLiteral("rgba(128,128,128,0.3)");
    switch (picture.kind) {
    case SidebarPicture::Kind::picture: {
        // Rounded corners: the pixmap is clipped by painting it through a rounded path.
        const qreal ratio = devicePixelRatioF();
        QPixmap rounded(QSize(kPictureSide, kPictureSide) * ratio);
        rounded.setDevicePixelRatio(ratio);
        rounded.fill(Qt::transparent);
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, kPictureSide, kPictureSide), 6, 6);
        painter.setClipPath(path);
        const QPixmap& source = picture.pixmap;
        // Scaled to cover the square, then centred so that the excess is cut evenly. A 400 x 200
        // source becomes 56 x 28 and is drawn at x = -14, losing 14 on each side.
        const QSizeF covered =
            QSizeF(source.size()).scaled(QSizeF(kPictureSide, kPictureSide), Qt::KeepAspectRatioByExpanding);
        painter.drawPixmap(QRectF((kPictureSide - covered.width()) / 2, (kPictureSide - covered.height()) / 2,
                                  covered.width(), covered.height()),
                           source, QRectF(source.rect()));
        // Painting has to end before the label takes the pixmap, which should not be shared while
        // a painter is active on it.
        painter.end();
        square->setPixmap(rounded);
        square->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 6px;").arg(border));
        break;
    }
    case SidebarPicture::Kind::placeholder:
        // An image outline tinted as the border is.
        square->setPixmap(theme::iconPixmap(QStringLiteral("image"), borderColour, 16, this));
        square->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 6px;")
                                  .arg(rgba(theme::kTileFill, 1.0), border));
        break;
    // A still icon: nothing here turns it, and a row built with another kind replaces it once the
    // picture is there.
    case SidebarPicture::Kind::loading:
        square->setPixmap(theme::iconPixmap(QStringLiteral("progress_activity"), QColor(168, 196, 178, 204), 10, this));
        square->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg(rgba(theme::kTileFill, 1.0)));
        break;
    case SidebarPicture::Kind::statusDot: {
        // An online frame's dot glows in the accent; an offline one is grey.
        square->setPixmap(theme::dot(8, frame.isOnline ? QColor::fromRgba(theme::kAccent) : QColor(Qt::gray), this));
        square->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg(rgba(theme::kTileFill, 1.0)));
        if (frame.isOnline) {
            auto* glow = new QGraphicsDropShadowEffect(square);
            glow->setBlurRadius(8);
            glow->setOffset(0, 0);
            glow->setColor(QColor::fromRgba(theme::kAccent));
            // The label takes ownership of the effect, so it goes away with the square.
            square->setGraphicsEffect(glow);
        }
        break;
    }
    }
    return square;
}

// Of the picture, only its kind is kept for later queries; the pixmap is used up while building.
SidebarFrameRow::SidebarFrameRow(const FrameConfig& frame, bool selected, bool showDragHandle, QWidget* parent,
                                 const SidebarPicture& picture)
    : QFrame(parent), _frameId(frame.id), _pictureKind(picture.kind)
{
    setObjectName(QStringLiteral("frameRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // A frame's row navigates to its page like the navigation entries below it.
    setProperty("navigationEntry", true);
    setProperty("selected", selected);
    // The unselected row has a transparent border of the same width, so its content does not shift
    // by a pixel when it is selected.
    setStyleSheet(selected
                      ? QStringLiteral("#frameRow { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(rgba(theme::kAccent, 0.15), rgba(theme::kAccent, 1.0))
                      : QStringLiteral(
                          "#frameRow { background: transparent; border: 1px solid transparent; border-radius: 8px; }"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 8, 4);
    layout->setSpacing(8);

    // Without a handle the pointer stays null, and mousePressEvent then never starts a drag.
    if (showDragHandle) {
        _handle = new QLabel(this);
        _handle->setObjectName(QStringLiteral("dragHandle"));
        _handle->setPixmap(theme::iconPixmap(QStringLiteral("drag_indicator"), QColor(255, 255, 255, 102), 16, this));
        _handle->setCursor(Qt::OpenHandCursor);
        layout->addWidget(_handle);
    }

    layout->addWidget(buildPicture(frame, picture));

    // Cut to the room the icons leave, which shrinks when the signal bars show.
    auto* name = new ElidedLabel(QString(), this);
    name->setObjectName(QStringLiteral("frameName"));
    TextStyle style = theme::textStyle(theme::TextRole::BodyMedium);
    style.font.setWeight(selected ? QFont::Medium : QFont::Normal);
    style.color = selected ? QColor::fromRgba(theme::kText) : QColor(255, 255, 255, 178);
    style.applyTo(name);
    name->setFullText(frame.displayName());
    // The name takes the spare width, which pushes the signal and orientation icons to the right
    // edge.
    layout->addWidget(name, 1);

    // A frame in range without a reading still gets the icon, with no bar filled. Out of range
    // there is no label and _bars stays 0.
    if (frame.bleInRange) {
        _bars = bleSignalBars(frame.bleRssi, true);
        auto* signal = new QLabel(this);
        signal->setObjectName(QStringLiteral("bleSignal"));
        QColor blue = QColor::fromRgba(kBlue);
        // A weak signal is dimmed as well: 0 or 1 bar at 0.5, 2 bars at 0.7, 3 or 4 at full
        // strength.
        blue.setAlphaF(_bars <= 1 ? 0.5 : _bars == 2 ? 0.7 : 1.0);
        signal->setPixmap(bleSignalPixmap(_bars, blue));
        signal->setToolTip(QStringLiteral("BLE in range (%1 bars)").arg(_bars));
        layout->addWidget(signal);
    }

    // Any other value, an empty one included, is shown as portrait.
    const bool landscape = frame.orientation == QLatin1String("landscape");
    auto* orientation = new QLabel(this);
    orientation->setObjectName(QStringLiteral("frameOrientation"));
    orientation->setPixmap(
        theme::iconPixmap(landscape ? QStringLiteral("crop_landscape") : QStringLiteral("crop_portrait"),
                          QColor(255, 255, 255, 128), 16, this));
    orientation->setToolTip(landscape ? QStringLiteral("Landscape") : QStringLiteral("Portrait"));
    layout->addWidget(orientation);
}

void SidebarFrameRow::mousePressEvent(QMouseEvent* event)
{
    // The handle's geometry is in the row's coordinates, as is the event position, so the two can
    // be compared directly.
    if (event->button() == Qt::LeftButton && _handle && _handle->geometry().contains(event->position().toPoint())) {
        // Lifted while dragged: a soft shadow under the row.
        _dragging = true;
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(12);
        shadow->setOffset(0, 2);
        shadow->setColor(QColor(0, 0, 0, 160));
        // The row owns the shadow from here on; clearing the effect on release deletes it.
        setGraphicsEffect(shadow);
        setCursor(Qt::ClosedHandCursor);
    }
    QFrame::mousePressEvent(event);
}

// A drag is checked first, so a release after a press on the handle is a drop and never a tap,
// even if the mouse did not move.
void SidebarFrameRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (_dragging) {
        // The row is back at rest before onDrop runs, so isDragging() is already false inside the
        // callback.
        _dragging = false;
        setGraphicsEffect(nullptr);
        setCursor(Qt::PointingHandCursor);
        // The position is global because a drop usually ends outside this row, where its own
        // coordinates mean little to the receiver.
        if (onDrop)
            onDrop(_frameId, event->globalPosition().toPoint());
        return;
    }
    // Leaving the row before letting go cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
        onTap(_frameId);
    QFrame::mouseReleaseEvent(event);
}

void SidebarFrameRow::keyPressEvent(QKeyEvent* event)
{
    // The keyboard's way to tap, open to the row through its strong focus policy. With no onTap
    // set, the key goes on to the base class.
    if (isActivationKey(event) && onTap) {
        onTap(_frameId);
        return;
    }
    QFrame::keyPressEvent(event);
}

void SidebarFrameRow::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    // Painted after the base class so that the ring lies over the frame's background and border.
    paintFocusRing(this);
}

} // namespace tavelo

#include "tavelo_desktop/widgets/sidebar_frame_row.h"

#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tavelo {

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

QWidget* SidebarFrameRow::buildPicture(const FrameConfig& frame, const SidebarPicture& picture)
{
    auto* square = new QLabel(this);
    square->setObjectName(QStringLiteral("framePicture"));
    square->setFixedSize(kPictureSide, kPictureSide);
    square->setAlignment(Qt::AlignCenter);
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
        const QSizeF covered =
            QSizeF(source.size()).scaled(QSizeF(kPictureSide, kPictureSide), Qt::KeepAspectRatioByExpanding);
        painter.drawPixmap(QRectF((kPictureSide - covered.width()) / 2, (kPictureSide - covered.height()) / 2,
                                  covered.width(), covered.height()),
                           source, QRectF(source.rect()));
        painter.end();
        square->setPixmap(rounded);
        square->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 6px;").arg(border));
        break;
    }
    case SidebarPicture::Kind::placeholder:
        square->setText(QStringLiteral("🖼"));
        square->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 6px; color: %2;")
                                  .arg(rgba(theme::kTileFill, 1.0), border));
        break;
    case SidebarPicture::Kind::loading:
        square->setText(QStringLiteral("◌"));
        square->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px; color: %2; font-size: 10px;")
                                  .arg(rgba(theme::kTileFill, 1.0), rgba(theme::kAccent, 0.8)));
        break;
    case SidebarPicture::Kind::statusDot: {
        // An online frame's dot glows in the accent; an offline one is grey.
        square->setText(QStringLiteral("●"));
        square->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 6px; color: %2; font-size: 8px;")
                .arg(rgba(theme::kTileFill, 1.0), frame.isOnline ? rgba(theme::kAccent, 1.0) : QStringLiteral("grey")));
        if (frame.isOnline) {
            auto* glow = new QGraphicsDropShadowEffect(square);
            glow->setBlurRadius(8);
            glow->setOffset(0, 0);
            glow->setColor(QColor::fromRgba(theme::kAccent));
            square->setGraphicsEffect(glow);
        }
        break;
    }
    }
    return square;
}

SidebarFrameRow::SidebarFrameRow(const FrameConfig& frame, bool selected, bool showDragHandle, QWidget* parent,
                                 const SidebarPicture& picture)
    : QFrame(parent), _frameId(frame.id), _pictureKind(picture.kind)
{
    setObjectName(QStringLiteral("frameRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(selected
                      ? QStringLiteral("#frameRow { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(rgba(theme::kAccent, 0.15), rgba(theme::kAccent, 1.0))
                      : QStringLiteral(
                          "#frameRow { background: transparent; border: 1px solid transparent; border-radius: 8px; }"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 8, 4);
    layout->setSpacing(8);

    if (showDragHandle) {
        _handle = new QLabel(QStringLiteral("⋮⋮"), this);
        _handle->setObjectName(QStringLiteral("dragHandle"));
        _handle->setCursor(Qt::OpenHandCursor);
        _handle->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(theme::kText, 0.4)));
        layout->addWidget(_handle);
    }

    layout->addWidget(buildPicture(frame, picture));

    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("frameName"));
    TextStyle style = theme::textStyle(theme::TextRole::BodyMedium);
    style.font.setWeight(selected ? QFont::Medium : QFont::Normal);
    style.color = selected ? QColor::fromRgba(theme::kText) : QColor(255, 255, 255, 178);
    style.applyTo(name);
    name->setText(QFontMetrics(style.font).elidedText(frame.displayName(), Qt::ElideRight, 110));
    name->setToolTip(frame.displayName());
    layout->addWidget(name, 1);

    if (frame.bleInRange) {
        _bars = bleSignalBars(frame.bleRssi, true);
        auto* signal = new QLabel(QStringLiteral("ᛒ") + QString(_bars, QChar(0x2582)), this);
        signal->setObjectName(QStringLiteral("bleSignal"));
        const qreal opacity = _bars <= 1 ? 0.5 : _bars == 2 ? 0.7 : 1.0;
        signal->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(kBlue, opacity)));
        signal->setToolTip(QStringLiteral("BLE in range (%1 bars)").arg(_bars));
        layout->addWidget(signal);
    }

    // A small outlined panel, upright or lying, drawn rather than taken from a
    // font that may lack the shape.
    const bool landscape = frame.orientation == QLatin1String("landscape");
    const qreal ratio = devicePixelRatioF();
    QPixmap panel(QSize(14, 14) * ratio);
    panel.setDevicePixelRatio(ratio);
    panel.fill(Qt::transparent);
    {
        QPainter painter(&panel);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor pen = QColor::fromRgba(theme::kText);
        pen.setAlphaF(0.5);
        painter.setPen(QPen(pen, 1.2));
        painter.drawRoundedRect(landscape ? QRectF(1.5, 3.5, 11, 7) : QRectF(3.5, 1.5, 7, 11), 1.5, 1.5);
    }
    auto* orientation = new QLabel(this);
    orientation->setObjectName(QStringLiteral("frameOrientation"));
    orientation->setPixmap(panel);
    orientation->setToolTip(landscape ? QStringLiteral("Landscape") : QStringLiteral("Portrait"));
    layout->addWidget(orientation);
}

void SidebarFrameRow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && _handle && _handle->geometry().contains(event->position().toPoint())) {
        // Lifted while dragged: a soft shadow under the row.
        _dragging = true;
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(12);
        shadow->setOffset(0, 2);
        shadow->setColor(QColor(0, 0, 0, 160));
        setGraphicsEffect(shadow);
        setCursor(Qt::ClosedHandCursor);
    }
    QFrame::mousePressEvent(event);
}

void SidebarFrameRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (_dragging) {
        _dragging = false;
        setGraphicsEffect(nullptr);
        setCursor(Qt::PointingHandCursor);
        if (onDrop)
            onDrop(_frameId, event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
        onTap(_frameId);
    QFrame::mouseReleaseEvent(event);
}

void SidebarFrameRow::keyPressEvent(QKeyEvent* event)
{
    if (isActivationKey(event) && onTap) {
        onTap(_frameId);
        return;
    }
    QFrame::keyPressEvent(event);
}

void SidebarFrameRow::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    paintFocusRing(this);
}

} // namespace tavelo

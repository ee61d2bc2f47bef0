/*
 * Paints the picture and floats three child widgets over it: the badge, the busy bar and the
 * enhancing box. No layout manages these, so the canvas places them by hand. Setting a picture
 * drops the cached scaled copy, and the next paint rebuilds it for the current size. The bar's
 * timer follows its show and hide events, so setBusy() starts and stops the animation simply by
 * changing visibility.
 */
#include "tavelo_desktop/screens/editor/preview_canvas.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tavelo {

namespace {
constexpr int kBarHeight = 2;
constexpr int kBarFrameMs = 16;
constexpr int kBarPeriod = 90; // frames for one pass
constexpr int kPadding = 16;
} // namespace

IndeterminateBar::IndeterminateBar(QWidget* parent) : QWidget(parent), _color(QColor::fromRgba(theme::kAccent))
{
    setFixedHeight(kBarHeight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setInterval(kBarFrameMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _phase = (_phase + 1) % kBarPeriod;
        update();
    });
}

void IndeterminateBar::setColor(const QColor& color)
{
    _color = color;
    update();
}

void IndeterminateBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor track = _color;
    track.setAlphaF(0.25);
    painter.fillRect(rect(), track);
    // A segment a third as wide as the bar, entering from the left and leaving on the right.
    const qreal w = width();
    const qreal segment = w / 3;
    // Phase 0 puts the segment just outside the left edge, and a full period would put it just
    // outside the right, so the wrap is not seen. With w = 300 the segment is 100 wide: phase 0
    // gives -100, phase 45 gives 100, phase 89 about 296.
    const qreal x = -segment + (w + segment) * _phase / kBarPeriod;
    painter.fillRect(QRectF(x, 0, segment, height()), _color);
}

void IndeterminateBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _timer.start();
}

void IndeterminateBar::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _timer.stop();
}

PreviewCanvas::PreviewCanvas(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("previewCanvas"));
    setMinimumSize(200, 200);

    _badge = new QLabel(QStringLiteral("AI Enhanced"), this);
    _badge->setObjectName(QStringLiteral("aiBadge"));
    _badge->setStyleSheet(QStringLiteral("#aiBadge { background: %1; color: #ffffff; font-weight: 600;"
                                         " border-radius: 6px; padding: 4px 8px; }")
                              .arg(theme::rgba(0xFF7E57C2, 0.9)));
    _badge->move(12, 12);
    _badge->adjustSize();
    _badge->hide();

    _bar = new IndeterminateBar(this);
    _bar->hide();

    _enhancing = new QFrame(this);
    _enhancing->setObjectName(QStringLiteral("enhancingBox"));
    _enhancing->setStyleSheet(
        QStringLiteral("#enhancingBox { background: %1; border-radius: 12px; }").arg(theme::rgba(0xFF000000, 0.75)));
    auto* spinner = new Spinner(32, _enhancing);
    spinner->setColor(QColor::fromRgba(theme::kAmber));
    auto* text = new QLabel(QStringLiteral("Enhancing with Gemini AI..."), _enhancing);
    text->setObjectName(QStringLiteral("enhancingText"));
    text->setStyleSheet(QStringLiteral("color: #ffffff;"));
    auto* layout = new QVBoxLayout(_enhancing);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(12);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    _enhancing->adjustSize();
    _enhancing->hide();
}

void PreviewCanvas::setEnhancing(bool enhancing)
{
    _enhancing->setVisible(enhancing);
    if (enhancing) {
        _enhancing->adjustSize();
        // Centred on each show as well as on resize, then raised above the badge and the bar,
        // which raise themselves too.
        _enhancing->move((width() - _enhancing->width()) / 2, (height() - _enhancing->height()) / 2);
        _enhancing->raise();
    }
}

void PreviewCanvas::setPicture(const QImage& picture)
{
    _picture = picture;
    // paintEvent() compares sizes only, so without this reset a new picture that fits to the same
    // size would leave the old one on screen.
    _scaled = QImage();
    update();
}

void PreviewCanvas::setBadgeVisible(bool visible)
{
    _badge->setVisible(visible);
    _badge->raise();
}

// Reads the badge's own hidden flag. isVisible() would stay false until the canvas itself is on
// screen.
bool PreviewCanvas::badgeVisible() const { return !_badge->isHidden(); }

void PreviewCanvas::setBusy(bool busy, const QColor& color)
{
    _bar->setColor(color);
    _bar->setVisible(busy);
    _bar->raise();
}

bool PreviewCanvas::isBusy() const { return !_bar->isHidden(); }

void PreviewCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _bar->setGeometry(0, 0, width(), kBarHeight);
    _enhancing->move((width() - _enhancing->width()) / 2, (height() - _enhancing->height()) / 2);
}

void PreviewCanvas::paintEvent(QPaintEvent*)
{
    if (_picture.isNull())
        return;
    const QRect area = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
    if (area.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize fitted = _picture.size().scaled(area.size(), Qt::KeepAspectRatio);
    // Device pixels, where fitted is in logical ones. In a 432 x 332 canvas the area is 400 x 300;
    // a 4000 x 2000 picture fits as 400 x 200, and at a ratio of 1.5 the copy is 600 x 300, drawn
    // at (16, 66).
    const QSize pixels = fitted * ratio;
    // Scaled once per size, smoothly: painting a large photo scaled on every frame is slow.
    if (_scaled.size() != pixels) {
        _scaled = _picture.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        _scaled.setDevicePixelRatio(ratio);
    }
    const QPoint origin(area.x() + (area.width() - fitted.width()) / 2,
                        area.y() + (area.height() - fitted.height()) / 2);
    QPainter painter(this);
    painter.drawImage(origin, _scaled);
}

} // namespace tavelo

/*
 * Draws a tile that moves from loading to loaded or failed. Subclasses hand in bytes through
 * showBytes() or report showFailure(); the bytes are decoded in a worker and the result comes back
 * through a future watcher. Each change of state calls _place(), which chooses between spinner,
 * placeholder and bare picture, then repaints and emits changed(). The spinner and placeholder are
 * child widgets, while the picture is painted by the tile itself.
 */
#include "tavelo_desktop/widgets/thumbnail_view.h"

#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace tavelo {

QWidget* thumbnailPlaceholder(QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("background: %1;").arg(QColor::fromRgba(theme::kTileFill).name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    QColor dim = QColor::fromRgba(theme::kText);
    dim.setAlphaF(0.3);
    column->addWidget(iconLabel(QStringLiteral("image"), dim, 24, box), 0, Qt::AlignCenter);
    return box;
}

ThumbnailView::ThumbnailView(QWidget* placeholder, Look look, QWidget* parent)
    : QWidget(parent), _look(look), _placeholder(placeholder ? placeholder : thumbnailPlaceholder())
{
    // The tile takes ownership of the placeholder, whether passed in or made here.
    _placeholder->setParent(this);
    if (_look.spinnerSize > 0) {
        _spinner = new Spinner(_look.spinnerSize, this);
        QColor color = QColor::fromRgba(theme::kAccent);
        // Larger spinners are a little stronger: size 24 gets 0.5, size 20 gets 0.4.
        color.setAlphaF(_look.spinnerSize > 20 ? 0.5 : 0.4);
        _spinner->setColor(color);
    }
    _place();
}

ThumbnailView::~ThumbnailView() { *_alive = false; }

// isHidden() looks at the child's own flag, so the answer holds even while the tile is not on
// screen.
bool ThumbnailView::showsPlaceholder() const { return _placeholder && !_placeholder->isHidden(); }

bool ThumbnailView::showsSpinner() const { return _spinner && !_spinner->isHidden(); }

void ThumbnailView::showBytes(QByteArray bytes)
{
    if (bytes.isEmpty()) {
        showFailure();
        return;
    }
    _decode(std::move(bytes));
}

void ThumbnailView::showFailure()
{
    _decoding = false;
    _state = State::failed;
    // Dropping the picture is what lets _place() bring the placeholder back.
    _picture = QImage();
    _place();
    update();
    emit changed();
}

void ThumbnailView::_decode(QByteArray bytes)
{
    // Decoded in a worker: a grid of large pictures must not stall scrolling.
    _decoding = true;
    // As a child of the tile the watcher goes with it, so no result is delivered to a deleted
    // tile.
    auto* watcher = new QFutureWatcher<QImage>(this);
    const int width = _look.decodeWidth;
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
        watcher->deleteLater();
        _decoding = false;
        // Keeps the previous picture until the new one is there.
        _picture = watcher->result();
        // Also set when the bytes were no picture: the image is then null and _place() shows the
        // placeholder.
        _state = State::loaded;
        _place();
        update();
        emit changed();
    });
    // Started after connecting, so a quick decode cannot finish unheard. The lambda holds copies
    // and not the tile, which may be gone before the worker ends.
    watcher->setFuture(QtConcurrent::run([bytes, width] { return ThumbnailLoader::decodeBytes(bytes, width); }));
}

void ThumbnailView::_place()
{
    const bool loading = _state == State::loading;
    // Without a spinner, loading falls through to the placeholder. With one, the placeholder stays
    // hidden until loading ends.
    const bool spinning = loading && _spinner;
    if (_spinner) {
        _spinner->setVisible(spinning);
        _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
    }
    if (_placeholder) {
        _placeholder->setGeometry(rect());
        _placeholder->setVisible(!spinning && _picture.isNull());
    }
}

void ThumbnailView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No layout manages the two children, so they are placed again by hand.
    _place();
}

void ThumbnailView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (_look.cornerRadius > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath corners;
        corners.addRoundedRect(QRectF(rect()), _look.cornerRadius, _look.cornerRadius);
        painter.setClipPath(corners);
    }
    // Only the background is painted here; the spinner draws itself on top as a child.
    if (_state == State::loading && _spinner) {
        painter.fillRect(rect(), _look.background.value_or(QColor::fromRgba(theme::kTileFill)));
        return;
    }
    if (_picture.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, _look.smooth);
    // Cover: the picture fills the tile, the overflow is cut off.
    const QSizeF scaled = QSizeF(_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                        scaled.height());
    // A new clip replaces the old one, so this must not run when the rounded clip is set.
    if (_look.cornerRadius <= 0)
        painter.setClipRect(rect());
    painter.drawImage(target, _picture);
}

} // namespace tavelo

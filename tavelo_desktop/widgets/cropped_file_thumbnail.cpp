/*
 * Draws a photo file into a box, through its saved crop or cover-fitted. thumbnailCropApplies
 * picks the path, and croppedThumbnailLayout gives the placement and decode width for the crop.
 * renderCroppedThumbnail does everything in one blocking call, while the widget decodes on a pool
 * thread and paints what has arrived. There, _load starts each decode under a new generation
 * number and _finish accepts only the newest.
 */
#include "tavelo_desktop/widgets/cropped_file_thumbnail.h"

#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QFutureWatcher>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

constexpr double kFallbackSide = 200.0;

// Each side falls back on its own, so 0 x 120 becomes 200 x 120; infinite and NaN sides are
// replaced too.
double usableSide(double side) { return std::isfinite(side) && side > 0 ? side : kFallbackSide; }

// The picture scaled to cover the box, centred, the overflow cut off.
QRectF coverRect(QSizeF picture, QSizeF box)
{
    if (picture.isEmpty())
        return QRectF(QPointF(0, 0), box);
    // The larger ratio covers both sides: 400 x 200 in a 100 x 100 box gives 0.5, drawn 200 x 100
    // from x = -50.
    const double scale = std::max(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF drawn = picture * scale;
    return QRectF(QPointF((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2), drawn);
}

QImage drawInBox(const QImage& picture, const QRectF& target, QSize box)
{
    // A new QImage holds uninitialised pixels, which would show wherever the picture is
    // translucent or does not reach.
    QImage out(box, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture);
    return out;
}

} // namespace

std::optional<CropParameters> pickThumbnailCrop(const ImageEnhancementSettings& settings, bool isLandscape)
{
    const std::optional<CropParameters>& wanted = settings.cropFor(isLandscape);
    return wanted ? wanted : settings.cropFor(!isLandscape);
}

bool thumbnailCropApplies(const std::optional<CropParameters>& crop)
{
    // croppedThumbnailLayout divides by the crop's width and height, so these must be positive;
    // the negated form also turns down a NaN.
    if (!crop || !(crop->width > 0) || !(crop->height > 0) || !(crop->originalWidth > 0) || !(crop->originalHeight > 0))
        return false;
    return crop->x != 0 || crop->y != 0 || crop->width != crop->originalWidth || crop->height != crop->originalHeight
           || crop->rotationDegrees != 0;
}

// Expects a crop that passed thumbnailCropApplies, as the sides are not checked again here.
CroppedThumbnailLayout croppedThumbnailLayout(const CropParameters& crop, QSizeF offered)
{
    CroppedThumbnailLayout out;
    out.box = QSizeF(usableSide(offered.width()), usableSide(offered.height()));
    const double w = out.box.width();
    const double h = out.box.height();
    // A 500 x 500 crop at (1000, 200) of a 2000 x 1000 image in a 100 x 100 box gives s = 0.2: the
    // whole image is drawn 400 x 200 from (-200, -40) and decoded 400 wide.
    const double s = std::max(w / crop.width, h / crop.height);
    // The rotation only decides whether the crop applies; the picture is drawn unrotated.
    out.drawn = QRectF((w - crop.width * s) / 2 - crop.x * s, (h - crop.height * s) / 2 - crop.y * s,
                       crop.originalWidth * s, crop.originalHeight * s);
    // A small crop of a large photo would ask for a huge decode; above 1600 the picture is
    // enlarged when painted instead.
    out.decodeWidth = std::clamp(static_cast<int>(std::lround(crop.originalWidth * s)), 64, 1600);
    return out;
}

QImage renderCroppedThumbnail(const QString& path, const std::optional<CropParameters>& crop, QSize box, int cacheWidth)
{
    // One empty side is enough to replace the whole box with 200 x 200, unlike usableSide.
    if (box.isEmpty())
        box = QSize(static_cast<int>(kFallbackSide), static_cast<int>(kFallbackSide));
    if (thumbnailCropApplies(crop)) {
        const CroppedThumbnailLayout layout = croppedThumbnailLayout(*crop, QSizeF(box));
        const QImage picture = ThumbnailLoader::decodeFile(path, layout.decodeWidth);
        if (picture.isNull())
            return {};
        return drawInBox(picture, layout.drawn, box);
    }
    const QImage picture = ThumbnailLoader::decodeFile(path, cacheWidth);
    if (picture.isNull())
        return {};
    return drawInBox(picture, coverRect(QSizeF(picture.size()), QSizeF(box)), box);
}

// --- the widget ------------------------------------------------------------------------

CroppedFileThumbnail::CroppedFileThumbnail(QString file, std::optional<CropParameters> crop, int cacheWidth,
                                           PlaceholderBuilder placeholderBuilder, QWidget* parent)
    : QWidget(parent), _file(std::move(file)), _crop(std::move(crop)), _cacheWidth(cacheWidth),
      _placeholderBuilder(std::move(placeholderBuilder)), _usesCrop(thumbnailCropApplies(_crop))
{
    setObjectName(QStringLiteral("croppedFileThumbnail"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    // The layout has not sized the widget yet, so on the crop path a later resize may ask for
    // another width and decode again.
    _load();
}

CroppedFileThumbnail::~CroppedFileThumbnail() = default;

CroppedThumbnailLayout CroppedFileThumbnail::cropLayout() const
{
    if (!_usesCrop)
        return {QSizeF(size()), QRectF(rect()), _cacheWidth};
    return croppedThumbnailLayout(*_crop, QSizeF(size()));
}

void CroppedFileThumbnail::setCornerRadius(qreal radius)
{
    _cornerRadius = radius;
    update();
}

void CroppedFileThumbnail::_load()
{
    const int width = _usesCrop ? cropLayout().decodeWidth : _cacheWidth;
    // Once a decode has been started for a width it is not repeated, even if it failed or is still
    // running.
    if (width == _decodeWidth && (!_picture.isNull() || _generation > 0))
        return;
    _decodeWidth = width;
    const int generation = ++_generation;
    const QString path = _file;
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, generation] {
        _finish(watcher->result(), generation);
        watcher->deleteLater();
    });
    // The worker gets copies and not the widget, which may be destroyed during the decode; the
    // watcher is its child and goes with it. The future is set after connecting, so a quick finish
    // is not missed.
    watcher->setFuture(QtConcurrent::run([path, width] { return ThumbnailLoader::decodeFile(path, width); }));
}

void CroppedFileThumbnail::_finish(QImage image, int generation)
{
    if (generation != _generation)
        return; // a later size asked for another decode
    _picture = std::move(image);
    // Built once at most, after which resizeEvent starts no more decodes. With no builder, or one
    // that returns null, the widget stays blank.
    if (_picture.isNull() && !_placeholder && _placeholderBuilder) {
        _placeholder = _placeholderBuilder(this);
        if (_placeholder)
            static_cast<QVBoxLayout*>(QWidget::layout())->addWidget(_placeholder);
    }
    update();
    emit loaded();
}

void CroppedFileThumbnail::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The crop path decodes at the drawn width, which follows the box.
    if (_usesCrop && !_placeholder)
        _load();
}

void CroppedFileThumbnail::paintEvent(QPaintEvent*)
{
    if (_picture.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (_cornerRadius > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath corners;
        corners.addRoundedRect(QRectF(rect()), _cornerRadius, _cornerRadius);
        painter.setClipPath(corners);
    } else {
        painter.setClipRect(rect());
    }
    // Worked out from the current size at each paint, so after a resize the old picture is
    // stretched into place until the new decode arrives.
    const QRectF target = _usesCrop ? cropLayout().drawn : coverRect(QSizeF(_picture.size()), QSizeF(size()));
    painter.drawImage(target, _picture);
}

} // namespace tavelo

/*
 * Turns SVG resources into tinted pixmaps. An icon name goes through iconSvg(), which reads each
 * resource once and keeps the bytes, into a TintedSvgIconEngine that renders on demand and caches
 * its own results. The logo takes the same renderTinted() step without an engine, while the dot is
 * painted directly. Resources must be registered before any read, so readResource() and
 * loadResourceFonts() both call ensureResources() first.
 */
#include "tavelo_desktop/widgets/icons.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

#include <memory>

// The resources live in a static library too, where nothing else would pull
// them in: name them once before the first use.
static void initTaveloResources()
{
    // The macro declares a function, so it has to be expanded outside any namespace; that is why
    // this helper sits at global scope.
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(icons);
}

namespace tavelo::theme {

namespace {

constexpr qreal kDisabledOpacity = 0.38;

void ensureResources()
{
    // A static local is initialised once, even when several threads arrive together, so later
    // calls cost next to nothing.
    static const bool done = [] {
        initTaveloResources();
        return true;
    }();
    (void)done;
}

QByteArray readResource(const QString& path)
{
    ensureResources();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The SVG drawn at the requested size, keeping its aspect, centred, then
// every drawn pixel given `color` (its own alpha kept).
QImage renderTinted(QSvgRenderer& renderer, const QSize& pixels, const QColor& color)
{
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An empty size gives a null image, on which a painter cannot begin.
    if (pixels.isEmpty())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSizeF art = renderer.viewBoxF().size();
    if (art.isEmpty())
        art = renderer.defaultSize();
    // The art grows or shrinks to the largest size that fits: a square view box in 48 by 32 pixels
    // becomes 32 by 32, and the origin is then (8, 0).
    art.scale(QSizeF(pixels), Qt::KeepAspectRatio);
    const QPointF origin((pixels.width() - art.width()) / 2, (pixels.height() - art.height()) / 2);
    renderer.render(&painter, QRectF(origin, art));
    // SourceIn keeps the alpha already in the image and replaces the colour, so the SVG's own
    // colours do not matter, only its coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

// One SVG in one colour, drawn at whatever size is asked for. The on/off state is ignored and only
// the disabled mode changes the look. The renderer and the pixmaps belong to the engine, and a
// clone starts without either.
class TintedSvgIconEngine final : public QIconEngine
{
public:
    TintedSvgIconEngine(QByteArray svg, QColor color) : _svg(std::move(svg)), _color(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The pixmap is made in device pixels and drawn into the logical rectangle: 18 by 18 at a
        // ratio of 2 asks for 36 by 36.
        painter->drawPixmap(rect, scaledPixmap(rect.size() * scale, mode, state, scale));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // QIcon passes the size in device pixels already (size times scale).
    QPixmap scaledPixmap(const QSize& pixels, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        const QString key = QStringLiteral("%1x%2/%3").arg(pixels.width()).arg(pixels.height()).arg(int(mode));
        if (const auto it = _pixmaps.constFind(key); it != _pixmaps.constEnd())
            return *it;
        // The SVG is parsed at the first cache miss, so an icon that is made but not drawn costs
        // no parsing.
        if (!_renderer)
            _renderer = std::make_unique<QSvgRenderer>(_svg);
        QColor color = _color;
        // Multiplies the colour's own alpha, so a half transparent colour ends at 0.5 * 0.38 =
        // 0.19.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * kDisabledOpacity);
        QPixmap pixmap = QPixmap::fromImage(renderTinted(*_renderer, pixels, color));
        pixmap.setDevicePixelRatio(scale);
        _pixmaps.insert(key, pixmap);
        return pixmap;
    }

    QIconEngine* clone() const override { return new TintedSvgIconEngine(_svg, _color); }
    QString key() const override { return QStringLiteral("tavelo-tinted-svg"); }
    bool isNull() override { return _svg.isEmpty(); }

private:
    QByteArray _svg;
    QColor _color;
    std::unique_ptr<QSvgRenderer> _renderer;
    QHash<QString, QPixmap> _pixmaps;
};

QByteArray iconSvg(const QString& name)
{
    static QMutex lock;
    static QHash<QString, QByteArray> loaded;
    QMutexLocker guard(&lock);
    auto it = loaded.find(name);
    // A failed read is stored as empty bytes too, so an unknown name is looked up in the resources
    // only once.
    if (it == loaded.end())
        it = loaded.insert(name, readResource(QStringLiteral(":/icons/%1.svg").arg(name)));
    return *it;
}

qreal pixelRatio(const QWidget* widget)
{
    // Without a widget the application's ratio is used, which Qt defines as the highest among the
    // screens; without an application, 1.
    if (widget)
        return widget->devicePixelRatioF();
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

} // namespace

bool hasIcon(const QString& name) { return !iconSvg(name).isEmpty(); }

QIcon icon(const QString& name, const QColor& color)
{
    QByteArray svg = iconSvg(name);
    if (svg.isEmpty()) {
        qWarning().noquote() << "No icon named" << name << "- add it to resources/icons.txt";
        return {};
    }
    return QIcon(new TintedSvgIconEngine(std::move(svg), color));
}

QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget)
{
    const qreal scale = pixelRatio(widget);
    return icon(name, color).pixmap(QSize(size, size), scale);
}

QPixmap dot(int diameter, const QColor& color, const QWidget* widget)
{
    const qreal scale = pixelRatio(widget);
    // At a ratio of 1.5 a diameter of 10 gives 15 by 15 device pixels; the painter still works in
    // logical units, so the ellipse is drawn 10 wide.
    QPixmap pixmap(QSize(diameter, diameter) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, diameter, diameter));
    return pixmap;
}

QPixmap logo(int width, qreal devicePixelRatio)
{
    QSvgRenderer renderer(readResource(QStringLiteral(":/assets/tavelo.svg")));
    const QSizeF art = renderer.viewBoxF().size();
    if (art.isEmpty() || width <= 0)
        return {};
    // The height follows from the width: art of 200 by 50 at width 120 gives 30. The check above
    // also keeps this division from meeting a zero width.
    const QSize size(width, qRound(width * art.height() / art.width()));
    QPixmap pixmap = QPixmap::fromImage(renderTinted(renderer, size * devicePixelRatio, QColor::fromRgba(kAccent)));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

int loadResourceFonts()
{
    ensureResources();
    return loadBundledFonts(QStringLiteral(":/fonts/outfit"));
}

} // namespace tavelo::theme

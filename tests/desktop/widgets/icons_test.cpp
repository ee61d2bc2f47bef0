// The vector art the screens draw: icons by name, tinted and sharp at any
// pixel ratio, and the logo, all from the application's own resources.
#include "tavelo_desktop/widgets/icons.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Gives the names one per line, leaving out blank lines and lines starting with `#`. A file that
// cannot be opened gives an empty list, which the caller has to reject, or its loop would pass
// without checking a single icon.
QStringList listedIcons()
{
    QFile list(QDir::cleanPath(QStringLiteral(TAVELO_TEST_DATA_DIR "/../../resources/icons.txt")));
    if (!list.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QByteArray& line : list.readAll().split('\n')) {
        const QString name = QString::fromUtf8(line).trimmed();
        if (!name.isEmpty() && !name.startsWith('#'))
            names << name;
    }
    return names;
}

// Every pixel something was drawn on, unpremultiplied.
QList<QColor> drawnPixels(const QImage& image)
{
    QList<QColor> pixels;
    // A pixmap's image may hold premultiplied colours, where half-covered pure red reads as red
    // 128 with alpha 128. In this format it reads as red 255 again, so tests can compare colour
    // and coverage separately.
    const QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            if (qAlpha(plain.pixel(x, y)) > 0)
                pixels << QColor::fromRgba(plain.pixel(x, y));
        }
    }
    return pixels;
}

TEST(Icons, EveryListedNameIsCompiledIn)
{
    const QStringList names = listedIcons();
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names)
        EXPECT_TRUE(theme::hasIcon(name)) << name.toStdString();
    // An unknown name is no error: it gives a null icon.
    EXPECT_FALSE(theme::hasIcon("no_such_icon"));
    EXPECT_TRUE(theme::icon("no_such_icon").isNull());
}

TEST(Icons, DrawnInTheAskedColourAndDimmedWhenDisabled)
{
    const QIcon icon = theme::icon("photo_library", QColor(255, 0, 0));
    const QList<QColor> normal = drawnPixels(icon.pixmap(QSize(24, 24)).toImage());
    ASSERT_FALSE(normal.isEmpty());
    // Counts fully opaque pixels, so that an icon drawn only faintly cannot pass on its colour
    // alone.
    int opaque = 0;
    for (const QColor& c : normal) {
        // Antialiased edges keep their coverage; the colour is the asked one.
        if (c.alpha() > 128) {
            // The small tolerance leaves room for rounding when a partly covered pixel is turned
            // back from premultiplied form.
            EXPECT_TRUE(c.red() > 240 && c.green() < 16 && c.blue() < 16) << c.name().toStdString();
        }
        opaque += c.alpha() == 255;
    }
    EXPECT_GT(opaque, 20);
    // 38 % of 255 is 96.9, so a fully covered pixel ends near 97, and the limit of 98 leaves one
    // step for rounding.
    for (const QColor& c : drawnPixels(icon.pixmap(QSize(24, 24), QIcon::Disabled).toImage()))
        EXPECT_LE(c.alpha(), 98) << "38 % of full strength";
}

TEST(Icons, RenderedAtTheScreensPixelRatio)
{
    // 20 by 20 logical pixels at ratio 2 must give 40 by 40 real ones while the pixmap still lays
    // out as 20 by 20.
    const QPixmap sharp = theme::icon("settings").pixmap(QSize(20, 20), 2.0);
    EXPECT_EQ(sharp.size(), QSize(40, 40));
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(20, 20));
}

TEST(Icons, LogoKeepsItsProportionsInTheAccent)
{
    const QPixmap logo = theme::logo(120);
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.width(), 120);
    // At a width of 120, a height between 20 and 40 means proportions between 6:1 and 3:1.
    EXPECT_GT(logo.height(), 20);
    EXPECT_LT(logo.height(), 40);
    const QColor accent = QColor::fromRgba(theme::kAccent);
    const QList<QColor> pixels = drawnPixels(logo.toImage());
    ASSERT_GT(pixels.size(), 300);
    for (const QColor& c : pixels) {
        // Only full coverage is compared exactly, as edge pixels may be off by rounding. The pixel
        // count above keeps this loop from passing on an almost empty logo.
        if (c.alpha() == 255) {
            EXPECT_EQ(c.rgb(), accent.rgb());
        }
    }
}

} // namespace
} // namespace tavelo

// The spinner once the amount done is known: a ring filled to the fraction.
#include "tavelo_desktop/widgets/spinner.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// How many pixels of the picture carry colour.
int paintedPixels(Spinner& spinner)
{
    // The alpha channel tells ink from background here, so the widget must be translucent; pixels
    // at 128 or below, such as faint antialiased edges, are not counted.
    const QImage image = spinner.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            painted += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    }
    return painted;
}

} // namespace

TEST(Spinner, AKnownAmountFillsTheRingInProportion)
{
    Spinner spinner(24);
    spinner.setAttribute(Qt::WA_TranslucentBackground);
    spinner.show();

    // Pairs of the fraction given and the one kept: -0.2 is raised to 0.0 and 1.7 lowered to 1.0,
    // while 0.37 passes unchanged.
    const std::pair<double, double> clamped[] = {{-0.2, 0.0}, {0.0, 0.0}, {0.37, 0.37}, {1.0, 1.0}, {1.7, 1.0}};
    for (const auto& [given, kept] : clamped) {
        spinner.setFraction(given);
        ASSERT_TRUE(spinner.fraction().has_value());
        EXPECT_DOUBLE_EQ(*spinner.fraction(), kept) << given;
    }

    spinner.setFraction(0.0);
    const int none = paintedPixels(spinner);
    spinner.setFraction(0.5);
    const int half = paintedPixels(spinner);
    spinner.setFraction(1.0);
    const int full = paintedPixels(spinner);
    // Only the order of the counts is checked, since exact numbers would depend on how the ring is
    // drawn.
    EXPECT_LT(none, half);
    EXPECT_LT(half, full);

    spinner.setFraction(std::nullopt);
    EXPECT_FALSE(spinner.fraction().has_value()) << "back to turning";
}

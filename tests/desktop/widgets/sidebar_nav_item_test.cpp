// The active sidebar entry's glow: drawn from a cached blur at the pulse's
// strength, looking as the drop shadow it replaced.
#include "tavelo_desktop/widgets/sidebar_nav_item.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

struct Host {
    QWidget window;
    SidebarNavItem* item = nullptr;

    Host()
    {
        window.resize(320, 140);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(0x10, 0x14, 0x18));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        item = new SidebarNavItem(QStringLiteral("dns"), QStringLiteral("Photo server"), QStringLiteral("Running"),
                                  &window);
        item->setGeometry(40, 40, 220, 56);
        item->setSelected(true);
        item->setActive(true, QStringLiteral("Running"));
        window.show();
    }

    QImage picture() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

int largestDifference(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max(
                {largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

} // namespace

TEST(SidebarNavItem, TheGlowLooksLikeTheDropShadowAndIsBlurredOncePerContent)
{
    Host cached;
    cached.item->setPulse(0.6);
    const QImage glowing = cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 1);

    // The same entry with Qt's drop shadow at the same strength.
    Host reference;
    reference.item->setPulse(0.6);
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(16);
    QColor colour = QColor::fromRgba(theme::kAccent);
    colour.setAlphaF(0.35 * 0.6);
    shadow->setColor(colour);
    reference.item->setGraphicsEffect(shadow); // the entry's own glow is gone: nothing below touches it
    const QImage expected = reference.picture();
    ASSERT_EQ(glowing.size(), expected.size());
    EXPECT_LE(largestDifference(glowing, expected), 2);
    // It does glow: above the entry, where the window is plain.
    EXPECT_NE(glowing.pixel(150, 38), QColor(0x10, 0x14, 0x18).rgb());

    // Pulse steps only draw the cached glow, fainter or stronger.
    for (const qreal pulse : {0.3, 0.5, 0.8, 1.0}) {
        cached.item->setPulse(pulse);
        const QImage step = cached.picture();
        EXPECT_EQ(qGray(step.pixel(150, 38)) > qGray(glowing.pixel(150, 38)), pulse > 0.6) << pulse;
    }
    EXPECT_EQ(cached.item->glowRenders(), 1);

    // A new subtitle or size is blurred again; the same subtitle is not.
    cached.item->setActive(true, QStringLiteral("Running"));
    cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 1);
    cached.item->setActive(true, QStringLiteral("Running · 2 frames"));
    cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 2);
    cached.item->resize(240, 56);
    cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 3);
}

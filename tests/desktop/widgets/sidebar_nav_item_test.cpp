// The active sidebar entry's halo: around its dot only (the entry itself does
// not glow, so it never reads as the selected one), drawn from a cached blur
// at the pulse's strength, looking as the drop shadow it replaced.
#include "tavelo_desktop/widgets/sidebar_nav_item.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QTest>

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

TEST(SidebarNavItem, OnlyTheDotGlowsLikeADropShadowBlurredOnce)
{
    Host cached;
    cached.item->setPulse(0.6);
    const QImage glowing = cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 1);
    EXPECT_EQ(cached.item->graphicsEffect(), nullptr) << "the entry itself does not glow";
    EXPECT_FALSE(cached.item->property("selected").toBool());

    // The dot with Qt's drop shadow at the same strength.
    auto* dot = cached.item->findChildren<QLabel*>().value(0);
    for (QLabel* label : cached.item->findChildren<QLabel*>())
        if (label->graphicsEffect())
            dot = label;
    ASSERT_NE(dot->graphicsEffect(), nullptr);
    Host reference;
    reference.item->setPulse(0.6);
    QLabel* referenceDot = nullptr;
    for (QLabel* label : reference.item->findChildren<QLabel*>())
        if (label->graphicsEffect())
            referenceDot = label;
    ASSERT_NE(referenceDot, nullptr);
    auto* shadow = new QGraphicsDropShadowEffect;
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(16);
    QColor colour = QColor::fromRgba(theme::kAccent);
    colour.setAlphaF(0.9 * 0.6);
    shadow->setColor(colour);
    referenceDot->setGraphicsEffect(shadow); // the dot's own halo is gone: nothing below touches it
    const QImage expected = reference.picture();
    ASSERT_EQ(glowing.size(), expected.size());
    EXPECT_LE(largestDifference(glowing, expected), 2);

    // It glows beside the dot, not around the entry.
    const QPoint centre = dot->mapTo(&cached.window, dot->rect().center());
    const QPoint beside = centre + QPoint(7, 0);
    const QRgb plain = QColor(0x10, 0x14, 0x18).rgb();
    EXPECT_NE(glowing.pixel(beside), plain);
    EXPECT_EQ(glowing.pixel(150, 38), plain);

    // Pulse steps only draw the cached halo, fainter or stronger.
    for (const qreal pulse : {0.3, 0.5, 0.8, 1.0}) {
        cached.item->setPulse(pulse);
        const QImage step = cached.picture();
        EXPECT_EQ(qGray(step.pixel(beside)) > qGray(glowing.pixel(beside)), pulse > 0.6) << pulse;
    }
    cached.item->setActive(true, QStringLiteral("Running · 2 frames"));
    cached.picture();
    EXPECT_EQ(cached.item->glowRenders(), 1);

    // Not active: no halo at all.
    cached.item->setActive(false, QStringLiteral("Run a frame cloud"));
    EXPECT_EQ(cached.picture().pixel(beside), plain);
}

TEST(SidebarNavItem, AClickedEntryShowsNoFocusRingOneReachedWithTabDoes)
{
    QWidget window;
    window.resize(320, 200);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0x10, 0x14, 0x18));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* first = new SidebarNavItem(QStringLiteral("photo_library"), QStringLiteral("Photos"),
                                     QStringLiteral("Sources, library & editing"), &window);
    first->setGeometry(40, 20, 220, 56);
    auto* second = new SidebarNavItem(QStringLiteral("dns"), QStringLiteral("Photo server"),
                                      QStringLiteral("Run a frame cloud"), &window);
    second->setGeometry(40, 100, 220, 56);
    window.show();
    window.activateWindow();
    QApplication::processEvents();
    // The ring lies along the entry's edge, where an entry neither selected nor focused is plain.
    const auto edge = [&](SidebarNavItem* item) {
        return window.grab().toImage().pixel(item->geometry().left() + 40, item->geometry().top() + 1);
    };
    const QRgb plain = edge(second);

    QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QApplication::processEvents();
    ASSERT_TRUE(first->hasFocus());
    EXPECT_EQ(edge(first), plain) << "a click leaves no ring";

    QTest::keyClick(&window, Qt::Key_Tab);
    QApplication::processEvents();
    ASSERT_TRUE(second->hasFocus());
    EXPECT_NE(edge(second), plain) << "the keyboard's focus shows";
}

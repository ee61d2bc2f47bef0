/*
 * Opens a SideSheet over a real window and drives it with synthetic clicks and keys, checking its
 * geometry, the ways it closes and where Tab leads. Each test builds a Window, gives its `behind`
 * button and a fresh content() to SideSheet::open, then counts closed() or reads the panel. Tests
 * that do not watch the slide set slideMs to 0.
 */
#include "tavelo_desktop/widgets/side_sheet.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// `behind` is in no layout, so it stays at the window's top left, clear of the panel on the right.
struct Window {
    Window()
    {
        window.resize(1000, 700);
        behind = new QPushButton(QStringLiteral("Behind"), &window);
        window.show();
        QApplication::setActiveWindow(&window);
    }
    // Each call builds new content and repoints `first` and `second` to it, so they name the
    // controls of the latest sheet only.
    QWidget* content()
    {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        first = new QLineEdit(content);
        second = new QPushButton(QStringLiteral("Inside"), content);
        layout->addWidget(first);
        layout->addWidget(second);
        return content;
    }

    QWidget window;
    QPushButton* behind = nullptr;
    QLineEdit* first = nullptr;
    QPushButton* second = nullptr;
};

TEST(SideSheet, SlidesInAtTheRightEdgeAndFollowsTheWindow)
{
    Window w;
    SideSheet::Options brief;
    brief.slideMs = 20;
    SideSheet* sheet = SideSheet::open(w.behind, w.content(), brief);
    EXPECT_EQ(sheet->parentWidget(), &w.window);
    EXPECT_EQ(sheet->geometry(), w.window.rect()) << "the whole window is covered";
    EXPECT_EQ(sheet->panel()->width(), 420);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->panel()->x() == 1000 - 420; }, 30000)) << "slides into place";
    w.window.resize(1300, 800);
    QCoreApplication::processEvents();
    // The panel's width depends on the window's: 420 of 1000, but 480 of 1300, which puts its left
    // edge at 820.
    EXPECT_EQ(sheet->panel()->geometry(), QRect(1300 - 480, 0, 480, 800));
}

TEST(SideSheet, AClickOutsideOrEscapeClosesIt)
{
    Window w;
    int behindClicks = 0;
    QObject::connect(w.behind, &QPushButton::clicked, [&] { ++behindClicks; });
    SideSheet::Options quick;
    quick.slideMs = 0;
    QPointer<SideSheet> sheet = SideSheet::open(w.behind, w.content(), quick);
    QSignalSpy closed(sheet.data(), &SideSheet::closed);
    // The panel starts at 1000 - 420 = 580, so x = 700 is on it.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(700, 300)); // on the panel
    EXPECT_EQ(closed.size(), 0);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, w.behind->geometry().center()); // over the window
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(behindClicks, 0) << "modal: the window behind takes no clicks";
    // deleteLater() waits for an event loop, which this test does not run, so the deletion is
    // delivered by hand before the QPointer is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(sheet) << "gone once slid out";

    sheet = SideSheet::open(w.behind, w.content(), quick);
    QSignalSpy closedByKey(sheet.data(), &SideSheet::closed);
    QTest::keyClick(w.first, Qt::Key_Escape);
    EXPECT_EQ(closedByKey.size(), 1);
}

TEST(SideSheet, AWizardSheetStaysUntilItsContentClosesIt)
{
    Window w;
    SideSheet::Options fixed;
    fixed.slideMs = 0;
    fixed.dismissible = false;
    fixed.width = [](int) { return 760; };
    SideSheet* sheet = SideSheet::open(w.behind, w.content(), fixed);
    QSignalSpy closed(sheet, &SideSheet::closed);
    // With a width of 760 the panel starts at 240, so this click lands outside it.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::keyClick(w.first, Qt::Key_Escape);
    EXPECT_EQ(closed.size(), 0);
    EXPECT_EQ(sheet->panel()->width(), 760);
    sheet->dismiss();
    // A second dismiss() must not emit closed() again.
    sheet->dismiss();
    EXPECT_EQ(closed.size(), 1);
}

TEST(SideSheet, TabStaysInsideThePanel)
{
    Window w;
    SideSheet::Options quick;
    quick.slideMs = 0;
    SideSheet* sheet = SideSheet::open(w.behind, w.content(), quick);
    w.first->setFocus();
    // Five Tabs outnumber the content's two controls, so the focus has to wrap.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(sheet->panel()->isAncestorOf(QApplication::focusWidget())) << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(sheet->panel()->isAncestorOf(QApplication::focusWidget()));
}

} // namespace
} // namespace tavelo

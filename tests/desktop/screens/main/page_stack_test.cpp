// The window's page stack: pages pushed over the home screen, popped from
// their own Back button, and back to the first page at once.

#include "tavelo_desktop/widgets/page_stack.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// A page with a Back button that knows nothing but the stack it lies on.
QWidget* page(const QString& name)
{
    auto* w = new QWidget;
    w->setObjectName(name);
    auto* back = new QPushButton(QStringLiteral("Back"), w);
    back->setObjectName(QStringLiteral("back"));
    // The page looks its stack up only when clicked, so it can be built before it is pushed. Using
    // w as the context drops the connection together with the page.
    QObject::connect(back, &QPushButton::clicked, w, [w] { PageStack::of(w)->pop(w); });
    auto* field = new QLineEdit(w);
    field->setObjectName(QStringLiteral("field"));
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(back);
    layout->addWidget(field);
    return w;
}

// Delivers pending deleteLater() deletions by hand, since the test bodies do not return to an
// event loop between a pop and its check. The null receiver means the deletions of all objects.
void drainDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

} // namespace

TEST(PageStack, PushShowsOnTopAndBackReturns)
{
    PageStack stack;
    stack.resize(400, 300);
    QWidget* home = page("home");
    stack.push(home);
    stack.show();
    EXPECT_EQ(PageStack::of(home->findChild<QWidget*>("field")), &stack);
    EXPECT_EQ(PageStack::of(&stack), nullptr) << "the stack is not on itself";

    // A QPointer turns null when its widget is destroyed, so the deletion can be checked without
    // touching a dead pointer.
    QPointer<QWidget> usb = page("usb");
    stack.push(usb);
    EXPECT_EQ(stack.top(), usb);
    EXPECT_EQ(stack.depth(), 2);
    EXPECT_EQ(usb->size(), stack.size()) << "a pushed page covers the whole stack";
    EXPECT_TRUE(home->isHidden());

    // The page is popped from inside its own button's clicked signal, so it has to outlive the
    // click; its deletion is checked only after drainDeletes().
    usb->findChild<QPushButton*>("back")->click();
    EXPECT_EQ(stack.top(), home);
    EXPECT_TRUE(home->isVisible());
    EXPECT_EQ(stack.depth(), 1);
    drainDeletes();
    EXPECT_TRUE(usb.isNull()) << "a popped page is deleted";

    EXPECT_FALSE(stack.pop()) << "the first page never goes";
    EXPECT_FALSE(stack.pop(home));
    EXPECT_EQ(stack.top(), home);
}

TEST(PageStack, PoppingAPageTakesThePagesAboveIt)
{
    PageStack stack;
    stack.push(page("home"));
    QPointer<QWidget> editor = page("editor");
    QPointer<QWidget> crop = page("crop");
    QPointer<QWidget> preview = page("preview");
    stack.push(editor);
    stack.push(crop);
    stack.push(preview);
    // The stack is home, editor, crop, preview: popping crop takes the last two and leaves editor
    // on top.
    EXPECT_TRUE(stack.pop(crop));
    EXPECT_EQ(stack.top(), editor);
    drainDeletes();
    EXPECT_TRUE(crop.isNull());
    EXPECT_TRUE(preview.isNull());

    // With home, editor and again on the stack, popToFirst() has two pages to remove, from depth 3
    // to 1.
    stack.push(page("again"));
    stack.popToFirst();
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(stack.top()->objectName(), "home");
    drainDeletes();
    EXPECT_TRUE(editor.isNull());
}

TEST(PageStack, FocusReturnsWhereItWas)
{
    PageStack stack;
    QWidget* home = page("home");
    stack.push(home);
    stack.show();
    stack.activateWindow();
    // hasFocus() is true only in the active window, so the test stops here if activation fails.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
    auto* field = home->findChild<QLineEdit*>("field");
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    QWidget* usb = page("usb");
    stack.push(usb);
    EXPECT_FALSE(field->hasFocus());
    stack.pop();
    EXPECT_TRUE(field->hasFocus());
}

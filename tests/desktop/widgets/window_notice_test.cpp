/*
 * Drives the notice bar of a window through its life: asking for a notice from any widget inside,
 * replacing it, timing it out, acting on it or closing it, and where it sits. A widget's request
 * goes up to the one host of its window, and the host's text, timer and geometry are then read
 * back. Time scales shrink the delays so that real timers can run out within a test, which works
 * only while events are being processed. Checks made straight after a call therefore see the
 * notice before its timer can fire.
 */
#include "tavelo_desktop/widgets/window_notice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Runs the event loop in slices of up to 10 ms until the condition holds or the time is up. Timers
// and posted layout requests are handled only while events are processed, so a plain sleep would
// never see them happen.
bool waitFor(const std::function<bool()>& condition, int ms = 3000)
{
    QDeadlineTimer deadline(ms);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more, so a change made by the last slice still counts when the deadline has
    // passed.
    return condition();
}

// A window with a page deep inside, whose host is made by the first notice.
struct Window {
    // The host is asked for from the page, two levels below the window, to show that the search
    // climbs past the widgets between.
    Window()
    {
        window.resize(900, 600);
        auto* content = new QWidget(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(content);
        page = new QWidget(content);
        button = new QPushButton(QStringLiteral("Save"), page);
        window.show();
        host = WindowNoticeHost::of(page);
    }

    // Held by value and owner of all the widgets below; the pointers are only borrowed and end
    // with it.
    QWidget window;
    QWidget* page = nullptr;
    QPushButton* button = nullptr;
    WindowNoticeHost* host = nullptr;
};

TEST(WindowNotice, APageReachesItsWindowsHostAndTheNoticeGoesAfterItsTime)
{
    Window w;
    ASSERT_NE(w.host, nullptr);
    EXPECT_EQ(w.host->parentWidget(), &w.window);
    EXPECT_FALSE(w.host->isVisible()) << "nothing shows before a notice";
    // Attached before the first notice, so the count of one further down covers the whole first
    // showing.
    QSignalSpy shown(w.host, &WindowNoticeHost::shown);
    // Something laid over the window later (a side sheet) stays below the notice.
    auto* overlay = new QWidget(&w.window);
    // Made after the host, the overlay starts above it among the window's children. The notice
    // must raise the host again, which moves it to the end of the child list.
    overlay->setGeometry(w.window.rect());
    overlay->show();
    ASSERT_TRUE(WindowNotice::show(w.button, Notice::success(QStringLiteral("Defaults saved"))));
    EXPECT_EQ(w.window.findChildren<WindowNoticeHost*>().size(), 1) << "no second host is made";
    EXPECT_EQ(w.window.children().last(), w.host) << "the notice is on top";
    EXPECT_TRUE(w.host->isVisible());
    EXPECT_EQ(w.host->text(), QStringLiteral("Defaults saved"));
    EXPECT_EQ(w.host->findChild<QLabel*>(QStringLiteral("noticeText"))->text(), QStringLiteral("Defaults saved"));
    EXPECT_EQ(w.host->dismissAfterMs(), 4000) << "four seconds unless the caller says otherwise";
    EXPECT_FALSE(w.host->findChild<QPushButton*>(QStringLiteral("noticeAction"))->isVisible());
    EXPECT_EQ(shown.size(), 1);

    WindowNotice::show(w.page, Notice::copied(QStringLiteral("Docker command")));
    EXPECT_EQ(w.host->text(), QStringLiteral("Docker command copied to clipboard"));
    EXPECT_EQ(w.host->dismissAfterMs(), 2000);

    // From here a 3000 ms notice lasts 3000 * 0.01 = 30 ms.
    w.host->setTimeScale(0.01);
    QSignalSpy dismissed(w.host, &WindowNoticeHost::dismissed);
    WindowNotice::show(w.page, Notice::failure(QStringLiteral("Install failed"), 3000));
    EXPECT_EQ(w.host->dismissAfterMs(), 30);
    ASSERT_TRUE(waitFor([&] { return !w.host->isShowing(); }));
    EXPECT_FALSE(w.host->isVisible());
    // The spy was already listening when this notice replaced the one before, so a count of one
    // also shows that a replacement does not count as a dismissal.
    EXPECT_EQ(dismissed.size(), 1);
    EXPECT_EQ(w.host->text(), QString());
}

TEST(WindowNotice, ANewNoticeReplacesTheOneShownAndItsTimer)
{
    Window w;
    w.host->setTimeScale(0.01);
    // 100000 * 0.01 gives 1000 ms, long enough that this notice is still up when the next one
    // comes.
    WindowNotice::show(w.page, Notice::failure(QStringLiteral("first"), 100000));
    const QString failureStyle = w.host->styleSheet();
    WindowNotice::show(w.page, Notice::caution(QStringLiteral("second"), 200));
    EXPECT_EQ(w.host->text(), QStringLiteral("second"));
    EXPECT_EQ(w.host->current()->kind, Notice::Kind::caution);
    EXPECT_NE(w.host->styleSheet(), failureStyle) << "the colour follows the meaning";
    // 200 * 0.01 = 2. This value tells the two timers apart; the wait below would outlast even the
    // first notice's 1000 ms.
    EXPECT_EQ(w.host->dismissAfterMs(), 2) << "the first notice's long time no longer holds";
    EXPECT_TRUE(waitFor([&] { return !w.host->isShowing(); }));
}

TEST(WindowNotice, ANoticeWithAnActionStaysUntilTheUserActs)
{
    Window w;
    // At this scale the 10 ms asked for below would be over almost at once, so the 30 ms wait
    // shows that the action cancels the limit.
    w.host->setTimeScale(0.001);
    int undone = 0;
    WindowNotice::show(w.page,
                       Notice::success(QStringLiteral("Photo removed"), 10).withAction(QStringLiteral("Undo"), [&] {
                           ++undone;
                           // An action may show the next notice at once.
                           WindowNotice::show(w.page, Notice::success(QStringLiteral("Photo restored")));
                       }));
    EXPECT_EQ(w.host->dismissAfterMs(), std::nullopt);
    QTest::qWait(30);
    ASSERT_TRUE(w.host->isShowing()) << "no time limit while an action is offered";
    auto* action = w.host->findChild<QPushButton*>(QStringLiteral("noticeAction"));
    ASSERT_TRUE(action->isVisible());
    EXPECT_EQ(action->text(), QStringLiteral("Undo"));
    // The click runs the action before it returns, and the action shows another notice. Clearing
    // up after the click must leave that new notice standing.
    action->click();
    EXPECT_EQ(undone, 1);
    // No events run between the click and these checks, so the new notice's own short time cannot
    // end it first.
    EXPECT_EQ(w.host->text(), QStringLiteral("Photo restored"));
    EXPECT_FALSE(action->isVisible());

    WindowNotice::show(
        w.page,
        Notice::caution(QStringLiteral("Frame forgotten")).withAction(QStringLiteral("Undo"), [&] { ++undone; }));
    w.host->findChild<QToolButton*>(QStringLiteral("noticeClose"))->click();
    EXPECT_FALSE(w.host->isShowing());
    EXPECT_EQ(undone, 1) << "closing is not the action";
}

TEST(WindowNotice, ADialogsNoticeShowsInTheWindowThatOpenedIt)
{
    Window w;
    // Declared after the window it belongs to, so it is destroyed first and the parent does not
    // try to delete an object on the stack.
    QDialog dialog(&w.window);
    dialog.resize(520, 600);
    auto* inDialog = new QPushButton(QStringLiteral("Save"), &dialog);
    dialog.show();
    WindowNotice::show(inDialog, Notice::success(QStringLiteral("Saved")));
    EXPECT_EQ(WindowNoticeHost::of(inDialog), w.host) << "clear of the dialog's own buttons";
    EXPECT_EQ(w.host->text(), QStringLiteral("Saved"));
    EXPECT_EQ(dialog.findChild<WindowNoticeHost*>(), nullptr);

    // A window of its own gets its own host.
    QWidget other;
    other.resize(400, 300);
    other.show();
    EXPECT_EQ(WindowNoticeHost::find(&other), nullptr) << "looking does not make one";
    WindowNoticeHost* otherHost = WindowNoticeHost::of(&other);
    EXPECT_NE(otherHost, w.host);
    EXPECT_EQ(otherHost->parentWidget(), &other);
    EXPECT_FALSE(WindowNotice::show(nullptr, Notice::success(QStringLiteral("nowhere"))));
}

TEST(WindowNotice, TheBarSitsAtTheFootOfItsWindow)
{
    Window w;
    WindowNotice::show(w.page, Notice::success(QStringLiteral("Saved")));
    const QRect bar = w.host->geometry();
    // QRect's bottom is the last row inside, hence the 1: with a 16 px margin in a 600 px window
    // that is row 583.
    EXPECT_EQ(bar.bottom(), 600 - 16 - 1);
    EXPECT_EQ(bar.width(), 640) << "wide windows get a bar, not a banner";
    // 640 px centred in 900 covers columns 130 to 769, whose whole-number middle is 449.
    EXPECT_EQ(bar.center().x(), 900 / 2 - 1);
    w.window.resize(500, 700);
    QCoreApplication::processEvents();
    // Too narrow for 640 px, the window gives the bar its own width less 16 px on each side, here
    // 468.
    EXPECT_EQ(w.host->geometry().width(), 500 - 32);
    EXPECT_EQ(w.host->geometry().left(), 16);
    EXPECT_EQ(w.host->geometry().bottom(), 700 - 16 - 1);
}

// A window that keeps a place for its notice under the page: the notice
// stands there, the page makes room while it shows and has it back after.
TEST(WindowNotice, AWindowsPlaceForTheNoticeMakesThePageMakeRoom)
{
    QWidget window;
    window.resize(900, 600);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* page = new QWidget(&window);
    auto* button = new QPushButton(QStringLiteral("Sleep frame"), page);
    button->setGeometry(0, 0, 120, 30);
    layout->addWidget(page, 1);
    auto* slot = new QWidget(&window);
    // The host finds the place by this object name, so it must be set before the first notice.
    slot->setObjectName(WindowNoticeHost::kSlotName);
    new QHBoxLayout(slot);
    layout->addWidget(slot);
    // A hidden widget takes no room in a layout, which is why the page has the full 600 px at
    // first.
    slot->hide();
    window.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(page->height(), 600);

    ASSERT_TRUE(WindowNotice::show(button, Notice::success(QStringLiteral("Saved"))));
    WindowNoticeHost* host = WindowNoticeHost::find(button);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->parentWidget(), slot);
    // The layout shares out the height again on a later event, not inside the call that shows the
    // notice.
    ASSERT_TRUE(waitFor([&] { return page->height() < 600; }));
    QCoreApplication::processEvents();
    // The host's own geometry is relative to the slot, so it is mapped to the window before being
    // compared with the page.
    const QRect bar(host->mapTo(&window, QPoint(0, 0)), host->size());
    EXPECT_GE(bar.top(), page->geometry().bottom()) << "the notice stands under the page, over nothing of it";
    EXPECT_EQ(bar.width(), 640) << "wide windows get a bar, not a banner";
    EXPECT_NEAR(bar.center().x(), 450, 2);
    const auto* text = host->findChild<QLabel*>(QStringLiteral("noticeText"));
    ASSERT_NE(text, nullptr);
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "its words whole";

    host->dismiss();
    EXPECT_TRUE(waitFor([&] { return page->height() == 600; })) << "the page has its room back";
    EXPECT_FALSE(slot->isVisible());
}

} // namespace
} // namespace tavelo

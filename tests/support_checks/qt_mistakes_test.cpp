// The message handler every Qt test program installs (tests/support/qt_mistakes.h):
// each mistake below is made for real, and Qt's warning of it fails the test
// that made it; other warnings only print.

#include "tests/support/qt_mistakes.h"

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace tavelo::testing {
namespace {

// Runs `work` on a thread of its own and waits for it.
void onAnotherThread(const std::function<void()>& work)
{
    // QThread::create hands over a thread object the caller must delete. The wait below has to
    // come before that deletion, because destroying a QThread that is still running aborts the
    // program. It also lets `work` capture the caller's locals by reference.
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->start();
    thread->wait();
}

// One row of the table: `make` builds its objects as locals, so a case leaves nothing behind for
// the next one.
struct Case {
    const char* mistake;
    std::function<void()> make;
    const char* qtSays; // part of Qt's warning, which the failure quotes
};

// One real mistake of each kind the handler knows.
std::vector<Case> mistakes()
{
    return {
        {"more values than places", [] { (void)QStringLiteral("%1 photos").arg(3).arg(4); },
         "QString::arg: Argument missing"},
        {"a signal that does not exist",
         [] {
             // The SIGNAL and SLOT macros pass names as text, looked up only at run time, so this
             // compiles and Qt warns when it runs.
             QObject sender;
             QObject receiver;
             QObject::connect(&sender, SIGNAL(photoChanged()), &receiver, SLOT(deleteLater()));
         },
         "No such signal"},
        {"a connection from nothing",
         [] {
             QObject receiver;
             // A default-constructed QPointer holds null, which makes the sender null.
             QPointer<QObject> none;
             QObject::connect(none.data(), &QObject::destroyed, &receiver, &QObject::deleteLater);
         },
         "invalid nullptr parameter"},
        {"a style sheet Qt cannot read",
         [] {
             QLabel label;
             label.setStyleSheet(QStringLiteral("QLabel { color: "));
             // The label is never shown, so it is polished by hand here to have Qt read the sheet.
             label.ensurePolished();
         },
         "Could not parse stylesheet"},
        {"a second layout on a widget",
         [] {
             QWidget widget;
             // Passing the widget installs this layout and gives the widget ownership of it.
             new QVBoxLayout(&widget);
             // Refused, it stays ours.
             const auto second = std::make_unique<QHBoxLayout>();
             widget.setLayout(second.get());
         },
         "which already has a layout"},
        {"painting on a picture of no size",
         [] {
             // A default-constructed QImage is null, so the painter's constructor already fails to
             // begin.
             QImage nothing;
             QPainter painter(&nothing);
         },
         "QPainter::begin"},
        {"a painter restored more often than saved",
         [] {
             // The picture is a real one, so painting begins normally and only the restore without
             // a save is left to warn about.
             QImage picture(4, 4, QImage::Format_RGB32);
             QPainter painter(&picture);
             painter.restore();
         },
         "Unbalanced save/restore"},
        {"a colour made of values out of range", [] { (void)QColor::fromRgb(300, 0, 0); }, "out of range"},
        {"a timer started from another thread",
         [] {
             QTimer timer;
             // The timer belongs to the test's thread, while start() runs on the worker.
             onAnotherThread([&timer] { timer.start(1000); });
         },
         "Timers cannot be started from another thread"},
        {"a child made on another thread",
         [] {
             QObject parent;
             // Qt refuses a parent living on another thread, so the child has none and simply ends
             // with the lambda.
             onAnotherThread([&parent] { QObject child(&parent); });
         },
         "different thread"},
    };
}

TEST(QtMistakes, EachMistakeFailsTheTestThatMadeIt)
{
    for (const Case& c : mistakes()) {
        SCOPED_TRACE(c.mistake);
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
            // Failures are intercepted from all threads because some cases warn on a worker. The
            // block ends before the checks, so that their own failures reach the real test and are
            // not captured too.
            c.make();
        }
        // Qt may say it more than once (a style sheet is read at each polish).
        ASSERT_GE(failures.size(), 1);
        // Each captured failure must quote the expected words, so an unrelated warning raised by a
        // case fails it as well.
        for (int i = 0; i < failures.size(); ++i) {
            EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());
            EXPECT_THAT(failures.GetTestPartResult(i).message(), ::testing::HasSubstr(c.qtSays));
        }
    }
}

TEST(QtMistakes, AWarningAllowedFromOutsideOurCodeIsNoMistake)
{
    const QString said = QStringLiteral("QObject::connect: No such signal Vendor::ready()");
    const QtAllowance vendors[] = {{"Vendor::ready()", "the vendor's library connects to a signal it removed"}};
    // Without allowances the text must count as a mistake; otherwise the null result on the next
    // line would prove nothing about the allowance.
    ASSERT_NE(qtMistakeIn(said, qtMistakes(), {}), nullptr);
    EXPECT_EQ(qtMistakeIn(said, qtMistakes(), vendors), nullptr);
    // Every allowance says why.
    for (const QtAllowance& allowance : qtAllowances())
        EXPECT_GT(std::strlen(allowance.why), 10u) << allowance.words;
}

TEST(QtMistakes, OtherWarningsOnlyPrint)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        // None of the three may fail the test: the second names QString::arg without the rest of
        // that warning, and the third quotes a real warning at debug level.
        qWarning("The frame did not answer");
        qWarning("QString::arg is a name, not a mistake");
        qDebug("QObject::connect: No such signal (a debug line quoting one)");
    }
    EXPECT_EQ(failures.size(), 0);
}

} // namespace
} // namespace tavelo::testing

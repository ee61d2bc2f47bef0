/*
 * Listens to Qt's messages and turns known warning texts into test failures. The handler passes
 * each message on to the one installed before it, then looks the text up in the tables here. A hit
 * fails the running test, or adds to a counter when no test is running. Nothing is noticed until
 * the handler has been installed, so that has to happen before the code under test runs.
 */
#include "tests/support/qt_mistakes.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace tavelo::testing {

namespace {

// What Qt says when the calling code got something wrong. A message that
// contains any of these fails the test that was running.
constexpr QtMistake kMistakes[] = {
    // Texts
    {"QString::arg: Argument missing", "more values given to QString::arg than the text has places"},
    {"argument(s) missing in", "fewer values given to QString::arg than the text has places"},
    // Connections and calls by name
    {"QObject::connect", "a connection that could not be made"},
    {"QObject::disconnect", "a disconnection of something never connected or gone"},
    {"QMetaObject::invokeMethod:", "a method called by a name or arguments it does not have"},
    {"QMetaMethod::invoke:", "a method called with a type Qt cannot pass"},
    {"QMetaObject::connectSlotsByName: No matching signal", "a slot named after a signal that does not exist"},
    {"Unexpected null receiver", "an event sent to no object"},
    {"you're trying to animate a non-existing property", "an animation of a property the object does not have"},
    {"you're trying to animate the non-writable property", "an animation of a property that cannot be set"},
    {"Please instantiate the QApplication object first", "the application asked for before it exists"},
    // Models
    {"index from wrong model", "a proxy model given another model's index"},
    {": Invalid index (", "rows or columns ended on an index the model does not have"},
    // Style sheets and layouts
    {"Could not parse stylesheet", "a style sheet Qt cannot read"},
    {"Could not parse application stylesheet", "the application's style sheet Qt cannot read"},
    {"which already has a layout", "a layout set on a widget that has one"},
    {"when the QLayout already has a parent", "a layout set on a second widget"},
    {"QLayout::addChildLayout:", "a layout added where it already has a parent"},
    {"QLayout: Cannot add", "a null widget or layout, or a layout's own parent, added to a layout"},
    {"QLayout::removeWidget: Cannot remove a null widget", "a null widget removed from a layout"},
    {"Adding a QLayout to a QSplitter", "a layout added to a splitter"},
    {"QFormLayout::", "a form row or cell that does not exist"},
    {"QFormLayoutPrivate::", "a form cell given twice or outside the form"},
    {"QWidget::setTabOrder:", "a tab order across windows"},
    {"QWidget::insertAction: Attempt to insert null action", "a null action"},
    {"Negative sizes", "a negative minimum or maximum size"},
    {"Pixel size <= 0", "a font of no size"},
    {"Point size <= 0", "a font of no size"},
    // Painting
    {"QPainter::begin:", "a painter started on a device it cannot paint, or twice"},
    {"Painter not active", "a painter used when it is not painting"},
    {"Painter must be active", "a painter used when it is not painting"},
    {"Unbalanced save/restore", "a painter restored more often than saved"},
    {"Painter ended with", "a painter ended with states saved and never restored"},
    {"called with active painter", "a painter left open on a window"},
    {"Pixmap is a null pixmap", "a picture that failed to load scaled as if it had not"},
    {"QImage::pixel", "a pixel read outside the image"},
    {"QImage::setPixel", "a pixel written outside the image"},
    {"parameters out of range", "a colour made of values outside their range"},
    {"Alpha parameter", "a colour's opacity outside 0 to 1"},
    {"QWidget::repaint: Recursive repaint detected", "a repaint from inside a paint"},
    {"QWidget::render: null pointer to paint device", "a widget rendered into nothing"},
    {"It is not safe to use pixmaps outside the GUI thread", "a pixmap off the user interface thread"},
    // Threads and timers
    {"from another thread", "a timer or notifier touched from another thread"},
    {"from a different thread", "a timer stopped from another thread"},
    {"in a different thread", "a parent, child or event filter across threads"},
    {"in another thread", "posted events sent for another thread's objects"},
    {"threads started with QThread", "a timer or notifier on a thread Qt does not run"},
    {"QObject::moveToThread:", "an object moved to a thread it cannot go to"},
    {"Timers cannot have negative", "a timer with a negative interval"},
    {"QThread: Destroyed while thread is still running", "a thread deleted while it runs"},
    {"Thread tried to wait on itself", "a thread waiting for itself"},
    {"The event loop is already running", "an event loop started twice"},
    {"has already called exec()", "an event loop started twice"},
    {"QProcess: Destroyed while process", "a process object deleted while its program runs"},
    // Files
    {"Empty or null file name", "a file operation on no name"},
    {"QFSFileEngine::open: No file name specified", "a file opened with no name"},
    {"device not open", "a read or write on a device that is not open"},
};

// Messages on the list above that come from outside our code, each with the
// library that says it and why we cannot avoid it. None so far: the whole
// suite runs without one.
constexpr std::array<QtAllowance, 0> kAllowed{};

// Atomic because Qt calls the message handler on whichever thread logs, so two threads may count
// at once.
std::atomic<int> g_outsideTests{0};
// Stays null when Qt hands back no earlier handler; the handler checks for that before passing a
// message on.
QtMessageHandler g_previous = nullptr;

// Runs on the thread that logged the message, inside the Qt call that complained, and returns
// normally so that the call can carry on.
void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Passed on before any filtering, so the usual log output stays complete, including debug
    // texts and allowed messages.
    if (g_previous)
        g_previous(type, context, message);
    // Debug and info texts are left out of the lookup, so a test may log words from the table at
    // those levels without failing.
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const QtMistake* mistake = qtMistakeIn(message);
    if (!mistake)
        return;
    // Kept in a named variable because constData() points into it; the pointer has to stay valid
    // through the reports below.
    const QByteArray said = message.toUtf8();
    // GoogleTest gives null here before the first test, between tests and after the last. There is
    // then no test to blame, so the mistake is counted and printed instead.
    if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
        g_outsideTests.fetch_add(1);
        std::fprintf(stderr, "Qt reported a mistake outside any test (%s): %s\n", mistake->meaning, said.constData());
        std::fflush(stderr);
        return;
    }
    // A non-fatal failure: the test is marked as failed but runs on, so one test can report
    // several mistakes.
    ADD_FAILURE() << "Qt reported a mistake (" << mistake->meaning << "): " << said.constData()
                  << "\n(tests/support/qt_mistakes.cpp lists what fails a test and what is allowed)";
}

} // namespace

// The span views a static table, so it and pointers to its entries stay valid for the whole run.
std::span<const QtMistake> qtMistakes() { return kMistakes; }

std::span<const QtAllowance> qtAllowances() { return kAllowed; }

// Plain case-sensitive substring search, with allowances tried first, so one allowance hides a
// message even if it also matches a mistake. The result points into `mistakes`, so a caller
// passing its own list must keep that list alive while using it.
const QtMistake* qtMistakeIn(const QString& message, std::span<const QtMistake> mistakes,
                             std::span<const QtAllowance> allowed)
{
    for (const QtAllowance& allowance : allowed) {
        // Words must not be empty in either table, since an empty text is contained in every
        // message.
        if (message.contains(QLatin1String(allowance.words)))
            return nullptr;
    }
    // The first matching row wins. A text holding both "QObject::connect" and "in a different
    // thread" is reported as a failed connection, because that row stands earlier. Put a narrower
    // text above a broader one if its meaning should be shown.
    for (const QtMistake& mistake : mistakes) {
        if (message.contains(QLatin1String(mistake.words)))
            return &mistake;
    }
    return nullptr;
}

void installQtMistakeHandler()
{
    static std::atomic<bool> installed{false};
    // The exchange lets exactly one caller through, even with several threads. A second
    // installation would get our own handler back as the previous one, and the handler would then
    // call itself without end.
    if (installed.exchange(true))
        return;
    g_previous = qInstallMessageHandler(handler);
}

// The count only grows and is not reset, so read it after the last test to include start-up and
// shutdown.
int qtMistakesOutsideTests() { return g_outsideTests.load(); }

} // namespace tavelo::testing

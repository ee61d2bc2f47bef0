// The mouse wheel over a control in a scrolling column: without focus it
// scrolls the column and leaves the control as it was; with focus it changes
// the control. Also a question whose text wraps is as tall as the text.

#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/wheel_focus.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tavelo {
namespace {

// `value` turns each control's state into a double, so one test body can compare sliders, spin
// boxes and combo boxes alike.
struct ControlKind {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    std::function<double(QWidget*)> value;
};

QWidget* slider(QWidget* parent)
{
    auto* control = new QSlider(Qt::Horizontal, parent);
    control->setRange(-100, 100);
    return control;
}

QWidget* spinBox(QWidget* parent)
{
    auto* control = new QSpinBox(parent);
    // The default minimum is 0, where a notch down from the starting value 0 would change nothing;
    // the negative range leaves room for it.
    control->setRange(-100, 100);
    return control;
}

QWidget* doubleSpinBox(QWidget* parent)
{
    auto* control = new QDoubleSpinBox(parent);
    control->setRange(-10.0, 10.0);
    return control;
}

QWidget* comboBox(QWidget* parent)
{
    auto* control = new QComboBox(parent);
    control->addItems({QStringLiteral("Floyd-Steinberg"), QStringLiteral("Ostromoukhov"), QStringLiteral("Rich")});
    // The middle of three entries, so a notch in either direction can change the index.
    control->setCurrentIndex(1);
    return control;
}

// Each `value` casts to the type its own row's `make` returns without a check, so the two must be
// changed together.
const ControlKind kKinds[] = {
    {"slider", slider, [](QWidget* w) { return double(static_cast<QSlider*>(w)->value()); }},
    {"spin box", spinBox, [](QWidget* w) { return double(static_cast<QSpinBox*>(w)->value()); }},
    {"double spin box", doubleSpinBox, [](QWidget* w) { return static_cast<QDoubleSpinBox*>(w)->value(); }},
    {"combo box", comboBox, [](QWidget* w) { return double(static_cast<QComboBox*>(w)->currentIndex()); }},
};

// A turn of the wheel (one notch down) over the middle of `widget`, as the pointer delivers it.
void turnWheel(QWidget* widget)
{
    // The event needs the same point twice, in the widget's coordinates and in the screen's.
    const QPointF at = QRectF(widget->rect()).center();
    // Qt counts wheel angles in eighths of a degree, so -120 is 15 degrees, one notch of a common
    // mouse, and the minus sign turns it down.
    QWheelEvent turn(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    // QApplication hands a wheel event the widget ignores on to its parents, which is how the turn
    // can reach the scroll area from a guarded control.
    QApplication::sendEvent(widget, &turn);
    QApplication::processEvents();
}

TEST(WheelFocus, AControlTakesTheWheelOnlyWithFocusElseTheColumnScrolls)
{
    for (const ControlKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        // A new window for each kind, so every column starts unscrolled and no focus carries over
        // from the kind before.
        auto window = std::make_unique<QWidget>();
        window->resize(300, 200);
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->addSpacing(120);
        QWidget* control = kind.make(body);
        column->addWidget(control);
        column->addSpacing(600); // taller than the window: the column scrolls
        // Exists to hold the focus while the wheel turns over the control under test.
        auto* other = new QSpinBox(body);
        column->addWidget(other);
        auto* scroll = verticalScroll(body, window.get()); // guards what the body holds
        scroll->resize(300, 200);
        window->show();
        // hasFocus() is true only in the active window, so the later focus checks depend on this.
        QApplication::setActiveWindow(window.get());
        QApplication::processEvents();
        QScrollBar* bar = scroll->verticalScrollBar();
        // A column with nothing to scroll would keep its bar at 0 whatever the control did with
        // the wheel.
        ASSERT_GT(bar->maximum(), 0);

        const double before = kind.value(control);
        other->setFocus();
        QApplication::processEvents();
        turnWheel(control);
        EXPECT_EQ(kind.value(control), before) << "changed without focus";
        EXPECT_GT(bar->value(), 0) << "the column did not scroll";
        EXPECT_FALSE(control->hasFocus()) << "the wheel gave it focus";

        // Read before the control gets the focus, so the last check fails if either the focus
        // change or the wheel moves the column.
        const int scrolled = bar->value();
        control->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(control->hasFocus());
        turnWheel(control);
        EXPECT_NE(kind.value(control), before) << "no change with focus";
        EXPECT_EQ(bar->value(), scrolled);
    }
}

// A control made after the column was built is guarded once it is handed in.
TEST(WheelFocus, AControlAddedLaterIsGuardedWhenHandedIn)
{
    auto window = std::make_unique<QWidget>();
    window->resize(300, 200);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    auto* scroll = verticalScroll(body, window.get());
    scroll->resize(300, 200);
    auto* control = static_cast<QSlider*>(slider(body));
    // The body was still empty when verticalScroll() ran, so that call had no slider to guard and
    // this one has to do it.
    wheelOnlyWhenFocused(control);
    column->addWidget(control);
    column->addSpacing(800);
    window->show();
    QApplication::processEvents();
    turnWheel(control);
    // The slider starts at 0 inside -100 to 100, so a wheel turn it took would show as another
    // value.
    EXPECT_EQ(control->value(), 0);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
}

// Both power-off questions (the longest the application asks) show every line.
TEST(ConfirmDialogLook, ALongQuestionIsAsTallAsItsWrappedText)
{
    // Blank lines split each text into paragraphs, so its height comes from both forced breaks and
    // wrapped lines.
    const QString bodies[] = {
        QStringLiteral("While the app is connected, the frame goes to sleep and keeps its photo schedule.\n\n"
                       "To switch the frame fully off, sleep it here first, then hold the button on the frame "
                       "for a few seconds once the app shows it disconnected."),
        QStringLiteral("This will completely power off the frame.\n\n"
                       "You'll need to physically press the button on the frame to turn it back on.\n\n"
                       "Tip: Use \"Sleep frame & resume schedule\" instead if you want the frame to keep changing "
                       "photos on its own."),
    };
    auto window = std::make_unique<QWidget>();
    window->resize(1280, 720);
    window->show();
    for (const QString& body : bodies) {
        auto* dialog = new ConfirmDialog(QStringLiteral("Power off frame?"), body, QStringLiteral("Power Off"),
                                         window.get(), QStringLiteral("Cancel"),
                                         ConfirmLook{QStringLiteral("power_settings_new"), 0, 0});
        dialog->show();
        QApplication::processEvents();
        // lookProblems() gives its findings as text; comparing with an empty string prints them
        // when the check fails.
        EXPECT_EQ(testing::lookProblems(dialog, QSize(1280, 720)), "");
        // The two texts differ in length, so the length in the name keeps the second picture from
        // replacing the first.
        testing::saveScreenShot(*dialog, QStringLiteral("confirm_power_off_%1").arg(body.size()));
        // The window outlives the loop, so without this the first dialog would still be open while
        // the second is examined.
        delete dialog;
    }
}

} // namespace
} // namespace tavelo

#pragma once
// How a screen looks, for widget tests and journeys: what a user would find
// cut off (labels and buttons smaller than their text, widgets pushed past the
// edge of a column that does not scroll that way, a window larger than its
// screen), and a picture of a widget saved when TAVELO_SCREENSHOT_DIR names a
// folder (`TAVELO_SCREENSHOT_DIR=build/screenshots ctest -R screens`), so a
// run under Xvfb leaves the states a developer wants to look at.

#include <QColor>
#include <QSize>
#include <QString>

#include <string>

class QWidget;

namespace tavelo::testing {

// The narrowest window the application is laid out for: its pages wrap or
// elide down to this width, and nothing scrolls sideways there.
inline constexpr QSize kNarrowestWindow{1000, 700};

// The texts of the labels under `root` shown smaller than their text needs,
// each with the size it has and the size it needs; empty when none is.
std::string clippedLabels(const QWidget* root);

// Everything under `root` a user would find cut or confusing: the clipped
// labels above, buttons narrower or lower than their text, labels, buttons and
// inputs that reach past the edge of a column or card that does not scroll that
// way, a button a floating card lies over, a page that scrolls up and down with rows wider than it, an area that
// scrolls inside another scrolling the same way, a grid of tiles with an empty
// column or a row wider than it, a preview (property "hoverPreview") lying over
// the tiles (property "tile") it is compared with, a bar to scroll sideways
// (the narrowest window shows one first; text fields and pictures that pan,
// property "pansPicture", aside), a close button of a dialog still showing
// beside the dialog opened over it, a spinner still turning over a shown picture
// a while later (the check waits up to 3 s for it to go), more than one
// navigation entry (a widget with the property "navigationEntry") marked
// current ("selected", or a glow), a disabled button drawn like a working one
// (its text standing out from its fill by 4.5:1 or more), and `root`'s window (or any open dialog)
// larger than `screen` or unable to shrink to it. Empty when it all fits.
std::string lookProblems(const QWidget* root, QSize screen = QSize(1280, 720));

// The colours a button without an icon is drawn in, as a user sees them: its fill (left of
// middle, inside its outline), its outline (the middle of its top edge), and
// its text (the pixel under the text farthest from the fill; in letters large
// enough for whole pixels of ink, the text colour itself).
struct DrawnColours {
    QColor fill;
    QColor outline;
    QColor text;
};
DrawnColours drawnColours(QWidget& button);
// What a translucent colour shows over an opaque one.
QColor seenOver(const QColor& top, const QColor& below);
// The largest difference of two colours in one of red, green and blue.
int colourDistance(const QColor& a, const QColor& b);

// Saves a picture of the widget as <name>.png in TAVELO_SCREENSHOT_DIR; nothing without it.
void saveScreenShot(QWidget& widget, const QString& name);
// The same for the whole screen, every window on it as the window system shows
// them (a dialog opened over another, both in view).
void saveScreenShotOfScreen(const QString& name);

} // namespace tavelo::testing

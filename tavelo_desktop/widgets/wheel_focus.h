#pragma once
// Sliders, spin boxes and combo boxes in a scrolling column take the mouse
// wheel only once they have focus (a click or Tab gives it); otherwise the
// wheel scrolls the column, so scrolling past a control never changes it.
//     wheelOnlyWhenFocused(columnBody); // after the controls are built

class QWidget;

namespace tavelo {

// `control` itself when it is a slider, spin box or combo box, and every one under it.
void wheelOnlyWhenFocused(QWidget* control);

} // namespace tavelo

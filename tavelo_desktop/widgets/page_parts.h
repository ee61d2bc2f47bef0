#pragma once
// Small pieces most pages are built from: a label in a theme text style and
// colour, and a borderless area that scrolls a page's body vertically.

#include "tavelo_desktop/widgets/theme.h"

class QDialog;
class QLabel;
class QScrollArea;
class QScrollBar;
class QWidget;
class QSize;

namespace tavelo {

QLabel* styledLabel(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent,
                    bool wordWrap = true);

inline constexpr int kSlimScrollBarWidth = 8;
// Styles a bar slim, rounded and without arrows (verticalScroll's bar).
void slimScrollBar(QScrollBar* bar);

// An icon at `size` pixels square in `color`, as a label.
QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent);

// The style sheet of a button filled with `background` and labelled in the
// on-accent colour, dimmed while disabled; `padding` as style sheets write it ("6px 16px").
QString filledButtonStyle(QRgb background, const QString& padding, int radius = 6, bool bold = false);
// A transparent button outlined and labelled in the accent colour, greyed while disabled.
QString outlinedButtonStyle(const QString& padding, int radius = 8);

// A modal dialog of fixed `size` on the window background, holding one page:
// add the page to its zero-margin `layout()`.
QDialog* pageDialog(QWidget* parent, const QString& objectName, const QString& title, const QSize& size);

// Makes a dialog of bounded width as tall as its wrapped texts need at the
// width it will have, and never lower: a window sizes itself from its
// widest wish and would cut the wrapped lines. Before it is shown.
void fitDialogToText(QDialog* dialog);

// Takes `body`; the area shows the window behind it and never scrolls sideways:
// `body` is as wide as the area's viewport, however wide its rows would like to
// be (they wrap or elide). The sliders, spin boxes and combo boxes `body` holds
// take the wheel only with focus.
QScrollArea* verticalScroll(QWidget* body, QWidget* parent);

} // namespace tavelo

#pragma once
// The application's vector art: Material Symbols icons by name and the Tavelo
// logo, both compiled into the resources and drawn crisp at any size.
//
// A screen asks for an icon by its Material Symbols name, "-fill" for the
// filled variant:
//     button->setIcon(theme::icon("photo_library"));
//     label->setPixmap(theme::icon("warning", QColor::fromRgba(theme::kError)).pixmap(18, 18));
// Only the names listed in resources/icons.txt are compiled in (the whole
// "outlined" set lies in third_party/material-symbols/outlined/): adding an
// icon is adding its name there; an unknown name fails the build.

#include "tavelo_desktop/widgets/theme.h"

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace tavelo::theme {

// The icon tinted in `color` (white text colour by default); disabled, it is
// drawn at 38 % opacity. A name not in the list gives a null icon and a warning.
QIcon icon(const QString& name, const QColor& color = QColor::fromRgba(kText));
bool hasIcon(const QString& name);
// The same icon as a square pixmap for a label, sharp on the widget's screen.
QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget = nullptr);

// A filled circle, `diameter` pixels across (status dots).
QPixmap dot(int diameter, const QColor& color, const QWidget* widget = nullptr);

// The logo (mark and wordmark) in the accent colour, `width` device-independent
// pixels wide, for a screen of the given pixel ratio.
QPixmap logo(int width, qreal devicePixelRatio = 1.0);

// Registers the bundled "Outfit" faces (all nine weights); returns how many loaded.
int loadResourceFonts();

} // namespace tavelo::theme

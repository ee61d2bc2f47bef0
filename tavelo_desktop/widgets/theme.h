#pragma once
// The application's one dark theme: colour roles, the "Outfit" type scale,
// component looks, and monoFont for logs, codes and identifiers. Applied
// once at start-up by applyTheme(); screens read colours and text styles here.

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QApplication;
class QPalette;
class QWidget;

namespace tavelo {

namespace theme {

inline constexpr QRgb kAccent = 0xFFA8C4B2;   // primary: buttons, focus, sliders, selection
inline constexpr QRgb kOnAccent = 0xFF1A1F1C; // text and icons on the accent
inline constexpr QRgb kWindowBackground = 0xFF1A1F1C;
inline constexpr QRgb kPanelSurface = 0xFF232923; // sidebar
inline constexpr QRgb kTileFill = 0xFF2A312C;     // fields and tiles
inline constexpr QRgb kSecondary = 0xFF2E4B3E;
inline constexpr QRgb kError = 0xFFCF6679;
inline constexpr QRgb kBackground = 0xFF121212; // behind surfaces
inline constexpr QRgb kText = 0xFFFFFFFF;
inline constexpr QRgb kBlue = 0xFF64B5F6;   // remote server, updates to download
inline constexpr QRgb kOrange = 0xFFFFA726; // warnings and needed actions
inline constexpr QRgb kRed = 0xFFD32F2F;    // failures the user must see
inline constexpr QRgb kAmber = 0xFFFFC107;  // cautions that need no action yet
inline constexpr QRgb kPurple = 0xFFB388FF; // preview (experimental) builds

inline constexpr char kFontFamily[] = "Outfit";

enum class TextRole {
    DisplayLarge,
    DisplayMedium,
    DisplaySmall,
    HeadlineLarge,
    HeadlineMedium,
    HeadlineSmall,
    TitleLarge,
    TitleMedium,
    TitleSmall,
    BodyLarge,
    BodyMedium,
    BodySmall,
    LabelLarge,
    LabelMedium,
    LabelSmall,
};

} // namespace theme

// A resolved text style: the font, the colour and an optional line height
// (a multiple of the font size).
struct TextStyle {
    QFont font;
    QColor color;
    std::optional<qreal> height;

    // Sets the widget's font and its text colours.
    void applyTo(QWidget* widget) const;
};

namespace theme {

// Registers every .ttf in the folder; returns how many loaded.
int loadBundledFonts(const QString& folder);
// "Outfit" when it is installed or bundled, else the system font's family.
QString fontFamily();

TextStyle textStyle(TextRole role);
// A theme colour at an opacity, as style sheets write it: "rgba(r,g,b,a)".
QString rgba(QRgb rgb, qreal opacity);
QPalette darkPalette();

// The states a chip (a QPushButton with the property "chip", checkable where
// it is a choice) is drawn in, and its colours in each; a translucent colour
// is painted over what lies behind the chip.
enum class ChipState { unselected, hovered, selected, disabled };
struct ChipColours {
    QColor background;
    QColor text;
    QColor border;
};
ChipColours chipColours(ChipState state);

// What any button is drawn in while it is disabled, whatever it is drawn in
// while enabled: dim text on a faint fill (a flat button keeps no fill, an
// outlined one a faint outline), so its fill and text say it is off, not only
// its icon. `disabledButtonRule(selector)` is that as a style sheet rule.
struct DisabledButtonColours {
    QColor fill;
    QColor text;
    QColor border;
};
DisabledButtonColours disabledButtonColours();
// "<selector>:disabled { background: …; color: …; border-color: …; }" (a flat
// button's `flat` true: no fill).
QString disabledButtonRule(const QString& selector, bool flat = false);

// A style sheet with "$name" wherever a value goes, filled from one table of
// names and values, so no value can land in another's place. Throws
// std::invalid_argument on a name the table lacks, a name given twice, or a
// value the sheet never uses.
QString fillNamedValues(const QString& sheet, const QList<std::pair<QString, QString>>& values);
// The application's style sheet: buttons, chips and fields.
QString styleSheet();

// Fusion style, the dark palette, Outfit 14 px as the default text, component
// looks, and labels (tooltips and message boxes too) in plain text unless a
// label sets Qt::RichText itself.
void applyTheme(QApplication& app);

} // namespace theme

// Font fallback list of monoFont, in order.
QStringList monoFontFallback();

struct MonoFontOptions {
    std::optional<qreal> fontSize;      // pixels
    std::optional<int> fontWeight;      // 100..900
    std::optional<qreal> height;        // line height, a multiple of the size
    std::optional<qreal> letterSpacing; // pixels

    static MonoFontOptions ofSize(qreal pixels)
    {
        MonoFontOptions options;
        options.fontSize = pixels;
        return options;
    }
};

// The monospaced style for logs, codes, identifiers and numbers: inherits
// everything it does not set from the surrounding text, including its family,
// and adds the fallback list behind it.
TextStyle monoFont(const QColor& color, const MonoFontOptions& options = {});
TextStyle monoFont(const QColor& color, const MonoFontOptions& options, const QFont& surrounding);

} // namespace tavelo

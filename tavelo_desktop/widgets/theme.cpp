/*
 * Turns the theme's colour constants and type scale into what Qt consumes: fonts, a palette, a
 * style and one style sheet. applyTheme installs all four on the application. The style sheet
 * takes its chip and disabled-button colours from the same functions that are offered to callers,
 * and fillNamedValues puts them into the text, throwing when names and values do not match up.
 * Fonts are looked up by family at the time of each call, so loadBundledFonts has to run before
 * applyTheme for a bundled family to be found.
 */
#include "tavelo_desktop/widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QHash>
#include <QLabel>
#include <QPalette>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QSet>
#include <QWidget>

#include <stdexcept>

namespace tavelo {

// Sets three palette roles because widgets differ in which one they draw text with: labels use
// WindowText, editors Text and buttons ButtonText. Setting a role without a group covers the
// disabled group too, so this replaces the dimmed text colour of darkPalette. The style's line
// height is not applied here.
void TextStyle::applyTo(QWidget* widget) const
{
    widget->setFont(font);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

namespace theme {

namespace {

// Size in pixels and weight on the 100 to 900 scale.
struct RoleSpec {
    int size;
    int weight;
};

// The nine sizes of the type scale, then the framework's defaults for the rest.
RoleSpec roleSpec(TextRole role)
{
    switch (role) {
    case TextRole::DisplayLarge: return {57, 300};
    case TextRole::DisplayMedium: return {45, 300};
    case TextRole::DisplaySmall: return {36, 300};
    case TextRole::HeadlineLarge: return {32, 300};
    case TextRole::HeadlineMedium: return {28, 300};
    case TextRole::HeadlineSmall: return {24, 400};
    case TextRole::TitleLarge: return {22, 400};
    case TextRole::BodyLarge: return {16, 400};
    case TextRole::BodyMedium: return {14, 400};
    case TextRole::TitleMedium: return {16, 500};
    case TextRole::TitleSmall: return {14, 500};
    case TextRole::BodySmall: return {12, 400};
    case TextRole::LabelLarge: return {14, 500};
    case TextRole::LabelMedium: return {12, 500};
    case TextRole::LabelSmall: return {11, 500};
    }
    // Reached only by a value outside the enum; it equals BodyMedium.
    return {14, 400};
}

// Drops the alpha byte, so it suits opaque colours only: 0xFFA8C4B2 becomes "#a8c4b2".
QString hex(QRgb rgb) { return QColor::fromRgba(rgb).name(QColor::HexRgb); }

// The opacity replaces the alpha the colour came with and is not multiplied by it.
QColor colourAt(QRgb rgb, qreal opacity)
{
    QColor colour = QColor::fromRgba(rgb);
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

// `base` with `amount` of `tint` mixed in, opaque.
QColor tinted(QRgb base, QRgb tint, qreal amount)
{
    const QColor b = QColor::fromRgba(base);
    const QColor t = QColor::fromRgba(tint);
    // Each channel moves the given share of the way from base to tint. For a hovered chip, 12% of
    // the accent on the tile fill takes red from 42 to 42 + 126 * 0.12, rounded to 57, and the
    // whole colour to (57, 67, 60).
    const auto mix = [amount](int from, int to) { return qRound(from + (to - from) * amount); };
    return QColor(mix(b.red(), t.red()), mix(b.green(), t.green()), mix(b.blue(), t.blue()));
}

// Translucent colours as rgba(): style sheets read eight hex digits as #AARRGGBB.
QString css(const QColor& colour)
{
    if (colour.alpha() == 0)
        return QStringLiteral("transparent");
    if (colour.alpha() == 255)
        return colour.name(QColor::HexRgb);
    // rgb() yields the colour without its alpha, which is why the opacity is handed over
    // separately.
    return rgba(colour.rgb(), colour.alphaF());
}

} // namespace

int loadBundledFonts(const QString& folder)
{
    int loaded = 0;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files)) {
        // Qt answers -1 for a file it cannot load; such a file is not counted and the rest are
        // still tried. A folder that does not exist lists no files and gives 0.
        if (QFontDatabase::addApplicationFont(dir.absoluteFilePath(name)) >= 0)
            ++loaded;
    }
    return loaded;
}

QString rgba(QRgb rgb, qreal opacity)
{
    const QColor c = QColor::fromRgba(rgb);
    // The alpha byte of rgb is ignored; only the opacity counts. White at 0.2 gives
    // "rgba(255,255,255,0.2)".
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
}

QString fontFamily()
{
    // Asked anew on every call, so a family registered in the meantime is found, while styles
    // built earlier keep the family they were given.
    if (QFontDatabase::families().contains(QLatin1String(kFontFamily)))
        return QLatin1String(kFontFamily);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

TextStyle textStyle(TextRole role)
{
    const RoleSpec spec = roleSpec(role);
    QFont font(fontFamily());
    // Pixels rather than points, so the screen's DPI setting does not rescale the type scale.
    font.setPixelSize(spec.size);
    // The cast works because Qt 6 uses the same 100 to 900 scale for its weights.
    font.setWeight(static_cast<QFont::Weight>(spec.weight));
    return TextStyle{font, QColor::fromRgba(kText), std::nullopt};
}

QPalette darkPalette()
{
    const QColor window = QColor::fromRgba(kWindowBackground);
    const QColor text = QColor::fromRgba(kText);
    const QColor accent = QColor::fromRgba(kAccent);
    QPalette p;
    // Without a group, setColor fills the active, inactive and disabled groups alike. The disabled
    // colours therefore have to be set after these, or they would be overwritten.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor::fromRgba(kTileFill));
    p.setColor(QPalette::AlternateBase, QColor::fromRgba(kPanelSurface));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 110));
    p.setColor(QPalette::Button, QColor::fromRgba(kTileFill));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor::fromRgba(kError));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, QColor::fromRgba(kOnAccent));
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent);
    p.setColor(QPalette::ToolTipBase, QColor::fromRgba(kPanelSurface));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, QColor::fromRgba(kSecondary));
    p.setColor(QPalette::Midlight, QColor::fromRgba(kTileFill));
    p.setColor(QPalette::Mid, QColor::fromRgba(kPanelSurface));
    p.setColor(QPalette::Dark, QColor::fromRgba(kBackground));
    p.setColor(QPalette::Shadow, Qt::black);
    // White at 97 of 255, about 38%, the same dimming that chipColours and disabledButtonColours
    // use for text.
    const QColor disabled(255, 255, 255, 97);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

// Works in three passes: index the table and refuse duplicates, copy the sheet while replacing
// each place, then check that no value was left over. An error in any pass throws, so a caller
// never receives a partly filled sheet.
QString fillNamedValues(const QString& sheet, const QList<std::pair<QString, QString>>& values)
{
    QHash<QString, QString> byName;
    for (const auto& [name, value] : values) {
        if (byName.contains(name))
            throw std::invalid_argument("style sheet value named twice: $" + name.toStdString());
        byName.insert(name, value);
    }
    // The name is optional in the pattern so that a stray "$" matches too, with an empty name, and
    // fails the lookup instead of slipping into the sheet. Letters and digits are taken greedily:
    // "$chipFill;" is read as chipFill, and a value cannot be followed directly by a letter or
    // digit.
    static const QRegularExpression place(QStringLiteral("\\$([A-Za-z][A-Za-z0-9]*)?"));
    QString filled;
    QSet<QString> used;
    qsizetype from = 0;
    // Matches are searched in the original sheet, not in the result, so a "$" inside a value is
    // copied as it is and never expanded.
    for (const QRegularExpressionMatch& match : place.globalMatch(sheet)) {
        const QString name = match.captured(1);
        const auto value = byName.constFind(name);
        if (value == byName.cend())
            throw std::invalid_argument("style sheet names no value it has: $" + name.toStdString());
        // Copies the plain text between the previous place and this one. In "color: $text; }" the
        // match runs from 7 to 12: "color: " is copied, the value follows, and "; }" is left for
        // the tail after the loop.
        filled += QStringView(sheet).mid(from, match.capturedStart() - from);
        filled += *value;
        used.insert(name);
        from = match.capturedEnd();
    }
    filled += QStringView(sheet).mid(from);
    // Walks the list rather than the hash, so the first unused name in table order is the one
    // reported.
    for (const auto& [name, value] : values) {
        if (!used.contains(name))
            throw std::invalid_argument("style sheet value never used: $" + name.toStdString());
    }
    return filled;
}

ChipColours chipColours(ChipState state)
{
    // On the tile fill and outlined, so a chip reads as a button on a card of
    // any shade; the selected one filled with the accent, so a row of them
    // tells at a glance which is on.
    const QColor tile = QColor::fromRgba(kTileFill);
    const QColor accent = QColor::fromRgba(kAccent);
    const QColor text = colourAt(kText, 0.9);
    switch (state) {
    case ChipState::unselected: return {tile, text, colourAt(kText, 0.24)};
    case ChipState::hovered: return {tinted(kTileFill, kAccent, 0.12), text, colourAt(kText, 0.38)};
    // The border has the colour of the fill, so the outline vanishes into it while the chip keeps
    // its size.
    case ChipState::selected: return {accent, QColor::fromRgba(kOnAccent), accent};
    case ChipState::disabled: return {tile, colourAt(kText, 0.38), colourAt(kText, 0.12)};
    }
    // Reached only by a value outside the enum; the colours are then invalid ones.
    return {};
}

DisabledButtonColours disabledButtonColours()
{
    return {colourAt(kText, 0.12), colourAt(kText, 0.38), colourAt(kText, 0.12)};
}

QString disabledButtonRule(const QString& selector, bool flat)
{
    const DisabledButtonColours off = disabledButtonColours();
    // Only the border's colour is set, not its width or style, so a button without a border does
    // not gain one by being disabled. The selector is a table value as well, so it may hold any
    // characters without being searched for places.
    return fillNamedValues(QStringLiteral("$selector:disabled { background: $fill; color: $text;"
                                          " border-color: $border; }"),
                           {{QStringLiteral("selector"), selector},
                            {QStringLiteral("fill"), flat ? QStringLiteral("transparent") : css(off.fill)},
                            {QStringLiteral("text"), css(off.text)},
                            {QStringLiteral("border"), css(off.border)}});
}

// The flat and chip selectors read widget properties when a widget is polished. Set the property
// before the widget is first shown; a later change needs the style polished again to become
// visible.
QString styleSheet()
{
    const ChipColours chip = chipColours(ChipState::unselected);
    const ChipColours chipHovered = chipColours(ChipState::hovered);
    const ChipColours chipSelected = chipColours(ChipState::selected);
    const ChipColours chipDisabled = chipColours(ChipState::disabled);
    // Among equally specific rules the later one wins, so the order within the chip group matters:
    // a checked chip under the pointer keeps its selected colours because :checked follows :hover,
    // and a checked chip that is disabled takes the dim ones because :disabled comes last. That
    // last rule sets no weight, so the 600 of :checked remains. Every name added to the text needs
    // an entry in the table below it, and the reverse, or start-up throws.
    return fillNamedValues(
        QStringLiteral(
            // Elevated buttons: the accent with dark text in weight 600.
            "QPushButton { background: $buttonFill; color: $buttonText; font-weight: 600; border: none;"
            " border-radius: 8px; padding: 8px 16px; }"
            "QPushButton:hover { background: $buttonFill; border: 1px solid $buttonHoverBorder; }"
            "QPushButton:disabled { background: $buttonDisabledFill; color: $buttonDisabledText; }"
            // Text buttons: flat, accent text.
            "QPushButton[flat=\"true\"] { background: transparent; color: $flatText; font-weight: 500; }"
            "QPushButton[flat=\"true\"]:hover { background: $flatHoverFill; }"
            "QPushButton[flat=\"true\"]:disabled { background: transparent; color: $buttonDisabledText; }"
            // Chips, in the colours chipColours gives each state.
            "QPushButton[chip=\"true\"] { background: $chipFill; color: $chipText; font-weight: 400;"
            " border: 1px solid $chipBorder; border-radius: 8px; padding: 3px 11px; }"
            "QPushButton[chip=\"true\"]:hover { background: $chipHoverFill; color: $chipHoverText;"
            " border: 1px solid $chipHoverBorder; }"
            "QPushButton[chip=\"true\"]:checked { background: $chipSelectedFill; color: $chipSelectedText;"
            " font-weight: 600; border: 1px solid $chipSelectedBorder; }"
            "QPushButton[chip=\"true\"]:disabled { background: $chipDisabledFill; color: $chipDisabledText;"
            " border: 1px solid $chipDisabledBorder; }"
            // Fields: filled with the tile fill and outlined; the accent when focused.
            "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {"
            " background: $fieldFill; border: 1px solid $fieldBorder; border-radius: 6px; padding: 6px 8px; }"
            "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
            " QDoubleSpinBox:focus, QComboBox:focus { border: 1.5px solid $fieldFocusBorder; }"),
        {
            {QStringLiteral("buttonFill"), hex(kAccent)},
            {QStringLiteral("buttonText"), hex(kOnAccent)},
            {QStringLiteral("buttonHoverBorder"), rgba(kText, 0.2)},
            {QStringLiteral("buttonDisabledFill"), css(disabledButtonColours().fill)},
            {QStringLiteral("buttonDisabledText"), css(disabledButtonColours().text)},
            {QStringLiteral("flatText"), hex(kAccent)},
            {QStringLiteral("flatHoverFill"), rgba(kAccent, 0.12)},
            {QStringLiteral("chipFill"), css(chip.background)},
            {QStringLiteral("chipText"), css(chip.text)},
            {QStringLiteral("chipBorder"), css(chip.border)},
            {QStringLiteral("chipHoverFill"), css(chipHovered.background)},
            {QStringLiteral("chipHoverText"), css(chipHovered.text)},
            {QStringLiteral("chipHoverBorder"), css(chipHovered.border)},
            {QStringLiteral("chipSelectedFill"), css(chipSelected.background)},
            {QStringLiteral("chipSelectedText"), css(chipSelected.text)},
            {QStringLiteral("chipSelectedBorder"), css(chipSelected.border)},
            {QStringLiteral("chipDisabledFill"), css(chipDisabled.background)},
            {QStringLiteral("chipDisabledText"), css(chipDisabled.text)},
            {QStringLiteral("chipDisabledBorder"), css(chipDisabled.border)},
            {QStringLiteral("fieldFill"), hex(kTileFill)},
            {QStringLiteral("fieldBorder"), rgba(kText, 0.24)},
            {QStringLiteral("fieldFocusBorder"), hex(kAccent)},
        });
}

namespace {

// Fusion, with every label plain text unless it says otherwise: names, paths,
// addresses and messages come from users, files, frames and servers, and a
// "<b>" among them is a character, never markup. A label that mixes its own
// markup with such text sets Qt::RichText and escapes the outside part.
class PlainLabelStyle : public QProxyStyle
{
public:
    PlainLabelStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

    using QProxyStyle::polish;
    // Overriding one polish overload hides the others of that name; the using declaration above
    // keeps those for the palette and the application reachable.
    void polish(QWidget* widget) override
    {
        QProxyStyle::polish(widget);
        // AutoText is the QLabel default, under which Qt guesses whether a text is markup. A
        // format chosen before polishing, such as RichText, is left alone, but an explicit
        // AutoText cannot be told from the default and becomes plain as well.
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->textFormat() == Qt::AutoText)
            label->setTextFormat(Qt::PlainText);
    }
};

} // namespace

void applyTheme(QApplication& app)
{
    // The application takes ownership of the style, so nothing here deletes it.
    app.setStyle(new PlainLabelStyle);
    app.setPalette(darkPalette());
    // Resolves the font family at this moment, and monoFont later builds on this font when no
    // other is passed.
    app.setFont(textStyle(TextRole::BodyMedium).font);
    app.setStyleSheet(styleSheet());
}

} // namespace theme

// Menlo comes with macOS and Consolas with Windows; the DejaVu and Liberation faces are common on
// Linux, and the generic name closes the list.
QStringList monoFontFallback()
{
    return {QStringLiteral("Menlo"),           QStringLiteral("Consolas"),    QStringLiteral("DejaVu Sans Mono"),
            QStringLiteral("Liberation Mono"), QStringLiteral("Roboto Mono"), QStringLiteral("monospace")};
}

TextStyle monoFont(const QColor& color, const MonoFontOptions& options)
{
    // Takes the application's font as the surrounding text, so calls made before applyTheme start
    // from Qt's default font instead.
    return monoFont(color, options, QApplication::font());
}

TextStyle monoFont(const QColor& color, const MonoFontOptions& options, const QFont& surrounding)
{
    QFont font = surrounding;
    // No family of its own: the surrounding one stays first, the list follows.
    QStringList families = surrounding.families();
    // A font may carry a single family and no list; that family then opens the list, so that
    // setFamilies does not drop it.
    if (families.isEmpty())
        families << surrounding.family();
    for (const QString& fallback : monoFontFallback()) {
        // Skips a name already present, so a surrounding font in Consolas does not list it twice.
        if (!families.contains(fallback))
            families << fallback;
    }
    font.setFamilies(families);
    // Pixel sizes are whole numbers in QFont, so 12.5 becomes 13. An option left unset keeps the
    // surrounding font's value.
    if (options.fontSize)
        font.setPixelSize(qRound(*options.fontSize));
    if (options.fontWeight)
        font.setWeight(static_cast<QFont::Weight>(*options.fontWeight));
    // AbsoluteSpacing adds the value in pixels between letters, where the percentage type would
    // scale their widths.
    if (options.letterSpacing)
        font.setLetterSpacing(QFont::AbsoluteSpacing, *options.letterSpacing);
    // QFont has no line height, so the option travels beside it for whoever lays out the text.
    return TextStyle{font, color, options.height};
}

} // namespace tavelo

#include "tavelo_desktop/widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QProxyStyle>
#include <QWidget>

namespace tavelo {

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
    return {14, 400};
}

QString hex(QRgb rgb) { return QColor::fromRgba(rgb).name(QColor::HexRgb); }

} // namespace

int loadBundledFonts(const QString& folder)
{
    int loaded = 0;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files)) {
        if (QFontDatabase::addApplicationFont(dir.absoluteFilePath(name)) >= 0)
            ++loaded;
    }
    return loaded;
}

QString rgba(QRgb rgb, qreal opacity)
{
    const QColor c = QColor::fromRgba(rgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
}

QString fontFamily()
{
    if (QFontDatabase::families().contains(QLatin1String(kFontFamily)))
        return QLatin1String(kFontFamily);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

TextStyle textStyle(TextRole role)
{
    const RoleSpec spec = roleSpec(role);
    QFont font(fontFamily());
    font.setPixelSize(spec.size);
    font.setWeight(static_cast<QFont::Weight>(spec.weight));
    return TextStyle{font, QColor::fromRgba(kText), std::nullopt};
}

QPalette darkPalette()
{
    const QColor window = QColor::fromRgba(kWindowBackground);
    const QColor text = QColor::fromRgba(kText);
    const QColor accent = QColor::fromRgba(kAccent);
    QPalette p;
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
    const QColor disabled(255, 255, 255, 97);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

QString styleSheet()
{
    const QString accent = hex(kAccent);
    const QString onAccent = hex(kOnAccent);
    const QString tile = hex(kTileFill);
    return QStringLiteral(
               // Elevated buttons: the accent with dark text in weight 600.
               "QPushButton { background: %1; color: %2; font-weight: 600; border: none;"
               " border-radius: 8px; padding: 8px 16px; }"
               "QPushButton:hover { background: %1; border: 1px solid %4; }"
               "QPushButton:disabled { background: %5; color: %6; }"
               // Text buttons: flat, accent text.
               "QPushButton[flat=\"true\"] { background: transparent; color: %1; font-weight: 500; }"
               "QPushButton[flat=\"true\"]:hover { background: %7; }"
               // Chips: outlined and quiet; the selected one filled with the accent, so a row of them
               // tells at a glance which is on.
               "QPushButton[chip=\"true\"] { background: transparent; color: %10; font-weight: 400;"
               " border: 1px solid %9; border-radius: 8px; padding: 3px 11px; }"
               "QPushButton[chip=\"true\"]:hover { background: %7; border: 1px solid %4; }"
               "QPushButton[chip=\"true\"]:checked { background: %1; color: %2; font-weight: 600;"
               " border: 1px solid %1; }"
               // Fields: filled with the tile fill and outlined; the accent when focused.
               "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {"
               " background: %3; border: 1px solid %9; border-radius: 6px; padding: 6px 8px; }"
               "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
               " QDoubleSpinBox:focus, QComboBox:focus { border: 1.5px solid %1; }")
        // Translucent colours as rgba(): style sheets read eight hex digits as #AARRGGBB.
        .arg(accent, onAccent, tile, rgba(kText, 0.2), rgba(kText, 0.12), rgba(kText, 0.38), rgba(kAccent, 0.12),
             rgba(kAccent, 0.24), rgba(kText, 0.24))
        .arg(rgba(kText, 0.9));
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
    void polish(QWidget* widget) override
    {
        QProxyStyle::polish(widget);
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->textFormat() == Qt::AutoText)
            label->setTextFormat(Qt::PlainText);
    }
};

} // namespace

void applyTheme(QApplication& app)
{
    app.setStyle(new PlainLabelStyle);
    app.setPalette(darkPalette());
    app.setFont(textStyle(TextRole::BodyMedium).font);
    app.setStyleSheet(styleSheet());
}

} // namespace theme

QStringList monoFontFallback()
{
    return {QStringLiteral("Menlo"),           QStringLiteral("Consolas"),    QStringLiteral("DejaVu Sans Mono"),
            QStringLiteral("Liberation Mono"), QStringLiteral("Roboto Mono"), QStringLiteral("monospace")};
}

TextStyle monoFont(const QColor& color, const MonoFontOptions& options)
{
    return monoFont(color, options, QApplication::font());
}

TextStyle monoFont(const QColor& color, const MonoFontOptions& options, const QFont& surrounding)
{
    QFont font = surrounding;
    // No family of its own: the surrounding one stays first, the list follows.
    QStringList families = surrounding.families();
    if (families.isEmpty())
        families << surrounding.family();
    for (const QString& fallback : monoFontFallback()) {
        if (!families.contains(fallback))
            families << fallback;
    }
    font.setFamilies(families);
    if (options.fontSize)
        font.setPixelSize(qRound(*options.fontSize));
    if (options.fontWeight)
        font.setWeight(static_cast<QFont::Weight>(*options.fontWeight));
    if (options.letterSpacing)
        font.setLetterSpacing(QFont::AbsoluteSpacing, *options.letterSpacing);
    return TextStyle{font, color, options.height};
}

} // namespace tavelo

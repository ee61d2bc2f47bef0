// The shared style sheet as Qt draws it: a chip rendered in each state shows
// the theme's colours for that state, a disabled button is dim whatever its
// enabled look, and the sheet's named values land where their names stand.
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavelo {
namespace {

using testing::colourDistance;
using testing::DrawnColours;
using testing::seenOver;
using theme::ChipColours;
using theme::ChipState;

std::string named(const QColor& colour) { return colour.name().toStdString(); }

// A chip as the screens make one, drawn in a state on a card of the colour
// `behind`, in letters large enough for whole pixels of ink.
DrawnColours drawChip(ChipState state, const QColor& behind = QColor::fromRgba(theme::kWindowBackground))
{
    QWidget window;
    window.resize(240, 100);
    QPalette card = window.palette();
    card.setColor(QPalette::Window, behind);
    window.setPalette(card);
    window.setAutoFillBackground(true);
    auto* chip = new QPushButton(QStringLiteral("IIII"), &window);
    chip->setProperty("chip", true);
    chip->setCheckable(true);
    QFont font = chip->font();
    font.setPixelSize(44);
    chip->setFont(font);
    chip->setGeometry(20, 10, 200, 70);
    chip->setChecked(state == ChipState::selected);
    chip->setEnabled(state != ChipState::disabled);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The pointer over the chip, or beside it.
    if (state == ChipState::hovered)
        QTest::mouseMove(chip, chip->rect().center());
    else
        QTest::mouseMove(&window, QPoint(4, 4));
    QApplication::processEvents();
    EXPECT_EQ(chip->underMouse(), state == ChipState::hovered);
    const DrawnColours drawn = testing::drawnColours(*chip);
    // The pointer leaves, so the next chip shown in this place starts without it.
    QTest::mouseMove(&window, QPoint(4, 4));
    return drawn;
}

class ThemeChips : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _savedSheet = qApp->styleSheet();
        _savedPalette = QApplication::palette();
        theme::applyTheme(*qApp);
    }
    void TearDown() override
    {
        // The other tests of this program see Qt's own look.
        qApp->setStyleSheet(_savedSheet);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(_savedPalette);
    }

private:
    QString _savedSheet;
    QPalette _savedPalette;
};

TEST_F(ThemeChips, EachStateIsDrawnInTheThemesColours)
{
    for (const ChipState state :
         {ChipState::unselected, ChipState::hovered, ChipState::selected, ChipState::disabled}) {
        SCOPED_TRACE(static_cast<int>(state));
        const ChipColours expected = theme::chipColours(state);
        const DrawnColours drawn = drawChip(state);
        const QColor fill = seenOver(expected.background, QColor::fromRgba(theme::kWindowBackground));
        EXPECT_LE(colourDistance(drawn.fill, fill), 2)
            << "fill " << named(drawn.fill) << ", the theme's " << named(fill);
        // The outline on a card of the chip's own fill, where the antialiased
        // edge of the fill blends into the same colour.
        const QColor outline = seenOver(expected.border, fill);
        const QColor drawnOutline = drawChip(state, fill).outline;
        EXPECT_LE(colourDistance(drawnOutline, outline), 3)
            << "outline " << named(drawnOutline) << ", the theme's " << named(outline);
        const QColor text = seenOver(expected.text, fill);
        EXPECT_LE(colourDistance(drawn.text, text), 3)
            << "text " << named(drawn.text) << ", the theme's " << named(text);
    }
}

TEST_F(ThemeChips, AnEnabledChipReadsBrighterThanADisabledOneAndTheSelectedOneStandsOut)
{
    // What a user tells apart at a glance, whatever the theme's values are.
    const DrawnColours disabled = drawChip(ChipState::disabled);
    for (const ChipState state : {ChipState::unselected, ChipState::hovered}) {
        SCOPED_TRACE(static_cast<int>(state));
        const DrawnColours enabled = drawChip(state);
        EXPECT_GT(enabled.text.lightness() - disabled.text.lightness(), 80)
            << "enabled " << named(enabled.text) << ", disabled " << named(disabled.text);
        EXPECT_GT(enabled.outline.lightness(), disabled.outline.lightness());
    }
    const DrawnColours selected = drawChip(ChipState::selected);
    const DrawnColours unselected = drawChip(ChipState::unselected);
    EXPECT_GT(colourDistance(selected.fill, unselected.fill), 24)
        << "fills " << named(selected.fill) << " and " << named(unselected.fill);
    EXPECT_GT(colourDistance(selected.outline, unselected.outline), 60);
}

// A button as a screen makes one with `sheet` (none: the application's
// own), disabled, in large letters, drawn on the window background.
DrawnColours drawDisabledButton(const QString& sheet, bool flat, std::string* problems = nullptr)
{
    QWidget window;
    window.resize(240, 100);
    QPalette background = window.palette();
    background.setColor(QPalette::Window, QColor::fromRgba(theme::kWindowBackground));
    window.setPalette(background);
    window.setAutoFillBackground(true);
    auto* button = new QPushButton(QStringLiteral("IIII"), &window);
    button->setFlat(flat);
    if (!sheet.isEmpty())
        button->setStyleSheet(sheet);
    QFont font = button->font();
    font.setPixelSize(44);
    button->setFont(font);
    button->setGeometry(20, 10, 200, 70);
    button->setEnabled(false);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    if (problems)
        *problems = testing::lookProblems(&window, QSize(1280, 720));
    return testing::drawnColours(*button);
}

TEST_F(ThemeChips, ADisabledButtonIsDrawnDimWhateverItsEnabledLook)
{
    const struct {
        const char* kind;
        QString sheet;
        bool flat;
    } buttons[] = {
        {"the application's button", QString(), false},
        {"a text button", QString(), true},
        {"filled in the accent", filledButtonStyle(theme::kAccent, QStringLiteral("8px 14px"), 8, true), false},
        {"filled in red, white text",
         filledButtonStyle(theme::kRed, QStringLiteral("8px 14px"), 8, true)
             + QStringLiteral("QPushButton { color: #ffffff; }"),
         false},
        {"outlined", outlinedButtonStyle(QStringLiteral("6px 14px")), false},
        {"a flat button of its own",
         QStringLiteral("QPushButton { color: #a8c4b2; border: none; }")
             + theme::disabledButtonRule(QStringLiteral("QPushButton"), true),
         true},
    };
    const theme::DisabledButtonColours off = theme::disabledButtonColours();
    const QColor window = QColor::fromRgba(theme::kWindowBackground);
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.kind);
        std::string problems;
        const DrawnColours drawn = drawDisabledButton(b.sheet, b.flat, &problems);
        const QColor fill =
            b.flat || QString::fromLatin1(b.kind) == QLatin1String("outlined") ? window : seenOver(off.fill, window);
        EXPECT_LE(colourDistance(drawn.fill, fill), 3)
            << "fill " << named(drawn.fill) << ", the theme's " << named(fill);
        const QColor text = seenOver(off.text, fill);
        EXPECT_LE(colourDistance(drawn.text, text), 4)
            << "text " << named(drawn.text) << ", the theme's " << named(text);
        EXPECT_EQ(problems, "");
    }

    // A sheet of its own without the disabled rule keeps its working look: the look check says so.
    std::string problems;
    drawDisabledButton(QStringLiteral("QPushButton { background: #a8c4b2; color: #1a1f1c; border: none; }"), false,
                       &problems);
    EXPECT_NE(problems.find("is disabled but drawn like a working button"), std::string::npos) << problems;
}

TEST(ThemeStyleSheet, NamedValuesLandWhereTheirNamesStand)
{
    EXPECT_EQ(theme::fillNamedValues(QStringLiteral("a { color: $text; border: 1px solid $textBorder; }"),
                                     {{QStringLiteral("textBorder"), QStringLiteral("red")},
                                      {QStringLiteral("text"), QStringLiteral("blue")}}),
              QStringLiteral("a { color: blue; border: 1px solid red; }"));

    const struct {
        const char* fault;
        const char* sheet;
        QList<std::pair<QString, QString>> values;
    } broken[] = {
        {"a name with no value", "a { color: $text; background: $fill; }", {{"text", "blue"}}},
        {"a value with no place", "a { color: $text; }", {{"text", "blue"}, {"fill", "red"}}},
        {"a name given twice", "a { color: $text; }", {{"text", "blue"}, {"text", "red"}}},
        {"a sign with no name", "a { color: $; }", {{"text", "blue"}}},
    };
    for (const auto& c : broken)
        EXPECT_THROW(theme::fillNamedValues(QString::fromLatin1(c.sheet), c.values), std::invalid_argument) << c.fault;

    // The application's own sheet has a value for every name and uses every value.
    EXPECT_NO_THROW(theme::styleSheet());
}

} // namespace
} // namespace tavelo

// Chips as a user sees them in the running application: the chosen one stands
// out in the theme's selected look, the others read as enabled choices, never
// as disabled ones.

#include "journey_steps.h"

#include "tavelo_desktop/widgets/theme.h"
#include "tests/support/widget_look.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace tavelo::testing {
namespace {

QPushButton* shownChip(Journey& journey, const QString& text)
{
    for (QPushButton* button : journey.window()->findChildren<QPushButton*>()) {
        if (button->isVisible() && button->text() == text && button->property("chip").toBool())
            return button;
    }
    return nullptr;
}

// Letters of 14 pixels have few pixels of ink alone: the text is near its colour, not on it.
constexpr int kTextTolerance = 40;

void expectDrawnAs(QPushButton* chip, theme::ChipState state)
{
    ASSERT_NE(chip, nullptr);
    const theme::ChipColours theme = theme::chipColours(state);
    const theme::ChipColours disabled = theme::chipColours(theme::ChipState::disabled);
    const DrawnColours drawn = drawnColours(*chip);
    const std::string name = chip->text().toStdString();
    EXPECT_LE(colourDistance(drawn.fill, theme.background), 2) << name << ": fill " << drawn.fill.name().toStdString();
    EXPECT_LE(colourDistance(drawn.text, seenOver(theme.text, drawn.fill)), kTextTolerance)
        << name << ": text " << drawn.text.name().toStdString();
    // A disabled chip's text stands little apart from its fill; an enabled one's clearly does.
    const auto contrast = [](const QColor& text, const QColor& fill) {
        return std::abs(text.lightness() - fill.lightness());
    };
    EXPECT_GT(contrast(drawn.text, drawn.fill),
              contrast(seenOver(disabled.text, disabled.background), disabled.background) + 50)
        << name << " reads as disabled: text " << drawn.text.name().toStdString() << " on "
        << drawn.fill.name().toStdString();
}

TEST(ChipsJourney, AFrameCardsChipsShowTheChosenOneAndNoneLooksDisabled)
{
    Journey journey;
    registerHomeFrame(journey); // portrait, in colour, every 2 hours during its active hours
    journey.start();
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Hall")));
    journey.click(journey.window()->findChild<QWidget*>(QStringLiteral("frameCardHead")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Landscape")));
    journey.settle(100);
    saveScreenShot(*journey.window(), QStringLiteral("chips-frame-card"));

    for (const char* chosen : {"Portrait", "2h", "Color"})
        expectDrawnAs(shownChip(journey, QString::fromUtf8(chosen)), theme::ChipState::selected);
    for (const char* choice : {"Landscape", "B&&W", "1m", "24h"})
        expectDrawnAs(shownChip(journey, QString::fromUtf8(choice)), theme::ChipState::unselected);
}

} // namespace
} // namespace tavelo::testing

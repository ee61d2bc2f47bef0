// The test benches opened at start with `--bench` follow the frame registry
// like every other page: a frame the registry loads after the page was made,
// or one added in the add-frame wizard while the bench is shown, is the
// bench's frame at once.

#include "journey_steps.h"

#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"
#include "tavelo_desktop/screens/benches/photo_lab_screen.h"
#include "tests/support/fake_ble_central.h"

#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QStringList kLab{QStringLiteral("--bench"), QStringLiteral("lab")};
const QStringList kArt{QStringLiteral("--bench"), QStringLiteral("art")};
const QString kBenchFrame = QStringLiteral("Bench frame Tavelo-A1B2C3 — not connected");

// What the bench page of type T shows, also while a side sheet lies over part of the window.
template<typename T>
QStringList benchTexts(const Journey& journey)
{
    QStringList texts;
    for (T* page : journey.window()->findChildren<T*>()) {
        if (!page->isVisible())
            continue;
        for (QLabel* label : page->template findChildren<QLabel*>())
            if (label->isVisible())
                texts << label->text();
    }
    return texts;
}

// The art bench's "Send to frame" buttons that are shown.
int sendButtonsShown(const Journey& journey)
{
    int shown = 0;
    for (JsArtPreviewScreen* page : journey.window()->findChildren<JsArtPreviewScreen*>())
        for (QToolButton* button : page->findChildren<QToolButton*>())
            if (button->isVisible() && button->toolTip() == QStringLiteral("Send to frame"))
                ++shown;
    return shown;
}

TEST(BenchesJourney, TheLabShowsAFrameRegisteredAfterItsPageWasMade)
{
    Journey journey;
    journey.bluetooth().supported = false; // the wizard sets the frame up on its access point
    journey.start(kLab);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("No paired frame on this Mac")));

    // The frame is added in the wizard while the lab is shown.
    addFrameInWizard(journey, FrameMode::standalone);
    EXPECT_TRUE(journey.waitFor([&] { return benchTexts<PhotoLabScreen>(journey).contains(kBenchFrame); },
                                QStringLiteral("the lab's strip to name the new frame")));

    // Started again on the lab: the registry loads the frame after the page was made.
    journey.restart(kLab);
    EXPECT_TRUE(journey.waitForText(kBenchFrame));
    EXPECT_FALSE(journey.shows(QStringLiteral("No paired frame on this Mac")));
}

TEST(BenchesJourney, TheArtBenchOffersSendingOnceAFrameIsAdded)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.start(kArt);
    journey.click(QStringLiteral("Generate"));
    // Each variant is drawn in turn; the page says how long they took once all are.
    ASSERT_TRUE(journey.waitFor(
        [&] {
            for (JsArtPreviewScreen* page : journey.window()->findChildren<JsArtPreviewScreen*>())
                return page->isVisible() && !page->isGenerating() && page->previewReady(5);
            return false;
        },
        QStringLiteral("the six variants"), 120000));
    EXPECT_EQ(sendButtonsShown(journey), 0) << "no frame to send to yet";

    addFrameInWizard(journey, FrameMode::standalone);
    EXPECT_TRUE(journey.waitFor([&] { return sendButtonsShown(journey) == 6; },
                                QStringLiteral("every variant to offer sending to the new frame")));
}

} // namespace
} // namespace tavelo::testing

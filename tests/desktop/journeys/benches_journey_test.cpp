// The test benches opened at start with `--bench` follow the frame registry
// like every other page: a frame the registry loads after the page was made,
// or one added in the add-frame wizard while the bench is shown, is the
// bench's frame at once.

#include "journey_steps.h"

#include "tavelo_desktop/screens/benches/eink_preview_screen.h"
#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"
#include "tavelo_desktop/screens/benches/photo_lab_screen.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/widget_look.h"

#include <QDir>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QStringList kLab{QStringLiteral("--bench"), QStringLiteral("lab")};
const QStringList kArt{QStringLiteral("--bench"), QStringLiteral("art")};
const QStringList kPreview{QStringLiteral("--bench"), QStringLiteral("preview")};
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

// The status line shown on the bench of type T (its label named `name`): its text as shown.
template<typename T>
QString statusLine(const Journey& journey, const QString& name)
{
    for (T* page : journey.window()->findChildren<T*>())
        if (page->isVisible())
            if (const auto* label = page->template findChild<ElidedLabel*>(name))
                return label->fullText();
    return QStringLiteral("(no status line)");
}

// Each bench's status line shows its mark once, as the icon beside it: the text starts with its words.
TEST(BenchesJourney, EachStatusLineShowsItsMarkOnce)
{
    const auto marked = [](const QString& text) {
        return text.startsWith(QStringLiteral("✓")) || text.startsWith(QStringLiteral("✗"));
    };
    {
        Journey journey;
        journey.bluetooth().supported = false;
        journey.setWindowSize(kNarrowestWindow);
        const QString photos = journey.photoFolder(QStringLiteral("Bench"), {"chelsea.png"});
        journey.start(kPreview);
        journey.answerFolderPicker(QDir(photos).filePath(QStringLiteral("chelsea.png")));
        journey.click(QStringLiteral("Select Image"));
        ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Gemini Enhance")));
        // No Gemini key in the AI settings: the bench says so, marked as a failure once.
        journey.click(QStringLiteral("Gemini Enhance"));
        const QString status = QStringLiteral("previewStatus");
        ASSERT_TRUE(journey.waitFor(
            [&] {
                return statusLine<EinkPreviewScreen>(journey, status).contains(QStringLiteral("No Gemini API key"));
            },
            QStringLiteral("the missing key's status")));
        EXPECT_EQ(statusLine<EinkPreviewScreen>(journey, status),
                  QStringLiteral("No Gemini API key. Go to AI Settings to add one."));
        saveScreenShot(*journey.window(), QStringLiteral("benches-preview-status-failure"));
        journey.click(QStringLiteral("Process Image"));
        ASSERT_TRUE(journey.waitFor(
            [&] { return statusLine<EinkPreviewScreen>(journey, status).contains(QStringLiteral("Processed 960000")); },
            QStringLiteral("the processed status"), 120000));
        EXPECT_FALSE(marked(statusLine<EinkPreviewScreen>(journey, status)))
            << statusLine<EinkPreviewScreen>(journey, status).toStdString();
        saveScreenShot(*journey.window(), QStringLiteral("benches-preview-status-done"));
    }
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(kNarrowestWindow);
    journey.start(kArt);
    journey.click(QStringLiteral("Generate"));
    const QString status = QStringLiteral("artStatus");
    ASSERT_TRUE(journey.waitFor(
        [&] { return statusLine<JsArtPreviewScreen>(journey, status).contains(QStringLiteral("previews in")); },
        QStringLiteral("the six variants"), 120000));
    EXPECT_FALSE(marked(statusLine<JsArtPreviewScreen>(journey, status)))
        << statusLine<JsArtPreviewScreen>(journey, status).toStdString();
    saveScreenShot(*journey.window(), QStringLiteral("benches-art-status-done"));
}

} // namespace
} // namespace tavelo::testing

// Every screen and dialog at the application's own window size with long,
// ordinary data: nothing a user reads is cut, no column runs past its edge,
// and no page makes the window wider than the screen. With
// TAVELO_SCREENSHOT_DIR set, a picture of each state is saved there.

#include "journey_steps.h"

#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The screen of the test that runs: the application's own window size, or a larger one.
QSize screenSize(1280, 720);
// 60 characters, with the characters markup is made of.
const QString kFrameName = QStringLiteral("Kitchen & Hallway <b>frame</b> by the long garden door, west");
// Beneath the home folder: a path of more than 120 characters.
const QString kLongFolder =
    QStringLiteral("Family Archive/2019 Summer Holiday in the Scottish Highlands/Day 3 - Loch Ness and the long drive back home");

// Fails with what is cut in the window and in the dialog in front, and saves a picture of both when asked.
void expectNothingCut(Journey& journey, const QString& state)
{
    journey.settle(400); // a side sheet has slid in
    EXPECT_EQ(lookProblems(journey.window(), screenSize), "") << "in the window: " << state.toStdString();
    const QString size = QStringLiteral("-%1x%2").arg(screenSize.width()).arg(screenSize.height());
    saveScreenShot(*journey.window(), QStringLiteral("look-") + state + size);
    if (QWidget* front = journey.dialog()) {
        EXPECT_EQ(lookProblems(front, screenSize), "") << "in the dialog: " << state.toStdString();
        saveScreenShot(*front, QStringLiteral("look-") + state + size + QStringLiteral("-dialog"));
    }
}

// Checks the dialog that opens next, then closes it as Escape does.
void lookAtNextDialog(Journey& journey, const QString& state)
{
    journey.whenDialog([](QWidget*) { return true; },
                       [&journey, state](QWidget* dialog) {
                           journey.settle(150);
                           EXPECT_EQ(lookProblems(dialog, screenSize), "") << "in the dialog: " << state.toStdString();
                           saveScreenShot(*dialog, QStringLiteral("look-%1-%2x%3")
                                                       .arg(state)
                                                       .arg(screenSize.width())
                                                       .arg(screenSize.height()));
                           if (auto* asked = qobject_cast<QDialog*>(dialog))
                               asked->reject();
                       });
}

QByteArray analysisAnswer()
{
    const Json analysis = {
        {"suitability_score", 8},
        {"scene_type", "landscape"},
        {"display_label", "A wide mountain lake at dusk with long reflections and a small boat near the shore"},
        {"enhancement_suggestions",
         Json::array({"Lift the shadows on the far shore so the trees keep their shape on the panel",
                      "Add a little saturation to the sky", "Sharpen the boat slightly", "Warm the light"})},
        {"recommended_adjustments", {{"brightness", 10}, {"contrast", 12}, {"saturation", 8}}}};
    const Json message = {{"role", "assistant"}, {"content", analysis.dump()}};
    return QByteArray::fromStdString(Json{{"choices", Json::array({Json{{"message", message}}})}}.dump());
}

// Eight sources: six folders (one on a long path), a web page and the generated pictures.
void addEightSources(Journey& journey)
{
    const QStringList folders{QStringLiteral("Holiday"), QStringLiteral("Garden through the seasons"),
                              QStringLiteral("Grandparents' golden wedding anniversary"), QStringLiteral("Pets"),
                              QStringLiteral("Best of 2024 - printed and framed")};
    QStringList paths{journey.photoFolder(kLongFolder, {"chelsea.png", "coffee.png"})};
    for (const QString& name : folders)
        paths << journey.photoFolder(name, {"astronaut.png"});
    for (qsizetype added = 1; added <= paths.size(); ++added) {
        journey.answerFolderPicker(paths[added - 1]);
        journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
        ASSERT_TRUE(journey.waitForText(added == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(added)));
        ASSERT_TRUE(journey.waitFor([&] { return !journey.find(QStringLiteral("Add"), QStringLiteral("Local Folders"))
                                                      || journey.find(QStringLiteral("Add"), QStringLiteral("Local Folders"))->isEnabled(); },
                                    QStringLiteral("the folder's photos")));
        journey.settle(100);
    }

    journey.click(QStringLiteral("Add"), QStringLiteral("Web Screenshot"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("https://dashboard.example.com/kitchen")); },
                                QStringLiteral("the web page dialog")));
    expectNothingCut(journey, QStringLiteral("web-page-dialog"));
    journey.type(journey.field(QStringLiteral("https://dashboard.example.com/kitchen")),
                 journey.openAi().url(QStringLiteral("/dashboards/kitchen/weather-and-calendar-for-the-whole-family"))
                     .toString());
    journey.type(journey.field(QStringLiteral("My Dashboard")), QStringLiteral("Kitchen weather and family calendar"));
    journey.click(QStringLiteral("Add & Save"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Kitchen weather and family calendar")));

    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    expectNothingCut(journey, QStringLiteral("generated-images-dialog"));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyring().peek(QStringLiteral("ai_source_api_key")).has_value(); },
                                QStringLiteral("the generated images' key")));
}

class LookJourney : public ::testing::TestWithParam<QSize>
{
protected:
    void SetUp() override { screenSize = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(WindowSizes, LookJourney, ::testing::Values(QSize(1280, 720), QSize(1600, 1000)),
                         [](const ::testing::TestParamInfo<QSize>& size) {
                             return std::to_string(size.param.width()) + "x" + std::to_string(size.param.height());
                         });

TEST_P(LookJourney, ThePhotosPageTheEditorAndTheSettingsFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.openAi().answer("POST", QStringLiteral("/v1/chat/completions"), HttpAnswer::json(analysisAnswer()));
    journey.setWindowSize(screenSize);
    journey.start();
    expectNothingCut(journey, QStringLiteral("first-start"));

    addEightSources(journey);
    expectNothingCut(journey, QStringLiteral("photos-eight-sources"));

    // The settings dialog and each page it opens; the AI keys are stored on the way.
    for (const QString& page :
         {QStringLiteral("AI Settings"), QStringLiteral("Photo server"), QStringLiteral("Photo Processing")}) {
        journey.click(QStringLiteral("Settings"));
        ASSERT_TRUE(journey.waitForText(QStringLiteral("AI Settings")));
        expectNothingCut(journey, QStringLiteral("settings"));
        journey.click(page, QStringLiteral("Settings"));
        journey.settle(300);
        expectNothingCut(journey,
                         QStringLiteral("settings-") + page.toLower().replace(QLatin1Char(' '), QLatin1Char('-')));
        if (page == QStringLiteral("AI Settings")) {
            ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                        QStringLiteral("the AI settings")));
            journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
            journey.click(QStringLiteral("Save API Keys"));
            ASSERT_TRUE(journey.waitFor(
                [&] { return journey.keyring().peek(QStringLiteral("ai_credentials")).has_value(); },
                QStringLiteral("the keys in the keyring")));
        }
        journey.pressEscape();
        journey.settle(100);
    }
    journey.click(QStringLiteral("Photos"));

    // The editor with an analysis shown, then its crop page.
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Analyze")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    expectNothingCut(journey, QStringLiteral("editor"));
    journey.click(QStringLiteral("Analyze"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("8/10")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Apply AI Suggestions")));
    expectNothingCut(journey, QStringLiteral("editor-analysis"));
    journey.click(QStringLiteral("Landscape Crop"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Crop & Enhance")));
    expectNothingCut(journey, QStringLiteral("crop"));
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Crop & Enhance")));
    journey.click(QStringLiteral("Back"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Analyze")));

    journey.click(QStringLiteral("Photo server"));
    journey.settle(300);
    expectNothingCut(journey, QStringLiteral("photo-server"));
    journey.click(QStringLiteral("Guides"));
    journey.settle(300);
    expectNothingCut(journey, QStringLiteral("guides"));

}

TEST_P(LookJourney, TheWizardAndAFramesPageFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    journey.start();

    journey.click(QStringLiteral("Add your first frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame Wi-Fi Name")); },
                                QStringLiteral("the wizard's manual set-up")));
    expectNothingCut(journey, QStringLiteral("wizard-find"));
    journey.type(journey.field(QStringLiteral("Frame Wi-Fi Name")), Journey::kFrameWifiName);
    journey.type(journey.field(QStringLiteral("Frame code")), QStringLiteral("K7QX"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame name")); },
                                QStringLiteral("the frame's settings step")));
    journey.type(journey.field(QStringLiteral("Frame name")), kFrameName);
    expectNothingCut(journey, QStringLiteral("wizard-settings"));
    journey.click(QStringLiteral("Set Up Frame"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.find(QStringLiteral("Go to Frame")) || journey.find(QStringLiteral("Skip for Now")); },
        QStringLiteral("the wizard's last step")));
    expectNothingCut(journey, QStringLiteral("wizard-done"));
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Quick Actions")));
    expectNothingCut(journey, QStringLiteral("frame-photos"));

    // The rail's actions are whole, not cut with an ellipsis.
    for (const QString& action : {QStringLiteral("Sleep frame & resume schedule"), QStringLiteral("Power off frame…")}) {
        const QWidget* button = journey.find(action);
        ASSERT_NE(button, nullptr) << action.toStdString();
        const auto* label = button->findChild<ElidedLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), label->fullText());
    }

    journey.click(QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("frame-schedule"));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("frame-settings"));

    QWidget* powerOff = journey.find(QStringLiteral("Power off frame…"));
    if (powerOff && powerOff->isEnabled()) {
        lookAtNextDialog(journey, QStringLiteral("power-off-question"));
        journey.click(powerOff);
        EXPECT_TRUE(journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the power-off question")));
    }
}

TEST_P(LookJourney, TheBenchesFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    const QString folder = journey.photoFolder(kLongFolder, {"chelsea.png"});

    journey.start({QStringLiteral("--bench"), QStringLiteral("preview")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Select Image")));
    expectNothingCut(journey, QStringLiteral("bench-preview"));
    journey.answerFolderPicker(QDir(folder).filePath(QStringLiteral("chelsea.png")));
    journey.click(QStringLiteral("Select Image"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Image loaded")); },
                                QStringLiteral("the picture to load")));
    expectNothingCut(journey, QStringLiteral("bench-preview-loaded"));

    journey.restart({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    expectNothingCut(journey, QStringLiteral("bench-lab"));

    journey.restart({QStringLiteral("--bench"), QStringLiteral("art")});
    journey.settle(500);
    expectNothingCut(journey, QStringLiteral("bench-art"));
}

} // namespace
} // namespace tavelo::testing

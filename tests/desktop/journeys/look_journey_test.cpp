// Every screen and dialog, and the states a user reaches on them, at the
// narrowest window, the application's own size and two larger ones, with long, ordinary
// data: nothing a user reads is cut, no column runs past its edge, grids fill
// their rows, one area scrolls each way, no spinner outlives its load, one
// navigation entry is current, and no page or view is larger than the
// screen. With TAVELO_SCREENSHOT_DIR set, a picture of each state is saved there.

#include "journey_steps.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTcpServer>

#include <algorithm>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The screen of the test that runs: the narrowest window, the application's own size, or a larger one.
QSize screenSize(1280, 720);
// 60 characters, with the characters markup is made of.
const QString kFrameName = QStringLiteral("Kitchen & Hallway <b>frame</b> by the long garden door, west");
// Beneath the home folder: a path of more than 120 characters.
const QString kLongFolder = QStringLiteral(
    "Family Archive/2019 Summer Holiday in the Scottish Highlands/Day 3 - Loch Ness and the long drive back home");
// A frame's library: more than a row of tiles at every size.
constexpr int kManyPhotos = 7;

// A folder of kManyPhotos photos: those of tests/data/photos, and copies of some under other names.
QString manyPhotosFolder(Journey& journey)
{
    // Four photos here and copies of three of them below make the seven of kManyPhotos;
    // motorcycle_left.png is the one without a copy. Whoever changes either list has to change the
    // constant as well.
    const QString folder = journey.photoFolder(QStringLiteral("Around the house"),
                                               {"astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png"});
    for (const char* photo : {"astronaut", "chelsea", "coffee"}) {
        const QString name = QString::fromLatin1(photo);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has a
        // path to return.
        EXPECT_TRUE(QFile::copy(QDir(folder).filePath(name + QStringLiteral(".png")),
                                QDir(folder).filePath(name + QStringLiteral("-2.png"))));
    }
    // Only the folder on disk is made here; adding it to the library, or choosing it in the
    // wizard, is left to the test.
    return folder;
}

// Fails with what is cut in the window and in the dialog in front, and saves a picture of both when asked.
void expectNothingCut(Journey& journey, const QString& state)
{
    // Gives the last click's layout and repaint time to finish before anything is measured.
    journey.settle(100);
    // A side sheet slides in: it is looked at where it stops.
    for (const QWidget* widget : journey.window()->findChildren<QWidget*>()) {
        // The class is asked for by its name, so its header is not needed here. One visible sheet
        // is reason enough for the longer wait, so the loop ends with it.
        if (widget->inherits("tavelo::SideSheet") && widget->isVisible()) {
            journey.settle(300);
            break;
        }
    }
    // A plain expectation: a problem in one state is reported and the journey goes on to the next
    // states.
    EXPECT_EQ(lookProblems(journey.window(), screenSize), "") << "in the window: " << state.toStdString();
    // The size goes into the name, so the runs at different sizes keep separate pictures: the
    // state "editor" at 1280 by 720 becomes look-editor-1280x720, and a dialog in front of it gets
    // the same name with -dialog added.
    const QString size = QStringLiteral("-%1x%2").arg(screenSize.width()).arg(screenSize.height());
    saveScreenShot(*journey.window(), QStringLiteral("look-") + state + size);
    // Without a dialog open this is null and the window alone is looked at.
    if (QWidget* front = journey.dialog()) {
        EXPECT_EQ(lookProblems(front, screenSize), "") << "in the dialog: " << state.toStdString();
        saveScreenShot(*front, QStringLiteral("look-") + state + size + QStringLiteral("-dialog"));
    }
}

// Checks the dialog that opens next, then closes it as Escape does.
void lookAtNextDialog(Journey& journey, const QString& state)
{
    // Has to be called before the click that opens the dialog, since a modal dialog may hold that
    // click until it is closed. The first function accepts whichever dialog comes; the second runs
    // when it is there. Callers then wait for dialogsAnswered(), so a dialog that did not open is
    // noticed.
    journey.whenDialog(
        [](QWidget*) { return true; },
        [&journey, state](QWidget* dialog) {
            // The state is captured by value, as this runs after the helper has returned. The
            // journey is captured by reference and has to live until the dialog has been answered.
            journey.settle(150);
            EXPECT_EQ(lookProblems(dialog, screenSize), "") << "in the dialog: " << state.toStdString();
            saveScreenShot(*dialog,
                           QStringLiteral("look-%1-%2x%3").arg(state).arg(screenSize.width()).arg(screenSize.height()));
            // Rejecting ends the dialog without taking what it offers, so the journey goes on as
            // if nothing had been chosen.
            if (auto* asked = qobject_cast<QDialog*>(dialog))
                asked->reject();
        });
}

// Each small icon beside a text sits level with that text's first line, as a reader pairs them.
void expectIconsLevelWithTheirText(const QWidget* dialog, const QString& state)
{
    // Text and icon are paired by having the same parent. For each text the middle of its first
    // line is worked out and compared with the middle of each icon beside it.
    for (const QLabel* text : dialog->findChildren<QLabel*>()) {
        // Hidden and empty labels have no line to compare with, and a label without a parent has
        // no neighbours.
        if (!text->isVisible() || text->text().isEmpty() || !text->parentWidget())
            continue;
        // The height of one line; half of it leads from the top of the text to the middle of its
        // first line.
        const int lineHeight = text->fontMetrics().height();
        const QRect box = text->contentsRect();
        // heightForWidth gives the height of wrapped text and is not positive for a label that
        // does not wrap, where the size hint is used instead. The result is held to the label's
        // own height.
        const int textHeight =
            std::min(box.height(), text->heightForWidth(text->width()) > 0 ? text->heightForWidth(text->width())
                                                                           : text->sizeHint().height());
        const int top = (text->alignment() & Qt::AlignTop)      ? box.top()
                        : (text->alignment() & Qt::AlignBottom) ? box.bottom() - textHeight
                                                                : box.top() + (box.height() - textHeight) / 2;
        const int firstLine = text->mapTo(dialog, QPoint(0, top + lineHeight / 2)).y();
        for (const QLabel* icon : text->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            // What is left is a small picture beside the text: labels without a pixmap, hidden
            // ones and those wider than 32 pixels are passed over.
            if (icon == text || icon->pixmap().isNull() || !icon->isVisible() || icon->width() > 32)
                continue;
            const int middle = icon->mapTo(dialog, icon->rect().center()).y();
            // Up to three pixels apart still counts as level, which leaves room for rounding and
            // for differences between fonts.
            EXPECT_NEAR(middle, firstLine, 3)
                << state.toStdString() << ": the icon beside \"" << text->text().toStdString() << "\"";
        }
    }
}

// The analysis the tests have the AI service give. It is the source of texts they wait for later:
// the score of 8 is shown as "8/10", and the four suggestions lead to "+1 more suggestions".
QByteArray analysisAnswer()
{
    // The label and the first suggestions are long on purpose, one with names joined by slashes
    // that offer few places to break a line. They show whether the editor wraps such text or cuts
    // it.
    const Json analysis = {
        {"suitability_score", 8},
        {"scene_type", "landscape"},
        {"lighting_issues", "harsh_shadows"},
        {"display_label", "A wide mountain lake at dusk with long reflections and a small boat near the shore"},
        {"enhancement_suggestions",
         Json::array({"Lift the shadows on the far shore so the trees keep their shape on the panel",
                      "Keep the sky smooth: the dithering (Floyd–Steinberg/Jarvis–Judice–Ninke/Ostromoukhov) bands it",
                      "Sharpen the boat slightly", "Warm the light"})},
        {"recommended_adjustments", {{"brightness", 10}, {"contrast", 12}, {"saturation", 8}}}};
    // The analysis travels as text inside the message, JSON within JSON, hence one dump() here and
    // another for the whole answer.
    const Json message = {{"role", "assistant"}, {"content", analysis.dump()}};
    return QByteArray::fromStdString(Json{{"choices", Json::array({Json{{"message", message}}})}}.dump());
}

// What an earlier Smart Import found out about a photo, in its cache file: a
// description with long words, as photo descriptions have them.
void rememberSmartImport(Journey& journey, const QString& photo)
{
    // The place follows from QStandardPaths, which takes it from the running process's environment
    // and application name, so the journey has to exist before this is called.
    const QString file = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("smart_import_data.json"));
    // Creates the folders that are missing on the way to the file; opening a file for writing does
    // not create them.
    QDir().mkpath(QFileInfo(file).path());
    // With aiAnalysisDone set, the editor opened afterwards offers Re-Analyze; the tests with
    // nothing remembered find Analyze there.
    const Json entry = {{"aiAnalysisDone", true},
                        {"sceneType", "pet"},
                        {"hasFaces", false},
                        {"qualityScore", 100},
                        {"einkSuitability", 10},
                        {"embedding", Json::array({0.12, -0.4, 0.33})},
                        {"description", "A tabby cat's face, photographed close-up: characteristically "
                                        "green-and-amber eyes, extraordinarily well-defined whiskers"}};
    // Entries are found by the photo's full path. Opening the file for writing empties it, so this
    // one photo is all that is remembered afterwards.
    Json root = {{"version", 1}, {"photos", Json::object()}};
    root["photos"][photo.toStdString()] = entry;
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(root.dump()));
    Q_UNUSED(journey);
}

// Eight sources: six folders (one on a long path), a web page and the generated pictures.
void addEightSources(Journey& journey)
{
    // These five and the folder on the long path make six; the web page and the generated pictures
    // bring the sources to eight.
    const QStringList folders{QStringLiteral("Holiday"), QStringLiteral("Garden through the seasons"),
                              QStringLiteral("Grandparents' golden wedding anniversary"), QStringLiteral("Pets"),
                              QStringLiteral("Best of 2024 - printed and framed")};
    // The folder on the long path comes first and holds two photos, while the other five hold one
    // each.
    QStringList paths{journey.photoFolder(kLongFolder, {"chelsea.png", "coffee.png"})};
    for (const QString& name : folders)
        paths << journey.photoFolder(name, {"astronaut.png"});
    // Counts from 1 to match the texts on the page. The first folder brings two photos and each
    // later one brings one more, so after `added` folders the chip shows added + 1: 2 after the
    // first, 7 after the sixth.
    for (qsizetype added = 1; added <= paths.size(); ++added) {
        // The answer is laid ready before the click, because the click opens the picker at once.
        journey.answerFolderPicker(paths[added - 1]);
        journey.click(QStringLiteral("Add"), QStringLiteral("Local Folders"));
        // One folder is written in the singular, "1 folder", and only from the second on does the
        // text read "2 folders".
        ASSERT_TRUE(
            journey.waitForText(added == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(added)));
        // The add ends once the library holds the folder's photos; an Add pressed before that is ignored.
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Local Folders (%1)").arg(added + 1)));
        // The button is looked up at each poll, as the section may be rebuilt while the photos
        // come in. Where no such button is found the wait ends as well; it is there to hold back
        // for a disabled one.
        ASSERT_TRUE(journey.waitFor(
            [&] {
                return !journey.find(QStringLiteral("Add"), QStringLiteral("Local Folders"))
                       || journey.find(QStringLiteral("Add"), QStringLiteral("Local Folders"))->isEnabled();
            },
            QStringLiteral("the folder's photos")));
        journey.settle(100);
    }

    // A fatal failure inside the helper ends this one too, so the dialog is not looked at when it
    // has not opened.
    ASSERT_NO_FATAL_FAILURE(openWebPageDialog(journey));
    expectNothingCut(journey, QStringLiteral("web-page-dialog"));
    // The address and the name are both long, which gives the source's row on the page something
    // to fit in.
    ASSERT_NO_FATAL_FAILURE(
        saveWebPage(journey,
                    journey.openAi()
                        .url(QStringLiteral("/dashboards/kitchen/weather-and-calendar-for-the-whole-family"))
                        .toString(),
                    QStringLiteral("Kitchen weather and family calendar")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Kitchen weather and family calendar")));

    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    // Looked at before anything is typed, with the hints of its empty fields still showing.
    expectNothingCut(journey, QStringLiteral("generated-images-dialog"));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save"));
    // Storing the key goes on after the click, so the keyring itself is watched and the journey
    // continues only once the key is in it.
    ASSERT_TRUE(journey.waitFor([&] { return journey.keyring().peek(QStringLiteral("ai_source_api_key")).has_value(); },
                                QStringLiteral("the generated images' key")));
}

// The name the "Now Displaying" card shows; empty without the card.
QString nowDisplaying(const Journey& journey)
{
    // A card can exist on a page that is hidden, so the first visible one is read.
    for (CurrentPhotoCard* card : journey.window()->findChildren<CurrentPhotoCard*>())
        if (card->isVisible())
            return card->nameText();
    // An empty name means that no card is shown; the waits take it as "not yet".
    return QString();
}

// Runs its tests once for each window size. The size goes into screenSize, which the tests give to
// the window and the helpers measure against, so both speak of the same screen.
class LookJourney : public ::testing::TestWithParam<QSize>
{
protected:
    // Every picture's decode has ended before it is awaited, as a small file's
    // often has: a card that is not ready for an answer at once keeps its spinner.
    void SetUp() override
    {
        // Set before the test's body, as the journey's window size and the names of the pictures
        // are taken from it.
        screenSize = GetParam();
        ThumbnailLoader::setDecodesEndAtOnce(true);
    }
    // The setting belongs to the loader as a whole, not to one window, so it is put back for the
    // tests that follow in the same program.
    void TearDown() override { ThumbnailLoader::setDecodesEndAtOnce(false); }
};

// Six tests at four sizes make 24 runs.
INSTANTIATE_TEST_SUITE_P(WindowSizes, LookJourney,
                         ::testing::Values(kNarrowestWindow, QSize(1280, 720), QSize(1366, 768), QSize(1600, 1000)),
                         [](const ::testing::TestParamInfo<QSize>& size) {
                             // GoogleTest takes only letters, digits and underscores in a test's
                             // name and wants each name once, so the size is written as 1366x768.
                             return std::to_string(size.param.width()) + "x" + std::to_string(size.param.height());
                         });

// One long walk through the main pages. Later steps lean on earlier ones: the sources give the
// editor its photo, and the key stored in the settings lets the analysis run.
TEST_P(LookJourney, ThePhotosPageTheEditorAndTheSettingsFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    // The answer is in place before start(); the editor asks for it much later, when Re-Analyze is
    // clicked.
    journey.openAi().answer("POST", QStringLiteral("/v1/chat/completions"), HttpAnswer::json(analysisAnswer()));
    journey.setWindowSize(screenSize);
    journey.start();
    expectNothingCut(journey, QStringLiteral("first-start"));

    addEightSources(journey);
    expectNothingCut(journey, QStringLiteral("photos-eight-sources"));
    // A long press starts the selection with the photo under it, so one photo is selected. Cancel
    // below ends the selection, and the next step starts from the plain page.
    journey.longPressPhoto(QStringLiteral("coffee.png"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("1 selected")));
    expectNothingCut(journey, QStringLiteral("photos-selection"));
    journey.click(QStringLiteral("Cancel"));
    // Announced before the click, as lookAtNextDialog has to be waiting when the dialog opens.
    lookAtNextDialog(journey, QStringLiteral("photos-smart-import-dialog"));
    journey.click(QStringLiteral("Smart Import"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the Smart Import dialog")));

    // The settings dialog and each page it opens; the AI keys are stored on the way.
    for (const QString& page :
         {QStringLiteral("AI Settings"), QStringLiteral("Photo server"), QStringLiteral("Photo Processing")}) {
        // The dialog is opened afresh for each page, since the Escape at the end of the round
        // leaves the settings.
        journey.click(QStringLiteral("Settings"));
        ASSERT_TRUE(journey.waitForText(QStringLiteral("AI Settings")));
        expectNothingCut(journey, QStringLiteral("settings"));
        journey.click(page, QStringLiteral("Settings"));
        journey.settle(300);
        // The page's name becomes part of a file name: "Photo server" turns into
        // settings-photo-server.
        const QString state = QStringLiteral("settings-") + page.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
        expectNothingCut(journey, state);
        // This page comes first in the list, so the keys are stored long before the editor needs
        // them.
        if (page == QStringLiteral("AI Settings")) {
            ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                        QStringLiteral("the AI settings")));
            journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
            journey.click(QStringLiteral("Save API Keys"));
            // The click only starts the saving. Escape comes soon after, so the keys have to be in
            // the keyring before the round ends.
            ASSERT_TRUE(
                journey.waitFor([&] { return journey.keyring().peek(QStringLiteral("ai_credentials")).has_value(); },
                                QStringLiteral("the keys in the keyring")));
        } else if (page == QStringLiteral("Photo server")) {
            // The choice is made to bring up the remote server's fields, and nothing is saved
            // before Escape. The application stays with its own photo server, which the end of
            // this test starts.
            journey.click(QStringLiteral("Remote Server"));
            ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Server URL")) != nullptr; },
                                        QStringLiteral("the remote server's fields")));
            expectNothingCut(journey, state + QStringLiteral("-remote"));
        }
        journey.pressEscape();
        journey.settle(100);
    }
    journey.click(QStringLiteral("Photos"));

    // The editor with Smart Import's findings and an analysis shown, then its crop page.
    const QString chelsea =
        QDir(journey.home()).filePath(QStringLiteral("Pictures/") + kLongFolder + QStringLiteral("/chelsea.png"));
    // Written before the photo is opened, so the editor finds a finished analysis and offers
    // Re-Analyze.
    rememberSmartImport(journey, chelsea);
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Re-Analyze")));
    // The text goes when the picture is in place; until then the look would be that of a loading
    // editor.
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    expectNothingCut(journey, QStringLiteral("editor"));
    journey.click(QStringLiteral("Re-Analyze"));
    // The score of 8 from analysisAnswer(), shown out of ten, tells that the answer has arrived.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("8/10")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Apply AI Suggestions")));
    expectNothingCut(journey, QStringLiteral("editor-analysis"));
    // Four suggestions came and three are listed at first, so the button speaks of one more. The
    // click lists them all and makes the panel longer.
    journey.click(QStringLiteral("+1 more suggestions"));
    expectNothingCut(journey, QStringLiteral("editor-analysis-all"));
    journey.click(QStringLiteral("Apply AI Suggestions"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("AI recommendations applied")));
    expectNothingCut(journey, QStringLiteral("editor-analysis-applied"));
    journey.click(QStringLiteral("Landscape Crop"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Crop & Enhance")));
    expectNothingCut(journey, QStringLiteral("crop"));
    // Escape leaves the crop page only; the editor beneath it is left with Back.
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Crop & Enhance")));
    journey.click(QStringLiteral("Back"));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Re-Analyze")));

    // The photo server, whose port another program holds.
    QTcpServer squatter;
    // Takes the port before Start Server is clicked and keeps it to the end of the test, as the
    // socket is a local object. The server then cannot listen there, and the log has to say so.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, journey.photoServerPort()));
    journey.click(QStringLiteral("Photo server"));
    journey.settle(300);
    expectNothingCut(journey, QStringLiteral("photo-server"));
    journey.click(QStringLiteral("Start Server"));
    // Only this part of the line is looked for, since the words around it may differ.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("address is already in use")); },
                                QStringLiteral("the port-taken line in the log")));
    expectNothingCut(journey, QStringLiteral("photo-server-port-taken"));
    journey.click(QStringLiteral("Guides"));
    journey.settle(300);
    expectNothingCut(journey, QStringLiteral("guides"));
}

// Sets up a frame in the wizard, then goes through its page: photos, a selection, a batch that is
// cancelled, the next photo, the schedule, the settings and the firmware dialog.
TEST_P(LookJourney, TheWizardAndAStandaloneFramesPageFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    // The folder is made before the application starts and added afterwards, so that the frame's
    // library holds the seven photos.
    const QString folder = manyPhotosFolder(journey);
    journey.start();
    addFolderOnPhotosPage(journey, folder);

    journey.click(QStringLiteral("Add your first frame"));
    // With Bluetooth off the wizard offers no frames to pick from and asks for the Wi-Fi name and
    // the code instead.
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame Wi-Fi Name")); },
                                QStringLiteral("the wizard's manual set-up")));
    expectNothingCut(journey, QStringLiteral("wizard-find"));
    journey.type(journey.field(QStringLiteral("Frame Wi-Fi Name")), Journey::kFrameWifiName);
    journey.type(journey.field(QStringLiteral("Frame code")), QStringLiteral("K7QX"));
    // No button is pressed here: with the name and the code typed, the wizard goes on to its next
    // step by itself.
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame name")); },
                                QStringLiteral("the frame's settings step")));
    // The name has to appear as it was typed, with its & and <b> as plain characters. The frame is
    // later found in the list by this same text.
    journey.type(journey.field(QStringLiteral("Frame name")), kFrameName);
    expectNothingCut(journey, QStringLiteral("wizard-settings"));
    journey.click(QStringLiteral("Set Up Frame"));
    // The last step offers one of two buttons, depending on how the set-up went; either of them
    // means that the wizard has arrived there.
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.find(QStringLiteral("Go to Frame")) || journey.find(QStringLiteral("Skip for Now")); },
        QStringLiteral("the wizard's last step")));
    expectNothingCut(journey, QStringLiteral("wizard-done"));

    // Another frame: its settings step opens at its top, whatever was scrolled for the first.
    journey.click(QStringLiteral("Add Another Frame"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame Wi-Fi Name")); },
                                QStringLiteral("the wizard's manual set-up again")));
    journey.type(journey.field(QStringLiteral("Frame Wi-Fi Name")), QStringLiteral("Tavelo-B4C5D6"));
    journey.type(journey.field(QStringLiteral("Frame code")), QStringLiteral("K7QX"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("Frame name")); },
                                QStringLiteral("the second frame's settings step")));
    // Climbs from the name's field through its parents to the nearest scroll area, and stops with
    // null at the window if there is none.
    const QScrollArea* step = nullptr;
    for (QWidget* up = journey.field(QStringLiteral("Frame name")); up && !step; up = up->parentWidget())
        step = qobject_cast<const QScrollArea*>(up);
    ASSERT_NE(step, nullptr);
    // Zero is the top of the scroll bar. The first frame's step may have been scrolled down, and
    // this one must not take that over.
    EXPECT_EQ(step->verticalScrollBar()->value(), 0);
    expectNothingCut(journey, QStringLiteral("wizard-another-frame"));
    // The second frame is given up here; the rest of the test works with the first.
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Set Up New Frame")));
    journey.click(kFrameName, QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Quick Actions")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("All (%1)").arg(kManyPhotos)));
    // The name arrives after the page is up, once the frame has told what it shows.
    ASSERT_TRUE(
        journey.waitFor([&] { return !nowDisplaying(journey).isEmpty(); }, QStringLiteral("the frame's photo")));
    expectNothingCut(journey, QStringLiteral("frame-photos"));

    // The rail's actions are whole, not cut with an ellipsis.
    for (const QString& action :
         {QStringLiteral("Sleep frame & resume schedule"), QStringLiteral("Power off frame…")}) {
        const QWidget* button = journey.find(action);
        ASSERT_NE(button, nullptr) << action.toStdString();
        const auto* label = button->findChild<ElidedLabel*>();
        // The button draws its text through an ElidedLabel, where text() is what is shown and
        // fullText() what was set. The two differ as soon as an ellipsis takes the place of some
        // of the words.
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), label->fullText());
    }

    // Selecting photos, then a batch of them under way.
    journey.click(QStringLiteral("Select"));
    journey.click(QStringLiteral("Select All"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("%1 selected").arg(kManyPhotos)));
    expectNothingCut(journey, QStringLiteral("frame-selection"));
    journey.click(QStringLiteral("Transfer All"));
    // Matches the progress line whichever photo it has reached, as the number before " of 7..." is
    // left out.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral(" of %1...").arg(kManyPhotos)); },
                                QStringLiteral("the batch under way")));
    expectNothingCut(journey, QStringLiteral("frame-batch"));
    // Cancelled once the second photo is on its way (all are prepared first): the frame holds two of them.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Sending 2 of")); },
                                QStringLiteral("the second photo on its way"), 120000));
    journey.click(QStringLiteral("Cancel Transfer"));
    // Cancelling is not immediate, so the line that sums up the batch is awaited before the frame
    // is asked anything. The number sent is left open.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Canceled. Sent ")); },
                                QStringLiteral("the batch to stop"), 120000));

    // The frame shows its next photo: the card shows it, and no spinner stays over it.
    const auto showsWhatTheFrameShows = [&] {
        // Compares the frame's own state with the card. The dot keeps one id from matching a
        // longer one: "12" fits "12.png" but not "123.png". An empty id means that the frame shows
        // nothing yet.
        const QString shown = journey.frame().currentPictureId();
        return !shown.isEmpty() && nowDisplaying(journey).startsWith(shown + QLatin1Char('.'));
    };
    ASSERT_TRUE(journey.waitFor(showsWhatTheFrameShows, QStringLiteral("the photo sent last")));
    // Remembered before the click, so the wait can tell a new photo from the one shown until now.
    const QString before = journey.frame().currentPictureId();
    journey.click(QStringLiteral("Next Photo"));
    // Both have to have happened: the frame moved on, and the card caught up with it. The card
    // alone would still match the old photo right after the click.
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.frame().currentPictureId() != before && showsWhatTheFrameShows(); },
                        QStringLiteral("the next photo")));
    expectNothingCut(journey, QStringLiteral("frame-next-photo"));

    // Announced before the click that brings the question; rejecting it means that no art is
    // generated.
    lookAtNextDialog(journey, QStringLiteral("art-style-question"));
    journey.click(QStringLiteral("Generate Art"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the art style question")));
    // Looked at only when the frame can be powered off at this moment; with the button missing or
    // disabled this part is left out. The question is rejected, so the frame stays on.
    QWidget* powerOff = journey.find(QStringLiteral("Power off frame…"));
    if (powerOff && powerOff->isEnabled()) {
        lookAtNextDialog(journey, QStringLiteral("power-off-question"));
        journey.click(powerOff);
        EXPECT_TRUE(
            journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the power-off question")));
    }

    journey.click(QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("frame-schedule"));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("frame-settings"));
    journey.click(QStringLiteral("Check for update"));
    // The dialog opens with its check still running. The text about checking has to go first, so
    // that the result is what gets looked at.
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() != nullptr; }, QStringLiteral("the firmware dialog")));
    ASSERT_TRUE(journey.waitFor([&] { return !journey.shows(QStringLiteral("Checking for updates...")); },
                                QStringLiteral("the firmware check")));
    expectNothingCut(journey, QStringLiteral("frame-firmware"));
    // The firmware dialog pairs small icons with notices that can wrap, where an icon centred on
    // the whole text would sit below its first line.
    expectIconsLevelWithTheirText(journey.dialog(), QStringLiteral("frame-firmware"));
    journey.pressEscape();
    EXPECT_TRUE(
        journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("the firmware dialog to close")));
}

// A standalone frame's page in remote mode with three notes standing (the
// remote server not reached, a change of this frame waiting for it, the frame's
// key not read from the keyring) and a toast showing: the tab's page keeps at
// least half of the window's height, each note takes one line until asked for
// more, and neither a note nor the toast lies over a control.
TEST_P(LookJourney, AFramesPageWithThreeNotesAndAToastKeepsItsRoom)
{
    // The three notes are prepared one by one before start(), so they are standing when the page
    // first opens.
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    // Registers the frame directly, without the wizard, as only its page matters here.
    registerStandaloneFrame(journey, kFrameName);
    // Naming MemorySecretStore calls that class's own write and passes by an override in the
    // journey's keyring. The key has to be in the keyring for the third note: it exists, but
    // reading it is declined below.
    runTask(journey.keyring().MemorySecretStore::write(frameProvisioningSecretKey(Journey::kFrameId),
                                                       QStringLiteral("kept-key")));
    // Tells the page that the frame is on its own access point, which lets "Next Photo" reach it
    // although the remote server does not answer.
    journey.setFrameFixture(QStringLiteral("transfer_info"), accessPoint(Journey::kFrameWifiName));
    {
        // Listening without a port lets the system choose a free one. The number is read while the
        // socket is open, as it is zero after closing. At the end of the block the socket closes
        // and connections to that port are refused.
        QTcpServer closed; // a port nobody listens on once it is closed
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        chooseRemoteServer(journey, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort())));
        // The settings object writes what it holds when it is destroyed at the end of this block,
        // so the file is complete before the application reads it.
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        // One entry for this frame, saying that its name was changed and that the server has not
        // been told: the second note.
        file.setValue(QStringLiteral("remote_frames_waiting"),
                      QString::fromStdString(
                          Json::array({Json{{"id", Journey::kFrameId.toStdString()}, {"fields", {"name"}}}}).dump()));
    }
    // Set before the start, as the application may ask for the key while it opens the page.
    journey.declineKeyringPrompts(true);
    journey.start();
    journey.click(kFrameName, QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Quick Actions")));
    // The object names of the three notes, in the order in which the test's description lists
    // them.
    const QStringList notes{QStringLiteral("serverUnreachedNote"), QStringLiteral("remoteChangesNote"),
                            QStringLiteral("secretUnreadableBanner")};
    // The notes are searched for at each call, because they come up at different times and may be
    // replaced.
    const auto standing = [&] {
        QList<QWidget*> shown;
        for (const QString& name : notes)
            for (QWidget* note : journey.window()->findChildren<QWidget*>(name))
                if (note->isVisible())
                    shown << note;
        return shown;
    };
    // Exactly three: one missing would make the measurements below too easy to pass.
    ASSERT_TRUE(journey.waitFor([&] { return standing().size() == 3; }, QStringLiteral("the three notes")));
    journey.settle(300);
    const auto* area = journey.window()->findChild<QWidget*>(QStringLiteral("tabbedArea"));
    ASSERT_NE(area, nullptr);
    // Only a direct child will do, as a page inside the tabs may have a stack of its own further
    // down.
    const auto* tabPage = area->findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(tabPage, nullptr);
    // At 1280 by 720 the page must keep 360 pixels or more below the notes.
    EXPECT_GE(tabPage->height(), screenSize.height() / 2) << "the tab's page under the notes";
    for (const QWidget* note : standing()) {
        const auto* headline = note->findChild<ElidedLabel*>(QStringLiteral("noteHeadline"));
        ASSERT_NE(headline, nullptr) << note->objectName().toStdString();
        // Room for one line with its margins and button: with a font 16 high the limit is 2 * 16 +
        // 24 = 56 pixels.
        EXPECT_LE(note->height(), 2 * headline->fontMetrics().height() + 24)
            << note->objectName().toStdString() << " takes more than one line";
    }
    expectNothingCut(journey, QStringLiteral("frame-three-notes"));

    // A toast while the notes stand: "Next Photo" goes to the frame's own access point.
    journey.click(QStringLiteral("Next Photo"));
    // Returns the toast that is visible, or null. The cast gives both returns the type QWidget*,
    // which a lambda without a stated type needs.
    const auto toast = [&] {
        for (QWidget* shown : journey.window()->findChildren<QWidget*>(QStringLiteral("statusToast")))
            if (shown->isVisible())
                return shown;
        return static_cast<QWidget*>(nullptr);
    };
    ASSERT_TRUE(journey.waitFor([&] { return toast() != nullptr; }, QStringLiteral("the toast")));
    expectNothingCut(journey, QStringLiteral("frame-three-notes-toast"));
    // Measured a second time, since a toast that took a row of the layout would make the page
    // lower.
    EXPECT_GE(tabPage->height(), screenSize.height() / 2) << "the tab's page with the toast showing";

    // One note opened on demand shows its details and its button.
    journey.click(QStringLiteral("Details"), QStringLiteral("This frame's key could not be read"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Try again")));
    expectNothingCut(journey, QStringLiteral("frame-three-notes-one-open"));
}

// Follows a frame served over the home network: its library, a photo it was given, a change of
// settings waiting for it, and the editor opened from its page.
TEST_P(LookJourney, AServedFramesLibraryAndThePhotoItShowsFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.openAi().answer("POST", QStringLiteral("/v1/chat/completions"), HttpAnswer::json(analysisAnswer()));

    journey.setWindowSize(screenSize);
    const QString folder = manyPhotosFolder(journey);
    journey.start();
    // The key is stored by way of the running application, before the editor needs it for its
    // analysis.
    storeOpenAiKey(journey);
    // Home mode takes the folder in the wizard itself, so it is not added on the Photos page
    // first.
    addFrameInWizard(journey, FrameMode::home, folder);
    openTheNewFrame(journey);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("%1 photos").arg(kManyPhotos)));
    expectNothingCut(journey, QStringLiteral("served-frame-library"));

    // The frame has shown a photo; one is framed and the frame's settings changed since.
    ASSERT_TRUE(journey.waitFor([&] { return journey.services().photoServer().isRunning(); },
                                QStringLiteral("the photo server running")));
    // The test asks the photo server as the frame would, with the frame's id in the query: first
    // for its status, then for an image. The server has to be running, hence the wait above.
    const QString frameQuery = QStringLiteral("?frame_id=") + Journey::kFrameId;
    EXPECT_EQ(askPhotoServer(journey.photoServerPort(), QStringLiteral("/api/status") + frameQuery).status, 200);
    EXPECT_EQ(askPhotoServer(journey.photoServerPort(), QStringLiteral("/api/image") + frameQuery).status, 200);
    journey.clickPhotoAction(QStringLiteral("astronaut.png"), QStringLiteral("Frame"));
    // The button changes to its opposite once the photo is framed, which shows that the change
    // went through.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Unframe")));
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    // The stored orientation decides which button is clicked. Choosing the one already set would
    // change nothing, and no settings would be pending.
    const bool landscape = storedText(journey, "orientation") == "landscape";
    journey.click(landscape ? QStringLiteral("Portrait") : QStringLiteral("Landscape"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Settings pending")));
    expectNothingCut(journey, QStringLiteral("served-frame-settings"));
    journey.click(QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("served-frame-schedule"));
    // The second text separates the tab next to Schedule from the sidebar's entry, which has the
    // same name and is clicked at the end of this test.
    journey.click(QStringLiteral("Photos"), QStringLiteral("Schedule"));
    expectNothingCut(journey, QStringLiteral("served-frame-framed-settings-pending"));

    // The editor opened from the frame's library, with an analysis shown.
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    // Nothing was remembered about this photo here, so the button reads Analyze, not Re-Analyze.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Analyze")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    journey.click(QStringLiteral("Analyze"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("8/10")));
    expectNothingCut(journey, QStringLiteral("served-frame-editor-analysis"));
    journey.click(QStringLiteral("Back"));
    // The button belongs to the editor, so its absence means that the frame's page is back.
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Analyze")));

    // The Photos page while the photo server runs: one entry of the sidebar is current.
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Library")));
    expectNothingCut(journey, QStringLiteral("photos-server-running"));
}

// Looks at the Photos page while a remote server holds the library: with an import running there,
// photos dropped for upload, and a notice on top of both.
TEST_P(LookJourney, ThePhotosPageOfARemoteServerFitsTheWindow)
{
    RemotePhotoServer server;
    server.sources.push_back(Json{{"name", "Holiday"}, {"config", {{"directory", "/srv/photos/2024"}}}});
    // A Smart Import started earlier still runs on the server.
    server.peer.answer("GET", "/admin/api/smart_import_status",
                       HttpAnswer::json(R"({"running": true, "phase": "ai_analysis", "processed": 40, "total": 120})"));
    // Declared after the server and so destroyed first, and the server's answers are already set
    // when the application connects.
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    // This folder is not added as a source; its photos are dropped on the page to be uploaded.
    const QString photos = journey.photoFolder(QStringLiteral("Camera"), {"chelsea.png", "coffee.png"});
    journey.start();
    connectToRemoteServer(journey, server.peer.baseUrl());
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders (1)")));
    // The server reports the phase ai_analysis with 40 of 120 photos done. Nobody started this run
    // in the window, so it appears as a minimized card and not as an open dialog.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Smart Import - AI Analysis")));
    ImageSourcesScreen* page = photosPage(journey);
    ASSERT_NE(page, nullptr);
    // Dropping files on the page brings up the strip that counts them and offers the upload.
    drop(page, {photos + QStringLiteral("/chelsea.png"), photos + QStringLiteral("/coffee.png")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 photos ready")));
    expectNothingCut(journey, QStringLiteral("photos-remote-smart-import-minimized"));
    // A notice of the window stands clear of the minimized run's card while it shows (the words matter not).
    ASSERT_TRUE(WindowNotice::show(page, Notice::success(QStringLiteral("Added \"Holiday\" to frame"))));
    journey.settle(200);
    const WindowNoticeHost* notice = WindowNoticeHost::find(page);
    // The host may be missing or hidden, so both are tested before its place is measured.
    ASSERT_TRUE(notice && notice->isVisible());
    const QWidget* indicator = page->minimizedIndicator();
    ASSERT_NE(indicator, nullptr);
    // Notice and card have different parents; mapping both to the window puts their rectangles in
    // the same coordinates.
    const auto inWindow = [&](const QWidget* widget) {
        return QRect(widget->mapTo(journey.window(), QPoint(0, 0)), widget->size());
    };
    EXPECT_FALSE(inWindow(notice).intersects(inWindow(indicator))) << "the notice lies over Smart Import's card";
    expectNothingCut(journey, QStringLiteral("photos-remote-smart-import-minimized-notice"));
    // The notice is closed before the next step, so that only the strip and the minimized card are
    // left at the bottom of the page.
    journey.click(notice->findChild<QWidget*>(QStringLiteral("noticeClose")));
    // Nothing lies over the strip's button: a click on it opens the folder choice.
    lookAtNextDialog(journey, QStringLiteral("photos-remote-upload-folder-dialog"));
    // A real click at the button's place: if something lay over it the dialog would not open, and
    // the wait below would fail.
    journey.click(QStringLiteral("Upload to Remote Folder"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the folder choice")));
}

// Goes through the three benches one after the other, in a single journey that is restarted with
// other arguments.
TEST_P(LookJourney, TheBenchesFitTheWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(screenSize);
    const QString folder = journey.photoFolder(kLongFolder, {"chelsea.png"});
    // The album is made before the first start, although only the second bench uses it.
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);

    journey.start({QStringLiteral("--bench"), QStringLiteral("preview")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Select Image")));
    expectNothingCut(journey, QStringLiteral("bench-preview"));
    // The same answer serves for choosing a file, so the path of the picture is given here and not
    // that of its folder.
    journey.answerFolderPicker(QDir(folder).filePath(QStringLiteral("chelsea.png")));
    journey.click(QStringLiteral("Select Image"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Image loaded")); },
                                QStringLiteral("the picture to load")));
    expectNothingCut(journey, QStringLiteral("bench-preview-loaded"));

    // The photo lab with a pulled sample: its contact sheet, then a render full size.
    journey.restart({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    expectNothingCut(journey, QStringLiteral("bench-lab"));
    ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));
    // The contact sheet is filled from the album, so the sample has to be pulled before the sheet
    // and the full-size view can be looked at.
    pullTheLabAlbum(journey);
    expectNothingCut(journey, QStringLiteral("bench-lab-contact-sheet"));
    lookAtNextDialog(journey, QStringLiteral("bench-lab-full-size"));
    // The second text names the picture whose button is meant, since the sheet offers one for each
    // of its renders.
    journey.click(QStringLiteral("Show full size"), QStringLiteral("harbour- · Original"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialogsAnswered(); }, QStringLiteral("the full-size view")));

    journey.restart({QStringLiteral("--bench"), QStringLiteral("art")});
    // No text of this bench is awaited, so it gets half a second to build its page before it is
    // looked at.
    journey.settle(500);
    expectNothingCut(journey, QStringLiteral("bench-art"));
}

} // namespace
} // namespace tavelo::testing

// The photo editor's header and its actions: save, reset, export and send.
#include "tests/desktop/screens/editor/editor_test_support.h"

#include "tavelo_desktop/screens/editor/editor_adjustment_panel.h"
#include "tavelo_desktop/screens/editor/editor_slider_row.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_shared/models/default_enhancements.h"
#include "tests/support/test_http_peer.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTcpServer>
#include <QToolButton>

namespace tavelo::testing {
namespace {

using EditorActions = EditorFixture;

// Plays a whole drag: press, change, release. Handlers that wait for the end of a drag therefore
// run as well as those that follow the value.
void moveSlider(ImageEditorScreen& editor, const char* label, int value)
{
    QSlider* slider = editor.adjustmentPanel()->slider(QString::fromLatin1(label))->slider();
    slider->setSliderDown(true);
    slider->setValue(value);
    slider->setSliderDown(false);
}

// Polls because the dialog may appear only after the click has returned. The result of the wait is
// dropped, so callers assert on the pointer, which is null when no such dialog was ever found.
QDialog* openDialog(QWidget* parent)
{
    QDialog* found = nullptr;
    waitUntil([&] {
        found = parent->findChild<QDialog*>(QStringLiteral("confirmDialog"));
        return found && found->isVisible();
    });
    return found;
}

// Matches the exact text and returns the first hit, or null, so a test can press a dialog's button
// without knowing its object name.
QPushButton* buttonNamed(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

TEST_F(EditorActions, TheHeaderNamesThePhotoAndItsSource)
{
    auto editor = openLoaded(photo(QStringLiteral("album/IMG_0042.jpg")));
    // Compares the full text, since the label may show a shortened form when space is tight.
    EXPECT_EQ(editor->idLabel()->fullText(), QStringLiteral("album/IMG_0042.jpg"));
    EXPECT_EQ(editor->sourceIcon()->property("iconName").toString(), QStringLiteral("folder"));
    // isHidden() reads the widget's own flag, so the check does not depend on whether its parents
    // are on screen.
    EXPECT_TRUE(editor->customizedBadge()->isHidden());
    EXPECT_FALSE(editor->resetButton()->isEnabled());
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->exportButton()->isEnabled());
    EXPECT_TRUE(editor->statusPill()->isHidden());

    // Only the source field differs here: the bytes still come from the same scripted source, so
    // the icon follows the photo's record.
    auto google = openLoaded(photo(QStringLiteral("g1"), std::nullopt, QStringLiteral("google")));
    EXPECT_EQ(google->sourceIcon()->property("iconName").toString(), QStringLiteral("cloud"));
}

TEST_F(EditorActions, SaveStoresTheRecordAndCloses)
{
    auto editor = openLoaded();
    moveSlider(*editor, "Contrast", 25);
    editor->saveButton()->click();
    // The close request comes only once the save has gone through, so waiting for it makes the
    // store ready to read.
    ASSERT_TRUE(waitUntil([&] { return closeRequests == 1; }));
    EXPECT_EQ(store.getSettings(QStringLiteral("local"), photo().id).contrastPercent, 25);
    // Still readable after the close request, because the fixture counts that signal without
    // destroying the editor.
    EXPECT_EQ(noticeOn(editor.get()), QStringLiteral("Settings saved"));
    EXPECT_EQ(saved, 1);
}

TEST_F(EditorActions, ASaveThatIsNotStoredSaysSoAndKeepsTheEditorOpen)
{
    const QString kPrefix = QStringLiteral("Settings could not be saved: ");
    // A folder that cannot be written, and a store with no folder at all (a
    // photo in none of the photo folders before any was added).
    EnhancementStorageService folderless;
    for (const bool withFolder : {true, false}) {
        SCOPED_TRACE(withFolder ? "unwritable folder" : "no folder");
        std::unique_ptr<ImageEditorScreen> editor;
        if (withFolder) {
            editor = openLoaded();
            // Switched after the editor has loaded, so opening works normally and only the save
            // meets the folder whose parents do not exist.
            runTask(store.loadFromFolder(settingsFolder.filePath(QStringLiteral("no/such/folder"))));
        } else {
            // Uses open() because openLoaded() takes no storage argument; the wait for loading is
            // therefore written out below.
            editor = open(photo(), std::nullopt, false, EditorSettingsStore(folderless));
            ASSERT_TRUE(waitUntil([&] { return !editor->isLoading(); }));
        }
        closeRequests = 0;
        moveSlider(*editor, "Contrast", 25);
        editor->saveButton()->click();
        // The notice is the only sign that a failed save has ended, since neither counter moves.
        ASSERT_TRUE(waitUntil([&] { return !noticeOn(editor.get()).isEmpty(); }));
        EXPECT_TRUE(noticeOn(editor.get()).startsWith(kPrefix)) << noticeOn(editor.get()).toStdString();
        // A reason must follow the prefix; its wording is left open because it differs between the
        // two cases.
        EXPECT_GT(noticeOn(editor.get()).size(), kPrefix.size());
        // The change stays in the editor, so the user can try again without losing it.
        EXPECT_EQ(editor->settings().contrastPercent, 25);
        EXPECT_EQ(closeRequests, 0);
        EXPECT_EQ(saved, 0);
    }
}

TEST_F(EditorActions, ResetAsksThenRemovesTheSettingsAndStaysOpen)
{
    ImageEnhancementSettings stored;
    stored.clarityPercent = 40;
    // Stored before opening, so the editor starts out customized and its reset button is enabled.
    runTask(store.updateSettings(QStringLiteral("local"), photo().id, stored));
    auto editor = openLoaded();
    EXPECT_FALSE(editor->customizedBadge()->isHidden());
    ASSERT_TRUE(editor->resetButton()->isEnabled());

    editor->resetButton()->click();
    QDialog* dialog = openDialog(editor.get());
    ASSERT_TRUE(dialog);
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Reset Settings?")));
    EXPECT_TRUE(
        texts.contains(QStringLiteral("This will remove all custom settings for this image and use defaults.")));
    ASSERT_TRUE(buttonNamed(dialog, QStringLiteral("Cancel")));
    buttonNamed(dialog, QStringLiteral("Cancel"))->click();
    // Nothing is expected to change after Cancel, so there is no condition to wait for; the short
    // wait gives an unwanted reset time to show itself.
    QTest::qWait(20);
    EXPECT_TRUE(store.hasCustomSettings(QStringLiteral("local"), photo().id));
    EXPECT_EQ(editor->settings().clarityPercent, 40);

    // Taken before the second click, so the later comparison proves that the reset asked for a new
    // preview and did not just change the numbers.
    const size_t before = processing->previews.size();
    editor->resetButton()->click();
    dialog = openDialog(editor.get());
    ASSERT_TRUE(dialog);
    buttonNamed(dialog, QStringLiteral("Reset"))->click();
    // A reset also calls the saved callback, which makes the counter the signal that the removal
    // is done.
    ASSERT_TRUE(waitUntil([&] { return saved == 1; }));
    EXPECT_FALSE(store.hasCustomSettings(QStringLiteral("local"), photo().id));
    EXPECT_EQ(editor->settings().clarityPercent, 0);
    EXPECT_EQ(noticeOn(editor.get()), QStringLiteral("Settings reset to defaults"));
    EXPECT_EQ(closeRequests, 0);
    EXPECT_GT(processing->previews.size(), before);
    EXPECT_TRUE(editor->customizedBadge()->isHidden());
}

TEST_F(EditorActions, BackPopsTheEditorAndWorkStillUnderWayIsDropped)
{
    // Keeps the first preview unanswered, so the page is left in the middle of its work.
    processing->holdPreviews = true;
    PageStack stack;
    auto* home = new QWidget;
    stack.push(home);
    // Built with plain new because the stack takes ownership; a unique_ptr from open() would
    // delete the page a second time. The QPointer turns null once the page is gone.
    QPointer<ImageEditorScreen> editor = new ImageEditorScreen(
        photo(), source, EditorSettingsStore(store), [this] { ++saved; }, std::nullopt, false, processing, options());
    stack.push(editor);
    stack.resize(1200, 800);
    stack.show();
    ASSERT_TRUE(waitUntil([&] { return processing->heldPreviews.size() == 1; }));
    editor->backButton()->click();
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(stack.top(), home);
    // The pop is visible at once, but the page's deletion is waited for, as it may need the event
    // loop.
    ASSERT_TRUE(waitUntil([&] { return editor.isNull(); }));
    // The preview that was under way ends after the page has gone.
    FakeProcessing::release(processing->heldPreviews[0], pngOf(Qt::red));
    // Lets anything that resumes after the released preview run before the store and counter are
    // checked.
    QTest::qWait(20);
    EXPECT_EQ(saved, 0);
    EXPECT_FALSE(store.hasCustomSettings(QStringLiteral("local"), photo().id));
}

// ---- export -----------------------------------------------------------------------

TEST_F(EditorActions, ExportWritesThePanelImageUnderTheSuggestedName)
{
    QTemporaryDir out;
    // Deliberately unlike the suggested name: the suggestion goes only to the dialog, and the file
    // is written where the dialog's answer points.
    saveTarget = out.filePath(QStringLiteral("panel.bin"));
    auto editor = openLoaded(photo(QStringLiteral("IMG_0042.HEIC"), QStringLiteral("/photos/IMG_0042.HEIC")));
    editor->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return editor->statusMessage() == QStringLiteral("✓ Exported!"); }));
    // The photo's extension is dropped and the orientation added: IMG_0042.HEIC becomes
    // IMG_0042_portrait.bin. Comparing the whole list also proves that the dialog opened just
    // once.
    EXPECT_EQ(dialogs, QStringList{QStringLiteral("Export E-ink Binary|IMG_0042_portrait.bin")});
    // Equal to the size of the fake's panel, so the whole answer reached the file.
    EXPECT_EQ(QFileInfo(*saveTarget).size(), 960000);
    ASSERT_EQ(processing->panels.size(), 1u);
    EXPECT_FALSE(processing->panels[0].options.colorMixerHues);
    EXPECT_FALSE(editor->isBusy());
    // Cleared after its two seconds (shortened here).
    ASSERT_TRUE(waitUntil([&] { return editor->statusMessage().isEmpty(); }));
    EXPECT_TRUE(editor->statusPill()->isHidden());
}

TEST_F(EditorActions, CancellingTheExportLeavesNoMessage)
{
    auto editor = openLoaded();
    editor->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !editor->isBusy(); }));
    // saveTarget was never set, so the dialog did open and answered as cancelled; the missing
    // message is not due to an export that stopped earlier.
    EXPECT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(editor->statusMessage().isEmpty());
}

TEST_F(EditorActions, AProcessingFailureShowsExportFailedForAWhile)
{
    processing->panelFailure = QStringLiteral("cannot decode");
    auto editor = openLoaded();
    editor->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return editor->statusMessage() == QStringLiteral("✗ Export failed"); }));
    // The panel is processed before the user is asked for a file name, so a failure there never
    // opens the dialog.
    EXPECT_TRUE(dialogs.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return editor->statusMessage().isEmpty(); }));
}

// ---- send -------------------------------------------------------------------------

class EditorSend : public EditorFixture
{
protected:
    EditorSend()
    {
        // By default the peer answers as Hall's access point; a test can replace this answer to
        // play another frame.
        frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123"})"));
        detector.onFrameSubnet = nullptr;
    }

    // Opened from the page of "Hall" (Tavelo-ABC123), the computer on that frame's access point.
    std::unique_ptr<ImageEditorScreen> openOnAccessPoint(TaveloImageInfo info = photo())
    {
        auto editor = openLoaded(std::move(info), hallFrame(detector, frame.baseUrl()));
        // Detection runs on its own schedule, so a loaded editor may not show the button yet.
        EXPECT_TRUE(waitUntil([&] { return !editor->sendButton()->isHidden(); }));
        return editor;
    }

    TestHttpPeer frame;
    // Needs the peer's address, so it must stay declared after frame: members are initialised in
    // order of declaration.
    ConnectionDetector detector{ConnectionDetector::Presence{}, frame.baseUrl()};
};

TEST_F(EditorSend, ASentPhotoIsOnePartWithItsHeadersAndItsSettingsAreStored)
{
    frame.answer("POST", "/upload", HttpAnswer::text("OK"));
    auto editor = openOnAccessPoint();
    moveSlider(*editor, "Brightness", 15);
    editor->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return saved == 1; }));
    // Checked straight after the wait, because the shortened timer clears this message soon.
    EXPECT_EQ(editor->statusMessage(), QStringLiteral("✓ Sent to frame!"));
    const QList<RecordedRequest> uploads = frame.requestsTo(QStringLiteral("/upload"));
    ASSERT_EQ(uploads.size(), 1);
    const RecordedRequest& upload = uploads[0];
    EXPECT_EQ(upload.method, QByteArray("POST"));
    ASSERT_EQ(upload.parts.size(), 1);
    EXPECT_EQ(upload.parts[0].name, QByteArray("file"));
    // The name comes from the photo's path with its extension replaced, while X-Image-ID below
    // carries the same base name with none.
    EXPECT_EQ(upload.parts[0].fileName, QByteArray("IMG_0042.bin"));
    EXPECT_EQ(upload.parts[0].body.size(), 960000);
    EXPECT_EQ(upload.header("X-Image-ID"), QByteArray("IMG_0042"));
    EXPECT_EQ(upload.header("X-Orientation"), QByteArray("portrait"));
    EXPECT_TRUE(upload.header("X-Thumbnail").isEmpty());
    // Sending stores the settings too: brightness 15 was never saved with the save button.
    EXPECT_EQ(store.getSettings(QStringLiteral("local"), photo().id).brightnessPercent, 15);
    EXPECT_EQ(closeRequests, 0);
    ASSERT_TRUE(waitUntil([&] { return editor->statusMessage().isEmpty(); }));
}

TEST_F(EditorSend, CharactersOutsidePrintableAsciiBecomeUnderscores)
{
    frame.answer("POST", "/upload", HttpAnswer::text("OK"));
    // The id "x" differs from the file name, which shows that the sent names come from the path.
    // One character gives one underscore, however many bytes it takes in UTF-8, and spaces stay:
    // "Café ☀ day" becomes "Caf_ _ day".
    auto editor = openOnAccessPoint(photo(QStringLiteral("x"), QString::fromUtf8("/photos/Café ☀ day.jpg")));
    editor->toggle(QStringLiteral("Landscape"))->click();
    editor->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !frame.requestsTo(QStringLiteral("/upload")).isEmpty(); }));
    // value(0) gives an empty request when there is none, so a missing upload fails the checks
    // below instead of reading out of range.
    const RecordedRequest upload = frame.requestsTo(QStringLiteral("/upload")).value(0);
    EXPECT_EQ(upload.header("X-Image-ID"), QByteArray("Caf_ _ day"));
    EXPECT_EQ(upload.parts.value(0).fileName, QByteArray("Caf_ _ day.bin"));
    EXPECT_EQ(upload.header("X-Orientation"), QByteArray("landscape"));
}

TEST_F(EditorSend, AFullFrameShowsTheStatusAndNothingIsStored)
{
    frame.answer("POST", "/upload", HttpAnswer::text("full", 507));
    auto editor = openOnAccessPoint();
    moveSlider(*editor, "Brightness", 15);
    editor->sendButton()->click();
    // Relies on the click marking the editor busy before it returns; otherwise the wait would pass
    // before the send had begun.
    ASSERT_TRUE(waitUntil([&] { return !editor->isBusy(); }));
    EXPECT_EQ(editor->statusMessage(), QStringLiteral("✗ Transfer failed: 507"));
    // Settings are stored only after the frame accepts the photo, so the slider change must not
    // have reached the store.
    EXPECT_FALSE(store.hasCustomSettings(QStringLiteral("local"), photo().id));
    EXPECT_EQ(saved, 0);
}

TEST_F(EditorSend, ARefusedConnectionShowsTheError)
{
    auto editor = openOnAccessPoint();
    frame.stop(); // the access point went away: nothing answers, the last reading stands
    editor->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !editor->isBusy(); }));
    EXPECT_TRUE(editor->statusMessage().startsWith(QStringLiteral("✗ Error: ")));
    // The error text varies between systems, so only its presence after the prefix is checked.
    EXPECT_GT(editor->statusMessage().size(), QStringLiteral("✗ Error: ").size());
    EXPECT_EQ(saved, 0);
}

TEST_F(EditorSend, AnotherFramesAccessPointIsNeitherOfferedNorSentTo)
{
    frame.answer("POST", "/upload", HttpAnswer::text("OK"));
    // Replaces the answer set in the constructor, and has to do so before the editor opens and the
    // detector reads it.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456"})"));
    auto editor = openLoaded(photo(), hallFrame(detector, frame.baseUrl()));
    // On another frame's access point the button is shown but disabled, so its tooltip can explain
    // why.
    ASSERT_TRUE(waitUntil([&] { return !editor->sendButton()->isHidden(); }));
    EXPECT_FALSE(editor->sendButton()->isEnabled());
    const QString refusal = QStringLiteral(
        "This computer is connected to a different frame (Tavelo-DEF456). Connect to Hall and try again.");
    EXPECT_EQ(editor->sendButton()->toolTip(), refusal);

    // Offered on the frame's own access point, then another frame's answers by the time it is sent.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123"})"));
    // Makes the detector read the new answer now, so the button does not depend on when it next
    // checks.
    runTask(detector.checkNow());
    ASSERT_TRUE(waitUntil([&] { return editor->sendButton()->isEnabled(); }));
    // No checkNow() follows this change: the refusal is expected from the send itself, although
    // the button was enabled.
    frame.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-DEF456"})"));
    moveSlider(*editor, "Brightness", 15);
    editor->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !editor->isBusy(); }));
    EXPECT_EQ(editor->statusMessage(), QStringLiteral("✗ ") + refusal);
    // The peer would have accepted an upload, so an empty list proves that none was attempted.
    EXPECT_TRUE(frame.requestsTo(QStringLiteral("/upload")).isEmpty());
    EXPECT_FALSE(store.hasCustomSettings(QStringLiteral("local"), photo().id)) << "nothing stored as sent";
    EXPECT_EQ(saved, 0);
}

TEST_F(EditorSend, WhileAnExportRunsBothActionsWait)
{
    processing->holdPanels = true;
    auto editor = openOnAccessPoint();
    editor->exportButton()->click();
    // Asserted without waiting: the click itself carries the export as far as the held panel run.
    ASSERT_EQ(processing->heldPanels.size(), 1u);
    // Export and send share one busy state, so the send button reads "Sending..." even though an
    // export is running.
    EXPECT_EQ(editor->sendButton()->text(), QStringLiteral("Sending..."));
    EXPECT_FALSE(editor->sendButton()->isEnabled());
    EXPECT_FALSE(editor->exportButton()->isEnabled());
    EXPECT_EQ(editor->statusMessage(), QStringLiteral("Processing for export..."));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    // With no saveTarget set, the released export goes on to a cancelled dialog and ends there;
    // both buttons must come back even so.
    FakeProcessing::release(processing->heldPanels[0], QByteArray(960000, '\x11'));
    ASSERT_TRUE(waitUntil([&] { return !editor->isBusy(); }));
    EXPECT_EQ(editor->sendButton()->text(), QStringLiteral("Send to Frame"));
    EXPECT_TRUE(editor->sendButton()->isEnabled());
    EXPECT_TRUE(editor->exportButton()->isEnabled());
}

} // namespace
} // namespace tavelo::testing

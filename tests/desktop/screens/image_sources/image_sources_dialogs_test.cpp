/*
 * Puts the photo picker dialog and the web screenshot dialog through their steps by filling real
 * fields, clicking real buttons and running their tasks. A scripted source gives the picker its
 * answers; the web dialog works on a source made by the fixture. Answers have to be in the source
 * before the step that reads them, and work that goes on after a call is met with waitFor or
 * processEvents. The counters completed and saved are raised by the callback given to a dialog, so
 * they show whether it reported back to its page.
 */
#include "tavelo_desktop/screens/image_sources/google_photos_dialog.h"
#include "tavelo_desktop/screens/image_sources/web_screenshot_dialog.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tests/desktop/screens/image_sources/image_sources_test_fixture.h"
#include "tests/support/test_http_peer.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

namespace tavelo {
namespace {

using testing::ScriptedPickerSource;
using testing::waitFor;

// --- the picker dialog -------------------------------------------------------------------

class PickerDialogTest : public ::testing::Test
{
protected:
    PickerDialogTest()
    {
        window.resize(900, 600);
        window.show();
    }
    // Hands the dialog whatever source holds at this moment, so a test scripts the source first
    // and opens afterwards.
    GooglePhotosDialog& open()
    {
        GooglePhotosDialog::Options options;
        options.timeScale = 0; // the 3 s poll at once
        dialog = new GooglePhotosDialog(
            source, [this] { ++completed; }, options, &window);
        dialog->show();
        // Gives work queued by showing the dialog a turn before the test looks at it.
        QCoreApplication::processEvents();
        return *dialog;
    }
    // A window without a notice host gives the same empty text as a host with nothing to say.
    QString notice() const
    {
        WindowNoticeHost* host = WindowNoticeHost::find(&window);
        return host ? host->text() : QString();
    }

    QWidget window;
    std::shared_ptr<ScriptedPickerSource> source = std::make_shared<ScriptedPickerSource>();
    // Turns null when the dialog is deleted, so a test can still ask about it after it closed.
    QPointer<GooglePhotosDialog> dialog;
    int completed = 0;
};

TEST_F(PickerDialogTest, WithoutASessionOfThisRunNothingHappensOnOpening)
{
    open();
    EXPECT_FALSE(dialog->statusMessage().has_value());
    EXPECT_FALSE(dialog->isPolling());
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Sign in with Google"));
    EXPECT_FALSE(dialog->signOutButton()->isVisibleTo(dialog));
    // The interval is reported unscaled: 3000 ms here, although the time scale of 0 makes the
    // waits pass at once.
    EXPECT_EQ(dialog->pollIntervalMs(), 3000);
}

TEST_F(PickerDialogTest, ACompletePickOfThisRunIsImportedAtOpeningWithoutANotice)
{
    // The finished pick has to be in place before opening, since no button is pressed in this
    // test. The import at opening stays silent, unlike one found by the poll, which announces its
    // count.
    source->signedIn = true;
    source->session = QStringLiteral("s-1");
    source->picked = true;
    source->pick = {ScriptedPickerSource::photo(QStringLiteral("g1"))};
    open();
    waitFor([&] { return completed == 1; });
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(dialog->statusMessage().has_value());
    EXPECT_TRUE(notice().isEmpty());
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Change Photo Selection"));
}

TEST_F(PickerDialogTest, CheckingTooEarlyWaitsAndALaterPickIsImportedByThePoll)
{
    source->signedIn = true;
    open();
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Select Photos"));
    runTask(dialog->_openPicker());
    EXPECT_TRUE(dialog->isWaitingForSelection());
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Check Selection"));

    // Checking before the pick is complete is not a failure: the message asks for patience and the
    // poll goes on.
    runTask(dialog->_checkSelection());
    EXPECT_EQ(dialog->statusMessage(), QStringLiteral("No selection yet - please select photos in the browser window"));
    EXPECT_TRUE(dialog->isPolling());

    // Nothing is clicked from here on, so it is the running poll that finds the two photos and
    // raises completed.
    source->pick = {ScriptedPickerSource::photo(QStringLiteral("g1")),
                    ScriptedPickerSource::photo(QStringLiteral("g2"))};
    source->picked = true;
    waitFor([&] { return completed == 1; });
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(dialog->isPolling());
    EXPECT_EQ(notice(), QStringLiteral("2 photos selected!"));
}

TEST_F(PickerDialogTest, FailuresShowTheirBannerTexts)
{
    // One scripted failure and the banner it leads to. The last case lets the sign-in pass and
    // refuses the picker, which shows that _startAuth goes on to open the picker after signing in.
    struct Case {
        std::function<void(ScriptedPickerSource&)> script;
        QString banner;
    } cases[] = {
        {[](ScriptedPickerSource& s) { s.authAnswer = false; }, "Sign-in cancelled or failed"},
        {[](ScriptedPickerSource& s) { s.authError = QStringLiteral("Could not open browser for authentication"); },
         "Error: Could not open browser for authentication"},
        {[](ScriptedPickerSource& s) { s.openAnswer = false; }, "Failed to open picker"},
    };
    for (const Case& c : cases) {
        // A new source for each case keeps one scripted refusal from leaking into the next.
        source = std::make_shared<ScriptedPickerSource>();
        c.script(*source);
        open();
        runTask(dialog->_startAuth());
        EXPECT_EQ(dialog->statusMessage(), c.banner);
        EXPECT_FALSE(dialog->isLoading());
        EXPECT_FALSE(dialog->isPolling());
        // The window would otherwise keep the dialog as a child while the next case opens its own.
        delete dialog;
    }
}

TEST_F(PickerDialogTest, ClosingWhileWaitingStopsThePoll)
{
    source->signedIn = true;
    open();
    runTask(dialog->_openPicker());
    // Without a running poll the checks after closing would pass and prove nothing.
    ASSERT_TRUE(dialog->isPolling());
    dialog->reject();
    source->picked = true;
    // There is no event to wait for when nothing should happen. With waits scaled to nothing, a
    // poll still alive would get its turn within these rounds.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(source->selected.isEmpty()) << "a pick made afterwards is not imported";
}

TEST_F(PickerDialogTest, SignOutCompletesAndCloses)
{
    source->signedIn = true;
    source->selected = {ScriptedPickerSource::photo(QStringLiteral("g1"))};
    open();
    dialog->signOutButton()->click();
    waitFor([&] { return completed == 1; });
    EXPECT_FALSE(source->isSignedIn());
    EXPECT_EQ(source->description(), QStringLiteral("Not connected"));
    // Closing may delete the dialog or just hide it; both count as closed.
    EXPECT_TRUE(!dialog || !dialog->isVisible());
}

// --- the web screenshot dialog ------------------------------------------------------------

class WebDialogTest : public testing::ImageSourcesFixture
{
protected:
    // The source is made once and kept, so a second call opens a new dialog on what the first one
    // saved.
    WebScreenshotDialog& openDialog()
    {
        if (!web)
            web = seams().makeWebSource();
        dialog = new WebScreenshotDialog(web, [this] { ++saved; });
        dialog->show();
        QCoreApplication::processEvents();
        return *dialog;
    }
    // Joins address and label into one string, so a single comparison covers the entries, their
    // labels and their order.
    QStringList addresses() const
    {
        QStringList list;
        for (const WebScreenshotUrl& url : web->urls())
            list << url.url + QLatin1Char('=') + url.label;
        return list;
    }
    // Overwrites both fields, so leaving the label out also empties a label that an edit had
    // filled in. It adds without saving; the saved counter does not move.
    void add(const QString& url, const QString& label = {})
    {
        dialog->urlField()->setText(url);
        dialog->labelField()->setText(label);
        dialog->_addUrl();
    }

    QPointer<WebScreenshotDialog> dialog;
    int saved = 0;
};

TEST_F(WebDialogTest, AddressesGetASchemeAndAMissingLabelBecomesTheHost)
{
    openDialog();
    add(QStringLiteral(" example.com "));
    add(QStringLiteral("http://intranet.example.org/board"), QStringLiteral("Board"));
    EXPECT_EQ(addresses(), (QStringList{"https://example.com=example.com", "http://intranet.example.org/board=Board"}));
    EXPECT_TRUE(dialog->urlField()->text().isEmpty());
}

TEST_F(WebDialogTest, SliderLabelsAndWhichActionsShow)
{
    openDialog();
    EXPECT_FALSE(dialog->saveButton()->isVisibleTo(dialog)) << "no address yet";
    EXPECT_FALSE(dialog->addButton()->isVisibleTo(dialog)) << "empty field and no preview";
    dialog->waitSlider()->setValue(0);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("waitLabel"))->text(), QStringLiteral("Wait 0.0s"));
    // A zoom step is a tenth, so 15 reads as 150%.
    dialog->zoomSlider()->setValue(15);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("zoomLabel"))->text(), QStringLiteral("Zoom 150%"));
    dialog->urlField()->setText(QStringLiteral("example.com"));
    EXPECT_TRUE(dialog->addButton()->isVisibleTo(dialog));
    // Qt takes a single & in a button text as the mark of a shortcut key, hence the doubled one.
    EXPECT_EQ(dialog->addButton()->text(), QStringLiteral("Add && Save")); // shown as "Add & Save"
}

TEST_F(WebDialogTest, EditingReplacesTheEntryAtTheEndAndSurvivesRemovalsAbove)
{
    openDialog();
    add(QStringLiteral("https://a.example"));
    add(QStringLiteral("https://b.example"));
    add(QStringLiteral("https://c.example"));
    dialog->_editUrl(1);
    EXPECT_EQ(dialog->addButton()->text(), QStringLiteral("Update && Save"));
    // The edited entry b moves from index 1 to 0. If the dialog kept the old index, the update
    // would hit c instead.
    dialog->removeEntry(0); // above the edited entry
    dialog->urlField()->setText(QStringLiteral("https://b2.example"));
    dialog->addAndSave();
    // The changed entry goes to the end, and its label stays b.example because the edit had filled
    // the label field and just the address was retyped.
    EXPECT_EQ(addresses(), (QStringList{"https://c.example=c.example", "https://b2.example=b.example"}));
    EXPECT_EQ(saved, 1);
}

TEST_F(WebDialogTest, RemovingTheEditedEntryEmptiesTheFieldsAndARefusedAddressKeepsTheEntry)
{
    openDialog();
    add(QStringLiteral("https://a.example"), QStringLiteral("A"));
    dialog->_editUrl(0);
    dialog->removeEntry(0);
    EXPECT_TRUE(dialog->urlField()->text().isEmpty());
    EXPECT_TRUE(dialog->labelField()->text().isEmpty());
    EXPECT_FALSE(dialog->editingIndex().has_value());

    add(QStringLiteral("https://a.example"), QStringLiteral("A"));
    dialog->_editUrl(0);
    // A blank in the host and a port above 65535 make this no valid address. The entry under edit
    // must survive with its label, although add has emptied the label field.
    add(QStringLiteral("https://exa mple.com:99999"));
    EXPECT_EQ(addresses(), (QStringList{"https://a.example=A"})) << "a refused address does not lose the entry";
}

TEST_F(WebDialogTest, SaveWritesTheWaitBackAndReopeningShowsIt)
{
    openDialog();
    add(QStringLiteral("https://a.example"));
    // The slider counts half seconds: 11 steps are 5.5 s, stored as 5500 ms.
    dialog->waitSlider()->setValue(11);
    dialog->save();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(web->waitMs(), 5500);
    // A new dialog has a new slider, so the 5.5 s it shows must come from the source.
    openDialog();
    EXPECT_DOUBLE_EQ(dialog->waitSeconds(), 5.5);
}

TEST_F(WebDialogTest, AMissingBrowserShowsTheRedBoxAndDisablesPreview)
{
    openDialog();
    // The look for a browser can end after the dialog is shown, so its result is waited for.
    waitFor([&] { return !dialog->chromeAvailable(); });
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("chromeMissing"))->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->previewButton()->isEnabled());
    dialog->urlField()->setText(QStringLiteral("example.com"));
    // Called directly, past the disabled button: the capture itself also has to end with the
    // message.
    runTask(dialog->_capturePreview());
    EXPECT_EQ(dialog->previewError(),
              QStringLiteral("Google Chrome not found. Install Chrome to use web screenshots."));
}

TEST_F(WebDialogTest, ARealBrowserCapturesAPageServedOnLoopback)
{
    // This test needs a real browser, so a machine without one skips it rather than failing.
    if (!QFileInfo::exists(WebScreenshotSource::defaultBrowserPath()))
        GTEST_SKIP() << "no browser installed";
    WebScreenshotSource::setBrowserPath(QString());
    TestHttpPeer page;
    page.answer("GET", "/",
                HttpAnswer::bytes("<html><body style='background:#2a6'><h1>Kitchen</h1></body></html>", "text/html"));
    openDialog();
    dialog->waitSlider()->setValue(2); // a second for the page to be drawn
    // The peer answers the path "/", so the slash is added to its base address.
    dialog->urlField()->setText(page.baseUrl().toString() + QStringLiteral("/"));
    runTask(dialog->_capturePreview(), 60000);
    // The bytes are dereferenced below, so the test stops here without them and prints the
    // dialog's own error.
    ASSERT_TRUE(dialog->previewBytes().has_value()) << dialog->previewError().value_or("").toStdString();
    QImage picture;
    EXPECT_TRUE(picture.loadFromData(*dialog->previewBytes()));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("previewPicture"))->isVisibleTo(dialog));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("previewSize"))->text(), QStringLiteral("1600 x 1200 px"));
}

} // namespace
} // namespace tavelo

// Steps 2 and 3 of the add-frame wizard: the photo source check against this
// computer's sources or a remote server (a loopback peer), and the home Wi-Fi.

#include "tests/desktop/screens/onboarding/onboarding_test_fixture.h"
#include "tests/support/widget_look.h"

#include "tavelo_desktop/logic/onboarding_rules.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/server_access/server_provider.h"

#include <QAction>
#include <QCoroTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QStyle>
#include <QTemporaryDir>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Compared with the warning label as a whole, so any change to the wording on the screen has to be
// made here as well.
const QString kEmptyWarning = QStringLiteral(
    "This folder has no photos yet — the frame will stay on its current screen until you add some. Photos you drop "
    "in are picked up automatically.");

// Lists `count` photos of its own type.
class ListingSource : public ImageSource
{
public:
    // The count is fixed for the life of the source, so refreshing again yields the same total and
    // a test can state the exact number of photos in the summary.
    explicit ListingSource(int count) : _count(count) {}
    QString name() const override { return QStringLiteral("Library"); }
    // This is not a folder type, so the gate adds these photos to its photo count while its folder
    // count stays at 0.
    QString sourceType() const override { return QStringLiteral("photo_library"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        QList<TaveloImageInfo> images;
        for (int i = 0; i < _count; ++i) {
            // Ids run from "lib-0" to "lib-(count-1)", so the images of one source stay distinct.
            // A count of 0 skips the loop and yields an empty list.
            TaveloImageInfo image;
            image.id = QStringLiteral("lib-%1").arg(i);
            image.source = sourceType();
            images << image;
        }
        co_return images;
    }
    // Empty bytes are enough here, because these tests look at how many photos are listed and not
    // at their content.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }

private:
    int _count;
};

// Adds to the wizard fixture a short way to step 2, real folders on disk and readers for the
// gate's widgets. The readers go through the fixture's wizard, so a test calls onPhotosStep()
// before using them.
class SourcesWifiTest : public OnboardingFixture
{
protected:
    // Step 2 of a home-mode set-up, with the first gate check done.
    OnboardingWizardScreen& onPhotosStep()
    {
        // The frame has to exist before open(), since open() waits for the first scan to end and
        // tapTile(0) needs a tile from that scan.
        addFrame("Tavelo-A1B2C3");
        auto& w = open();
        w.tapTile(0);
        // The fourth character starts the automatic confirmation, so nothing is clicked here and
        // the next line waits for step 1 instead.
        QTest::keyClicks(w.codeField(), "AB12");
        EXPECT_TRUE(reachesStep(1));
        // Home mode is what puts a photos step after step 1. In standalone mode step 1 is followed
        // directly by the set-up.
        w.setMode(FrameMode::home);
        w.nextStep();
        EXPECT_EQ(w.currentStep(), 2);
        // The check runs asynchronously after the step is entered, so reading gateOk() or the
        // summary any earlier could show a state that is not final. EXPECT is used because ASSERT
        // cannot appear in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return !w.gateChecking(); }));
        return w;
    }

    // A folder under the temporary root holding copies of `photos`.
    QString folder(const QString& name, const QStringList& photos = {})
    {
        // The path lies under this test's own directory. mkpath() also succeeds when the folder is
        // already there, and leaving out `photos` gives the empty folder that the warning tests
        // need.
        const QString path = root.filePath(name);
        QDir().mkpath(path);
        for (const QString& photo : photos)
            QFile::copy(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/") + photo, path + QLatin1Char('/') + photo);
        return path;
    }

    // Returns the label's text whether or not the card is on display, so tests that care about
    // visibility ask cardShown() too.
    QString summary() const { return wizard->findChild<QLabel*>("gateSummary")->text(); }
    // isVisibleTo() tells whether the card would show along with the wizard, so the answer does
    // not depend on the wizard's window being on screen.
    bool cardShown() const { return wizard->findChild<QWidget*>("gateCard")->isVisibleTo(wizard.get()); }
    bool warningShown() const { return wizard->findChild<QWidget*>("gateWarning")->isVisibleTo(wizard.get()); }
    QPushButton* addButton() const { return wizard->findChild<QPushButton*>("gateAddButton"); }
    QPushButton* cardButton() const { return wizard->findChild<QPushButton*>("gateCardButton"); }

    void addFolderNamed(const QString& path)
    {
        // The fixture's picker seam hands back pickedFolder when it is called, so the path has to
        // be set before the task runs. It stays set for later picks until a test changes or resets
        // it.
        pickedFolder = path;
        runTask(wizard->gateAddLocalFolder());
    }

    // The services again, against `remote` as the photo server.
    void restartRemote()
    {
        // The wizard holds references to the services and therefore goes first. The remote setting
        // is made between the two lifetimes of the services, so that the new ones start with it. A
        // test has to open a new wizard afterwards.
        wizard.reset();
        app.reset();
        useRemoteServer();
        app = started();
    }

    // Tests compare two readings of this number to prove that a fresh check really reached the
    // server, instead of relying on a changed label.
    int sourceRequests() const { return int(remote.requestsTo(QStringLiteral("/admin/api/sources")).size()); }

    // Deleted with its contents after each test. As a member of the derived class it goes before
    // the base fixture's destructor closes the wizard and the services.
    QTemporaryDir root;
};

} // namespace

// A plain comparison of text would put "/p2/a.jpg" and "/photos/a.jpg" inside "/p". The table
// demands a match on whole components, with a trailing slash on the folder ignored and ".."
// resolved first, so "/p/../q/a.jpg" counts as "/q/a.jpg". A folder lies in itself, and an empty
// path lies in no folder.
TEST(OnboardingRules, PathsMatchByWholeComponents)
{
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/p/a.jpg", "/p", true},
        {"/p/2024/a.jpg", "/p", true},
        {"/p2/a.jpg", "/p", false},
        {"/p/a.jpg", "/p/", true},
        {"/p", "/p", true},
        {"/photos/a.jpg", "/p", false},
        {"/p/../q/a.jpg", "/p", false},
        {"", "/p", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(onboarding::pathLiesIn(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    // Only a count of exactly 1 takes the singular; 0 reads as a plural, and each of the two nouns
    // is decided by its own number.
    EXPECT_EQ(onboarding::sourceGateSummary(0, 7), "Serving 0 folders · 7 photos");
    EXPECT_EQ(onboarding::sourceGateSummary(1, 1), "Serving 1 folder · 1 photo");
}

// Sources fall into folders, photo libraries and others. A kind with no sources is left out of the
// sentence, and each remaining kind has its own singular or plural. In the last case
// "ai_generated" and "smart_album" share no kind by name, so both land in the others and make 2.
TEST(OnboardingRules, ARemoteServersSourcesAreToldByKind)
{
    // The path stays unset unless a case gives one, so that in the other rows the type alone
    // decides the kind.
    const auto source = [](const char* type, std::optional<QString> path = std::nullopt) {
        ImageSourceConfig config;
        config.type = QString::fromUtf8(type);
        config.path = std::move(path);
        return config;
    };
    struct Case {
        QList<ImageSourceConfig> sources;
        const char* summary;
    };
    const Case cases[] = {
        {{source("local_folder")}, "Your server has 1 folder configured"},
        {{source("folder"), source("multi_folder"), source("local")}, "Your server has 3 folders configured"},
        // A source of another type that names a directory is a folder all the same.
        {{source("custom", QStringLiteral("/srv/photos"))}, "Your server has 1 folder configured"},
        {{source("local_folder"), source("local_folder"), source("google_photos")},
         "Your server has 2 folders and 1 photo library configured"},
        {{source("google_photos")}, "Your server has 1 photo library configured"},
        {{source("google_photos"), source("google_photos"), source("web_screenshot")},
         "Your server has 2 photo libraries and 1 other source configured"},
        {{source("local_folder"), source("google_photos"), source("ai_generated"), source("smart_album")},
         "Your server has 1 folder, 1 photo library and 2 other sources configured"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(onboarding::remoteGateSummary(onboarding::remoteSourceKinds(c.sources)), c.summary);
}

TEST_F(SourcesWifiTest, ThisComputerWithALibraryButNoFolderIsSatisfied)
{
    // Added and refreshed before the wizard opens, so the gate's first check already finds the 3
    // photos counted.
    sources.addSource(std::make_shared<ListingSource>(3));
    runTask(sources.refreshAllSources());
    auto& w = onPhotosStep();
    // The gate asks for a source of photos and not for a folder as such: a library alone satisfies
    // it, even though the summary says 0 folders.
    EXPECT_TRUE(w.gateOk());
    EXPECT_TRUE(cardShown());
    EXPECT_EQ(summary(), "Serving 0 folders · 3 photos");
    EXPECT_EQ(cardButton()->text(), "Add another");
    EXPECT_FALSE(warningShown());
    EXPECT_TRUE(w.primaryButton()->isEnabled());
    EXPECT_EQ(w.primaryButton()->text(), "Continue");
}

// With no source at all the add button takes the place of the card, and Continue stays disabled so
// that the step cannot be left that way.
TEST_F(SourcesWifiTest, NothingConfiguredAsksForAFolder)
{
    auto& w = onPhotosStep();
    EXPECT_FALSE(w.gateOk());
    EXPECT_FALSE(cardShown());
    EXPECT_EQ(addButton()->text(), "Add a folder…");
    EXPECT_FALSE(w.primaryButton()->isEnabled());
    saveScreenShot(w, "onboarding-step2-none");
    EXPECT_EQ(w.findChild<QLabel*>("photosExplanation")->text(),
              "Your frame pulls photos from folders on this computer. Pick at least one — photos you add to it later "
              "show up automatically.");
}

TEST_F(SourcesWifiTest, AddingAFolderStoresRefreshesAndWatchesIt)
{
    auto& w = onPhotosStep();
    // The totals build up through this test: one folder with one photo, then an empty second
    // folder (2 folders, 1 photo), then a third with one photo (3 folders, 2 photos).
    const QString photos = folder("p", {"astronaut.png"});
    addFolderNamed(photos);
    EXPECT_TRUE(w.gateOk());
    EXPECT_EQ(summary(), "Serving 1 folder · 1 photo");
    saveScreenShot(w, "onboarding-step2-folder");
    EXPECT_FALSE(warningShown());
    EXPECT_FALSE(w.gateEmptyFolder());
    // Looks for the path in the stored preference, which shows that the folder was saved and not
    // merely added to the running sources.
    EXPECT_TRUE(prefs.store.getString("image_source_configs").contains(photos));
    EXPECT_EQ(sources.watchedFolderCount(), 1);
    // Counts calls of the picker seam, so one add must have asked exactly once.
    EXPECT_EQ(pickerOpened, 1);

    // An empty folder warns though other folders hold photos.
    const QString empty = folder("empty");
    addFolderNamed(empty);
    EXPECT_EQ(summary(), "Serving 2 folders · 1 photo");
    // The warning concerns the folder added last. The total of 1 photo from the first folder does
    // not suppress it.
    EXPECT_EQ(w.gateEmptyFolder(), empty);
    EXPECT_TRUE(warningShown());
    EXPECT_EQ(w.findChild<QLabel*>("gateWarningText")->text(), kEmptyWarning);
    saveScreenShot(w, "onboarding-step2-empty-folder");
    EXPECT_EQ(sources.watchedFolderCount(), 2);

    // A folder that holds photos clears the warning again.
    addFolderNamed(folder("more", {"coffee.png"}));
    // The empty folder is still among the three sources here. The warning goes because the latest
    // addition has a photo, not because the earlier folder was removed or filled.
    EXPECT_FALSE(w.gateEmptyFolder());
    EXPECT_FALSE(warningShown());

    // Cancelling the picker changes nothing.
    pickedFolder.reset();
    // With pickedFolder reset the seam answers nullopt, which stands for a cancelled picker.
    runTask(w.gateAddLocalFolder());
    EXPECT_EQ(summary(), "Serving 3 folders · 2 photos");
}

TEST_F(SourcesWifiTest, AFolderWhoseNameOnlyBeginsLikeOneWithPhotosWarns)
{
    // The folder with the photo comes first, so that a photo whose path could be mistaken for one
    // in "p" is already known when the empty folder is added.
    auto& w = onPhotosStep();
    addFolderNamed(folder("p2", {"chelsea.png"}));
    // The path of "p" is the beginning of the path of "p2/chelsea.png" as text. Without the
    // comparison by whole components that photo would be counted for "p" and no warning would
    // appear.
    const QString prefix = folder("p");
    addFolderNamed(prefix);
    EXPECT_EQ(w.gateEmptyFolder(), prefix);
    EXPECT_TRUE(warningShown());
}

TEST_F(SourcesWifiTest, ASecondPressWhileAddingOpensNoSecondPicker)
{
    bool release = false;
    int opened = 0;
    int answered = 0;
    // Replaces the fixture's picker with one that stays open until the test releases it. It has to
    // be set before onPhotosStep(), which hands the seams to the wizard.
    seams.pickFolder = [&](QWidget*) -> QCoro::Task<std::optional<QString>> {
        ++opened;
        // Sleeping in a coroutine leaves the event loop running, so the button click and the
        // second call below are handled while the first picker is still open.
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        ++answered;
        co_return std::nullopt;
    };
    auto& w = onPhotosStep();
    // The returned task is dropped on purpose. A QCoro task starts running at once and carries on
    // without an owner, so the picker is already open when the next line clicks.
    w.gateAddLocalFolder();
    addButton()->click();
    w.gateAddLocalFolder();
    // Gives a second picker that was merely queued the time to appear before the count is read.
    QTest::qWait(30);
    EXPECT_EQ(opened, 1);
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 1; }, 30000));
    w.gateAddLocalFolder(); // the first add is over: a new one may start
    // `release` is still true, so this picker answers without waiting, and the count shows that
    // the guard was lifted once the first add ended.
    EXPECT_EQ(opened, 2);
}

TEST_F(SourcesWifiTest, AFailingAddShowsWhy)
{
    // The co_return behind the throw makes this lambda a coroutine. The exception is then kept in
    // the task and surfaces where the wizard awaits it, as it would with a real picker.
    seams.pickFolder = [](QWidget*) -> QCoro::Task<std::optional<QString>> {
        throw std::runtime_error("the picker broke");
        co_return std::nullopt;
    };
    auto& w = onPhotosStep();
    runTask(w.gateAddLocalFolder());
    // The message is the wizard's prefix followed by the exception's own text, and the label has
    // to show the same string as the accessor.
    EXPECT_EQ(w.gateError(), "Could not add folder: the picker broke");
    EXPECT_EQ(w.findChild<QLabel*>("gateError")->text(), *w.gateError());
    EXPECT_TRUE(w.findChild<QLabel*>("gateError")->isVisibleTo(&w));
}

// An empty list and a failed request both keep the gate shut, but only the failure sets an error
// text. The add button stays available in both cases, so the user can still go on.
TEST_F(SourcesWifiTest, RemoteServerSourcesDecideTheGate)
{
    struct Case {
        const char* name;
        HttpAnswer answer;
        bool ok;
        // Holds the summary on the card when `ok` is true, and otherwise the text of the add
        // button that stands in its place.
        QString summaryOrButton;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"one source", HttpAnswer::json(R"([{"id":"s1","type":"folder","name":"Photos","config":{}}])"), true,
         "Your server has 1 folder configured", std::nullopt},
        {"no source", HttpAnswer::json("[]"), false, "Add folders on your server…", std::nullopt},
        {"answer 500", HttpAnswer::json("{}", 500), false, "Add folders on your server…",
         QStringLiteral("Could not check photo sources: Failed to get sources: 500")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartRemote();
        // Scripted after the restart and before the step is entered, because entering step 2 is
        // what sends the request.
        remote.answer("GET", "/admin/api/sources", c.answer);
        auto& w = onPhotosStep();
        EXPECT_EQ(w.gateOk(), c.ok);
        EXPECT_EQ(w.gateError(), c.error);
        if (c.ok) {
            EXPECT_EQ(summary(), c.summaryOrButton);
            EXPECT_EQ(cardButton()->text(), "Edit");
            // A count of -1 means the number is not known. The server's list names its sources
            // without saying how many photos they hold, so 0 would be a false statement.
            EXPECT_EQ(w.gateImageCount(), -1);
        } else {
            EXPECT_EQ(addButton()->text(), c.summaryOrButton);
        }
        EXPECT_FALSE(warningShown());
        EXPECT_EQ(w.primaryButton()->isEnabled(), c.ok);
        saveScreenShot(w,
                       QStringLiteral("onboarding-step2-remote-%1").arg(QString::fromUtf8(c.name).replace(' ', '-')));
        // Takes this case's answer away, so that the next round begins with its own script.
        remote.clearScript();
    }
}

TEST_F(SourcesWifiTest, ARemoteServerNotReachedIsNotAsked)
{
    wizard.reset();
    app.reset();
    useRemoteServer();
    // Stopped before the services start, so the provider finds no server although its settings
    // name one.
    remote.stop(); // the provider falls back to the in-app server
    app = started();
    // The mode stays remote during the fallback. The gate therefore cannot go by the mode alone
    // and has to tell a chosen server from a connected one.
    ASSERT_EQ(app->serverProvider().mode(), ServerMode::remote);
    // The peer listens again with its record emptied. A request would now arrive and be counted,
    // so the 0 below proves that none was sent.
    remote.start();
    remote.clearRequests();
    auto& w = onPhotosStep();
    EXPECT_FALSE(w.gateOk());
    EXPECT_EQ(w.gateError(), "Can't reach your server. Check it's running and connected under Photo server → Server "
                             "Settings, then try again.");
    EXPECT_EQ(remote.requestCount(), 0);
}

TEST_F(SourcesWifiTest, TheSourcesDialogChecksTheGateAgainWhenItCloses)
{
    restartRemote();
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json("[]"));
    auto& w = onPhotosStep();
    // Taken once the first check is over, so a higher number later can only come from requests
    // made after the dialog was asked for.
    const int before = sourceRequests();
    addButton()->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = dialogOf<QDialog>("remoteSourcesDialog")) != nullptr; }));
    EXPECT_EQ(dialog->size(), QSize(900, 640));
    // The server's answer changes while the dialog is open, as if two folders had been added
    // there. The fallback serves whatever else is requested in the meantime.
    remote.clearScript();
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"([{"id":"a","type":"folder","name":"A","config":{}},
        {"id":"b","type":"folder","name":"B","config":{}}])"));
    remote.setFallback(HttpAnswer::json("{}"));
    // Closing by reject() is enough to start the new check; the dialog need not be accepted for
    // its changes to count.
    dialog->reject();
    // Both conditions are needed, since the check should have both succeeded and finished before
    // the summary is read.
    ASSERT_TRUE(waitFor([&] { return w.gateOk() && !w.gateChecking(); }));
    EXPECT_GT(sourceRequests(), before);
    EXPECT_EQ(summary(), "Your server has 2 folders configured");
}

TEST_F(SourcesWifiTest, HomeWifiStepAndBackKeepTheCheck)
{
    // A library with photos satisfies the gate, so nextStep() can go on to step 3 without a folder
    // on disk.
    sources.addSource(std::make_shared<ListingSource>(2));
    runTask(sources.refreshAllSources());
    auto& w = onPhotosStep();
    // Emptied explicitly, because the field can be filled from a saved network, and the disabled
    // button below depends on it being empty.
    w.homeSsidField()->clear();
    w.homePasswordField()->setText("secret");
    w.nextStep();
    ASSERT_EQ(w.currentStep(), 3);
    EXPECT_EQ(w.primaryButton()->text(), "Set Up Frame");
    QStringList texts;
    // findChildren() also returns hidden labels. The filter keeps a text that exists but is not on
    // display from passing the check.
    for (QLabel* label : w.findChildren<QLabel*>())
        if (label->isVisibleTo(&w))
            texts << label->text();
    for (const char* text : {"Enter Your Home Wi-Fi", "Network Name (SSID)", "Password",
                             "Credentials will be sent via Bluetooth. Your frame will reboot and connect to your "
                             "home Wi-Fi."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    EXPECT_TRUE(w.homeSsidField()->isVisibleTo(&w));
    EXPECT_EQ(w.homeSsidField()->placeholderText(), "Your Wi-Fi network name");

    // Masked with "•" until the eye is pressed.
    EXPECT_EQ(w.homePasswordField()->echoMode(), QLineEdit::Password);
    // The field itself is passed along, so the style can answer for this widget and not just in
    // general.
    EXPECT_EQ(w.homePasswordField()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                        w.homePasswordField()),
              0x2022);
    auto* eye = w.findChild<QAction*>("homePasswordEye");
    ASSERT_NE(eye, nullptr);
    // Triggered twice to show that the eye is a toggle: the first press reveals the password and
    // the second masks it again.
    eye->trigger();
    EXPECT_EQ(w.homePasswordField()->echoMode(), QLineEdit::Normal);
    eye->trigger();
    EXPECT_EQ(w.homePasswordField()->echoMode(), QLineEdit::Password);

    saveScreenShot(w, "onboarding-step3");
    // A name of spaces only is a name.
    EXPECT_FALSE(w.primaryButton()->isEnabled());
    // Spaces are legal in a network name, so the field's content is not trimmed before it is
    // tested for being empty. The frame name typed by hand in step 0 is treated differently and is
    // trimmed.
    QTest::keyClicks(w.homeSsidField(), "   ");
    EXPECT_TRUE(w.primaryButton()->isEnabled());

    // Back: step 2 with its earlier values and no new check.
    bool checked = false;
    // The flag stays true once it is set, so a check that starts and ends before the test looks
    // again is still noticed.
    QObject::connect(&w, &OnboardingWizardScreen::changed, &w, [&] { checked = checked || w.gateChecking(); });
    w.backButton()->click();
    EXPECT_EQ(w.currentStep(), 2);
    // Lets the event loop run, so that a check that was only queued by going back would show up
    // before the flag is read.
    QTest::qWait(20);
    EXPECT_FALSE(checked);
    EXPECT_EQ(summary(), "Serving 0 folders · 2 photos");
}

// A served frame's Photos tab: which pane each tab shows, the "Photo Library"
// card and its grid, the warning when the frame has nothing to show, and the
// frame's sources on a loopback remote photo server.

#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/sources_section.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// s3 leaves out image_count, so its card has no number to show and reads "? photos", while s1 and
// s2 carry theirs.
const char* kThreeSources = R"({"sources":[
    {"id":"s1","type":"local_folder","name":"Family","path":"/photos/family","image_count":2},
    {"id":"s2","type":"local_folder","name":"Travel","path":"/photos/travel","image_count":1},
    {"id":"s3","type":"local_folder","name":"Scans","path":"/photos/scans"}]})";

// Two images belong to s1, one to s2 and none to s3, so the size of the library tells which
// sources are in effect: 3 when the frame shows everything, 2 for s1 alone, 1 for s2 alone, 0 for
// an id that matches nothing.
const char* kServerImages = R"({"images":[
    {"id":"a.jpg","source":"s1","local_path":"/photos/family/a.jpg"},
    {"id":"b.jpg","source":"s1","local_path":"/photos/family/b.jpg"},
    {"id":"c.jpg","source":"s2","local_path":"/photos/travel/c.jpg"}]})";

// The tests set up the library or the server's answers first, then start the services, with true
// as second argument for a remote server, and open the screen last. The helpers then look at both
// ends: the cards as they stand in the widget tree, and the source lists as the loopback server
// recorded them.
class FrameServerPaneTest : public FrameDetailFixture
{
protected:
    // One photo folder for the in-app server's library.
    void oneFolder()
    {
        // An ASSERT in a helper ends only the helper, not the test that called it, so a failed
        // mkpath shows here first and then again in whatever the test waits for.
        ASSERT_TRUE(QDir().mkpath(photosDir()));
        QFile::copy(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/coffee.png"), photosDir() + "/coffee.png");
        Json folders = Json::object();
        folders["folders"] = Json::array({Json{{"path", photosDir().toStdString()}}});
        // The stored text has the form {"folders":[{"path":"<root>/photos"}]}. It is written
        // before the services start, so that they find the folder when they read the library.
        prefs.store.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(dumpJson(folders)));
    }
    QString photosDir() const { return root.path() + "/photos"; }

    // Must run before the services start, since they may ask for the lists at once. Tests that
    // need other sources or images pass their own JSON; the frame's id in the paths is fixed, so
    // the frame under test has to be "home-1".
    void remoteLibrary(const char* sources = kThreeSources, const char* images = kServerImages)
    {
        remote.answer("GET", "/admin/api/sources", HttpAnswer::json(sources));
        remote.answer("GET", "/admin/api/images", HttpAnswer::json(images));
        // The 404 means the server has no frame of this id, so the source configurations in a test
        // come from the frame it registered. The PUT below accepts every push, and pushedLists
        // reads those back from the recorded requests.
        remote.answer("GET", "/admin/api/frames/home-1", HttpAnswer::text("missing", 404));
        remote.answer("PUT", "/admin/api/frames/home-1", HttpAnswer::json("{}"));
    }
    FrameDetailScreen& openLoaded(const FrameConfig& f)
    {
        FrameDetailScreen& s = openScreen(f);
        // Waits for a list that is not empty, so this helper suits only a server with at least one
        // source; a test with an empty list has to wait for isLoadingRemote alone. EXPECT is used
        // because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return !s.isLoadingRemote() && !s.remoteSources().isEmpty(); }));
        return s;
    }

    QList<QWidget*> cards(const QString& name) const
    {
        QCoreApplication::processEvents(); // new cards show with the next turn of the loop
        QList<QWidget*> found;
        // findChildren returns hidden children too, so a card that would not show on the screen is
        // dropped. isVisibleTo asks relative to the screen, so the answer does not depend on the
        // window itself being on display.
        for (QWidget* w : screen->remoteSourcesSection()->findChildren<QWidget*>(name))
            if (w->isVisibleTo(screen.get()))
                found << w;
        return found;
    }
    QStringList cardIds(const QString& name) const
    {
        QList<QWidget*> list = cards(name);
        // findChildren gives the order of the children, not of the layout, so the cards are sorted
        // by height on the page to let the tests compare ids from top to bottom. y() is relative
        // to the parent, which makes this valid for cards that share one.
        std::sort(list.begin(), list.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        QStringList ids;
        for (QWidget* w : list)
            ids << w->property("sourceId").toString();
        return ids;
    }
    template<typename T>
    T* in(QWidget* card, const QString& name) const
    {
        // Null when the card has no such child; the customized badge is checked by just that.
        return card->findChild<T*>(name);
    }
    // The source lists the remote server received, oldest first (not the whole-frame pushes).
    QList<Json> pushedLists() const
    {
        QList<Json> lists;
        // The same path also records the GET of the frame and the pushes of the whole frame. Only
        // a PUT whose body is an object with the single key "source_configs" counts, so the size
        // of the result is the number of source pushes.
        for (const RecordedRequest& r : remote.requestsTo(QStringLiteral("/admin/api/frames/home-1"))) {
            const std::optional<Json> body = parseJson(r.body);
            if (r.method == "PUT" && body && body->is_object() && body->size() == 1 && body->contains("source_configs"))
                lists << (*body)["source_configs"];
        }
        return lists;
    }
    QString notice() const
    {
        // A missing host and a host without text both read as the empty string, so a test can wait
        // for a notice before the first one was ever shown.
        WindowNoticeHost* host = WindowNoticeHost::find(screen.get());
        return host ? host->text() : QString();
    }

    // gtest builds a new fixture for each test, so each has an empty directory of its own that is
    // deleted with the fixture.
    QTemporaryDir root;
};

// --- the pane of each tab ------------------------------------------------------------------

TEST_F(FrameServerPaneTest, TheFramesModeChoosesThePhotosPaneAndTheOtherTabsKeepTheirs)
{
    startServices({standaloneFrame(), frame(QStringLiteral("home-1"))});
    {
        // The block keeps this reference from outliving the screen it names, which is destroyed at
        // the block's end before the second frame is opened.
        FrameDetailScreen& s = openScreen(standaloneFrame());
        QWidget* pane = s._buildTabPane();
        ASSERT_NE(pane, nullptr);
        EXPECT_NE(pane->objectName(), QStringLiteral("serverPhotosScroll"));
        // The standalone pane is the column the sending sections are put in.
        EXPECT_TRUE(pane->isAncestorOf(s.photosPane()->parentWidget()));
        // This test sets up no photo folder, yet a standalone frame gets no warning: the banner
        // concerns only frames that a server feeds.
        EXPECT_EQ(s.emptyLibraryBannerText(), QString());
        screen.reset();
    }
    FrameDetailScreen& s = openScreen(*stored(QStringLiteral("home-1")));
    QWidget* photos = s._buildTabPane();
    EXPECT_EQ(photos->objectName(), QStringLiteral("serverPhotosScroll"));
    EXPECT_TRUE(photos->isAncestorOf(s.librarySection()));
    EXPECT_TRUE(photos->isAncestorOf(s.sourcesSection()));
    EXPECT_TRUE(photos->isVisibleTo(&s));
    // Each other tab must bring its own pane and hide the photos pane; checking both sides catches
    // a tab that only stacks its pane on top.
    for (int tab : {1, 2}) {
        s.selectTab(tab);
        QWidget* pane = s.currentTabPane();
        EXPECT_NE(pane, photos);
        EXPECT_TRUE(pane->isVisibleTo(&s));
        EXPECT_FALSE(photos->isVisibleTo(&s));
    }
    s.selectTab(0);
    // Compares the pointer, so coming back to the first tab has to show the same pane again, not a
    // newly built one.
    EXPECT_EQ(s.currentTabPane(), photos);
}

// --- the grid ------------------------------------------------------------------------------

TEST(FrameLibraryGrid, ColumnsFollowTheWidthFromTwoToEight)
{
    // 600 gives 3 columns and 906 gives 5. The others test the limits: 200 and even a width of 0
    // stay at the least count of 2, and 2000 stops at the greatest, 8.
    const std::pair<int, int> cases[] = {{200, 2}, {600, 3}, {906, 5}, {2000, 8}, {0, 2}};
    for (const auto& [width, columns] : cases)
        EXPECT_EQ(LibrarySection::columnsFor(width), columns) << width;
}

TEST(FrameLibraryGrid, TilesTakeTheFramesShapeAndOnlyThoseInViewAreDrawn)
{
    // As on the tab: the card as tall as its rows, in a page that scrolls.
    auto* card = new LibrarySection;
    // The page has no parent, so the unique_ptr owns it.
    std::unique_ptr<QScrollArea> page(verticalScroll(card, nullptr));
    page->resize(640, 600);
    QSet<QString> asked;
    // Stands in for the thumbnail loader: it notes which tile was asked for and returns no
    // picture, so nothing is decoded. asked is a set, so a tile painted several times counts once.
    card->grid()->thumbnail = [&](const TaveloImageInfo& image) -> std::optional<QImage> {
        asked.insert(image.id);
        return std::nullopt;
    };
    QList<LocalPhotoGrid::Tile> tiles;
    for (int i = 0; i < 5000; ++i) {
        LocalPhotoGrid::Tile tile;
        tile.image.id = QString::number(i);
        tile.image.source = QStringLiteral("local");
        tiles << tile;
    }
    // The second argument chooses the shape of the tiles: true gives the portrait tiles measured
    // first, false the landscape ones further down.
    card->setTiles(tiles, true, false);
    page->show();
    QApplication::processEvents();
    // grab renders the page into a pixmap, so the tiles in view are painted, and their thumbnails
    // asked for, even where the platform has not yet exposed the window.
    page->grab();
    const QSize portrait = card->grid()->tileSize();
    // Three to four in integer arithmetic: a width of 150 needs a height of 200, and 151 gives 604
    // / 3 = 201. Width times 4 has to come first, since 4 / 3 alone would be 1.
    EXPECT_EQ(portrait.width() * 4 / 3, portrait.height());
    EXPECT_GE(card->grid()->columns(), 2);
    EXPECT_GT(card->grid()->height(), page->height()) << "the page scrolls, not the grid";
    // The grid is as tall as all its rows, so its own scroll bar has no range. Without that the
    // wheel would have two scrollers to move, the grid and the page around it.
    EXPECT_EQ(card->grid()->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(asked.size(), 0);
    // A loose limit that leaves room for rows just outside the view, yet fails clearly if the card
    // paints all 5000 tiles.
    EXPECT_LT(asked.size(), 100);
    EXPECT_EQ(card->countText(), QStringLiteral("5000 photos"));

    card->setTiles(tiles.mid(0, 1), false, false);
    const QSize landscape = card->grid()->tileSize();
    EXPECT_EQ(landscape.width() * 3 / 4, landscape.height());
    EXPECT_EQ(card->countText(), QStringLiteral("1 photos"));
    card->setTiles({}, false, false);
    EXPECT_EQ(card->emptyText(), QStringLiteral("No photos available"));
}

// --- the summary line and the warning ----------------------------------------------------

TEST_F(FrameServerPaneTest, TheSummarySaysWhereThePhotosComeFrom)
{
    FrameConfig bare = frame(QStringLiteral("home-1"));
    FrameConfig two = frame(QStringLiteral("home-2"));
    two.sourceConfigs = {FrameSourceConfig::localFolder("A", "/a"), FrameSourceConfig::localFolder("B", "/b")};
    // Only enabled configurations count, so this frame with two of them is summed up as "1 custom
    // source".
    two.sourceConfigs[1].enabled = false;
    // Copied after the second configuration was switched off, so switching off the first leaves
    // none enabled. The list itself is not empty, which is why the summary reads "0 custom
    // sources" and not the text for a frame without any.
    FrameConfig off = two;
    off.id = QStringLiteral("home-3");
    off.sourceConfigs[0].enabled = false;
    startServices({bare, two, off});
    // Closes the previous screen before opening the next and leaves the new one open, so the
    // checks after a call can still read it through screen.
    const auto summaryOf = [&](const FrameConfig& f) {
        screen.reset();
        openScreen(f);
        return screen->librarySection()->summary();
    };
    EXPECT_EQ(summaryOf(two), QStringLiteral("Showing 1 custom source for this frame"));
    EXPECT_EQ(summaryOf(off), QStringLiteral("Showing 0 custom sources for this frame"));
    // Has to be the last of the three calls: the banner and the empty text below are read from the
    // screen this one leaves open.
    EXPECT_EQ(summaryOf(bare), QStringLiteral("No sources configured · Add sources in the Photos tab"));
    EXPECT_EQ(screen->emptyLibraryBannerText(),
              QStringLiteral("No photo folders configured — this frame has nothing to display. Add folders in the "
                             "Photos tab."));
    EXPECT_EQ(screen->librarySection()->emptyText(), QStringLiteral("No photos available"));
}

// The frame has no sources of its own, so it draws on everything the in-app server has. The photos
// arrive some time after the screen opens, hence the wait for one image before the texts are read.
TEST_F(FrameServerPaneTest, OneConfiguredFolderFillsTheLibraryAndTakesTheWarningAway)
{
    oneFolder();
    startServices({frame(QStringLiteral("home-1"))});
    FrameDetailScreen& s = openScreen(*stored(QStringLiteral("home-1")));
    ASSERT_TRUE(waitFor([&] { return s.libraryImages().size() == 1; }));
    EXPECT_EQ(s.librarySection()->summary(),
              QStringLiteral("Pulling from all 1 source (Photos tab) · Add sources above to customize"));
    EXPECT_EQ(s.librarySection()->countText(), QStringLiteral("1 photos"));
    EXPECT_EQ(s.emptyLibraryBannerText(), QString());
}

// Three frames give the three reasons for an empty banner: the server's list is not known yet, the
// frame has sources of its own, or the frame is standalone. Only the first turns into a warning,
// once the list has come and is empty.
TEST_F(FrameServerPaneTest, InRemoteModeTheWarningWaitsForTheLoadAndYieldsToTheFramesOwnSources)
{
    // The answer to the sources request is held back until the gate opens, so the loading state
    // lasts exactly as long as the test needs it, without a timed delay.
    const auto sourcesHeld = std::make_shared<AnswerGate>();
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"({"sources":[]})").heldBy(sourcesHeld));
    remote.answer("GET", "/admin/api/images", HttpAnswer::json(R"({"images":[]})"));
    remote.answer("GET", "/admin/api/frames/home-1", HttpAnswer::text("missing", 404));
    FrameConfig own = frame(QStringLiteral("home-2"));
    own.sourceConfigs = {FrameSourceConfig::localFolder("A", "/a")};
    startServices({frame(QStringLiteral("home-1")), own, standaloneFrame()}, true);
    FrameDetailScreen& s = openScreen(*stored(QStringLiteral("home-1")));
    EXPECT_TRUE(s.isLoadingRemote());
    // With the list still on its way, no sources means "not known" and not "none", so a warning
    // here would be a false alarm.
    EXPECT_EQ(s.emptyLibraryBannerText(), QString());
    // Only the spinner while the sources load.
    EXPECT_TRUE(s.remoteSourcesSection()->findChild<QWidget*>("remoteSourcesLoading"));
    sourcesHeld->open();
    ASSERT_TRUE(waitFor([&] { return !s.isLoadingRemote(); }));
    // The wording differs from the one for the in-app server, "No photo folders configured",
    // because here the folders are missing on the user's remote server.
    EXPECT_EQ(s.emptyLibraryBannerText(),
              QStringLiteral("Your server has no photo folders — this frame has nothing to display. Add folders in "
                             "the Photos tab."));

    // Ends the use of s, which refers to the screen destroyed here. The gate stays open, so the
    // next screens load without waiting.
    screen.reset();
    FrameDetailScreen& withOwn = openScreen(own);
    ASSERT_TRUE(waitFor([&] { return !withOwn.isLoadingRemote(); }));
    EXPECT_EQ(withOwn.emptyLibraryBannerText(), QString());

    screen.reset();
    FrameDetailScreen& standalone = openScreen(standaloneFrame());
    // There is no event to wait for when nothing should appear, so the test gives a mistaken
    // banner time to show up before it looks.
    settle(400);
    EXPECT_EQ(standalone.emptyLibraryBannerText(), QString());
}

// --- the frame's sources on a remote server ------------------------------------------------

TEST_F(FrameServerPaneTest, CustomizingSwitchingTimingSortingAndRemovingEachSendTheWholeList)
{
    remoteLibrary();
    startServices({frame(QStringLiteral("home-1"))}, true);
    FrameDetailScreen& s = openLoaded(*stored(QStringLiteral("home-1")));
    EXPECT_EQ(cardIds("inheritedCard"), (QStringList{"s1", "s2", "s3"}));
    EXPECT_EQ(s.libraryImages().size(), 3);
    // cards returns the order of the children, not of the page, so index 2 is "Scans" only while
    // the cards are created in the server's order.
    QWidget* scans = cards("inheritedCard")[2];
    EXPECT_EQ(in<QLabel>(scans, "sourceCount")->text(), QStringLiteral("? photos"));

    // "Customize" on the second.
    in<QToolButton>(cards("inheritedCard")[1], "customizeButton")->click();
    EXPECT_EQ(cardIds("sourceCard"), (QStringList{"s2"})); // at once
    EXPECT_EQ(cardIds("inheritedCard"), (QStringList{"s1", "s3"}));
    // The cards change at once, but the push and the notice follow later and each in its own time,
    // so each has its own wait.
    ASSERT_TRUE(waitFor([&] { return pushedLists().size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), QStringLiteral("Travel customized for this frame"));
    const Json entry = pushedLists()[0][0];
    EXPECT_EQ(pushedLists()[0].size(), 1u);
    // These checks fix the names used on the wire, which are mixed: sourceId and timeHint in one
    // style, sort_mode in the other. Renaming a key to match the rest would break the exchange
    // with the server.
    EXPECT_EQ(entry["sourceId"], "s2");
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["weight"], 1.0);
    EXPECT_EQ(entry["timeHint"], "anytime");
    EXPECT_EQ(entry["sort_mode"], "lru");
    EXPECT_EQ(entry["config"], (Json{{"path", "/photos/travel"}}));
    // The change is kept in the registry as well as sent, so the frame still has it when the
    // screen is opened again.
    EXPECT_EQ(stored(QStringLiteral("home-1"))->sourceConfigs.size(), 1);
    EXPECT_EQ(s.libraryImages().size(), 1); // only Travel's photo now
    EXPECT_EQ(s.librarySection()->summary(), QStringLiteral("Showing 1 custom source for this frame"));

    // Each change sends the complete list again.
    runTask(s._addGlobalSourceToFrame(s.remoteSources()[0]));
    // The list is now s2, customized first, then s1, just added. Index 0 therefore gives the time
    // hint to s2, and index 1 below gives the sort mode to s1, as the log line confirms.
    runTask(s._updateRemoteSourceTimeHint(s.frame().sourceConfigs[0], QStringLiteral("evening")));
    runTask(s._updateRemoteSourceSortMode(s.frame().sourceConfigs[1], SortMode::random));
    // One push for customizing, one for adding and one for each of the two updates. The last, at
    // index 3, must hold both entries with both changes, since a push replaces the whole list.
    ASSERT_EQ(pushedLists().size(), 4);
    EXPECT_EQ(pushedLists()[3].size(), 2u);
    EXPECT_EQ(pushedLists()[3][0]["timeHint"], "evening");
    EXPECT_EQ(pushedLists()[3][1]["sort_mode"], "random");
    EXPECT_TRUE(logged("[FrameDetail] 🔄 Updating sort mode: s1 → random"));
    EXPECT_TRUE(logged("[FrameDetail] ✅ Sort mode update complete"));
    EXPECT_TRUE(logged("[FrameDetail] ✅ Synced 2 source configs to remote"));

    // Removing one the server lists brings its inherited card back.
    runTask(s._removeRemoteSource(s.frame().sourceConfigs[0]));
    // Index 0 was s2, so s1 is the one that stays customized, and s2 returns to its place ahead of
    // s3 among the inherited cards.
    EXPECT_EQ(cardIds("sourceCard"), (QStringList{"s1"}));
    EXPECT_EQ(cardIds("inheritedCard"), (QStringList{"s2", "s3"}));
    EXPECT_EQ(pushedLists().size(), 5);
}

// Pins the difference between an empty list and a list with nothing to show. Without
// configurations the frame shows all 3 photos of the server; with one that is switched off or
// matches no source it shows 0.
TEST_F(FrameServerPaneTest, TheOnlyConfigurationSwitchedOffEmptiesTheLibraryAndRemovedShowsAllAgain)
{
    remoteLibrary();
    FrameConfig f = frame(QStringLiteral("home-1"));
    // No source and no image of the server carries the id "old".
    FrameSourceConfig gone;
    gone.sourceId = QStringLiteral("old");
    gone.sourceType = QStringLiteral("local_folder");
    FrameSourceConfig family;
    family.sourceId = QStringLiteral("s1");
    family.sourceType = QStringLiteral("local_folder");
    family.label = QStringLiteral("Family");
    f.sourceConfigs = {gone};
    startServices({f}, true);
    FrameDetailScreen& s = openLoaded(f);
    EXPECT_TRUE(s.libraryImages().isEmpty()); // "old" matches nothing
    // A configuration without a label shows its id; one whose source is gone just leaves.
    ASSERT_EQ(cards("sourceCard").size(), 1);
    EXPECT_EQ(in<QLabel>(cards("sourceCard")[0], "sourceName")->text(), QStringLiteral("old"));
    // The server does not list "old", so no inherited card comes back for it. The frame's list is
    // empty after this, which brings back the server's three sources and all 3 photos.
    runTask(s._removeRemoteSource(gone));
    EXPECT_TRUE(cardIds("sourceCard").isEmpty());
    EXPECT_EQ(cardIds("inheritedCard"), (QStringList{"s1", "s2", "s3"}));
    EXPECT_EQ(s.libraryImages().size(), 3);

    // The frame has no configuration for s1 at this point, so the update adds it; the library then
    // holds the two photos of s1.
    runTask(s._updateRemoteSourceConfig(family));
    EXPECT_EQ(s.libraryImages().size(), 2);
    // The click only starts the change, unlike runTask, which returns when the task is done, so
    // the frame's own copy is polled until it has the new value.
    in<ToggleSwitch>(cards("sourceCard")[0], "sourceSwitch")->click();
    ASSERT_TRUE(waitFor([&] { return !s.frame().sourceConfigs[0].enabled; }));
    EXPECT_TRUE(s.libraryImages().isEmpty());
    EXPECT_EQ(s.librarySection()->emptyText(), QStringLiteral("No photos available"));
    runTask(s._removeRemoteSource(s.frame().sourceConfigs[0]));
    EXPECT_EQ(s.libraryImages().size(), 3);
}

TEST_F(FrameServerPaneTest, ChipsAndPickersShowTheStoredChoice)
{
    remoteLibrary();
    FrameConfig f = frame(QStringLiteral("home-1"));
    FrameSourceConfig shuffled;
    shuffled.sourceId = QStringLiteral("s1");
    shuffled.sourceType = QStringLiteral("local_folder");
    shuffled.label = QStringLiteral("Family");
    shuffled.sortMode = SortMode::random;
    // Not a choice the picker offers. The chip falls back to "Anytime", while the picker marks no
    // button, so the stored value is not passed off as a choice.
    shuffled.timeHint = QStringLiteral("weekends");
    f.sourceConfigs = {shuffled};
    startServices({f}, true);
    FrameDetailScreen& s = openLoaded(f);
    QWidget* card = cards("sourceCard").value(0);
    ASSERT_NE(card, nullptr);
    QToolButton* sort = in<QToolButton>(card, "sortChip");
    QToolButton* time = in<QToolButton>(card, "timeChip");
    EXPECT_EQ(sort->text(), QStringLiteral("Shuffle"));
    EXPECT_EQ(sort->toolTip(), QStringLiteral("Sort: Shuffle\nTap to change"));
    EXPECT_EQ(time->text(), QStringLiteral("Anytime"));
    EXPECT_EQ(time->toolTip(), QStringLiteral("Show: Anytime\nTap to change"));
    EXPECT_TRUE(in<QLabel>(card, "customizedBadge"));

    // Collects the buttons whose "selected" property is set. Only the first line of the text is
    // taken, as a button may carry further text after a line break.
    const auto marked = [](QDialog* dialog) {
        QStringList texts;
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->property("selected").toBool())
                texts << b->text().section('\n', 0, 0);
        return texts;
    };
    QDialog* sortPicker = s.remoteSourcesSection()->showSortPicker(s.frame().sourceConfigs[0]);
    EXPECT_EQ(sortPicker->findChild<QLabel*>("pickerTitle")->text(), QStringLiteral("How to select photos?"));
    EXPECT_EQ(marked(sortPicker), QStringList{"Shuffle"});
    // Closing the picker this way must change nothing; the wait for exactly one push further down
    // would fail if it had sent something.
    sortPicker->reject();
    QDialog* timePicker = s.remoteSourcesSection()->showTimeHintPicker(s.frame().sourceConfigs[0]);
    EXPECT_EQ(timePicker->findChild<QLabel*>("pickerTitle")->text(),
              QStringLiteral("When to show photos from this source?"));
    EXPECT_TRUE(marked(timePicker).isEmpty());
    // A choice closes the picker and is applied.
    for (QPushButton* b : timePicker->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Morning (6am-12pm)"))
            b->click();
    ASSERT_TRUE(waitFor([&] { return pushedLists().size() == 1; }));
    EXPECT_EQ(s.frame().sourceConfigs[0].timeHint, QStringLiteral("morning"));
    // The chip has a short text for the choice, "AM", where the picker spells it out as "Morning
    // (6am-12pm)".
    EXPECT_EQ(in<QToolButton>(cards("sourceCard")[0], "timeChip")->text(), QStringLiteral("AM"));
}

// The server gone when a source is added: the change stays in the registry
// and waits to be sent; the page says the server is not reached, and shows
// its sources as it last listed them, marked so.
TEST_F(FrameServerPaneTest, WithTheServerDownAChangeStaysInTheRegistryAndWaits)
{
    remoteLibrary();
    startServices({frame(QStringLiteral("home-1"))}, true);
    FrameDetailScreen& s = openLoaded(*stored(QStringLiteral("home-1")));
    // Stopped only after the screen has loaded, because the page needs a list from the server
    // before it can show one as last known.
    remote.stop();
    // The task ends only when the push has failed, so it gets a longer limit than usual.
    runTask(s._addGlobalSourceToFrame(s.remoteSources()[0]), 20000);
    EXPECT_EQ(stored(QStringLiteral("home-1"))->sourceConfigs.size(), 1);
    EXPECT_EQ(lines.filter("[FrameDetail] ❌ Failed to sync source configs: ").size(), 1);
    EXPECT_TRUE(services->remoteFrameChanges().waits(QStringLiteral("home-1")));
    ASSERT_TRUE(waitFor([&] { return services->serverProvider().reach() == ServerReach::fallback; }));
    EXPECT_FALSE(cardIds("sourceCard").isEmpty()) << "the frame's sources are shown as last known";
    auto* lastKnown = s.remoteSourcesSection()->findChild<QLabel*>(QStringLiteral("remoteSourcesLastKnown"));
    ASSERT_NE(lastKnown, nullptr);
    EXPECT_TRUE(lastKnown->isVisibleTo(&s)) << "the lost server's sources are not shown as current";
}

TEST_F(FrameServerPaneTest, ARefusedRegistrySaveIsReportedAndTheChangeStays)
{
    remoteLibrary();
    startServices({frame(QStringLiteral("home-1"))}, true);
    FrameDetailScreen& s = openLoaded(*stored(QStringLiteral("home-1")));
    {
        // The refusal lasts to the end of the block, so the whole change has to run inside it.
        ScopedRefusingPreferences refusing(true);
        // Not thrown out of the change: reported on the page.
        runTask(s._addGlobalSourceToFrame(s.remoteSources()[0]));
    }
    EXPECT_TRUE(s.statusMessage().startsWith(QStringLiteral("✗ "))) << s.statusMessage().toStdString();
    EXPECT_EQ(cardIds("sourceCard"), (QStringList{"s1"}));
    // The registry save comes before the push, and a change that could not be saved is not sent:
    // the card shows it, but the server has received nothing.
    EXPECT_TRUE(pushedLists().isEmpty());
}

// --- thumbnails and the editor -----------------------------------------------------------

TEST_F(FrameServerPaneTest, LibraryTilesUseTheVersionedKeyAndShowASmallSpinnerWhileLoading)
{
    remoteLibrary(kThreeSources, R"({"images":[
        {"id":"a.jpg","source":"s1","local_path":"/photos/family/a.jpg"},
        {"id":"e.jpg","source":"s1","local_path":"","remote_url":"/photos/family/e.jpg"}]})");
    QFile file(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/coffee.png"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The delay leaves time to see the tile in its loading state before the picture arrives.
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(file.readAll(), "image/png").withDelay(200));
    startServices({frame(QStringLiteral("home-1"))}, true);
    FrameDetailScreen& s = openLoaded(*stored(QStringLiteral("home-1")));
    ASSERT_EQ(s.libraryImages().size(), 2);
    const TaveloImageInfo a = s.libraryImages()[0];
    LocalPhotoGrid* grid = s.librarySection()->grid();
    // The key joins the local path, 400 and the version. The cache is asked with the same text
    // below, so a change to its form has to be made on both sides.
    EXPECT_EQ(s._remoteTileKey(a), QStringLiteral("/photos/family/a.jpg:400:v0"));
    EXPECT_EQ(grid->loadingSpinnerSize, 16);
    // The first call starts the load and has no picture yet. The wait below calls it again until
    // it has one, and the single request counted at the end shows that the repeated calls did not
    // start further loads.
    s._libraryThumbnail(a);
    EXPECT_TRUE(grid->isLoading(a));
    ASSERT_TRUE(waitFor([&] { return s._libraryThumbnail(a).has_value(); }, 15000));
    EXPECT_FALSE(grid->isLoading(a));
    EXPECT_TRUE(services->imageSources().cachedThumbnail("/photos/family/a.jpg:400:v0"));
    // An empty local path asks nothing, even with a remote address.
    EXPECT_FALSE(s._libraryThumbnail(s.libraryImages()[1]).has_value());
    // Gives a request sent by mistake for the second image time to reach the server before the
    // requests are counted.
    settle(100);
    const QList<RecordedRequest> asked = remote.requestsTo(QStringLiteral("/admin/api/thumbnail"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].query.queryItemValue("path", QUrl::FullyDecoded), QStringLiteral("/photos/family/a.jpg"));
}

TEST_F(FrameServerPaneTest, ARemotePhotoOpensInTheEditorThroughTheServer)
{
    remoteLibrary();
    startServices({frame(QStringLiteral("home-1"))}, true);
    FrameDetailScreen& s = openLoaded(*stored(QStringLiteral("home-1")));
    const TaveloImageInfo a = s.libraryImages()[0];
    s._openImageEditor(a);
    ImageEditorScreen* editor = nullptr;
    // The editor opens as a window of its own, so it is looked for among the application's
    // top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* e = qobject_cast<ImageEditorScreen*>(w))
            editor = e;
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->imageInfo().localPath, a.localPath);
    // It loads the full picture from the server.
    ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/image_bytes")).isEmpty(); }));
    EXPECT_EQ(
        remote.requestsTo(QStringLiteral("/admin/api/image_bytes"))[0].query.queryItemValue("path", QUrl::FullyDecoded),
        QStringLiteral("/photos/family/a.jpg"));
    editor->close();
    // Closing may only hide the window. Deleting it keeps it out of topLevelWidgets, where a later
    // search would find it.
    delete editor;
}

} // namespace

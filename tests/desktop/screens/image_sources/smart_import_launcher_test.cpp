// The Photos page's side of Smart Import: opening the dialog, the minimized
// indicator and its poll against a loopback photo server, picking up a run at
// the remote load, and what Done, Reset and Review Rejected do to the page.

#include "image_sources_test_fixture.h"

#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/screens/image_sources/smart_import_dialog.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/json.h"
#include "tests/desktop/services/smart_import/smart_import_test_support.h"
#include "tests/support/image_sources_test_support.h"
#include "tests/support/log_recorder.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace tavelo::testing {
namespace {

// Fixture with two loopback peers: server plays the photo server and vision the AI host the engine
// calls. The route handlers read status, albums and statusFails afresh at each request, so a test
// moves the server to another state by assigning a member, and the page finds out when it next
// asks.
class SmartImportLauncherTest : public ImageSourcesFixture
{
protected:
    SmartImportLauncherTest()
    {
        // The engine's data file goes into the test's temporary directory, set before a page is
        // opened.
        prefs.store.setValue(SmartImportService::kDataPathKey, dir.filePath(QStringLiteral("cache/data.json")));
        smartImport = &engine;
        server.setFallback(HttpAnswer::json("{}"));
        // statusFails is looked at first: while it is set the answer is a 500, whatever status
        // holds.
        server.handle("GET", "/admin/api/smart_import_status", [this](const RecordedRequest&) {
            if (statusFails)
                return HttpAnswer::text("down", 500);
            return HttpAnswer::json(dumpJsonBytes(status));
        });
        server.handle("GET", "/admin/api/smart_albums", [this](const RecordedRequest&) {
            return HttpAnswer::json(dumpJsonBytes(Json{{"albums", albums}}));
        });
    }
    // A test that stops at a failed ASSERT can leave a run going. Cancelling merely asks for the
    // end, so the loop waits up to ten seconds for it. The screen belongs to the base class, whose
    // members outlive the ones declared here, hence the explicit reset.
    ~SmartImportLauncherTest() override
    {
        if (engine.isRunning()) {
            engine.cancel();
            waitFor([this] { return !engine.isRunning(); }, 10000);
        }
        screen.reset(); // before the provider it listens to
    }

    // Called from the initializer of engine, so vision must already be built. The short pause poll
    // and zero waits keep a full run quick.
    static SmartImportService::Options engineOptions(const TestHttpPeer& vision)
    {
        SmartImportService::Options o;
        o.apiHost = vision.baseUrl();
        o.pausePollMs = 5;
        o.yieldMs = 0;
        o.requestSpacingMs = 0;
        return o;
    }

    // Opens the page with the provider already in remote mode, so its first load goes to the
    // server. A status assigned before this call is the one that load sees; one assigned
    // afterwards has to be found by the dialog or the poll.
    ImageSourcesScreen& openRemote()
    {
        runTask(provider.initialize([](const QString&, const QString&) {}, &frames));
        runTask(provider.setMode(ServerMode::remote, server.baseUrl().toString()));
        open(&provider);
        // The remote load ends with the Smart Import check.
        EXPECT_TRUE(waitFor([this] { return !screen->isLoadingRemoteSources(); }));
        settle();
        return *screen;
    }

    // A closed dialog can remain a child of the page for a while, so visibility decides which one
    // counts. Returns null when none is shown, which the tests also use to wait for a dialog to
    // go.
    SmartImportDialog* dialog() const
    {
        for (SmartImportDialog* found : screen->findChildren<SmartImportDialog*>())
            if (found->isVisible())
                return found;
        return nullptr;
    }
    // Finds a named descendant that would show if root did, so same-named widgets on hidden pages
    // are passed over. Returns null when there is no match; check the result wherever its absence
    // is possible.
    template<typename T = QWidget>
    T* shownIn(QWidget* root, const QString& name) const
    {
        for (T* widget : root->findChildren<T*>(name))
            if (widget->isVisibleTo(root))
                return widget;
        return nullptr;
    }
    // Gives "(none)" when the indicator or its label is missing, so a comparison fails with a
    // readable text instead of following a null pointer.
    QString indicatorText(const QString& name) const
    {
        QWidget* indicator = screen->minimizedIndicator();
        auto* label = indicator ? indicator->findChild<QLabel*>(name) : nullptr;
        return label ? label->text() : QStringLiteral("(none)");
    }
    int requestsTo(const QString& path) const { return static_cast<int>(server.requestsTo(path).size()); }

    TestHttpPeer server;
    TestHttpPeer vision;
    FrameManager frames;
    ServerProvider provider{ServerProvider::Options{}};
    // Declared after vision because its options take that peer's address. Members are destroyed in
    // reverse order, so the engine also goes before the peer it calls.
    SmartImportService engine{engineOptions(vision)};
    LogRecorder logs;
    // Idle by default, so a page opened without further setup finds no run to pick up.
    Json status = Json{{"running", false}, {"phase", "idle"}};
    Json albums = Json::array();
    bool statusFails = false;
};

// "Browse Folder" through the server folder browser, as a user goes through
// it: Escape picks nothing; a chosen folder becomes a chip and is counted.
TEST_F(SmartImportLauncherTest, BrowseFolderTakesTheFolderChosenInTheServerBrowser)
{
    server.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/srv/photos", "entries": [
        {"name": "2024", "path": "/srv/photos/2024", "type": "directory", "image_count": 120}]})"));
    // The list of images is empty while count says 120, so the figure the dialog shows cannot come
    // from the length of the list.
    server.answer("GET", "/admin/api/scan_folder", HttpAnswer::json(R"({"count": 120, "images": []})"));
    openRemote();
    screen->smartImportRequested();
    SmartImportDialog* shown = dialog();
    ASSERT_NE(shown, nullptr);
    // The dialog first asks whether an import is already going; clicking waits until that question
    // is settled.
    ASSERT_TRUE(waitFor([&] { return !shown->isCheckingForRunningImport(); }));
    // Clicks the button and waits for a browser that is both visible and done loading its list. On
    // a timeout the result is null, which the callers' ASSERT turns into a failure.
    const auto openBrowser = [&]() -> RemoteFolderBrowserDialog* {
        QTest::mouseClick(shownIn<QPushButton>(shown, QStringLiteral("browseFolder")), Qt::LeftButton);
        RemoteFolderBrowserDialog* found = nullptr;
        waitFor([&] {
            for (RemoteFolderBrowserDialog* browser : shown->findChildren<RemoteFolderBrowserDialog*>())
                if (browser->isVisible() && !browser->isLoading())
                    found = browser;
            return found != nullptr;
        });
        return found;
    };
    // Reads each visible chip's folder from its tooltip, which holds the full path.
    const auto chips = [&] {
        QStringList names;
        for (QFrame* chip : shown->findChildren<QFrame*>(QStringLiteral("folderChip")))
            if (chip->isVisibleTo(shown))
                names << chip->toolTip();
        return names;
    };

    // The QPointer turns null once the browser is deleted, and that is how the test sees it close.
    QPointer<RemoteFolderBrowserDialog> browser = openBrowser();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->windowTitle(), QStringLiteral("Select Folder to Import"));
    QTest::keyClick(browser, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return browser.isNull(); }));
    // One more turn of the event loop lets a late result of the closed browser arrive before the
    // checks that nothing was picked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(chips().isEmpty());
    EXPECT_EQ(requestsTo(QStringLiteral("/admin/api/scan_folder")), 0);

    browser = openBrowser();
    ASSERT_TRUE(browser);
    auto* list = browser->findChild<QListWidget*>(QStringLiteral("folders"));
    ASSERT_TRUE(list && list->count() == 1);
    // An item view takes its mouse events on the viewport, and visualItemRect is in viewport
    // coordinates, so the click goes there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    QTest::mouseClick(browser->findChild<QPushButton*>(QStringLiteral("selectFolder")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown->folderImageCount() == 120; })) << "the folder is counted";
    EXPECT_TRUE(browser.isNull());
    EXPECT_EQ(chips(), QStringList{QStringLiteral("/srv/photos/2024")});
    // The path travels escaped in the query; FullyDecoded makes it comparable with the plain path.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/scan_folder"))
                  .first()
                  .query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
              QStringLiteral("/srv/photos/2024"));
    EXPECT_TRUE(shown->visibleTexts().contains(QStringLiteral("Will process from 1 folder")));
}

// The run is moved from pre_cleanup through auto_albums to complete purely by assigning status.
// Nothing tells the page about these steps, so each change seen below came through a request it
// made itself.
TEST_F(SmartImportLauncherTest, MinimizeLeavesAnIndicatorThatFollowsTheServerToTheEnd)
{
    openRemote();
    EXPECT_EQ(screen->minimizedIndicator(), nullptr) << "nothing runs at the remote load";

    // Set after the page has loaded, so it is the dialog that first meets this run.
    status = Json{{"running", true}, {"phase", "pre_cleanup"}};
    screen->smartImportRequested(); // the header's button
    SmartImportDialog* shown = dialog();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(waitFor([&] { return shown->isRunning(); })) << "the dialog picks the server run up";
    QPushButton* minimize = shownIn<QPushButton>(shown, QStringLiteral("minimize"));
    ASSERT_NE(minimize, nullptr);
    // Counted before the click, so that a request sent by the click itself is already on top of
    // this number.
    const int before = requestsTo(QStringLiteral("/admin/api/smart_import_status"));
    minimize->click();

    EXPECT_TRUE(screen->smartImportMinimized());
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorTitle")), QStringLiteral("Smart Import - Processing"));
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorProgress")), QStringLiteral("Starting..."));
    // This total covers requests to all paths; the next check pins the new one to the status path.
    ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1));
    EXPECT_GT(requestsTo(QStringLiteral("/admin/api/smart_import_status")), before) << "asked at once";
    ASSERT_TRUE(waitFor([this] { return !dialog(); }));

    status = Json{{"running", true}, {"phase", "auto_albums"}, {"processed", 40}, {"total", 50}};
    // The total doubles as the sign that a poll has brought the new status: it becomes 50 with the
    // values checked below.
    ASSERT_TRUE(waitFor([this] { return screen->minimizedTotal() == 50; }));
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorTitle")), QStringLiteral("Smart Import - Creating albums"));
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorProgress")), QStringLiteral("40 / 50"));
    auto* ring = screen->minimizedIndicator()->findChild<Spinner*>(QStringLiteral("indicatorRing"));
    ASSERT_NE(ring, nullptr);
    // 40 of 50 is 0.8. A ring without a fraction yields -1 and fails the check.
    EXPECT_DOUBLE_EQ(ring->fraction().value_or(-1), 0.8);
    const QRect card = screen->minimizedIndicator()->geometry();
    // QRect::right() is the last pixel inside the card, hence the extra 1. On a page 1000 wide, a
    // card ending at pixel 975 leaves 1000 - 975 - 1 = 24.
    EXPECT_EQ(screen->width() - card.right() - 1, 24);
    EXPECT_EQ(screen->height() - card.bottom() - 1, 24);

    // Taken before the run is reported complete, so the reload that follows can be told from
    // earlier ones.
    const int albumLoads = requestsTo(QStringLiteral("/admin/api/smart_albums"));
    // The server's list grows from none to one, so a count of 1 on the page needs a fresh answer.
    albums = Json::array({Json{{"id", "a1"}, {"name", "Pets"}, {"emoji", "🐶"}, {"count", 3}}});
    status = Json{{"running", false}, {"phase", "complete"}};
    ASSERT_TRUE(waitFor([this] { return !screen->smartImportMinimized(); }));
    ASSERT_TRUE(waitFor([&] { return requestsTo(QStringLiteral("/admin/api/smart_albums")) > albumLoads; }));
    ASSERT_TRUE(waitFor([this] { return screen->smartAlbumCount() == 1; })) << "fetched again, not from the cache";
    EXPECT_EQ(screen->minimizedIndicator(), nullptr);
}

TEST_F(SmartImportLauncherTest, ARunningImportFoundAtTheRemoteLoadShowsTheIndicatorAlone)
{
    // Assigned before the page opens, so the remote load itself finds the run.
    status = Json{{"running", true}, {"phase", "ai_analysis"}, {"processed", 10}, {"total", 20}};
    openRemote();
    ASSERT_TRUE(waitFor([this] { return screen->smartImportMinimized(); }));
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorTitle")), QStringLiteral("Smart Import - AI Analysis"));
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorProgress")), QStringLiteral("10 / 20"));

    // A click on the card opens the dialog; the indicator stays under it.
    QTest::mouseClick(screen->minimizedIndicator(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return dialog() != nullptr; }));
    EXPECT_TRUE(screen->smartImportMinimized());

    statusFails = true;
    // More than failures + 1 means at least two further errors. Starting from 0, one logged error
    // is not enough; the second shows that polling went on after the first.
    const int failures = logs.count(QStringLiteral("[SmartImport] Poll error: Failed to get smart import status"));
    ASSERT_TRUE(waitFor([&] {
        return logs.count(QStringLiteral("[SmartImport] Poll error: Failed to get smart import status")) > failures + 1;
    })) << "a failing poll is logged and tried again";
    EXPECT_TRUE(screen->smartImportMinimized()) << "the indicator keeps its last values";
    EXPECT_EQ(indicatorText(QStringLiteral("indicatorProgress")), QStringLiteral("10 / 20"));
    statusFails = false;
    // A cancelled run removes the indicator just as a completed one does: here running is false
    // while the phase is not complete.
    status = Json{{"running", false}, {"phase", "cancelled"}};
    ASSERT_TRUE(waitFor([this] { return !screen->smartImportMinimized(); }));
}

// Starts with two albums on the page, lets a server run finish in the dialog, leaves through
// Review Rejected, and then clears the cache from a new dialog.
TEST_F(SmartImportLauncherTest, ReviewRejectedAndResetAfterAServerRun)
{
    albums = Json::array({Json{{"id", "a1"}, {"name", "Pets"}}, Json{{"id", "a2"}, {"name", "Sea"}}});
    openRemote();
    runTask(screen->_loadSmartAlbums());
    EXPECT_EQ(screen->smartAlbumCount(), 2);

    status = Json{{"running", true}, {"phase", "auto_albums"}};
    SmartImportDialog* shown = screen->_showSmartImportDialog();
    // The dialog has to see the run going before status is switched to complete, otherwise there
    // would be no run for it to finish.
    ASSERT_TRUE(waitFor([&] { return shown->isRunning(); }));
    status = Json{{"running", false}, {"phase", "complete"}};
    // Phase 4 is the finished state, the one that offers Review Rejected and Done.
    ASSERT_TRUE(waitFor([&] { return shown->phase() == 4; }));
    QPushButton* review = shownIn<QPushButton>(shown, QStringLiteral("reviewRejected"));
    ASSERT_NE(review, nullptr);
    ASSERT_TRUE(review->isEnabled()) << "a remote client's run has a Filtered view";
    review->click();
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(screen->selectedSmartAlbum(), QStringLiteral("filtered"));
    ASSERT_TRUE(waitFor([&] { return requestsTo(QStringLiteral("/admin/api/rejected")) == 1; }))
        << "the library shows the Filtered view";

    // Lets the loading begun by the Filtered view finish, so it does not mix with the requests
    // counted next.
    settle();
    albums = Json::array();
    shown = screen->_showSmartImportDialog();
    // A dialog opened after the finished run starts over at phase 0 and does not return to the
    // result.
    ASSERT_EQ(shown->phase(), 0);
    const int loads = requestsTo(QStringLiteral("/admin/api/smart_albums"));
    runTask(shown->_clearCache());
    // The selection was the Filtered view until now; clearing the cache drops it along with the
    // albums.
    EXPECT_EQ(screen->selectedSmartAlbum(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return requestsTo(QStringLiteral("/admin/api/smart_albums")) > loads; }));
    // The page showed two albums and the server now has none, so 0 proves that the new answer was
    // taken over.
    ASSERT_TRUE(waitFor([this] { return screen->smartAlbumCount() == 0; }));
    EXPECT_TRUE(shown->isVisible()) << "the dialog stays open after Reset";
}

TEST_F(SmartImportLauncherTest, DoneInLocalModeRefreshesTheSourcesAndLoadsNoAlbums)
{
    registerSources();
    FolderConfig config;
    // Two photos to start with; the count checked after Done builds on this.
    config.path = photoFolder(QStringLiteral("library"), 2);
    folders->addFolder(config);
    open();
    SmartImportDialog* shown = screen->_showSmartImportDialog();
    ASSERT_NE(shown, nullptr);
    shownIn<QLineEdit>(shown, QStringLiteral("minWidth"))->setText(QStringLiteral("4000")); // all set aside: no AI
    runTask(shown->_startImport());
    ASSERT_EQ(shown->phase(), 4);
    // Disabled after a local run, while the same button is enabled after a remote one.
    EXPECT_FALSE(shownIn<QPushButton>(shown, QStringLiteral("reviewRejected"))->isEnabled());
    // No OpenAI key: no AI pass, no albums, and the result says why.
    auto* needsKey = shownIn<QLabel>(shown, QStringLiteral("albumsNeedKey"));
    ASSERT_NE(needsKey, nullptr);
    EXPECT_EQ(needsKey->text(), QStringLiteral("Smart albums come from the AI pass, which needs an OpenAI key. Add one "
                                               "under Settings → AI, then run Smart Import again."));
    // A refresh still running from the page's opening would make Done's a no-op.
    ASSERT_TRUE(waitFor([this] { return !manager->isRefreshing(); }));
    // Done reads the folder again: a photo added meanwhile joins the library.
    QImage added(64, 48, QImage::Format_RGB32);
    added.fill(Qt::gray);
    ASSERT_TRUE(added.save(QDir(config.path).filePath(QStringLiteral("added.jpg")), "JPG"));
    shownIn<QPushButton>(shown, QStringLiteral("done"))->click();
    EXPECT_FALSE(shown->isVisible());
    // The two photos from the start and the added one make 3. Waiting on the refresh flag alone
    // could pass before the refresh has begun, so the count is part of the condition.
    EXPECT_TRUE(waitFor([this] { return !screen->isRefreshing() && manager->allImages().size() == 3; }));
    EXPECT_EQ(requestsTo(QStringLiteral("/admin/api/smart_albums")), 0);
}

// Follows a real run of the local engine: three pictures, with the AI answers coming from the
// vision peer.
TEST_F(SmartImportLauncherTest, AMinimizedLocalRunFollowsTheEngineUntilItEnds)
{
    registerSources();
    const QString folder = dir.filePath(QStringLiteral("photos"));
    for (int i = 0; i < 3; ++i)
        writeFile(folder, QStringLiteral("p%1.png").arg(i), encodedBytes(noiseImage(200, 150, i + 7)));
    AiCredentials credentials;
    // The key is stored before the page opens, so this run has the AI pass that the keyless test
    // above goes without.
    credentials.openaiApiKey = QStringLiteral("sk-local");
    runTask(
        secrets.store.write(QStringLiteral("ai_credentials"), QString::fromStdString(dumpJson(credentials.toJson()))));
    vision.handle("POST", "/v1/chat/completions", [](const RecordedRequest&) {
        return HttpAnswer::json(chatCompletion(visionAnswer("landscape", 80, 8)));
    });
    open();
    FolderConfig config;
    config.path = folder;
    folders->addFolder(config);
    // Reads the new folder at once, so the three pictures are in the library before the import
    // starts.
    runTask(manager->refreshAllSources());
    ASSERT_EQ(manager->allImages().size(), 3);

    SmartImportDialog* shown = screen->_showSmartImportDialog();
    // The pictures are 200 by 150, so minimums of 100 let all three through.
    shownIn<QLineEdit>(shown, QStringLiteral("minWidth"))->setText(QStringLiteral("100"));
    shownIn<QLineEdit>(shown, QStringLiteral("minHeight"))->setText(QStringLiteral("100"));
    // Does not wait for the import to finish, unlike runTask, so the test can act while the run is
    // going.
    startGuarded(shown->_startImport());
    ASSERT_TRUE(engine.isRunning());
    // With no waiting between requests the run could end before the checks; paused, it stays
    // unfinished until resume().
    engine.pause();
    shownIn<QPushButton>(shown, QStringLiteral("minimize"))->click();
    EXPECT_TRUE(screen->smartImportMinimized());
    ASSERT_NE(screen->minimizedIndicator(), nullptr);
    EXPECT_EQ(screen->minimizedTotal(), 3) << "the engine's counts";
    EXPECT_EQ(requestsTo(QStringLiteral("/admin/api/smart_import_status")), 0) << "no server to ask";
    ASSERT_TRUE(waitFor([this] { return !dialog(); }));

    engine.resume();
    // Allows more time than the other waits, since the whole run over three pictures still lies
    // ahead.
    ASSERT_TRUE(waitFor([this] { return !screen->smartImportMinimized(); }, 20000)) << "gone when the run ends";
    EXPECT_EQ(screen->minimizedIndicator(), nullptr);
    EXPECT_FALSE(engine.isRunning());
    // No dialog shows the result: the page says what the run made.
    ASSERT_GT(engine.lastAlbumCount(), 0);
    WindowNoticeHost* notices = WindowNoticeHost::find(screen.get());
    ASSERT_NE(notices, nullptr);
    // The expected number comes from the engine, so the test does not depend on how many albums
    // the rules make of three pictures.
    EXPECT_EQ(notices->text(),
              QStringLiteral("Smart Import complete: %1 smart albums created").arg(engine.lastAlbumCount()));
    EXPECT_EQ(notices->current()->kind, Notice::Kind::success);
    settle(); // the end reads the sources again, as Done does
}

} // namespace
} // namespace tavelo::testing

// The Photos page in remote mode against a loopback photo server: the load
// sequence, the Remote Folders and Smart Albums cards, attaching an album to
// a frame, and the library's chips, tiles, hover actions and photo actions.

#include "image_sources_test_fixture.h"

#include "tavelo_desktop/screens/image_sources/burst_group_dialog.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/screens/image_sources/remote_library_dialogs.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace tavelo::testing {
namespace {

// Builds one entry of the image listing. photo("b1", "s1", "g1", 2) has the id b1, the path
// /srv/b1, the group g1 and two alternates. The path differs from the id, so a test can tell which
// of the two was sent.
Json photo(const QString& id, const QString& source, std::optional<QString> group = std::nullopt, int alternates = 0)
{
    Json json{{"id", id.toStdString()}, {"source", source.toStdString()}, {"local_path", ("/srv/" + id).toStdString()}};
    // Without a group the key is left out altogether instead of being sent as null; the number of
    // alternates is written either way, as 0 by default.
    if (group)
        json["burst_group_id"] = group->toStdString();
    json["alternates_count"] = alternates;
    return json;
}

// Numbers the albums from 1 and uses the number as the photo count too: albumsOf(2) gives a1 with
// 1 photo and a2 with 2. A count of 0 gives an empty array, not null.
Json albumsOf(int count)
{
    Json albums = Json::array();
    for (int i = 1; i <= count; ++i)
        albums.push_back(Json{{"id", "a" + std::to_string(i)}, {"name", "Album " + std::to_string(i)}, {"count", i}});
    return albums;
}

// Runs the real screen, manager and provider against a scripted server. The handlers read the
// fixture's fields when a request comes in, so a test changes the "server" by assigning a field
// and then has the screen load again. What the screen asked for is read back from the recorded
// requests, and the dialogs are replaced unless a test wants the real ones.
class RemoteLibraryTest : public ImageSourcesFixture
{
protected:
    RemoteLibraryTest()
    {
        ImageSourceManager::Options options;
        // Leaves the photos in the order the server listed them. The tests address tiles by row
        // and would fail at random with a real shuffle.
        options.shuffle = [](QList<TaveloImageInfo>&) {};
        // The age of the album cache is measured on this clock, so a test moves time forward
        // instead of waiting.
        options.clock = &clock;
        manager = std::make_unique<ImageSourceManager>(options);

        // Anything not scripted below succeeds with an empty object, such as the import status, a
        // removed source or an album added to a frame. A test scripts those paths only when it
        // needs another answer.
        server.setFallback(HttpAnswer::json("{}"));
        // The flag is read on each request, so one test can take the listing from working to
        // failing and back without scripting it anew.
        server.handle("GET", "/admin/api/sources", [this](const RecordedRequest&) {
            return sourcesFail ? HttpAnswer::text("sources are down", 500)
                               : HttpAnswer::json(dumpJsonBytes(Json{{"sources", sources}}));
        });
        // Filters as the server would: with p1 and p2 in s1 and p3 in s2, a request for s1 lists
        // two photos and a request without a source lists three.
        server.handle("GET", "/admin/api/images", [this](const RecordedRequest& request) {
            // An absent query item reads as an empty string, which the loop below takes as "no
            // filter".
            const QString source = request.query.queryItemValue(QStringLiteral("source_id"));
            Json listed = Json::array();
            for (const Json& image : images)
                if (source.isEmpty() || jsonQString(image, "source") == source)
                    listed.push_back(image);
            return HttpAnswer::json(dumpJsonBytes(Json{{"images", listed}}));
        });
        // The two counts travel with the albums, so the review rows can change only when this
        // listing is fetched again.
        server.handle("GET", "/admin/api/smart_albums", [this](const RecordedRequest&) {
            return HttpAnswer::json(dumpJsonBytes(
                Json{{"albums", albums}, {"filtered_count", filteredCount}, {"rejected_count", rejectedCount}}));
        });
        server.handle("GET", "/admin/api/rejected",
                      [this](const RecordedRequest&) { return HttpAnswer::json(dumpJsonBytes(rejected)); });
        server.handle("GET", "/admin/api/frames",
                      [this](const RecordedRequest&) { return HttpAnswer::json(dumpJsonBytes(frames)); });
        // What this answer holds decides how a rejection goes on: a filled "similar_images" list
        // brings up the question, while a missing or empty one does not.
        server.handle("POST", "/admin/api/reject",
                      [this](const RecordedRequest&) { return HttpAnswer::json(dumpJsonBytes(rejectAnswer)); });
        // Reports as many rejected photos as the request named, so the number in the notice proves
        // how many paths were sent: 12 paths read "Rejected 12 similar images".
        server.handle("POST", "/admin/api/reject_similar", [](const RecordedRequest& request) {
            const Json body = parseJson(request.body).value_or(Json::object());
            return HttpAnswer::json(dumpJsonBytes(Json{{"rejected_count", body["paths"].size()}}));
        });
        // Answers any group with the same three photos. Only the second has a name; the third has
        // none, so that the fallback to the last part of its path can be tested.
        server.handle("GET", "/admin/api/burst_alternates", [](const RecordedRequest&) {
            return HttpAnswer::json(dumpJsonBytes(
                Json{{"alternates",
                      Json::array({Json{{"path", "/srv/b1"}, {"is_best_pick", true}},
                                   Json{{"path", "/srv/b1-2"}, {"name", "Second"}}, Json{{"path", "/srv/b1-3"}}})}}));
        });
    }
    // The screen belongs to the base class, whose members are destroyed after the ones declared
    // here. It uses the provider and the server, so it has to go while they still exist.
    ~RemoteLibraryTest() override { screen.reset(); }

    // Starts from the base fixture's replacements and changes the two dialogs the remote mode
    // opens. The screen receives the result when it is built, so realDialogs must be set before
    // openRemote() is called; a later change has no effect.
    ImageSourcesScreen::Seams seams()
    {
        ImageSourcesScreen::Seams seams = ImageSourcesFixture::seams();
        if (realDialogs) {
            // The application's group dialog, counted once its opener has gone on.
            seams.showBurstGroup = [this](QWidget* parent, BurstGroupRequest request) -> QCoro::Task<> {
                // The real dialog's task ends when the dialog has closed. Counting after the await
                // therefore tells a test that whoever opened the dialog can go on, which the
                // dialog's disappearance alone would not show.
                QCoro::Task<> showing =
                    ImageSourcesScreen::applicationSeams().showBurstGroup(parent, std::move(request));
                co_await std::move(showing);
                ++groupDialogsEnded;
            };
            return seams;
        }
        // Keeps the request and returns at once, as if the dialog had been opened and closed. A
        // test then calls the callbacks stored in it by hand.
        seams.showBurstGroup = [this](QWidget*, BurstGroupRequest request) -> QCoro::Task<> {
            burstRequests.append(std::move(request));
            co_return;
        };
        // Stands in for a user who picks folderToAdd without delay. It awaits the add before it
        // answers true, so the folder has been sent and the sources loaded by the time the opener
        // goes on.
        seams.addServerFolder = [this](QWidget*, std::shared_ptr<ServerHandle>,
                                       ImageSourcesScreen::Seams::AddFolder onAdd) -> QCoro::Task<bool> {
            ++folderBrowsers;
            QCoro::Task<> adding = onAdd(folderToAdd.first, folderToAdd.second);
            co_await std::move(adding);
            co_return true;
        };
        return seams;
    }

    // Brings the provider into remote mode first, builds the screen on it and waits for the first
    // load. Fields that should shape that load have to be set beforehand; later changes need a
    // reload from the test.
    ImageSourcesScreen& openRemote()
    {
        runTask(provider.initialize([](const QString&, const QString&) {}, &frameManager));
        runTask(provider.setMode(ServerMode::remote, server.baseUrl().toString()));
        // Forgets what connecting asked for, so the recorded requests begin with the screen's own.
        server.clearRequests();
        ImageSourcesScreen::Services services{*manager, *exclusions, &provider, prefs.store, secrets.store, nullptr};
        services.server = testing::handleOver(provider);
        screen = std::make_unique<ImageSourcesScreen>(services, seams());
        screen->resize(1400, 900);
        screen->show();
        // An EXPECT and not an ASSERT, because an ASSERT returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(waitFor([this] { return !screen->isLoadingRemoteSources(); }));
        settle();
        return *screen;
    }

    // Visibility is judged relative to the screen, so a widget inside a hidden card is left out,
    // but the state of the window itself does not matter. Hidden widgets can still exist, so a
    // plain findChildren would count too many.
    QList<QWidget*> shown(const QString& name) const
    {
        QList<QWidget*> widgets;
        for (QWidget* widget : screen->findChildren<QWidget*>(name))
            if (widget->isVisibleTo(screen.get()))
                widgets << widget;
        return widgets;
    }
    QWidget* card(const QString& name) const { return find(name); }
    // The cast is unchecked and relies on widgets named "chip" being push buttons.
    QStringList chips() const
    {
        QStringList texts;
        for (QWidget* chip : shown(QStringLiteral("chip")))
            texts << static_cast<QPushButton*>(chip)->text();
        return texts;
    }
    // Returns the methods used on one exact path, in the order they were recorded. {"POST", "GET"}
    // thus means that something was sent and the list then read again.
    QStringList paths(const QString& path) const
    {
        QStringList methods;
        for (const RecordedRequest& request : server.requests())
            if (request.path == path)
                methods << QString::fromLatin1(request.method);
        return methods;
    }
    // Counts since the last clearRequests(), whatever the method, so tests either clear first or
    // compare with an earlier count.
    int count(const QString& path) const { return static_cast<int>(server.requestsTo(path).size()); }
    WindowNoticeHost* notices() const { return WindowNoticeHost::find(screen.get()); }
    // The notice shown now; empty before the first one made the bar.
    QString noticeText() const { return notices() ? notices()->text() : QString(); }
    QStringList hoverLabels(int row) const
    {
        QStringList labels;
        for (const auto& action : screen->grid()->hoverActions(row))
            labels << action.label;
        return labels;
    }
    // The pointer over a point of the grid, and a click there, as the grid receives them.
    void pointerAt(const QPoint& point, QEvent::Type type = QEvent::MouseMove)
    {
        // In a scroll area the mouse events go to the viewport, and tile rectangles are used in
        // its coordinates without conversion.
        QWidget* viewport = screen->grid()->viewport();
        // Follows Qt's rules for mouse events: a move names no button, while a press and a release
        // both name the left one.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        // The held buttons describe the state after the event, so the left button counts as held
        // at the press and no longer at the release.
        const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, point, viewport->mapToGlobal(point), button, held, Qt::NoModifier);
        // Delivered directly and handled before this returns, so the event has to live no longer
        // than this function.
        QCoreApplication::sendEvent(viewport, &event);
    }
    // Goes through the screen's own selection. The review views are chosen the same way, with
    // "filtered" or "rejected" in place of an album's id.
    void selectAlbum(std::optional<QString> id)
    {
        runTask(screen->_selectSmartAlbum(std::move(id)));
        settle();
    }
    // Waits until a visible dialog of this type exists under `in`, or under the screen when none
    // is given. Returns null when the wait runs out, so a caller has to check before using it. If
    // several are visible, the last one found is returned.
    template<typename Dialog>
    Dialog* waitForDialog(QWidget* in = nullptr) const
    {
        Dialog* found = nullptr;
        waitFor([&] {
            // Checks visibility because a dialog that was closed but not yet deleted is still a
            // child and must not be taken for the new one.
            for (Dialog* dialog : (in ? in : screen.get())->findChildren<Dialog*>())
                if (dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        });
        return found;
    }

    // Members are destroyed in reverse order. The provider was given the frame manager's address
    // and connects to the server, so it stands after both and goes first.
    TestHttpPeer server;
    FakeClock clock;
    FrameManager frameManager;
    ServerProvider provider{ServerProvider::Options{}};
    // From here on come the values the handlers answer with. They start as empty arrays or objects
    // of the right kind, so an untouched field gives a valid, empty listing.
    Json sources = Json::array();
    Json images = Json::array();
    Json albums = Json::array();
    Json rejected = Json::object();
    Json frames = Json::array();
    Json rejectAnswer = Json::object();
    int filteredCount = 0;
    int rejectedCount = 0;
    bool sourcesFail = false;
    QList<BurstGroupRequest> burstRequests;
    // Holds the folder's path first and the display name second, the order in which the add
    // callback takes them. An empty name means that the user typed none.
    QPair<QString, QString> folderToAdd;
    int folderBrowsers = 0;
    bool realDialogs = false; // the application's dialogs instead of the answers above
    int groupDialogsEnded = 0;
};

// --- loading and the Sources panel ---------------------------------------------------------

TEST_F(RemoteLibraryTest, AnUnreachedServersFoldersAreNotBrowsed)
{
    // The server stops before the provider is switched to it, so the switch ends in a connection
    // error and the screen opens without a remote server behind it.
    server.stop();
    openRemote();
    ASSERT_TRUE(provider.connectionError().has_value());
    auto* add = find<QPushButton>(QStringLiteral("addRemoteFolder"));
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(add->isEnabled());
    // Calls the action directly, past the disabled button. The action has to refuse by itself as
    // well, with a notice and without opening the browser.
    runTask(screen->_addRemoteFolder());
    EXPECT_EQ(folderBrowsers, 0) << "no browser on the in-process stand-in";
    EXPECT_TRUE(noticeText().startsWith(QStringLiteral("Can't reach your server: "))) << noticeText().toStdString();
}

// Compares the whole sequence of requests, so a missing, repeated or reordered step fails.
// Afterwards the sources are made to fail and then to work again, to see the error appear in the
// note box and go away.
TEST_F(RemoteLibraryTest, TheLoadAsksSourcesImagesAlbumsThenTheImportStatusAndAFailureStaysInTheNoteBox)
{
    sources = Json::array({Json{{"id", "s1"}, {"name", "Photos"}, {"path", "/srv/photos"}}});
    openRemote();
    QStringList order;
    // Thumbnails are asked for by the tiles and not by the load sequence, so they are left out of
    // the comparison.
    for (const RecordedRequest& request : server.requests())
        if (request.path != QStringLiteral("/admin/api/thumbnail"))
            order << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    EXPECT_EQ(order, (QStringList{"GET /admin/api/sources", "GET /admin/api/images", "GET /admin/api/smart_albums",
                                  "GET /admin/api/smart_import_status"}));
    EXPECT_EQ(shown(QStringLiteral("remoteFolderRow")).size(), 1);
    EXPECT_EQ(text(QStringLiteral("infoText")),
              QStringLiteral("Add folders from the remote server to display on your frames."));

    // A failed load must not keep the old row: the list becomes empty, the card reads as if there
    // were no folders, and the note box gives the reason in place of its usual hint.
    sourcesFail = true;
    runTask(screen->_loadRemoteSources());
    settle();
    EXPECT_TRUE(shown(QStringLiteral("remoteFolderRow")).isEmpty());
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card(QStringLiteral("remoteFoldersCard"))),
              QStringLiteral("No folders added"));
    EXPECT_TRUE(text(QStringLiteral("infoText")).startsWith(QStringLiteral("Failed to get sources")));
    EXPECT_TRUE(find(QStringLiteral("infoText"))->property("isError").toBool()) << "in red";

    // The error flag is kept as a property of the label, so it has to be taken back explicitly
    // when a load succeeds.
    sourcesFail = false;
    runTask(screen->_loadRemoteSources());
    settle();
    EXPECT_FALSE(find(QStringLiteral("infoText"))->property("isError").toBool()) << "the next load clears it";
}

// Three kinds of source: a folder in "path", none at all, and a folder in config.directory. The
// card's title counts all three sources, its description and rows only the two with a folder,
// while the chips also offer the one without.
TEST_F(RemoteLibraryTest, FolderSourcesAreListedWithTheirCountsAndEverySourceGetsAChip)
{
    sources = Json::array({Json{{"id", "s1"}, {"name", "Photos"}, {"path", "/srv/photos"}},
                           Json{{"id", "cloud"}, {"name", "Cloud"}, {"path", ""}},
                           Json{{"id", "s2"}, {"name", "Trips"}, {"config", Json{{"directory", "/srv/trips"}}}}});
    // The numbers on rows and chips are counted from these photos: two in s1, one in s2 and none
    // for the cloud source, which gives 3 for "All".
    images = Json::array({photo("p1", "s1"), photo("p2", "s1"), photo("p3", "s2")});
    openRemote();
    QWidget* folders = card(QStringLiteral("remoteFoldersCard"));
    EXPECT_EQ(text(QStringLiteral("cardTitle"), folders), QStringLiteral("Remote Folders (3)"));
    EXPECT_EQ(text(QStringLiteral("cardDescription"), folders), QStringLiteral("2 folders"));
    QStringList rows;
    // Joins each row's id and badge into one text, such as "s1=2", so one comparison covers order,
    // ids and counts.
    for (QWidget* row : shown(QStringLiteral("remoteFolderRow")))
        rows << row->property("sourceId").toString() + QLatin1Char('=')
                    + row->findChild<QLabel*>(QStringLiteral("countBadge"))->text();
    EXPECT_EQ(rows, (QStringList{"s1=2", "s2=1"})) << "the source without a folder is not listed";
    EXPECT_EQ(text(QStringLiteral("libraryTitle")), QStringLiteral("Remote Library"));
    EXPECT_EQ(chips(), (QStringList{"All (3)", "Photos (2)", "Cloud (0)", "Trips (1)"}));

    // One source shown: the other chips count 0.
    static_cast<QPushButton*>(shown(QStringLiteral("chip")).at(1))->click();
    // Waits for the size as well as for the end of loading. Just after the click the load may not
    // have begun, and "not loading" would then be true with the old three photos still shown.
    ASSERT_TRUE(waitFor([this] { return !screen->isLoadingRemoteImages() && screen->remoteImages().size() == 2; }));
    settle();
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/images")).last().query.queryItemValue("source_id"), "s1");
    // The counts come from the photos now loaded. With s1's two photos in memory, "Trips" drops
    // from 1 to 0 although the server still has its photo.
    EXPECT_EQ(chips(), (QStringList{"All (2)", "Photos (2)", "Cloud (0)", "Trips (0)"}));

    // One folder has to read in the singular. With no source at all, further down, the title loses
    // its bracketed number and the description changes to a sentence of its own.
    sources = Json::array({Json{{"id", "s1"}, {"name", "Photos"}, {"path", "/srv/photos"}}});
    runTask(screen->_loadRemoteSources());
    settle();
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card(QStringLiteral("remoteFoldersCard"))),
              QStringLiteral("1 folder"));
    sources = Json::array();
    runTask(screen->_loadRemoteSources());
    settle();
    EXPECT_EQ(text(QStringLiteral("cardTitle"), card(QStringLiteral("remoteFoldersCard"))),
              QStringLiteral("Remote Folders"));
    EXPECT_EQ(text(QStringLiteral("cardDescription"), card(QStringLiteral("remoteFoldersCard"))),
              QStringLiteral("No folders added"));
}

// Adding has to send one POST and then load again; removing has to send one DELETE, and to load
// again only if the server agreed. A refused removal leaves its reason in the note box.
TEST_F(RemoteLibraryTest, AddingAFolderSendsItsNameAndRemovingOneDeletesItAndReloads)
{
    openRemote();
    struct Case {
        QString displayName;
        std::string id, name;
    };
    // Without a display name, the whole path becomes the id and its last part the name. With "
    // Holiday " the blanks are trimmed and "Holiday" serves as both.
    for (const Case& c :
         {Case{QString(), "/srv/photos/2024", "2024"}, Case{QStringLiteral("  Holiday "), "Holiday", "Holiday"}}) {
        server.clearRequests();
        folderToAdd = {QStringLiteral("/srv/photos/2024"), c.displayName};
        QPushButton* add = find<QPushButton>(QStringLiteral("addRemoteFolder"));
        ASSERT_NE(add, nullptr);
        ASSERT_TRUE(add->isEnabled());
        add->click();
        ASSERT_TRUE(waitFor(
            [this] {
                // Two library requests are expected: one from the load that follows the add and
                // one from the opener after the browser has closed. Both loading flags must be
                // down too, or the next round would start in the middle of a load.
                return count(QStringLiteral("/admin/api/images")) == 2 && !screen->isLoadingRemoteSources()
                       && !screen->isLoadingRemoteImages();
            },
            15000))
            << "the load, then the library again";
        settle();
        const QList<RecordedRequest> posts = server.requestsTo(QStringLiteral("/admin/api/sources"));
        // Guards the first() calls below, which need a request to be there.
        ASSERT_FALSE(posts.isEmpty());
        EXPECT_EQ(posts.first().method, "POST");
        const Json body = *parseJson(posts.first().body);
        EXPECT_EQ(body["id"], c.id);
        EXPECT_EQ(body["name"], c.name);
        EXPECT_EQ(body["type"], "local_folder");
        EXPECT_EQ(body["config"], (Json{{"directory", "/srv/photos/2024"}}));
        // The scripted server does not store the new folder, so only the order is checked here:
        // the folder is sent first and the sources are read afterwards.
        EXPECT_EQ(paths(QStringLiteral("/admin/api/sources")), (QStringList{"POST", "GET"})) << "then the load";
    }

    // The id contains a blank, so it has to be encoded in the address of the DELETE request and
    // must arrive at the server as "Trips 2024" again.
    sources = Json::array({Json{{"id", "Trips 2024"}, {"name", "Trips"}, {"path", "/srv/trips"}}});
    runTask(screen->_loadRemoteSources());
    settle();
    server.clearRequests();
    // Refuses a single removal. The next one finds this answer used up and gets the fallback's
    // success.
    server.answerOnce("DELETE", "/admin/api/sources/Trips 2024", HttpAnswer::text("busy", 409));
    shown(QStringLiteral("remoteFolderRow")).first()->findChild<QToolButton*>(QStringLiteral("remove"))->click();
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_EQ(server.requests().first().method, "DELETE");
    EXPECT_EQ(server.requests().first().path, QStringLiteral("/admin/api/sources/Trips 2024"));
    // The error is shown some time after the request was answered, so it is waited for; the
    // label's text is printed if it never comes.
    EXPECT_TRUE(waitFor([this] {
        return text(QStringLiteral("infoText")).startsWith(QStringLiteral("Failed to remove source: "));
    })) << text(QStringLiteral("infoText")).toStdString();

    server.clearRequests();
    runTask(screen->_removeRemoteSource(QStringLiteral("Trips 2024")));
    settle();
    // The DELETE went to the path of the source itself, so the list's own path has a single GET,
    // the reload.
    EXPECT_EQ(paths(QStringLiteral("/admin/api/sources")), (QStringList{"GET"})) << "reloaded after the removal";
}

// The Remote Folders card's "Add" through the server folder browser in adding
// mode, as a user goes through it: closing it adds nothing; choosing a folder
// sends it with its name and the library reloads once the browser has closed.
TEST_F(RemoteLibraryTest, AddOpensTheFolderBrowserWhoseChosenFolderIsAddedAndReloaded)
{
    // Has to be set before openRemote(), which is where the screen receives its dialogs.
    realDialogs = true;
    server.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/srv/photos", "entries": [
        {"name": "2024", "path": "/srv/photos/2024", "type": "directory", "image_count": 3}]})"));
    openRemote();
    // Clicks the card's button and waits for the browser and its first listing. It returns null if
    // no browser appears, which the callers check before going on.
    const auto openBrowser = [this]() -> RemoteFolderBrowserDialog* {
        QTest::mouseClick(find<QPushButton>(QStringLiteral("addRemoteFolder")), Qt::LeftButton);
        auto* dialog = waitForDialog<RemoteFolderBrowserDialog>();
        if (dialog)
            waitFor([dialog] { return !dialog->isLoading(); });
        return dialog;
    };

    // A QPointer becomes null when the dialog is deleted. That is how the test sees the browser go
    // without touching a dead object.
    QPointer<RemoteFolderBrowserDialog> dialog = openBrowser();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("selectFolder"))->text(),
              QStringLiteral("Add Selected Folder"));
    server.clearRequests();
    QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("close")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));
    // Gives a wrongly started add the time to reach the server before its absence is checked.
    settle();
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/admin/api/sources")).isEmpty()) << "closed: nothing is added";
    EXPECT_EQ(count(QStringLiteral("/admin/api/images")), 0);

    dialog = openBrowser();
    ASSERT_TRUE(dialog);
    auto* list = dialog->findChild<QListWidget*>(QStringLiteral("folders"));
    // There must be exactly one row: the next line takes the rectangle of item 0, which would be
    // null in an empty list.
    ASSERT_TRUE(list && list->count() == 1);
    // The click goes to the viewport because the rectangle of an item is in the viewport's
    // coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("displayName")), QStringLiteral("Holiday"));
    server.clearRequests();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("selectFolder")), Qt::LeftButton);
    // All three parts are needed: the dialog is gone, both library requests were made, and the
    // last one has been dealt with.
    ASSERT_TRUE(waitFor([&] {
        return dialog.isNull() && count(QStringLiteral("/admin/api/images")) == 2 && !screen->isLoadingRemoteImages();
    })) << "the browser closes; the sources load, then the opener loads the library again";
    EXPECT_EQ(paths(QStringLiteral("/admin/api/sources")), (QStringList{"POST", "GET"}));
    const QList<RecordedRequest> posts = server.requestsTo(QStringLiteral("/admin/api/sources"));
    ASSERT_FALSE(posts.isEmpty());
    EXPECT_EQ(posts.first().method, "POST");
    const Json body = *parseJson(posts.first().body);
    EXPECT_EQ(body["name"], "Holiday");
    EXPECT_EQ(body["config"], (Json{{"directory", "/srv/photos/2024"}}));
}

// --- smart albums ---------------------------------------------------------------------------------

TEST_F(RemoteLibraryTest, TheAlbumsCardListsSixAlbumsAndTheReviewRowsOnlyWithAlbumsAndCounts)
{
    // One set of server numbers and what the card has to show for it: the album rows, the text of
    // the "more" line and the review rows.
    struct Case {
        int albums, filtered, rejected;
        int rows;
        QString more;
        QStringList review;
    };
    // Seven albums show six rows and "+1 more albums"; exactly six show no such line. A review row
    // needs a count above zero, so 3 and 0 give "filtered" alone. Without albums both review rows
    // stay away, even with counts of 3 and 4.
    const QList<Case> cases{
        {7, 0, 0, 6, QStringLiteral("+1 more albums"), {}},
        {6, 3, 0, 6, QStringLiteral("(none)"), {"filtered"}},
        {2, 3, 4, 2, QStringLiteral("(none)"), {"filtered", "rejected"}},
        {0, 3, 4, 0, QStringLiteral("(none)"), {}},
    };
    openRemote();
    for (const Case& c : cases) {
        albums = albumsOf(c.albums);
        filteredCount = c.filtered;
        rejectedCount = c.rejected;
        // Without this the manager would answer from its cache and each case would see the albums
        // of the first load.
        manager->invalidateSmartAlbumCache();
        runTask(screen->_loadSmartAlbums());
        settle();
        QWidget* albumsCard = card(QStringLiteral("smartAlbumsCard"));
        EXPECT_EQ(shown(QStringLiteral("albumRow")).size(), c.rows) << c.albums;
        EXPECT_EQ(text(QStringLiteral("moreAlbums"), albumsCard), c.more) << c.albums;
        QStringList review;
        for (QWidget* row : shown(QStringLiteral("reviewRow")))
            review << row->property("viewId").toString();
        EXPECT_EQ(review, c.review) << c.albums;
        EXPECT_EQ(text(QStringLiteral("cardDescription"), albumsCard),
                  c.albums ? QStringLiteral("%1 AI-generated albums").arg(c.albums)
                           : QStringLiteral("Run Smart Import to create"));
    }
}

// Two caches with different rules. The album list expires with time, while the photos of an album
// stay until the cache is invalidated. Both are followed by counting requests at the server.
TEST_F(RemoteLibraryTest, AlbumsAreCachedFor300SecondsAndTheirPhotosUntilInvalidated)
{
    albums = albumsOf(2);
    openRemote();
    // This one request comes from the load in openRemote(); the call right after it must not add
    // another.
    EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums")), 1);
    runTask(screen->_loadSmartAlbums());
    // The limit is inclusive: at an age of exactly 300 seconds the list is still reused, and one
    // second more, at 301, makes it fetched again.
    clock.advanceSeconds(300);
    runTask(screen->_loadSmartAlbums());
    EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums")), 1) << "reused within 300 s";
    clock.advanceSeconds(1);
    runTask(screen->_loadSmartAlbums());
    EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums")), 2) << "fetched again after";

    server.answer("GET", "/admin/api/smart_albums/a1/images",
                  HttpAnswer::json(dumpJsonBytes(Json{{"images", Json::array({Json{{"path", "/srv/x.jpg"},
                                                                                   {"filename", "x.jpg"},
                                                                                   {"burst_group_id", "g1"},
                                                                                   {"alternates_count", 2},
                                                                                   {"keeper_score", 7}}})}})));
    selectAlbum(QStringLiteral("a1"));
    ASSERT_EQ(screen->remoteImages().size(), 1);
    // Album photos come in another form than library photos. The path becomes the id, the file
    // name the description, and the source is the fixed word "smart_album".
    const TaveloImageInfo first = screen->remoteImages().first();
    EXPECT_EQ(first.id, QStringLiteral("/srv/x.jpg"));
    EXPECT_EQ(first.source, QStringLiteral("smart_album"));
    EXPECT_EQ(first.description, QStringLiteral("x.jpg"));
    EXPECT_EQ(first.alternatesCount, 2);
    selectAlbum(QStringLiteral("a1")); // a second selection: from the cache
    EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums/a1/images")), 1);
    // Dropping the album cache drops the photos kept for the albums too, so the same selection
    // asks the server a second time.
    manager->invalidateSmartAlbumCache();
    selectAlbum(QStringLiteral("a1"));
    EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums/a1/images")), 2);
}

// The "filtered" view is put together from two lists of one answer, and the user's own rejections
// are left out. Its row works as a switch: a tap selects the view, another tap goes back to the
// whole library.
TEST_F(RemoteLibraryTest, TheFilteredViewListsPreFilterBeforeJunkAndASecondTapReturnsToTheLibrary)
{
    albums = albumsOf(1);
    filteredCount = 3;
    images = Json::array({photo("p1", "s1")});
    // The junk list stands first here and still has to come last in the view. Of the two texts,
    // "reason" wins over "details": f1 has both and reads "blurry", while j1 has only details and
    // reads "a receipt".
    rejected = Json{{"ai_junk", Json::array({Json{{"path", "/srv/j1"}, {"details", "a receipt"}}})},
                    {"pre_filter", Json::array({Json{{"path", "/srv/f1"}, {"reason", "blurry"}, {"details", "x"}},
                                                Json{{"path", "/srv/f2"}, {"reason", "too small!!!!"}}})},
                    {"user_rejected", Json::array({Json{{"path", "/srv/r1"}, {"reason", "mine"}}})}};
    openRemote();
    // The rejected count is 0 here, so the first review row is the only one and belongs to the
    // filtered view.
    QWidget* filteredRow = shown(QStringLiteral("reviewRow")).first();
    QTest::mouseClick(filteredRow, Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return screen->remoteImages().size() == 3; }));
    settle();
    QStringList listed;
    for (const TaveloImageInfo& image : screen->remoteImages())
        listed << image.id + QLatin1Char('=') + image.description.value_or(QString());
    EXPECT_EQ(listed, (QStringList{"/srv/f1=blurry", "/srv/f2=too small!!!!", "/srv/j1=a receipt"}));
    // A reason of 12 characters shows whole, one of 13 is cut.
    EXPECT_EQ(screen->grid()->tile(0).badgeText, QStringLiteral("blurry"));
    // "too small!!!!" is one character over the limit. The first twelve, "too small!!!", stay and
    // three dots are added, while the description in the list above keeps the whole text.
    EXPECT_EQ(screen->grid()->tile(1).badgeText, QStringLiteral("too small!!!..."));
    EXPECT_EQ(screen->grid()->tile(2).badgeText, QStringLiteral("a receipt"));
    // The row is looked up again instead of reusing the earlier pointer, which may belong to a row
    // that has since been replaced.
    EXPECT_TRUE(shown(QStringLiteral("reviewRow")).first()->property("selected").toBool());
    EXPECT_EQ(chips().first(), QStringLiteral("All (3)"));

    server.clearRequests();
    QTest::mouseClick(shown(QStringLiteral("reviewRow")).first(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return screen->remoteImages().size() == 1; }));
    EXPECT_EQ(screen->selectedSmartAlbum(), std::nullopt);
    // The request has no source filter, so the way back leads to the whole library and not to a
    // single source.
    EXPECT_FALSE(server.requestsTo(QStringLiteral("/admin/api/images")).first().query.hasQueryItem("source_id"));
}

// --- an album on a frame ----------------------------------------------------------------------------

TEST_F(RemoteLibraryTest, AddingAnAlbumToAFrameAsksForTheFrameAndSendsTheAlbumSource)
{
    // This album has an emoji, so the label sent to the frame can be told apart from the bare name
    // used in the dialog's title and the notices.
    albums = Json::array({Json{{"id", "a1"}, {"name", "Pets"}, {"emoji", "🐶"}, {"count", 4}}});
    openRemote();
    const Json album = albums[0];

    // With no frame registered the action ends by itself with a notice, so it can be run to its
    // end here; no dialog may have been opened.
    runTask(screen->_addSmartAlbumToFrame(album));
    EXPECT_EQ(noticeText(), QStringLiteral("No frames registered yet"));
    EXPECT_TRUE(screen->findChildren<FrameChoiceDialog*>().isEmpty());

    frames = Json::array(
        {Json{{"id", "f1"}, {"name", "Kitchen"}, {"orientation", "landscape"}}, Json{{"id", "f2"}, {"name", ""}}});
    // Started and not run to its end, because it now waits for a choice in the dialog and the test
    // has to make that choice.
    startGuarded(screen->_addSmartAlbumToFrame(album));
    auto* dialog = waitForDialog<FrameChoiceDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add \"Pets\" to Frame"));
    QStringList names;
    for (QLabel* name : dialog->findChildren<QLabel*>(QStringLiteral("frameName")))
        names << name->text();
    EXPECT_EQ(names, (QStringList{"Kitchen", "f2"})) << "the identifier stands in for an empty name";
    dialog->choose(QStringLiteral("f2"));
    ASSERT_TRUE(waitFor([this] { return count(QStringLiteral("/admin/api/frames/f2/sources")) == 1; }));
    const Json body = *parseJson(server.requestsTo(QStringLiteral("/admin/api/frames/f2/sources")).first().body);
    // The source id is the word "smart_album", a colon and the album's id. The type is sent
    // separately, and the label joins emoji and name with a blank.
    EXPECT_EQ(body["source_id"], "smart_album:a1");
    EXPECT_EQ(body["source_type"], "smart_album");
    EXPECT_EQ(body["label"], "🐶 Pets");
    ASSERT_TRUE(waitFor([this] { return noticeText() == QStringLiteral("Added \"Pets\" to frame"); }));
    EXPECT_EQ(notices()->current()->kind, Notice::Kind::success);

    // Only frame f1 refuses. The add to f2 above was answered by the fallback.
    server.answer("POST", "/admin/api/frames/f1/sources", HttpAnswer::text("no room", 500));
    startGuarded(screen->_addSmartAlbumToFrame(album));
    dialog = waitForDialog<FrameChoiceDialog>();
    ASSERT_NE(dialog, nullptr);
    dialog->choose(QStringLiteral("f1"));
    ASSERT_TRUE(waitFor([this] { return noticeText().startsWith(QStringLiteral("Failed to add to frame: ")); }));
    // The notice gives the status, 500, but not the server's own text "no room".
    EXPECT_EQ(noticeText(), QStringLiteral("Failed to add to frame: Failed to add frame source: 500"));
    EXPECT_EQ(notices()->current()->kind, Notice::Kind::failure);
}

// --- the library -------------------------------------------------------------------------------------

TEST_F(RemoteLibraryTest, TheEmptyViewSaysWhetherThereAreSources)
{
    // Nothing is scripted, so there are neither sources nor photos and the hint asks for a folder.
    openRemote();
    EXPECT_EQ(text(QStringLiteral("emptyText")), QStringLiteral("Add a remote folder to start showing images."));
    // A source without photos is a different case. The hint has to change, and the button for
    // adding a folder has to leave the empty view.
    sources = Json::array({Json{{"id", "s1"}, {"name", "Photos"}, {"path", "/srv/photos"}}});
    runTask(screen->_loadRemoteSources());
    settle();
    EXPECT_EQ(text(QStringLiteral("emptyText")), QStringLiteral("No images found for this remote source yet."));
    EXPECT_FALSE(find(QStringLiteral("emptyAddFolder"))->isVisibleTo(screen.get()));
}

// A tap takes one of two ways. A burst fetches its alternates and opens the group, any other photo
// goes to the editor. The request handed to the group dialog carries two callbacks, which are then
// called by hand to test what the dialog would set off.
TEST_F(RemoteLibraryTest, BurstTilesShowTheirSizeAndOpenTheGroupOthersOpenTheEditor)
{
    images = Json::array({photo("b1", "s1", QStringLiteral("g1"), 2), photo("p2", "s1", QStringLiteral("g2"), 0)});
    openRemote();
    LocalPhotoGrid* grid = screen->grid();
    ASSERT_EQ(grid->count(), 2);
    // The size counts the photo itself and its alternates: 1 + 2 = 3. The second photo has a group
    // id but no alternates, so the id alone does not make a burst.
    EXPECT_EQ(grid->tile(0).burstCount, 3);
    EXPECT_EQ(grid->tile(1).burstCount, 0) << "a group without alternates is no burst";
    EXPECT_FALSE(grid->burstBadgeRect(0).isEmpty());

    QList<ImageEditorRequest> opened;
    QObject::connect(screen.get(), &ImageSourcesScreen::editorRequested,
                     [&](const ImageEditorRequest& request) { opened << request; });
    // The editor request is sent during this call, so it can be checked without a wait; the burst
    // below first has to ask the server.
    screen->tapTile(1);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().image.id, QStringLiteral("p2"));
    EXPECT_EQ(opened.first().source->sourceType(), QStringLiteral("remote")) << "the remote adapter";
    EXPECT_EQ(opened.first().source->name(), QStringLiteral("Remote Server"));
    // The editor gets the very storage object the screen uses, not another one for the same
    // server.
    EXPECT_EQ(opened.first().remoteStorage, screen->remoteStorage());
    EXPECT_TRUE(burstRequests.isEmpty());

    screen->tapTile(0);
    ASSERT_TRUE(waitFor([this] { return !burstRequests.isEmpty(); }));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/burst_alternates")).first().query.queryItemValue("group_id"),
              QStringLiteral("g1"));
    EXPECT_EQ(opened.size(), 1) << "a burst opens its group, not the editor";
    EXPECT_EQ(screen->lastTappedImage()->id, QStringLiteral("b1"));
    // A reference into the list of recorded requests. It stays valid because nothing below opens
    // another group and so nothing is appended.
    const BurstGroupRequest& group = burstRequests.first();
    EXPECT_EQ(group.groupId, QStringLiteral("g1"));
    ASSERT_TRUE(group.alternates.has_value());
    EXPECT_EQ(group.alternates->size(), 3u);

    // An alternate opened from the dialog: the editor on its path, loaded through the server.
    server.answer("GET", "/admin/api/image_bytes", HttpAnswer::bytes("JPEGBYTES", "image/jpeg"));
    // b1-3 is the alternate the server lists without a name, so its description is made from the
    // path. The source, s1, is taken over from the tapped photo, as the list of alternates does
    // not give one.
    group.onImageTap(QStringLiteral("/srv/b1-3"));
    ASSERT_EQ(opened.size(), 2);
    const ImageEditorRequest& alternate = opened.last();
    EXPECT_EQ(alternate.image.id, QStringLiteral("/srv/b1-3"));
    EXPECT_EQ(alternate.image.localPath, QStringLiteral("/srv/b1-3"));
    EXPECT_EQ(alternate.image.description, QStringLiteral("b1-3")) << "the path's last part without a name";
    EXPECT_EQ(alternate.image.source, QStringLiteral("s1"));
    // Fetches through the source in the request, as the editor would, to prove that an alternate
    // known only by its path can be loaded.
    EXPECT_EQ(runTask(alternate.source->fetchImageBytes(alternate.image)), QByteArray("JPEGBYTES"));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/image_bytes"))
                  .last()
                  .query.queryItemValue("path", QUrl::FullyDecoded),
              QStringLiteral("/srv/b1-3"));

    // A change in the group reloads the whole library.
    server.clearRequests();
    // The callback starts the reload without giving back a task to wait for, so the request at the
    // server is what the test waits for.
    group.onUngrouped();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().first().path, QStringLiteral("/admin/api/images"));
}

// "Merge with..." through the group dialog and its picker, as a user goes
// through them: cancelling the picker leaves the group as it was; a chosen
// group is merged on the server and the library reloads; the opener goes on
// each time the group dialog has closed.
TEST_F(RemoteLibraryTest, MergeWithSendsTheGroupChosenInThePickerAndReloadsTheLibrary)
{
    // The real dialogs are needed because the test is about how the group dialog, its picker and
    // the screen hand over to one another. It must be set before openRemote().
    realDialogs = true;
    images = Json::array({photo("b1", "s1", QStringLiteral("g1"), 2)});
    server.answer("GET", "/admin/api/list_burst_groups_by_similarity", HttpAnswer::json(R"({"groups": [
        {"group_id": "g2", "count": 4, "best_pick_path": "/srv/g2", "similarity": 91}]})"));
    server.answer("POST", "/admin/api/combine_burst_groups", HttpAnswer::json(R"({"success": true})"));
    openRemote();
    // Taps the single burst photo. The dialog comes after the alternates have been fetched, so it
    // is waited for and may be null.
    const auto openGroup = [this]() -> BurstGroupDialog* {
        screen->tapTile(0);
        return waitForDialog<BurstGroupDialog>();
    };
    // The picker is looked for under the group dialog and not under the screen, since it is opened
    // from there.
    const auto pickerOf = [this](BurstGroupDialog* group) -> BurstGroupPickerDialog* {
        QTest::mouseClick(group->findChild<QPushButton*>(QStringLiteral("mergeWith")), Qt::LeftButton);
        return waitForDialog<BurstGroupPickerDialog>(group);
    };

    QPointer<BurstGroupDialog> group = openGroup();
    ASSERT_TRUE(group);
    QPointer<BurstGroupPickerDialog> picker = pickerOf(group);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->findChild<QLabel*>(QStringLiteral("count"))->text(), QStringLiteral("4 photos"));
    testing::saveScreenShot(*picker, QStringLiteral("burst_group_picker"));
    // Escape leaves the picker without a choice. The picker must be deleted, while the group
    // dialog behind it stays open and can be used again.
    QTest::keyClick(picker, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return picker.isNull(); }));
    settle();
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/admin/api/combine_burst_groups")).isEmpty());
    ASSERT_TRUE(group && group->isVisible()) << "the group dialog stays open and unchanged";
    EXPECT_TRUE(group->findChild<QPushButton*>(QStringLiteral("mergeWith"))->isEnabled());
    // The opener is still waiting: closing the picker must not end the group dialog's task.
    EXPECT_EQ(groupDialogsEnded, 0);
    QTest::mouseClick(group->findChild<QPushButton*>(QStringLiteral("closeGroup")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return groupDialogsEnded == 1; })) << "the opener goes on once it closed";

    group = openGroup();
    ASSERT_TRUE(group);
    picker = pickerOf(group);
    ASSERT_TRUE(picker);
    // Cleared after both dialogs are open, so the merge and the single library request counted
    // below are the ones caused by the click.
    server.clearRequests();
    QTest::mouseClick(picker->findChild<QWidget*>(QStringLiteral("groupRow0")), Qt::LeftButton);
    // The counter goes from 1 to 2 because this is the second time the group dialog has ended; the
    // library must have been asked for once.
    ASSERT_TRUE(waitFor([&] { return groupDialogsEnded == 2 && count(QStringLiteral("/admin/api/images")) == 1; }))
        << "merged, the group dialog closes and the library reloads";
    const QList<RecordedRequest> merges = server.requestsTo(QStringLiteral("/admin/api/combine_burst_groups"));
    ASSERT_EQ(merges.size(), 1);
    // The direction matters: the group that was open, g1, is the source and the one chosen in the
    // picker, g2, is the target.
    EXPECT_EQ(*parseJson(merges.first().body), (Json{{"source_group_id", "g1"}, {"target_group_id", "g2"}}));
    EXPECT_TRUE(group.isNull());
    EXPECT_EQ(noticeText(), QStringLiteral("Groups merged successfully"));
}

// The action offered on a tile depends on the view: none in the library or in a source, "Reject"
// in an album, "Approve" in both review views. The views are walked through on one screen, so an
// action left over from the view before would be noticed.
TEST_F(RemoteLibraryTest, HoverActionsFollowTheView)
{
    sources = Json::array({Json{{"id", "s1"}, {"name", "Photos"}, {"path", "/srv/photos"}}});
    images = Json::array({photo("p1", "s1")});
    albums = albumsOf(1);
    filteredCount = 1;
    server.answer("GET", "/admin/api/smart_albums/a1/images", HttpAnswer::json(R"({"images": [{"path": "/srv/p1"}]})"));
    rejected = Json{{"pre_filter", Json::array({Json{{"path", "/srv/p1"}, {"reason", "blurry"}}})}};
    openRemote();

    struct Case {
        std::function<void()> select;
        QStringList labels;
    };
    // The first entry selects nothing and checks the whole library as it stands after opening; the
    // others each change the view from where the last one left it.
    const QList<Case> cases{
        {[] {}, {}},
        {[this] { runTask(screen->_selectRemoteSource(QStringLiteral("s1"))); }, {}},
        {[this] { selectAlbum(QStringLiteral("a1")); }, {"Reject"}},
        {[this] { selectAlbum(QStringLiteral("filtered")); }, {"Approve"}},
        {[this] { selectAlbum(QStringLiteral("rejected")); }, {"Approve"}},
    };
    for (const Case& c : cases) {
        c.select();
        settle();
        EXPECT_EQ(hoverLabels(0), c.labels);
    }

    // The pointer over a tile: it is the hovered photo, outlined.
    selectAlbum(QStringLiteral("a1"));
    pointerAt(screen->grid()->tileRect(0).center());
    // The hovered photo is not set by the time the move event returns, so it is waited for.
    ASSERT_TRUE(waitFor([this] { return screen->hoveredImage().has_value(); }));
    EXPECT_EQ(screen->hoveredImage()->id, QStringLiteral("/srv/p1"));
    EXPECT_TRUE(screen->grid()->tile(0).outlined);
    // One action means one button rectangle, the one a click has to hit.
    EXPECT_EQ(screen->grid()->hoverActionRects(0).size(), 1);
}

// Whatever reloads the library, the highlighted album and the grid agree, and a
// tile's action sends that photo's path.
TEST_F(RemoteLibraryTest, AfterEveryReloadTheHighlightedAlbumAndTheGridAgree)
{
    albums = albumsOf(1);
    sources = Json::array({Json{{"id", "s1"}, {"name", "Holiday"}, {"path", "/srv"}}});
    images = Json::array(
        {photo(QStringLiteral("vac-0"), QStringLiteral("s1")), photo(QStringLiteral("vac-1"), QStringLiteral("s1"))});
    server.answer("GET", "/admin/api/smart_albums/a1/images",
                  HttpAnswer::json(R"({"images": [{"path": "/srv/beach.jpg", "filename": "beach.jpg"}]})"));
    openRemote();
    folderToAdd = {QStringLiteral("/srv/2024"), QString()};
    // Checks three things that could drift apart: the highlighted album, the album the grid was
    // filled from, and the photos and actions really shown. The library has two photos and the
    // album one, so a reload that puts the library under the highlight fails on the size.
    const auto inAlbum = [this] {
        return screen->selectedSmartAlbum() == QStringLiteral("a1") && screen->shownSmartAlbum() == QStringLiteral("a1")
               && screen->remoteImages().size() == 1
               && screen->remoteImages().first().localPath == QStringLiteral("/srv/beach.jpg")
               && hoverLabels(0) == QStringList{"Reject"};
    };
    struct Reload {
        const char* what;
        std::function<void()> run;
    };
    // The label is printed by SCOPED_TRACE if a round fails. "Add" uses the folder set above,
    // which the replaced browser adds at once.
    const QList<Reload> reloads{
        {"Refresh", [this] { runTask(screen->_loadRemoteSources()); }},
        {"Add", [this] { runTask(screen->_addRemoteFolder()); }},
        {"a burst merged", [this] { runTask(screen->_reloadRemoteView()); }},
    };
    for (const Reload& reload : reloads) {
        SCOPED_TRACE(reload.what);
        // Selects the album anew in each round, so that a failure in one reload does not carry
        // over into the next.
        selectAlbum(QStringLiteral("a1"));
        ASSERT_TRUE(inAlbum());
        reload.run();
        EXPECT_TRUE(waitFor([&] { return !screen->isLoadingRemoteImages() && inAlbum(); }));
    }

    // Reject sends the photo's path, also for a photo the server lists under an id of its own.
    server.clearRequests();
    runTask(screen->_rejectImage(screen->remoteImages().first()));
    Json body = *parseJson(server.requestsTo(QStringLiteral("/admin/api/reject")).first().body);
    EXPECT_EQ(body.value("path", ""), "/srv/beach.jpg");
    server.clearRequests();
    // A library photo has an id, "vac-0", that is not its path. The server must receive
    // "/srv/vac-0"; with an album photo the two are equal and a mix-up would not show.
    TaveloImageInfo listed;
    listed.id = QStringLiteral("vac-0");
    listed.source = QStringLiteral("s1");
    listed.localPath = QStringLiteral("/srv/vac-0");
    runTask(screen->_rejectImage(listed));
    body = *parseJson(server.requestsTo(QStringLiteral("/admin/api/reject")).first().body);
    EXPECT_EQ(body.value("path", ""), "/srv/vac-0");

    // Dropped photos uploaded: the whole library, and no album highlighted over it.
    selectAlbum(QStringLiteral("a1"));
    // Uploaded photos belong to the library and not to the album, so the selection is cleared on
    // purpose here, unlike in the reloads above.
    runTask(screen->_reloadAfterUpload());
    EXPECT_EQ(screen->selectedSmartAlbum(), std::nullopt);
    EXPECT_EQ(screen->remoteImages().size(), 2);
    EXPECT_TRUE(hoverLabels(0).isEmpty()) << "no Reject over the whole library";

    // An album the server no longer lists is no longer highlighted after a refresh.
    selectAlbum(QStringLiteral("a1"));
    // The album is taken from the server's list and the cache is dropped as well. Otherwise the
    // refresh would still find a1 in its stored list and keep it.
    albums = Json::array();
    manager->invalidateSmartAlbumCache();
    runTask(screen->_loadRemoteSources());
    EXPECT_TRUE(waitFor([&] { return !screen->isLoadingRemoteImages(); }));
    EXPECT_EQ(screen->selectedSmartAlbum(), std::nullopt);
    // With its album gone the view falls back to the whole library and its two photos, not to an
    // empty grid.
    EXPECT_EQ(screen->remoteImages().size(), 2);
}

// A view asked for later wins over an earlier one still loading; an album that
// cannot be loaded leaves the grid and the highlight as they were and says why.
TEST_F(RemoteLibraryTest, TheLastViewAskedForFillsTheGridAndAFailedAlbumSaysSo)
{
    albums = albumsOf(2);
    images = Json::array({photo(QStringLiteral("vac-0"), QStringLiteral("s1"))});
    server.answer("GET", "/admin/api/smart_albums/a1/images", HttpAnswer::json(R"({"images": [{"path": "/srv/p1"}]})"));
    // The second album is listed but its photos cannot be fetched, which makes it a view that
    // fails after it was chosen.
    server.answer("GET", "/admin/api/smart_albums/a2/images", HttpAnswer::text("album is gone", 500));
    openRemote();
    // The gate holds an answer back until it is opened, so the order of the two answers is fixed
    // by the test and not by timing. It is shared with the answer that waits on it.
    auto gate = std::make_shared<AnswerGate>();
    // Holds only the next library request; later ones get the usual handler again.
    server.answerOnce("GET", "/admin/api/images",
                      HttpAnswer::json(dumpJsonBytes(Json{{"images", images}})).heldBy(gate));
    // Started without waiting for its end, which cannot come before the gate is opened.
    startGuarded(screen->_loadRemoteImages()); // the whole library, held
    selectAlbum(QStringLiteral("a1"));
    ASSERT_EQ(screen->shownSmartAlbum(), QStringLiteral("a1"));
    // The older answer now arrives after the newer view is in place. If it were applied, the grid
    // would show the library's photo under the highlighted album.
    gate->open();
    EXPECT_TRUE(
        waitFor([&] { return count(QStringLiteral("/admin/api/images")) >= 1 && !screen->isLoadingRemoteImages(); }));
    settle();
    EXPECT_EQ(screen->selectedSmartAlbum(), QStringLiteral("a1"));
    EXPECT_EQ(screen->shownSmartAlbum(), QStringLiteral("a1")) << "the late whole-library answer is dropped";
    EXPECT_EQ(screen->remoteImages().first().id, QStringLiteral("/srv/p1"));

    // The highlight goes back to a1 because the grid never left it. Keeping a2 highlighted would
    // label a1's photos with the wrong album.
    selectAlbum(QStringLiteral("a2"));
    EXPECT_EQ(screen->selectedSmartAlbum(), QStringLiteral("a1")) << "back to what the grid shows";
    EXPECT_EQ(screen->remoteImages().first().id, QStringLiteral("/srv/p1"));
    EXPECT_TRUE(noticeText().startsWith(QStringLiteral("Failed to load the album: "))) << noticeText().toStdString();
}

// When the server reports nothing similar, the rejection ends without a question. The album list
// must still be fetched anew, as its counts have changed.
TEST_F(RemoteLibraryTest, RejectingWithoutSimilarPhotosAsksNothingAndReloadsTheAlbumsFresh)
{
    albums = albumsOf(1);
    server.answer("GET", "/admin/api/smart_albums/a1/images",
                  HttpAnswer::json(R"({"images": [{"path": "/srv/p1"}, {"path": "/srv/p2"}]})"));
    openRemote();
    selectAlbum(QStringLiteral("a1"));
    // The two ways a server can say "none similar": no key at all and an empty list. Each round
    // rejects the first photo shown, so p1 goes in the first and p2 in the second.
    for (const Json& answer : {Json::object(), Json{{"similar_images", Json::array()}}}) {
        rejectAnswer = answer;
        // The count runs on from earlier loads, so it is read before the rejection and compared
        // with one more afterwards.
        const int loads = count(QStringLiteral("/admin/api/smart_albums"));
        runTask(screen->_rejectImage(screen->remoteImages().first()));
        EXPECT_TRUE(screen->findChildren<SimilarImagesDialog*>().isEmpty());
        EXPECT_EQ(count(QStringLiteral("/admin/api/smart_albums")), loads + 1) << "the cache was dropped";
    }
    // The scripted album still lists both photos, so the grid is empty because they were taken out
    // of it, not because the server left them out.
    EXPECT_TRUE(screen->remoteImages().isEmpty());
    const Json body = *parseJson(server.requestsTo(QStringLiteral("/admin/api/reject")).first().body);
    // The request asks for similar photos in the same step, so no second call is needed to learn
    // whether to put the question.
    EXPECT_EQ(body, (Json{{"path", "/srv/p1"}, {"find_similar", true}}));
}

// Twelve similar photos are more than the dialog lists. The limit may shorten the view but not the
// request: rejecting them all has to send the ones that were not listed too.
TEST_F(RemoteLibraryTest, TwelveSimilarPhotosListTenAndRejectAllSendsEveryPath)
{
    albums = albumsOf(1);
    Json similar = Json::array();
    // The list is opened here and its closing bracket is added with the surrounding object below,
    // after the loop has put in the other twelve photos.
    QString listJson = QStringLiteral("[{\"path\": \"/srv/p0\"}");
    for (int i = 1; i <= 12; ++i) {
        // The similarity falls from 89 for the first photo to 78 for the twelfth, so a value
        // identifies its row.
        similar.push_back(Json{{"path", "/srv/p" + std::to_string(i)},
                               {"filename", "p" + std::to_string(i) + ".jpg"},
                               {"similarity", 90 - i}});
        listJson += QStringLiteral(", {\"path\": \"/srv/p%1\"}").arg(i);
    }
    server.answer("GET", "/admin/api/smart_albums/a1/images",
                  HttpAnswer::json(QStringLiteral("{\"images\": %1]}").arg(listJson).toUtf8()));
    rejectAnswer = Json{{"similar_images", similar}};
    openRemote();
    selectAlbum(QStringLiteral("a1"));
    // The rejected photo p0 and its twelve similar ones make 13.
    ASSERT_EQ(screen->remoteImages().size(), 13);

    // The rejection waits for the user's answer to the question, so it is started and left pending
    // while the test works the dialog.
    startGuarded(screen->_rejectImage(screen->remoteImages().first()));
    auto* dialog = waitForDialog<SimilarImagesDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("similarQuestion"))->text(),
              QStringLiteral("Found 12 similar images. Would you like to reject them too?"));
    EXPECT_EQ(dialog->findChildren<QWidget*>(QStringLiteral("similarRow")).size(), 10);
    // Ten rows are shown, which leaves 12 - 10 = 2 for this line, while the button names all
    // twelve.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("similarMore"))->text(), QStringLiteral("+2 more"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("similarity"))->text(), QStringLiteral("89%"));
    EXPECT_EQ(dialog->rejectAllButton()->text(), QStringLiteral("Reject All 12"));
    dialog->rejectAllButton()->click();
    ASSERT_TRUE(waitFor([this] { return count(QStringLiteral("/admin/api/reject_similar")) == 1; }));
    const Json body = *parseJson(server.requestsTo(QStringLiteral("/admin/api/reject_similar")).first().body);
    EXPECT_EQ(body["paths"].size(), 12u);
    // p12 is beyond the ten listed rows, so finding it last proves that the request was made from
    // the full list.
    EXPECT_EQ(body["paths"].back(), "/srv/p12");
    ASSERT_TRUE(waitFor([this] { return noticeText() == QStringLiteral("Rejected 12 similar images"); }));
    EXPECT_EQ(notices()->current()->kind, Notice::Kind::failure) << "on red";
    // p0 went with the first rejection and the other twelve with the second, so none of the 13
    // photos is left.
    ASSERT_TRUE(waitFor([this] { return screen->remoteImages().isEmpty(); }));

    // One similar photo: the singular, and "Keep Them" sends nothing.
    rejectAnswer = Json{{"similar_images", Json::array({similar[0]})}};
    // Selecting the album again fills the grid from the server's unchanged list, so that there is
    // a first photo to reject.
    selectAlbum(QStringLiteral("a1"));
    startGuarded(screen->_rejectImage(screen->remoteImages().first()));
    dialog = waitForDialog<SimilarImagesDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("similarQuestion"))->text(),
              QStringLiteral("Found 1 similar image. Would you like to reject them too?"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("similarMore")), nullptr);
    dialog->keepButton()->click();
    settle();
    // Still the one request from "Reject All" above, as the recorded requests were not cleared in
    // between.
    EXPECT_EQ(count(QStringLiteral("/admin/api/reject_similar")), 1);
}

// In the "rejected" view an approval takes the photo out of the grid straight away, while the
// count comes from a new album listing. A failed approval must leave the photo where it is.
TEST_F(RemoteLibraryTest, ApprovingInRejectedRemovesThePhotoAtOnceAndCountsComeFresh)
{
    albums = albumsOf(1);
    rejectedCount = 2;
    rejected = Json{{"user_rejected", Json::array({Json{{"path", "/srv/r1"}}, Json{{"path", "/srv/r2"}}})}};
    openRemote();
    selectAlbum(QStringLiteral("rejected"));
    ASSERT_EQ(screen->remoteImages().size(), 2);
    // The scripted server does not count down by itself, so the number its next listing will give
    // is set before the click.
    rejectedCount = 1;
    // The approve button of the hovered tile.
    pointerAt(screen->grid()->tileRect(0).center());
    ASSERT_TRUE(waitFor([this] { return screen->hoveredImage().has_value(); }));
    const QPoint button = screen->grid()->hoverActionRects(0).first().center();
    // A click is sent as a press and a release at the same point. The pointer was moved over the
    // tile first because its buttons belong to the hovered photo.
    pointerAt(button, QEvent::MouseButtonPress);
    pointerAt(button, QEvent::MouseButtonRelease);
    ASSERT_TRUE(waitFor([this] { return screen->rejectedCount() == 1; }));
    EXPECT_EQ(*parseJson(server.requestsTo(QStringLiteral("/admin/api/approve")).first().body),
              (Json{{"path", "/srv/r1"}}));
    ASSERT_EQ(screen->remoteImages().size(), 1);
    EXPECT_EQ(screen->remoteImages().first().id, QStringLiteral("/srv/r2"));
    // The one request is from selecting the view; a second would mean that the list had been
    // loaded again to get rid of the photo.
    EXPECT_EQ(count(QStringLiteral("/admin/api/rejected")), 1) << "removed without a reload";

    server.answer("POST", "/admin/api/approve", HttpAnswer::text("locked", 500));
    runTask(screen->_approveImage(screen->remoteImages().first()));
    // Two prefixes stand before the server's word "locked": the notice's own and that of the
    // failed call.
    EXPECT_EQ(noticeText(), QStringLiteral("Failed to approve: Failed to approve image: locked"));
    EXPECT_EQ(screen->remoteImages().size(), 1) << "a failure keeps the photo";
}

// The screen is built without a provider, so there is nothing to load a remote photo from. Opening
// one has to end in a notice, and no request may reach the editor.
TEST_F(RemoteLibraryTest, WithoutAServerTheEditorDoesNotOpen)
{
    open(); // no provider: no server and no settings store
    QList<ImageEditorRequest> opened;
    QObject::connect(screen.get(), &ImageSourcesScreen::editorRequested,
                     [&](const ImageEditorRequest& request) { opened << request; });
    TaveloImageInfo image;
    image.id = QStringLiteral("/srv/p1");
    image.localPath = image.id;
    // Called directly, because without a server the grid has no remote tile that could be tapped.
    screen->_openRemoteImageEditor(image);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(WindowNoticeHost::find(screen.get())->text(), QStringLiteral("Remote server not connected"));
}

} // namespace
} // namespace tavelo::testing

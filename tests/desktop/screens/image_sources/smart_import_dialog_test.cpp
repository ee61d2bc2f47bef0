// The Smart Import dialog offscreen: its settings, folder counts and start
// requests against a loopback photo server, the following of server runs,
// local runs in a real engine over generated photos, and Reset.

#include "image_sources_test_fixture.h"

#include "tavelo_desktop/screens/image_sources/smart_import_dialog.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/json.h"
#include "tests/desktop/services/smart_import/smart_import_test_support.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/image_sources_test_support.h"
#include "tests/support/log_recorder.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

namespace tavelo::testing {
namespace {

using Callbacks = SmartImportDialog::Callbacks;

// Drives a real SmartImportDialog against two loopback HTTP peers, one playing the photo server
// and one the vision API, with a real engine in between. A test first prepares photos, keys and
// scripted answers, then calls openDialog, acts on widgets or on the dialog's own methods, and
// reads back visible texts, card states, recorded requests and logs. The order matters, because
// opening already sends a status request to a remote server and takes over a run it finds. Engine,
// source list, secrets and counters belong to the fixture, so they carry over when a test opens a
// second dialog.
class SmartImportDialogTest : public ImageSourcesFixture
{
protected:
    // The cache path is stored before any test body runs, so the engine's data lands in the test's
    // own directory. The fallback answers every request without a handler of its own with an empty
    // JSON object. A test that scripts no status therefore gets an answer without "running" when
    // the dialog opens, and the settings view stays.
    SmartImportDialogTest()
    {
        prefs.store.setValue(SmartImportService::kDataPathKey, cachePath());
        source->configured = true;
        manager->addSource(source);
        server.setFallback(HttpAnswer::json("{}"));
    }
    // A run left over by a test is cancelled and the event loop is turned until the engine has
    // stopped, while everything the run uses still exists. The dialog is then destroyed by hand:
    // its callbacks capture the fixture, and members declared after it, such as nextFolder, would
    // otherwise be gone before it.
    ~SmartImportDialogTest() override
    {
        if (engine.isRunning()) {
            engine.cancel();
            waitFor([this] { return !engine.isRunning(); }, 10000);
        }
        dialog.reset();
    }

    QString cachePath() const { return dir.filePath(QStringLiteral("cache/smart_import_data.json")); }

    // Static because it runs inside the initializer of the engine member, before the fixture is
    // complete. The options keep the address of the clock and the vision peer's URL, so both
    // objects must exist by then and outlive the engine. The waits are zero or a few milliseconds
    // so that real runs finish quickly.
    static SmartImportService::Options engineOptions(const TestHttpPeer& vision, FakeClock& clock)
    {
        SmartImportService::Options o;
        o.apiHost = vision.baseUrl();
        o.pausePollMs = 5;
        o.yieldMs = 0;
        o.requestSpacingMs = 0;
        o.clock = &clock;
        return o;
    }

    // Replacing the source's images is not enough: the manager has to refresh before the new list
    // reaches the dialog. The refresh is run to its end here, so a dialog opened right after this
    // call sees the photos.
    void list(const QList<TaveloImageInfo>& images)
    {
        source->images = images;
        runTask(manager->refreshAllSources());
    }
    // `count` sharp photos of 200 × 150 on disk, listed by the source.
    void listPhotos(int count)
    {
        // Each photo gets its own file name, id and number for noiseImage: with a count of 3 these
        // are p0 to p2 with the numbers 1 to 3. The size lies below the dialog's default minimum
        // width of 1000, so a test that wants these photos analyzed must lower the limits first.
        QList<TaveloImageInfo> images;
        for (int i = 0; i < count; ++i) {
            const QString path = writeFile(dir.path(), QStringLiteral("p%1.png").arg(i),
                                           encodedBytes(noiseImage(200, 150, static_cast<quint32>(i + 1))));
            images << image(QStringLiteral("local"), QStringLiteral("p%1").arg(i), path);
        }
        list(images);
    }
    // Writes the credentials as JSON into the same secret store that openDialog hands to the
    // dialog. The write is complete on return, so an import started next finds the key. It stays
    // stored for the rest of the test.
    void storeKey(const QString& key)
    {
        AiCredentials credentials;
        credentials.openaiApiKey = key;
        runTask(secrets.store.write(QStringLiteral("ai_credentials"),
                                    QString::fromStdString(dumpJson(credentials.toJson()))));
    }

    // The way to `server` as the Photos page holds it; it keeps its provider alive.
    std::shared_ptr<ServerHandle> remote()
    {
        auto reach = std::make_shared<RemoteServerReach>(server);
        // The aliasing constructor makes a pointer that refers to the handle but shares ownership
        // of the whole reach object. The reach is thus destroyed only when the last copy of the
        // handle pointer goes, which may be the one held by the dialog.
        return std::shared_ptr<ServerHandle>(reach, reach->handle.get());
    }

    // The built-in server's way, as in standalone mode.
    std::shared_ptr<ServerHandle> local()
    {
        // The factory replaces the real in-process server with a fake one. The provider has to
        // finish initializing before the handle is made, so that the dialog gets a way that is
        // already settled.
        ServerProvider::Options options;
        options.localFactory = [this](ServerProvider::WakeCallback, FrameManager*) {
            return std::make_unique<FakeLocalServer>(&localsDisposed, false);
        };
        auto provider = std::make_shared<ServerProvider>(options);
        runTask(provider->initialize({}, nullptr));
        auto handle = std::make_shared<ServerHandle>(provider, nullptr);
        return handle;
    }
    int localsDisposed = 0;

    // Opens a fresh dialog and returns it in a settled state. An earlier dialog is destroyed only
    // when the new one is assigned, so both exist for a moment. Without arguments there is no
    // server and there are no remote photos, which is the purely local setup.
    SmartImportDialog& openDialog(std::shared_ptr<ServerHandle> with = nullptr,
                                  QList<TaveloImageInfo> remoteImages = {})
    {
        Callbacks callbacks;
        callbacks.onComplete = [this] { ++completed; };
        callbacks.onMinimize = [this] { ++minimized; };
        callbacks.onReset = [this] { ++resets; };
        SmartImportDialog::Options options;
        options.timeScale = 0;
        // Takes the place of the folder chooser, so no window waits for a user. It reads
        // nextFolder at the time of the call, so a test sets that member before each pick; an
        // empty optional means that no folder was chosen.
        options.pickFolder = [this](QWidget*, std::shared_ptr<ServerHandle>) -> QCoro::Task<std::optional<QString>> {
            ++picks;
            std::optional<QString> answer = nextFolder;
            co_return answer;
        };
        dialog = std::make_unique<SmartImportDialog>(
            SmartImportDialog::Services{engine, *manager, AiCredentialsStore(secrets.store, prefs.store)},
            std::move(with), std::move(remoteImages), callbacks, options);
        dialog->show();
        // The check for a running import is asynchronous. Waiting for its end keeps a test from
        // reading the view too early, and it also means the opening status request has been
        // answered before the test goes on.
        waitFor([this] { return !dialog->isCheckingForRunningImport(); });
        return *dialog;
    }

    bool shows(const QString& text) const { return dialog->visibleTexts().contains(text); }
    // The shown widget of that name (replaced views linger until deleted).
    template<typename T = QWidget>
    T* shown(const QString& name) const
    {
        // Visibility is asked relative to the dialog, so a widget still counts as shown when the
        // dialog itself has been closed. The first match wins, and the result is null when no view
        // holds such a widget; callers that expect one must check before using it.
        for (T* widget : dialog->findChildren<T*>(name))
            if (widget->isVisibleTo(dialog.get()))
                return widget;
        return nullptr;
    }
    // Returns the statistic lines of one card in the order of its labels, or an empty list when
    // the card is not on view. Tests compare the whole list, so a line too many fails as well as a
    // missing one.
    QStringList statistics(int card) const
    {
        QStringList texts;
        if (auto* frame = shown<QFrame>(QStringLiteral("phaseCard%1").arg(card)))
            for (QLabel* label : frame->findChildren<QLabel*>(QStringLiteral("statistic")))
                texts << label->text();
        return texts;
    }
    // The text for a missing card differs from the states the tests expect, so a view without
    // cards cannot pass for a pending or finished one.
    QString cardState(int card) const
    {
        auto* frame = shown<QFrame>(QStringLiteral("phaseCard%1").arg(card));
        return frame ? frame->property("state").toString() : QStringLiteral("(none)");
    }
    QString notice() const
    {
        WindowNoticeHost* host = WindowNoticeHost::find(dialog.get());
        return host ? host->text() : QString();
    }
    // Answers the status requests from `statuses` in turn, the last one from then on.
    void scriptStatuses(QList<Json> statuses)
    {
        // The queue is shared because the handler outlives this call. With the statuses running
        // and cancelled, the first request gets running and each later one cancelled. The last
        // entry is never removed, so at least one status must be given.
        auto queue = std::make_shared<QList<Json>>(std::move(statuses));
        server.handle("GET", "/admin/api/smart_import_status", [queue](const RecordedRequest&) {
            const Json next = queue->size() > 1 ? queue->takeFirst() : queue->first();
            return HttpAnswer::json(dumpJsonBytes(next));
        });
    }
    QList<RecordedRequest> smartImportRequests() const
    {
        // Compares the full path, so the polls of smart_import_status are left out. What remains
        // are the starts, resets and cancels in the order they arrived, which lets tests check one
        // DELETE before a POST and another after it.
        QList<RecordedRequest> found;
        for (const RecordedRequest& request : server.requests())
            if (request.path == QStringLiteral("/admin/api/smart_import"))
                found << request;
        return found;
    }

    // The declaration order is needed: the engine is built from the vision peer's URL and the
    // clock's address, so both come before it. Members are destroyed in reverse, which also lets
    // the engine go before the two it refers to.
    FakeClock clock{QDateTime(QDate(2025, 3, 1), QTime(10, 0))};
    TestHttpPeer vision;
    TestHttpPeer server;
    LogRecorder logs;
    SmartImportService engine{engineOptions(vision, clock)};
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>("local", "Folders");
    std::unique_ptr<SmartImportDialog> dialog;
    std::optional<QString> nextFolder;
    int picks = 0;
    int completed = 0;
    int minimized = 0;
    int resets = 0;
};

// --- settings -------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, WithoutServerOrPhotosNothingCanStart)
{
    // With neither a server nor a photo the count is zero, and the start button gives the reason
    // in its label besides being disabled. The limit field and Browse Folder belong to a remote
    // server and must be absent.
    openDialog();
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_TRUE(shows(QStringLiteral("Analyze and organize your photo library")));
    EXPECT_TRUE(shows(QStringLiteral("No configured sources")));
    EXPECT_TRUE(shows(QStringLiteral("Will process (local files only)")));
    EXPECT_TRUE(shows(QStringLiteral("0 photos")));
    EXPECT_TRUE(shows(QStringLiteral("No photos found! Add a Local Folder source or connect to a remote server.")));
    EXPECT_TRUE(shows(QStringLiteral("~$0.00 for 0 photos")));
    EXPECT_FALSE(shows(QStringLiteral("Limit (Testing)")));
    EXPECT_FALSE(shows(QStringLiteral("Browse Folder")));
    QPushButton* start = shown<QPushButton>(QStringLiteral("start"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), QStringLiteral("No Local Photos"));
    EXPECT_FALSE(start->isEnabled());
}

// Two of the four photos have a path on disk. Only a remote server makes the other two analyzable,
// so the count is 2 without one and 2 + 1 + 1 = 4 with one. The rows per source stay the same in
// all cases, since they count what is listed and not what can be processed.
TEST_F(SmartImportDialogTest, PhotosWithoutALocalPathCountOnlyWithAServer)
{
    list({image("local", "a", dir.filePath("a.jpg")), image("local", "b", dir.filePath("b.jpg")),
          image("google_photos", "c"), image("custom_type", "d")});
    struct Case {
        const char* name;
        std::shared_ptr<ServerHandle> server;
        int analyzable;
        const char* willProcess;
        bool remote; // the limit field, the connected line and Browse Folder show only for the remote server
    };
    // The in-process server is a valid handle and still has to behave like no server at all, so
    // the dialog may not decide by a null check alone.
    const QList<Case> cases{
        {"no server", nullptr, 2, "Will process (local files only)", false},
        {"in-process server", local(), 2, "Will process (local files only)", false},
        {"remote client", remote(), 4, "Will process", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openDialog(c.server);
        EXPECT_EQ(dialog->analyzableCount(), c.analyzable);
        EXPECT_EQ(dialog->sourceCounts(),
                  (QList<QPair<QString, int>>{{"local", 2}, {"google_photos", 1}, {"custom_type", 1}}));
        EXPECT_TRUE(shows(QStringLiteral("Local Folders")));
        EXPECT_TRUE(shows(QStringLiteral("Google Photos")));
        // This source type has no display name, so its raw identifier is shown, whereas "local"
        // becomes "Local Folders".
        EXPECT_TRUE(shows(QStringLiteral("custom_type")));
        EXPECT_TRUE(shows(QString::fromLatin1(c.willProcess)));
        EXPECT_EQ(shows(QStringLiteral("Limit (Testing)")), c.remote);
        EXPECT_EQ(shows(QStringLiteral("Browse Folder")), c.remote) << "a folder of the server is only the remote's";
        EXPECT_EQ(shows(QStringLiteral("Connected to remote server - will fetch images for analysis")), c.remote);
        EXPECT_EQ(shown<QPushButton>(QStringLiteral("start"))->text(), QStringLiteral("Start Smart Import"));
        EXPECT_TRUE(shown<QPushButton>(QStringLiteral("start"))->isEnabled());
    }
}

TEST_F(SmartImportDialogTest, FieldsStoreWhatTheUserSets)
{
    openDialog(remote());
    auto* width = shown<QLineEdit>(QStringLiteral("minWidth"));
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->text(), QStringLiteral("1000"));
    width->setText(QStringLiteral("1600"));
    EXPECT_EQ(dialog->minWidth(), 1600);
    // Text that is no number sets the stored value back to the default of 1000, while the field
    // keeps what was typed. Only the rebuild caused by _refreshSources brings the two together
    // again.
    width->setText(QStringLiteral("abc"));
    EXPECT_EQ(dialog->minWidth(), 1000);
    EXPECT_EQ(width->text(), QStringLiteral("abc")) << "typing is never interrupted by a rebuild";
    runTask(dialog->_refreshSources());
    // The field is looked up anew because the rebuild replaces the widgets; the pointer fetched
    // earlier belongs to the old view and must not be used from here on.
    EXPECT_EQ(shown<QLineEdit>(QStringLiteral("minWidth"))->text(), QStringLiteral("1000"));

    auto* blur = shown<QSlider>(QStringLiteral("blurSlider"));
    ASSERT_NE(blur, nullptr);
    // The slider counts in steps of ten, so its position is a tenth of the threshold: position 10
    // stands for 100, and setting 7 below gives 70.0.
    EXPECT_EQ(blur->value() * 10, 100);
    EXPECT_EQ(blur->minimum() * 10, 50);
    EXPECT_EQ(blur->maximum() * 10, 200);
    EXPECT_EQ(blur->maximum() - blur->minimum(), 15) << "fifteen steps of ten";
    blur->setValue(7);
    EXPECT_DOUBLE_EQ(dialog->blurThreshold(), 70.0);

    auto* limit = shown<QLineEdit>(QStringLiteral("limitField"));
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->placeholderText(), QStringLiteral("All"));
    limit->setText(QStringLiteral("25"));
    EXPECT_EQ(dialog->limit(), 25);
    // An empty field means no limit, which the dialog keeps as an empty optional and not as zero.
    // This matches the placeholder "All".
    limit->setText(QString());
    EXPECT_EQ(dialog->limit(), std::nullopt);
}

// --- folders --------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, PickedFoldersDecideTheCountUntilTheLastIsRemoved)
{
    list({image("local", "a", dir.filePath("a.jpg"))});
    server.handle("GET", "/admin/api/scan_folder", [](const RecordedRequest& request) {
        // The path is decoded fully before the comparison, since its slashes may arrive
        // percent-encoded in the query. The two picks are told apart by their counts, 120 and 30,
        // so the expected 150 can only come from adding both.
        const int count = request.query.queryItemValue("path", QUrl::FullyDecoded) == "/photos/2024" ? 120 : 30;
        return HttpAnswer::json(dumpJsonBytes(Json{{"count", count}, {"images", Json::array()}}));
    });
    openDialog(remote());
    nextFolder = QStringLiteral("/photos/2024");
    runTask(dialog->_pickFolderForImport());
    nextFolder = QStringLiteral("/photos/trips");
    runTask(dialog->_pickFolderForImport());

    EXPECT_EQ(dialog->folderImageCount(), 150);
    EXPECT_EQ(dialog->analyzableCount(), 150);
    int chips = 0;
    for (QFrame* chip : dialog->findChildren<QFrame*>(QStringLiteral("folderChip")))
        if (chip->isVisibleTo(dialog.get())) {
            ++chips;
            QStringList texts;
            for (QLabel* label : chip->findChildren<QLabel*>())
                texts << label->text();
            // Each visible chip is expected to hold the total of the picked folders, 120 + 30 =
            // 150.
            EXPECT_TRUE(texts.contains(QStringLiteral("150 photos"))) << texts.join(" | ").toStdString();
        }
    EXPECT_EQ(chips, 2);
    EXPECT_TRUE(shows(QStringLiteral("Will process from 2 folders")));
    EXPECT_TRUE(shows(QStringLiteral("150 photos")));
    EXPECT_TRUE(shows(QStringLiteral("~$0.02 for 150 photos")));
    EXPECT_FALSE(shows(QStringLiteral("Local Folders"))) << "the source rows give way to the folders";

    // The number of scans so far is taken as the baseline, so the check does not depend on how
    // many requests the first two picks needed. Picking the same folder again must add no request
    // and no second entry.
    const int scans = static_cast<int>(server.requestsTo(QStringLiteral("/admin/api/scan_folder")).size());
    nextFolder = QStringLiteral("/photos/trips");
    runTask(dialog->_pickFolderForImport());
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/scan_folder")).size(), scans) << "already picked";
    EXPECT_EQ(dialog->selectedFolderPaths().size(), 2);

    // Folders are removed one at a time, because the source rows may return only with the last
    // one. The count then falls back to 1, the single photo listed at the start.
    runTask(dialog->_removeFolderPath(QStringLiteral("/photos/2024")));
    EXPECT_TRUE(shows(QStringLiteral("Will process from 1 folder")));
    runTask(dialog->_removeFolderPath(QStringLiteral("/photos/trips")));
    EXPECT_EQ(dialog->analyzableCount(), 1) << "back to the sources' count";
    EXPECT_TRUE(shown<QPushButton>(QStringLiteral("start"))->isEnabled());
    EXPECT_TRUE(shows(QStringLiteral("Local Folders")));
}

// A scan that fails must still clear the counting flag, or the dialog would appear busy for good.
// The count stays at 1, the listed photo, and the failure is reported once in the log with the
// status code.
TEST_F(SmartImportDialogTest, AFailedFolderCountStopsTheSpinnerAndKeepsTheCounts)
{
    list({image("local", "a", dir.filePath("a.jpg"))});
    server.answer("GET", "/admin/api/scan_folder", HttpAnswer::text("no", 500));
    openDialog(remote());
    nextFolder = QStringLiteral("/nowhere");
    runTask(dialog->_pickFolderForImport());
    EXPECT_FALSE(dialog->isCountingFolders());
    EXPECT_EQ(dialog->analyzableCount(), 1);
    EXPECT_EQ(logs.count(QStringLiteral("Failed to count folder images: Failed to scan folder: 500")), 1);
}

// --- starting -------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, ARemoteClientWithoutFoldersOrRemotePhotosRunsTheLocalEngine)
{
    // A connection alone does not choose the server: it takes a picked folder or a remote photo as
    // well. Here the engine runs with nothing to process, which is a normal end in the complete
    // view (phase 4) with no albums, not an error.
    openDialog(remote());
    runTask(dialog->_startImport());
    EXPECT_EQ(logs.count(QStringLiteral("[SmartImport] Using LOCAL import (no server or no folders selected)")), 1);
    EXPECT_TRUE(smartImportRequests().isEmpty());
    EXPECT_EQ(dialog->phase(), 4);
    EXPECT_TRUE(shows(QStringLiteral("0 smart albums created")));
}

TEST_F(SmartImportDialogTest, AServerRunResetsThenStartsWithTheChosenOptions)
{
    const QString key = QStringLiteral("sk-test-never-logged");
    server.handle("GET", "/admin/api/scan_folder",
                  [](const RecordedRequest&) { return HttpAnswer::json(R"({"count": 3})"); });
    // One status serves two purposes. When the dialog opens, "running" being false leaves the
    // settings on view; once the import is started, the same answer tells the polling loop that
    // the run is complete.
    scriptStatuses({Json{{"running", false}, {"phase", "complete"}}});
    struct Case {
        const char* name;
        bool folder;
        QList<TaveloImageInfo> remoteImages;
        QString limit;
        std::optional<QString> key;
    };
    // The case without a key has to come first, because storeKey writes to a store that lasts for
    // the whole test. In the other order the key would still be there and the check for its
    // absence would fail.
    const QList<Case> cases{
        {"one folder, no limit, no key", true, {}, QString(), std::nullopt},
        {"remote photos, limit, key", false, {image("remote", "r1")}, QStringLiteral("25"), key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests of the previous case are dropped, so that the count of exactly two below covers
        // this run alone.
        server.clearRequests();
        if (c.key)
            storeKey(*c.key);
        openDialog(remote(), c.remoteImages);
        if (c.folder) {
            nextFolder = QStringLiteral("/srv/photos");
            runTask(dialog->_pickFolderForImport());
        }
        shown<QLineEdit>(QStringLiteral("limitField"))->setText(c.limit);
        shown<QLineEdit>(QStringLiteral("minHeight"))->setText(QStringLiteral("800"));
        runTask(dialog->_startImport());

        const QList<RecordedRequest> requests = smartImportRequests();
        // A start is two requests in a fixed order: the DELETE with force=true clears the earlier
        // run, then the POST begins the new one. The missing clear_albums sets this DELETE apart
        // from the one that Reset sends.
        ASSERT_EQ(requests.size(), 2);
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(requests[0].query.toString(), QStringLiteral("force=true"));
        EXPECT_EQ(requests[1].method, "POST");
        const Json body = parseJson(requests[1].body).value_or(Json());
        EXPECT_EQ(body["min_width"], 1000);
        EXPECT_EQ(body["min_height"], 800);
        EXPECT_EQ(body["blur_threshold"], 100.0);
        // Options that were not chosen are left out of the body altogether; the test does not
        // accept an empty list, a null or an empty string in their place.
        if (c.folder)
            EXPECT_EQ(body["folder_paths"], Json::array({"/srv/photos"}));
        else
            EXPECT_FALSE(body.contains("folder_paths"));
        if (c.limit.isEmpty())
            EXPECT_FALSE(body.contains("limit"));
        else
            EXPECT_EQ(body["limit"], 25);
        if (c.key)
            EXPECT_EQ(body["openai_api_key"], c.key->toStdString());
        else
            EXPECT_FALSE(body.contains("openai_api_key"));
        EXPECT_EQ(dialog->phase(), 4);
    }
    // The log is counted over both cases: each ran on the server, and only the second set a limit.
    EXPECT_EQ(logs.count(QStringLiteral("[SmartImport] Using SERVER-SIDE import")), 2);
    EXPECT_EQ(logs.count(QStringLiteral("  - limit: 25")), 1);
    EXPECT_FALSE(logs.all().contains(key)) << "the key travels only in the request body";
}

// The DELETE before the start gets the fallback answer, so it is the POST that fails. The response
// text "busy" must reach both the notice and the log, and the dialog must return to the settings,
// no longer running, so that the user can try again.
TEST_F(SmartImportDialogTest, ARefusedServerStartShowsTheErrorAndTheSettings)
{
    server.answer("POST", "/admin/api/smart_import", HttpAnswer::text("busy", 409));
    openDialog(remote(), {image("remote", "r1")});
    runTask(dialog->_startImport());
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_EQ(notice(), QStringLiteral("Import error: Failed to start smart import: busy"));
    EXPECT_EQ(logs.count(QStringLiteral("Server-side Smart Import error: Failed to start smart import: busy")), 1);
}

// --- following a server run ---------------------------------------------------------------------

TEST_F(SmartImportDialogTest, AnOwnServerRunMovesThroughTheCardsToItsAlbums)
{
    // Each status request notes the view the previous status left.
    QList<int> phases;
    QList<QStringList> secondCard;
    // Six statuses for six polls. The last one has "running" false and must end the loop, because
    // a seventh request would find the queue empty.
    auto queue = std::make_shared<QList<Json>>(QList<Json>{
        Json{{"running", true}, {"phase", "pre_cleanup"}, {"total", 10}, {"processed", 4}},
        Json{{"running", true},
             {"phase", "ai_analysis"},
             {"total", 10},
             {"processed", 10},
             {"passed", 6},
             {"ai_analyzed", 2}},
        Json{{"running", true}, {"total", 10}, {"processed", 10}, {"passed", 6}, {"ai_analyzed", 3}},
        Json{{"running", true},
             {"phase", "auto_albums"},
             {"total", 10},
             {"processed", 10},
             {"passed", 6},
             {"ai_analyzed", 6},
             {"ai_cost", 0.0009}},
        Json{{"running", true}, {"phase", "ai_analysis"}, {"processed", 10}},
        Json{{"running", false},
             {"phase", "complete"},
             {"blurry", 2},
             {"ai_analyzed", 6},
             {"albums",
              Json::array({Json{{"emoji", "🌅"}, {"name", "Landscapes"}, {"description", "Nature"}, {"count", 4}},
                           Json{{"name", "Only a name"}}, 7})}},
    });
    // The dialog is opened before the status handler is set, so its opening check receives the
    // fallback. Otherwise that check would use up the first status and pick up the run before the
    // test starts its own.
    openDialog(remote(), {image("remote", "r1")});
    server.handle("GET", "/admin/api/smart_import_status", [&, queue](const RecordedRequest&) {
        phases << dialog->phase();
        secondCard << statistics(2);
        return HttpAnswer::json(dumpJsonBytes(queue->takeFirst()));
    });
    runTask(dialog->_startImport());

    // The first two entries are 1: the start itself shows card 1, and pre_cleanup keeps it. Then
    // ai_analysis gives 2, the status without a phase leaves 2, auto_albums gives 3, and the
    // second ai_analysis goes back to 2. The view follows the server even backwards. The final
    // status comes after the last note, so its phase 4 is checked separately.
    EXPECT_EQ(phases, (QList<int>{1, 1, 2, 2, 3, 2}));
    // Entry 2 was noted at the third request and so shows the second status: 2 analyzed out of the
    // 6 that passed, not out of the total of 10. By entry 4 the run has moved to the albums, so
    // the card shows its result, with the cost of 0.0009 rounded to cents.
    EXPECT_EQ(secondCard[2], (QStringList{"2 / 6 analyzed"}));
    EXPECT_EQ(secondCard[3], (QStringList{"3 / 6 analyzed"})) << "a status without a phase keeps the phase";
    EXPECT_EQ(secondCard[4], (QStringList{"6 analyzed", "Cost: $0.00"}));
    EXPECT_EQ(dialog->phase(), 4);
    EXPECT_TRUE(shows(QStringLiteral("Smart Import Complete!")));
    EXPECT_TRUE(shows(QStringLiteral("2 smart albums created")));
    // The list held three entries, but the bare 7 is no object and is skipped. An album that has
    // only a name is kept, with a folder emoji, an empty description and a count of 0 filled in.
    ASSERT_EQ(dialog->albums().size(), 2);
    EXPECT_EQ(dialog->albums()[1].emoji, QStringLiteral("📁"));
    EXPECT_EQ(dialog->albums()[1].name, QStringLiteral("Only a name"));
    EXPECT_EQ(dialog->albums()[1].description, QString());
    EXPECT_EQ(dialog->albums()[1].count, 0);
    EXPECT_TRUE(shows(QStringLiteral("Landscapes")));
    EXPECT_TRUE(shows(QStringLiteral("Blurry photos")));
    EXPECT_TRUE(shown<QPushButton>(QStringLiteral("reviewRejected"))->isEnabled() == false)
        << "no review action was given";
}

TEST_F(SmartImportDialogTest, TheLastServerStatusDecidesHowAnOwnRunEnds)
{
    struct Case {
        const char* name;
        Json status;
        int phase;
        const char* shown;
    };
    // The closing statuses have no "running" field, so its absence must count as not running. Only
    // "complete" leads to the result view, even without an album list; cancelled and error both
    // return to the settings.
    const QList<Case> cases{
        {"complete without albums", Json{{"phase", "complete"}}, 4, "0 smart albums created"},
        {"cancelled", Json{{"phase", "cancelled"}}, 0, "Start Smart Import"},
        {"error", Json{{"phase", "error"}}, 0, "Start Smart Import"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openDialog(remote(), {image("remote", "r1")});
        // Scripted after opening, so that the running status goes to the loop of the started
        // import and not to the opening check.
        scriptStatuses({Json{{"running", true}, {"phase", "pre_cleanup"}}, c.status});
        runTask(dialog->_startImport());
        EXPECT_EQ(dialog->phase(), c.phase);
        EXPECT_FALSE(dialog->isRunning());
        EXPECT_TRUE(shows(QString::fromUtf8(c.shown)));
    }
}

// Five processed photos without a total must give 0% and not a division by zero. The single
// scripted status repeats without end, so the run never finishes by itself; that is why it is
// started with startGuarded and not run to its end.
TEST_F(SmartImportDialogTest, AStatusWithoutTotalShowsNoProgress)
{
    openDialog(remote(), {image("remote", "r1")});
    scriptStatuses({Json{{"running", true}, {"phase", "ai_analysis"}, {"processed", 5}}});
    startGuarded(dialog->_startImport());
    ASSERT_TRUE(waitFor([this] { return dialog->phase() == 2; }));
    EXPECT_TRUE(shows(QStringLiteral("0% complete")));
    dialog->reject(); // the loop stops at its next step; the server run goes on
    const int before = server.requestCount();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    // One more request is allowed, since the loop may already have been about to send it when the
    // dialog closed. The ten rounds of the event loop give a loop that wrongly goes on the chance
    // to send more.
    EXPECT_LE(server.requestCount(), before + 1);
}

// The opening check meets the same 500 and must leave the settings usable, since the start follows
// from there. The first failing poll then ends the run with a notice.
TEST_F(SmartImportDialogTest, AFailingStatusEndsTheRunInTheDialog)
{
    server.answer("GET", "/admin/api/smart_import_status", HttpAnswer::text("down", 500));
    openDialog(remote(), {image("remote", "r1")});
    runTask(dialog->_startImport());
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_EQ(notice(), QStringLiteral("Import error: Failed to get smart import status"));
    // Both kinds of DELETE go to the same path and differ in the query: the reset before a start
    // carries force=true, a cancel carries none. Only the second kind is ruled out here.
    for (const RecordedRequest& request : smartImportRequests())
        EXPECT_FALSE(request.method == "DELETE" && request.query.isEmpty()) << "the server run is not cancelled";
}

// Three requests are expected: the reset and the start, then a DELETE without a query as the
// cancel. The status keeps saying that the server runs, so the return to the settings must come
// from the cancel itself and not from a status.
TEST_F(SmartImportDialogTest, CancelSendsAPlainCancelAfterTheStatusAlreadyDue)
{
    openDialog(remote(), {image("remote", "r1")});
    int statuses = 0;
    server.handle("GET", "/admin/api/smart_import_status", [&](const RecordedRequest&) {
        ++statuses;
        // The cancel is queued on the event loop, so it runs after the handler has returned and
        // not in the middle of answering. With the dialog as context, the call is dropped if the
        // dialog is deleted first.
        if (statuses == 1)
            QTimer::singleShot(0, dialog.get(), [this] { dialog->_cancelImport(); });
        return HttpAnswer::json(R"({"running": true, "phase": "ai_analysis", "total": 4, "processed": 4})");
    });
    runTask(dialog->_startImport());

    EXPECT_GE(statuses, 1);
    const QList<RecordedRequest> requests = smartImportRequests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_TRUE(requests[2].query.isEmpty());
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_FALSE(dialog->isRunning());
}

// --- picking up a server run ------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, ARunningServerImportIsPickedUpAndFollowedToItsEnd)
{
    // The handler repeats the running status until the test sets this flag, which gives it time to
    // inspect the view. It is installed before the dialog opens, as here the opening check is
    // meant to find the run.
    auto release = std::make_shared<bool>(false);
    server.handle("GET", "/admin/api/smart_import_status", [release](const RecordedRequest&) {
        if (!*release)
            return HttpAnswer::json(R"({"running": true, "phase": "ai_analysis", "total": 8, "processed": 8,
                                       "passed": 5, "ai_analyzed": 1})");
        return HttpAnswer::json(R"({"running": false, "phase": "complete",
                                   "albums": [{"emoji": "🐶", "name": "Pets", "count": 2}]})");
    });
    openDialog(remote());
    ASSERT_TRUE(waitFor([this] { return dialog->phase() == 2; }));
    // A server run that is joined midway must mark the cards before the current phase as done,
    // although this dialog never saw them active.
    EXPECT_EQ(cardState(1), QStringLiteral("done"));
    EXPECT_EQ(cardState(2), QStringLiteral("active"));
    EXPECT_EQ(cardState(3), QStringLiteral("pending"));
    ASSERT_NE(shown<QPushButton>(QStringLiteral("cancel")), nullptr);
    ASSERT_NE(shown<QPushButton>(QStringLiteral("minimize")), nullptr);
    QPushButton* pause = shown<QPushButton>(QStringLiteral("pause"));
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->text(), QStringLiteral("Pause"));
    EXPECT_FALSE(pause->isEnabled()) << "the server cannot pause";

    *release = true;
    ASSERT_TRUE(waitFor([this] { return dialog->phase() == 4; }));
    EXPECT_TRUE(shows(QStringLiteral("Pets")));
    EXPECT_TRUE(shows(QStringLiteral("1 smart albums created")));
}

// Exactly one status request is expected: an idle answer ends the check, and no polling may start
// until an import does.
TEST_F(SmartImportDialogTest, AnIdleServerLeavesTheSettingsView)
{
    scriptStatuses({Json{{"running", false}, {"phase", "complete"}}});
    openDialog(remote());
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/admin/api/smart_import_status")).size(), 1);
}

// --- local runs -------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, ALocalRunFollowsTheEngineAndCanPause)
{
    listPhotos(3);
    storeKey(QStringLiteral("sk-local"));
    // Notes the dialog's phase at the moment each vision request arrives, which ties the view to
    // the engine's real AI pass and not just to its end.
    QList<int> phasesAtVision;
    vision.handle("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        phasesAtVision << dialog->phase();
        return HttpAnswer::json(chatCompletion(visionAnswer("landscape", 80, 8)));
    });
    openDialog();
    // The photos are 200 × 150, so with the default minimum they would be dropped as too small and
    // no vision request would follow.
    shown<QLineEdit>(QStringLiteral("minWidth"))->setText(QStringLiteral("100"));
    shown<QLineEdit>(QStringLiteral("minHeight"))->setText(QStringLiteral("100"));
    startGuarded(dialog->_startImport());
    ASSERT_TRUE(engine.isRunning());
    // Pause and resume are checked without turning the event loop in between, so the button and
    // the status line must change within the calls themselves.
    dialog->_pauseImport();
    EXPECT_EQ(shown<QPushButton>(QStringLiteral("pause"))->text(), QStringLiteral("Resume"));
    EXPECT_TRUE(shows(QStringLiteral("Paused")));
    EXPECT_TRUE(shown<QPushButton>(QStringLiteral("pause"))->isEnabled());
    dialog->_resumeImport();
    EXPECT_EQ(shown<QPushButton>(QStringLiteral("pause"))->text(), QStringLiteral("Pause"));
    EXPECT_TRUE(shows(QStringLiteral("Processing...")));

    ASSERT_TRUE(waitFor([this] { return dialog->phase() == 4; }, 20000));
    // Makes sure the loop below has something to check; with no recorded phase it would pass
    // without testing anything.
    EXPECT_FALSE(phasesAtVision.isEmpty());
    for (int phase : phasesAtVision)
        EXPECT_EQ(phase, 2) << "the AI pass shows card 2";
    EXPECT_EQ(dialog->aiAnalyzed(), 3);
    EXPECT_FALSE(dialog->albums().isEmpty());
    EXPECT_TRUE(shows(QStringLiteral("Smart Import Complete!")));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("albumsNeedKey")), nullptr) << "a key was there: no hint";
    EXPECT_FALSE(shown<QPushButton>(QStringLiteral("reviewRejected"))->isEnabled())
        << "a local run's set-aside photos have no view";
}

// Reports are passed straight to the dialog, with no engine run. While card 1 is active it shows
// progress and adds only counts above zero. Once the AI phase begins it turns into a summary,
// where "0 too small" and the passed photos appear but the progress line goes. The same report
// object is reused, so earlier counts carry over into later steps.
TEST_F(SmartImportDialogTest, PreCleanupStatisticsShowOnlyWhatWasFound)
{
    openDialog();
    dialog->show();
    SmartImportProgress report;
    report.phase = SmartImportPhase::preCleanup;
    report.total = 10;
    report.processed = 3;
    dialog->_handleProgress(report);
    EXPECT_EQ(statistics(1), (QStringList{"3/10 processed"}));
    report.duplicates = 2;
    report.errors = 1;
    dialog->_handleProgress(report);
    EXPECT_EQ(statistics(1), (QStringList{"3/10 processed", "2 duplicates", "1 errors"}));
    report.phase = SmartImportPhase::aiAnalysis;
    report.passed = 5;
    dialog->_handleProgress(report);
    EXPECT_EQ(statistics(1), (QStringList{"2 duplicates", "0 too small", "5 passed → AI", "1 errors"}));
    report.phase = SmartImportPhase::paused;
    dialog->_handleProgress(report);
    EXPECT_TRUE(dialog->isPaused());
}

TEST_F(SmartImportDialogTest, AStartWhileTheEngineRunsIsRefused)
{
    listPhotos(2);
    vision.handle("POST", "/v1/chat/completions",
                  [](const RecordedRequest&) { return HttpAnswer::json(chatCompletion(visionAnswer("x", 50, 5))); });
    // Opened while the engine is still idle, so it shows the settings. A dialog opened during a
    // run would take that run over and could not show the refusal.
    openDialog();
    // A second dialog on the same engine owns the run. The engine handles one run at a time, so
    // the refusal must reach the dialog that asked and leave the other's run untouched.
    auto other = std::make_unique<SmartImportDialog>(
        SmartImportDialog::Services{engine, *manager, AiCredentialsStore(secrets.store, prefs.store)}, nullptr,
        QList<TaveloImageInfo>{}, Callbacks{}, SmartImportDialog::Options{});
    // The run holds before its first photo: photos judged on threads that are
    // already done let it run to its end without ever yielding.
    const Subscription pausing = engine.progressReported.subscribe([this](const SmartImportProgress& progress) {
        if (progress.phase == SmartImportPhase::starting)
            engine.pause();
    });
    startGuarded(other->_startImport());
    ASSERT_TRUE(engine.isRunning());
    ASSERT_TRUE(engine.isPaused());
    runTask(dialog->_startImport());
    EXPECT_EQ(dialog->phase(), 0);
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_EQ(notice(), QStringLiteral("Import error: Import already running"));
    // The paused run would never end by itself. It is stopped here because the second dialog and
    // the listener are locals and must not be destroyed under a running import.
    engine.cancel();
    ASSERT_TRUE(waitFor([this] { return !engine.isRunning(); }, 60000));
}

TEST_F(SmartImportDialogTest, AClosedDialogHearsNothingAndAReopenedOneTakesTheRunOver)
{
    listPhotos(8);
    vision.handle("POST", "/v1/chat/completions",
                  [](const RecordedRequest&) { return HttpAnswer::json(chatCompletion(visionAnswer("x", 50, 5))); });
    openDialog();
    SmartImportDialog* first = dialog.get();
    // Paused from the dialog as the run starts, so it holds before its first photo
    // (a pause during the last photo lets the run finish, as it should). The
    // listener reaches the dialog only while it is there, as the dialog's own does.
    const QPointer<SmartImportDialog> firstShown(first);
    const Subscription pausing = engine.progressReported.subscribe([firstShown](const SmartImportProgress& progress) {
        if (!firstShown)
            return;
        firstShown->_handleProgress(progress);
        if (progress.phase == SmartImportPhase::starting)
            firstShown->_pauseImport();
    });
    startGuarded(first->_startImport());
    ASSERT_TRUE(engine.isRunning());
    ASSERT_TRUE(engine.isPaused());
    first->reject();
    const int closedPhase = first->phase();
    // Ownership leaves the fixture, so Qt deletes the closed dialog from the event loop, and the
    // following openDialog finds an empty pointer and does not delete it again. The rounds of
    // events after this let pending work of the old dialog run out.
    dialog.release()->deleteLater();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();

    // The new dialog gets no server, so what it shows can only come from the shared engine. It
    // must take on the paused state too, or its button would offer Pause for a run that is already
    // held.
    openDialog();
    ASSERT_NE(dialog->phase(), 0) << "the run's progress, not the settings";
    EXPECT_TRUE(dialog->isRunning());
    EXPECT_TRUE(dialog->isPaused());
    EXPECT_EQ(shown<QPushButton>(QStringLiteral("pause"))->text(), QStringLiteral("Resume"));
    EXPECT_NE(shown<QPushButton>(QStringLiteral("cancel")), nullptr);
    EXPECT_NE(shown<QPushButton>(QStringLiteral("minimize")), nullptr);
    (void)closedPhase;

    // A run started by the first dialog must be cancellable from the second, with the view going
    // back to the settings once the engine has stopped.
    dialog->_cancelImport();
    ASSERT_TRUE(waitFor([this] { return dialog->phase() == 0; }));
    EXPECT_FALSE(engine.isRunning());
}

// --- reset ------------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, ResetClearsLocallyAndOnTheServerEvenWhenItIsDown)
{
    // The round with the server up comes first, because a stopped server is not started again.
    for (bool serverUp : {true, false}) {
        SCOPED_TRACE(serverUp ? "server up" : "server down");
        // The cache file is written anew in each round, since the previous reset removed it.
        // Without it the check that it is gone would prove nothing.
        QDir().mkpath(QFileInfo(cachePath()).path());
        writeFile(QFileInfo(cachePath()).path(), QFileInfo(cachePath()).fileName(), R"({"photos": {}})");
        if (!serverUp)
            server.stop();
        resets = 0;
        openDialog(remote());
        // A report with counts above zero gives the reset something to clear; in a fresh dialog
        // the later comparisons with 0 would hold anyway.
        SmartImportProgress counted;
        counted.total = 9;
        counted.aiAnalyzed = 4;
        counted.cost = 0.5;
        dialog->_handleProgress(counted);
        runTask(dialog->_clearCache());
        EXPECT_FALSE(QFileInfo::exists(cachePath()));
        EXPECT_EQ(dialog->total(), 0);
        EXPECT_EQ(dialog->aiAnalyzed(), 0);
        EXPECT_EQ(resets, 1);
        EXPECT_EQ(notice(), QStringLiteral("Smart Import fully reset - all albums cleared"));
        EXPECT_EQ(dialog->phase(), 0);
        if (serverUp) {
            const QList<RecordedRequest> requests = smartImportRequests();
            // Reset sends a single DELETE, and clear_albums=true asks the server to drop its
            // albums too. With the server down only the log records the failure: the cache, the
            // counts and the notice must come out the same.
            ASSERT_EQ(requests.size(), 1);
            EXPECT_EQ(requests[0].method, "DELETE");
            EXPECT_EQ(requests[0].query.toString(), QStringLiteral("force=true&clear_albums=true"));
        } else {
            EXPECT_EQ(logs.count(QStringLiteral("Failed to reset server smart import: ")), 1);
        }
    }
}

// --- keys ---------------------------------------------------------------------------------------

TEST_F(SmartImportDialogTest, EscapeLeavesOnlyTheSettingsView)
{
    openDialog();
    SmartImportProgress report;
    // The report alone moves the dialog out of the settings view, so the keys can be tested
    // without a real run behind it.
    report.phase = SmartImportPhase::preCleanup;
    dialog->_handleProgress(report);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible()) << "a run is not left by Escape";
    report.phase = SmartImportPhase::complete;
    dialog->_handleProgress(report);
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_EQ(completed, 1) << "Enter is Done in the complete view";
    EXPECT_FALSE(dialog->isVisible());

    // A fresh dialog is needed because the first one closed on Enter. The counter belongs to the
    // fixture and still holds 1, so staying at 1 shows that Escape did not trigger onComplete.
    openDialog();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(completed, 1) << "closing runs no callback";
}

} // namespace
} // namespace tavelo::testing

#include "tavelo_desktop/screens/main/main_screen.h"

#include "tavelo_desktop/logic/frame_id_match.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/offline_screen_options.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

class ConfiguredSource : public ImageSource
{
public:
    QString name() const override { return QStringLiteral("Test"); }
    QString sourceType() const override { return QStringLiteral("test"); }
    bool isConfigured() const override { return true; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }
};

// Takes the configuration it is given; lists nothing.
class RecordingSource : public ImageSource
{
public:
    explicit RecordingSource(QString type) : _type(std::move(type)) {}
    QString name() const override { return _type; }
    QString sourceType() const override { return _type; }
    bool isConfigured() const override { return config.has_value(); }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override { co_return QByteArray{}; }
    Json getConfig() const override { return config.value_or(Json::object()); }
    QCoro::Task<> configure(Json settings) override
    {
        config = std::move(settings);
        co_return;
    }
    std::optional<Json> config;

private:
    QString _type;
};

bool waitFor(const std::function<bool()>& condition, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

class MainScreenTest : public ::testing::Test
{
protected:
    MainScreenTest()
    {
        _previousSink = setLogSink([this](const QString& line) { lines << line; });
        AppUpdateSettings settings;
        settings.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
        updates = std::make_unique<AppUpdateService>(settings);
    }
    ~MainScreenTest() override
    {
        setLogSink(_previousSink);
        WifiConnectService::onNetworkJoined = nullptr;
    }

    void addFrames(const QList<FrameConfig>& frames)
    {
        FrameManager seed;
        runTask(seed.load());
        for (const FrameConfig& frame : frames)
            runTask(seed.addFrame(frame));
    }

    static FrameConfig frame(const QString& id, FrameMode mode = FrameMode::home)
    {
        FrameConfig config;
        config.id = id;
        config.name = QStringLiteral("Frame ") + id;
        config.mode = mode;
        return config;
    }

    // Everything on loopback or fake: the frame's access point is a local
    // peer, Bluetooth hears nothing, the server binds an ephemeral port.
    MainScreen::Options options()
    {
        MainScreen::Options options = testing::offlineScreenOptions(framePeer.baseUrl());
        options.sources = &sources;
        options.updates = updates.get();
        options.clock = &clock;
        options.server.address = QHostAddress(QHostAddress::LocalHost);
        options.server.port = 0;
        return options;
    }

    std::unique_ptr<MainScreen> open(MainScreen::Options options)
    {
        auto screen = std::make_unique<MainScreen>(options);
        screen->resize(1200, 800);
        screen->show();
        EXPECT_TRUE(waitFor([&] { return screen->isInitialized(); }));
        return screen;
    }
    std::unique_ptr<MainScreen> open() { return open(options()); }

    // Remote mode against `remote`, which answers the connection calls.
    void useRemoteServer()
    {
        prefs.store.setValue(ServerProvider::kModeKey, QStringLiteral("remote"));
        prefs.store.setValue(ServerProvider::kRemoteUrlKey, remote.baseUrl().toString());
        remote.setFallback(HttpAnswer::json("{}"));
    }

    static QStringList labelTexts(QWidget* widget)
    {
        QStringList texts;
        for (QLabel* label : widget->findChildren<QLabel*>())
            if (label->isVisibleTo(widget))
                texts << label->text();
        return texts;
    }

    bool logged(const QString& line) const { return lines.contains(line); }
    int loggedCount(const QString& line) const { return lines.count(line); }

    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    ImageSourceManager sources;
    FakeClock clock;
    TestHttpPeer framePeer;
    TestHttpPeer remote;
    TestHttpPeer backend;
    std::unique_ptr<AppUpdateService> updates;
    QStringList lines;

private:
    LogSink _previousSink;
};

TEST_F(MainScreenTest, NoFramesShowsOnlyTheFirstFrameTile)
{
    auto screen = open();
    EXPECT_TRUE(screen->frameRows().isEmpty());
    const QStringList texts = labelTexts(screen.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("Add your first frame")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Add a frame")));
}

TEST_F(MainScreenTest, DragHandlesOnlyWithTwoOrMoreFrames)
{
    addFrames({frame(QStringLiteral("a"))});
    {
        auto screen = open();
        ASSERT_EQ(screen->frameRows().size(), 1);
        EXPECT_FALSE(screen->frameRows()[0]->hasDragHandle());
        const QStringList texts = labelTexts(screen.get());
        EXPECT_TRUE(texts.contains(QStringLiteral("Add a frame")));
        EXPECT_FALSE(texts.contains(QStringLiteral("Add your first frame")));
    }
    addFrames({frame(QStringLiteral("b"))});
    auto screen = open();
    ASSERT_EQ(screen->frameRows().size(), 2);
    for (SidebarFrameRow* row : screen->frameRows())
        EXPECT_TRUE(row->hasDragHandle());
}

// Drags the first of three rows by its handle to the foot of the last one.
void dragFirstToTheEnd(const QList<SidebarFrameRow*>& rows)
{
    SidebarFrameRow* first = rows[0];
    auto* handle = first->findChild<QLabel*>(QStringLiteral("dragHandle"));
    ASSERT_NE(handle, nullptr);
    const QPoint below = first->mapFromGlobal(rows[2]->mapToGlobal(QPoint(5, rows[2]->height() - 2)));
    QTest::mousePress(first, Qt::LeftButton, {}, handle->geometry().center());
    QTest::mouseRelease(first, Qt::LeftButton, {}, below);
}

TEST_F(MainScreenTest, DraggingByTheHandleReordersFrames)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b")), frame(QStringLiteral("c"))});
    auto screen = open();
    auto rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    dragFirstToTheEnd(rows);
    QDeadlineTimer deadline(5000);
    while (screen->frameManager().frames().first().id == QStringLiteral("a") && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QStringList order;
    for (const FrameConfig& f : screen->frameManager().frames())
        order << f.id;
    EXPECT_EQ(order, (QStringList{"b", "c", "a"}));
    EXPECT_FALSE(screen->selectedFrameId().has_value()) << "a drag is not a tap";

    // The list shows the new order.
    rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->frameId(), QStringLiteral("b"));
}

TEST_F(MainScreenTest, AnOrderTheStoreRefusesIsStillShown)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b")), frame(QStringLiteral("c"))});
    auto screen = open();
    {
        const tavelo::testing::ScopedRefusingPreferences refusing(true);
        const auto rows = screen->frameRows();
        ASSERT_EQ(rows.size(), 3);
        dragFirstToTheEnd(rows);
        const QString failed = QStringLiteral("[App] Failed to save the frame order: ");
        EXPECT_TRUE(waitFor([&] { return !lines.filter(failed).isEmpty(); }));
    }

    const auto rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->frameId(), QStringLiteral("b"));
    EXPECT_EQ(rows[2]->frameId(), QStringLiteral("a"));
}

TEST(SidebarSignal, BarsFollowSignalStrength)
{
    const struct {
        std::optional<int> rssi;
        bool inRange;
        int bars;
    } cases[] = {
        {-40, true, 4}, {-60, true, 4}, {-61, true, 3}, {-70, true, 3},          {-71, true, 2},  {-80, true, 2},
        {-81, true, 1}, {-90, true, 1}, {-91, true, 0}, {std::nullopt, true, 0}, {-50, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bleSignalBars(c.rssi, c.inRange), c.bars) << (c.rssi ? *c.rssi : 0) << " in range " << c.inRange;
    }
    FrameConfig config;
    config.id = QStringLiteral("x");
    config.bleInRange = true;
    config.bleRssi = -61;
    SidebarFrameRow row(config, false, false);
    EXPECT_EQ(row.signalBars(), 3);
    auto* signal = row.findChild<QLabel*>(QStringLiteral("bleSignal"));
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->toolTip(), QStringLiteral("BLE in range (3 bars)"));
}

TEST_F(MainScreenTest, NavigationEntriesAndSelection)
{
    addFrames({frame(QStringLiteral("a"))});
    auto screen = open();
    const auto items = screen->navItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->label(), QStringLiteral("Photos"));
    EXPECT_EQ(items[0]->subtitle(), QStringLiteral("Sources, library & editing"));
    EXPECT_EQ(items[1]->label(), QStringLiteral("Photo server"));
    EXPECT_EQ(items[1]->subtitle(), QStringLiteral("Run a frame cloud"));
    EXPECT_EQ(items[2]->label(), QStringLiteral("Guides"));
    EXPECT_EQ(items[2]->subtitle(), QStringLiteral("Help & how-tos"));
    EXPECT_TRUE(items[0]->isSelected());

    // A tapped frame takes the content area; no entry stays highlighted.
    QTest::mouseClick(screen->frameRows()[0], Qt::LeftButton);
    EXPECT_EQ(screen->selectedFrameId(), QStringLiteral("a"));
    for (SidebarNavItem* item : screen->navItems())
        EXPECT_FALSE(item->isSelected());
    EXPECT_TRUE(labelTexts(screen->currentPage()).contains(QStringLiteral("Frame a")));

    // Tapping an entry clears the selection and shows its page.
    QTest::mouseClick(screen->navItems()[2], Qt::LeftButton);
    EXPECT_FALSE(screen->selectedFrameId().has_value());
    EXPECT_EQ(screen->navigationIndex(), 2);
    EXPECT_TRUE(screen->navItems()[2]->isSelected());
    EXPECT_TRUE(labelTexts(screen->currentPage()).contains(QStringLiteral("Guides")));
}

TEST_F(MainScreenTest, ServerStaysStoppedWithoutHomeFramesOrSources)
{
    addFrames({frame(QStringLiteral("s"), FrameMode::standalone)});
    {
        sources.addSource(std::make_shared<ConfiguredSource>());
        auto screen = open();
        EXPECT_FALSE(screen->server().isRunning());
    }
    ImageSourceManager empty;
    addFrames({frame(QStringLiteral("h"))});
    MainScreen::Options options = this->options();
    options.sources = &empty;
    MainScreen screen(options);
    QDeadlineTimer deadline(5000);
    while (!screen.isInitialized() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(screen.server().isRunning());
    EXPECT_EQ(screen.navItems()[1]->subtitle(), QStringLiteral("Run a frame cloud"));
    const QString warning =
        QStringLiteral("[App] ⚠️ Home mode frames exist but no image sources configured - server not started");
    const int atStart = loggedCount(warning);
    EXPECT_GE(atStart, 1);
    runTask(screen.frameManager().addFrame(frame(QStringLiteral("h2"))));
    EXPECT_EQ(loggedCount(warning), atStart + 1) << "each frames change applies the rule again";

    // A source alone does not start it; the next frames change does.
    empty.addSource(std::make_shared<ConfiguredSource>());
    EXPECT_FALSE(screen.server().isRunning());
    runTask(screen.frameManager().addFrame(frame(QStringLiteral("h3"))));
    EXPECT_TRUE(waitFor([&] { return screen.server().isRunning(); }));
    runTask(screen.server().stop());
}

TEST_F(MainScreenTest, HomeFrameWithSourceStartsServerAndShowsRunning)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    auto screen = open();
    EXPECT_TRUE(screen->server().isRunning());
    EXPECT_EQ(screen->navItems()[1]->subtitle(), QStringLiteral("Running"));
    EXPECT_TRUE(screen->navItems()[1]->isActive());
    runTask(screen->server().stop());
    EXPECT_TRUE(waitFor([&] { return screen->navItems()[1]->subtitle() == QStringLiteral("Run a frame cloud"); }));
    EXPECT_FALSE(screen->navItems()[1]->isActive());
}

TEST_F(MainScreenTest, FramesChangeRechecksTheServerRule)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    auto screen = open();
    EXPECT_FALSE(screen->server().isRunning());
    runTask(screen->frameManager().addFrame(frame(QStringLiteral("h"))));
    QDeadlineTimer deadline(5000);
    while (!screen->server().isRunning() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(screen->server().isRunning());
    EXPECT_EQ(screen->frameRows().size(), 1);
    runTask(screen->server().stop());
}

TEST_F(MainScreenTest, TheProvidersWakeReachesThePhotoServer)
{
    addFrames({frame(QStringLiteral("s"), FrameMode::standalone)});
    auto screen = open();
    runTask(screen->serverProvider().server().pinImage(QStringLiteral("s"), QStringLiteral("/p/a.jpg")));
    EXPECT_EQ(lines.filter(QStringLiteral("Queued wake action for s: pin")).size(), 1)
        << lines.join('\n').toStdString();
}

TEST_F(MainScreenTest, FolderSourceFromCurrentOrLegacyPreference)
{
    QTemporaryDir one, two;
    // Each folder's settings file names the folder, so the store shows which was loaded last.
    for (const QTemporaryDir* dir : {&one, &two}) {
        QFile file(dir->filePath(QString::fromLatin1(EnhancementStorageService::kFileName)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral(R"({"images":{"local:%1":{}}})").arg(QFileInfo(dir->path()).fileName()).toUtf8());
    }

    // Only the legacy single folder: configured as "Photos", preference left as it was.
    prefs.store.setValue(QStringLiteral("local_folder_path"), one.path());
    {
        auto screen = open();
        const QList<FolderConfig> folders = screen->folderSource().folders();
        ASSERT_EQ(folders.size(), 1);
        EXPECT_EQ(folders[0].path, one.path());
        EXPECT_EQ(folders[0].label, QStringLiteral("Photos"));
        EXPECT_EQ(screen->settingsStore().folder(), one.path());
        EXPECT_EQ(screen->settingsStore().count(), 1);
        EXPECT_EQ(prefs.store.getString(QStringLiteral("local_folder_path")), one.path());
        EXPECT_FALSE(prefs.store.contains(QStringLiteral("local_folders_config")));
    }

    // The current list wins over the legacy folder; the store ends with the last folder.
    prefs.store.setValue(QStringLiteral("local_folders_config"),
                         QStringLiteral(R"({"folders":[{"path":"%1","label":"A"},{"path":"%2","label":"B"}]})")
                             .arg(one.path(), two.path()));
    {
        auto screen = open();
        const QList<FolderConfig> folders = screen->folderSource().folders();
        ASSERT_EQ(folders.size(), 2);
        EXPECT_EQ(folders[1].path, two.path());
        EXPECT_EQ(screen->settingsStore().folder(), two.path());
        EXPECT_TRUE(
            screen->settingsStore().hasCustomSettings(QStringLiteral("local"), QFileInfo(two.path()).fileName()));
    }

    // Unreadable text configures nothing, is reported once, and the web
    // screenshot configuration is still read.
    prefs.store.setValue(QStringLiteral("local_folders_config"), QStringLiteral("{not json"));
    prefs.store.setValue(QStringLiteral("web_screenshot_config"),
                         QStringLiteral(R"({"urls":["https://example.com"]})"));
    auto screenshots = std::make_shared<RecordingSource>(QStringLiteral("web_screenshot"));
    MainScreen::Options options = this->options();
    options.webScreenshotSource = screenshots;
    lines.clear();
    auto screen = open(options);
    EXPECT_FALSE(screen->folderSource().isConfigured());
    const QStringList errors = lines.filter(QStringLiteral("[App] ⚠️ Error loading folder config: "));
    EXPECT_EQ(errors.size(), 1) << lines.join('\n').toStdString();
    ASSERT_TRUE(screenshots->config.has_value());
    EXPECT_EQ((*screenshots->config)["urls"][0], "https://example.com");
    EXPECT_EQ(sources.getSource<RecordingSource>(), screenshots) << "registered with the sources";

    // A broken screenshot configuration is reported and start-up goes on.
    prefs.store.setValue(QStringLiteral("web_screenshot_config"), QStringLiteral("["));
    lines.clear();
    screen = open(options);
    EXPECT_EQ(lines.filter(QStringLiteral("[App] Warning: Error loading web screenshot config: ")).size(), 1);
}

TEST(FrameIdMatch, ExactOrHardwareSuffix)
{
    const struct {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"frame-a1b2c3", "frame-a1b2c3", true},
        {"Frame-A1B2C3", "frame-a1b2c3", true}, // case ignored
        {"A1B2C3", "frame-a1b2c3", true},       // six hex digits end the other id
        {"frame-a1b2c3", "a1b2c3", true},
        {"b2c3", "frame-a1b2c3", false}, // too short to name a frame
        {"", "frame-a1b2c3", false},     // empty matches nothing
        {"", "", false},
        {"rame-a1b2c3", "frame-a1b2c3", false}, // a suffix, but not a hardware id
        {"a1b2c4", "frame-a1b2c3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frameIdsMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST_F(MainScreenTest, ClosedAtAnyStepOfStartUpLeavesNothingRunning)
{
    QTemporaryDir folder;
    prefs.store.setValue(QStringLiteral("local_folder_path"), folder.path());
    addFrames({frame(QStringLiteral("local-only"))});
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]").withDelay(20));
    // Closed after so many turns of the event loop: each lands at another step.
    for (const int turns : {0, 1, 2, 4, 8, 16, 32, 64}) {
        SCOPED_TRACE(turns);
        auto screen = std::make_unique<MainScreen>(options());
        for (int i = 0; i < turns; ++i)
            QCoreApplication::processEvents();
        screen.reset();
        lines.clear();
        const QString registry = prefs.store.getString(QStringLiteral("registered_frames"));
        QTest::qWait(100);
        EXPECT_EQ(lines.filter(QStringLiteral("[App]")), QStringList()) << "nothing of the screen runs on";
        EXPECT_EQ(prefs.store.getString(QStringLiteral("registered_frames")), registry);
    }
}

TEST_F(MainScreenTest, ANewRemoteServerIsReconciledAtOnceWhileTheOldOneStillWaits)
{
    TestHttpPeer other;
    other.setFallback(HttpAnswer::json("{}"));
    other.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]").withDelay(3000));
    MainScreen::Options options = this->options();
    options.remotePollIntervalMs = 60000; // no tick within the test
    MainScreen screen(options);
    ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));

    runTask(screen.serverProvider().setStandalone());
    runTask(screen.serverProvider().setRemoteUrl(other.baseUrl().toString(), std::nullopt));
    EXPECT_TRUE(screen.isRemotePolling());
    EXPECT_TRUE(waitFor([&] { return !other.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }, 1500))
        << "the pass against the old server does not hold back the new one";
}

TEST_F(MainScreenTest, RemoteFramesReconcileWithTheRegistry)
{
    FrameConfig twin = frame(QStringLiteral("frame-a1b2c3"));
    twin.currentDisplayPath = QStringLiteral("/photos/old.jpg");
    addFrames({twin, frame(QStringLiteral("local-only"))});
    useRemoteServer();
    const QDateTime now = clock.now();
    auto seen = [&](qint64 secondsAgo) { return isoTime(now.addSecs(-secondsAgo)).toStdString(); };
    Json list = Json::array({
        {{"id", "A1B2C3"},
         {"current_display", {{"image_path", "/photos/new.jpg"}}},
         {"battery_percentage", 80},
         {"last_seen", seen(60)}},
        // Would have matched "frame-a1b2c3" by its ending; too short to be the frame's id.
        {{"id", "b2c3"}, {"last_seen", seen(7 * 3600)}},
        {{"id", "orphan-recent"}, {"last_seen", seen(6 * 3600 - 60)}},
        {{"id", "orphan-edge"}, {"last_seen", seen(6 * 3600)}},
        {{"id", "orphan-old"}, {"last_seen", seen(6 * 3600 + 1)}},
        {{"id", "orphan-unknown"}},
    });
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json(QByteArray::fromStdString(list.dump())));

    auto screen = open();
    EXPECT_TRUE(screen->isRemoteConnected());
    EXPECT_TRUE(screen->isRemotePolling());

    // The twin took the remote display and was seen; it was not pushed.
    const auto local = screen->frameManager().getFrame(QStringLiteral("frame-a1b2c3"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->currentDisplayPath, QStringLiteral("/photos/new.jpg"));
    EXPECT_TRUE(local->isOnline);
    EXPECT_EQ(local->batteryPercentage, 80);
    EXPECT_EQ(local->lastSeen, now);
    EXPECT_TRUE(logged(QStringLiteral("[App]   ✅ Matched remote \"A1B2C3\" → local \"frame-a1b2c3\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   📺 Display changed: \"/photos/old.jpg\" → \"/photos/new.jpg\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   ⚠️ No local match for remote \"b2c3\"")));

    QStringList puts, deletes;
    for (const RecordedRequest& request : remote.requests()) {
        if (request.method == "PUT")
            puts << request.path;
        if (request.method == "DELETE")
            deletes << request.path;
    }
    EXPECT_EQ(puts, QStringList{QStringLiteral("/admin/api/frames/local-only")});
    EXPECT_EQ(deletes,
              (QStringList{QStringLiteral("/admin/api/frames/b2c3"), QStringLiteral("/admin/api/frames/orphan-old")}));
    EXPECT_TRUE(logged(QStringLiteral("[App] Pushed local frame to server: local-only")));
    EXPECT_TRUE(logged(QStringLiteral("[App] Removed stale frame from server: orphan-old")));
    EXPECT_TRUE(logged(QStringLiteral(
        "[App] Keeping unmatched frame orphan-recent (last seen 359m ago) — ID reconciliation needed, not deletion")));
    EXPECT_TRUE(logged(QStringLiteral(
        "[App] Keeping unmatched frame orphan-edge (last seen 360m ago) — ID reconciliation needed, not deletion")));
    EXPECT_TRUE(logged(QStringLiteral("[App] Keeping unmatched frame orphan-unknown (liveness unknown — server may "
                                      "have just restarted) — ID reconciliation needed, not deletion")));
}

TEST_F(MainScreenTest, RemoteTwinTakesWhatTheServerGivesAndKeepsTheRest)
{
    FrameConfig same = frame(QStringLiteral("frame-aaaaaa"));
    same.currentDisplayPath = QStringLiteral("/p/same.jpg");
    same.lastKnownFirmwareVersion = QStringLiteral("1.1.0");
    FrameConfig moved = frame(QStringLiteral("frame-bbbbbb"));
    moved.currentDisplayPath = QStringLiteral("/p/old.jpg");
    moved.currentDisplayName = QStringLiteral("Old");
    moved.lastKnownFirmwareVersion = QStringLiteral("1.0.0");
    addFrames({same, moved});
    useRemoteServer();
    const QDateTime now = clock.now();
    auto seenMs = [&](qint64 msAgo) { return isoTime(now.addMSecs(-msAgo)).toStdString(); };
    Json list = Json::array({
        // Only the firmware moved; a matched frame is never stale, however old.
        {{"id", "frame-aaaaaa"},
         {"current_display", {{"image_path", "/p/same.jpg"}}},
         {"firmware_version", "1.2.0"},
         {"last_seen", seenMs(7 * 3600 * 1000)}},
        // A new picture without a name or firmware: those stay as they were.
        {{"id", "frame-bbbbbb"}, {"current_display", {{"image_path", "/p/new.jpg"}}}},
        // Half a second past six hours is more than six hours.
        {{"id", "orphan-just-past"}, {"last_seen", seenMs(6 * 3600 * 1000 + 500)}},
        {{"id", "orphan-at-edge"}, {"last_seen", seenMs(6 * 3600 * 1000)}},
    });
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json(QByteArray::fromStdString(list.dump())));

    auto screen = open();
    const auto a = screen->frameManager().getFrame(QStringLiteral("frame-aaaaaa"));
    const auto b = screen->frameManager().getFrame(QStringLiteral("frame-bbbbbb"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->lastKnownFirmwareVersion, QStringLiteral("1.2.0"));
    EXPECT_EQ(a->currentDisplayPath, QStringLiteral("/p/same.jpg"));
    EXPECT_TRUE(logged(QStringLiteral("[App]   📺 Display changed: \"/p/same.jpg\" → \"/p/same.jpg\"")));
    EXPECT_EQ(b->currentDisplayPath, QStringLiteral("/p/new.jpg"));
    EXPECT_EQ(b->currentDisplayName, QStringLiteral("Old"));
    EXPECT_EQ(b->lastKnownFirmwareVersion, QStringLiteral("1.0.0"));

    QStringList deletes;
    for (const RecordedRequest& request : remote.requests())
        if (request.method == "DELETE")
            deletes << request.path;
    EXPECT_EQ(deletes, QStringList{QStringLiteral("/admin/api/frames/orphan-just-past")});
    EXPECT_TRUE(logged(QStringLiteral("[App] Keeping unmatched frame orphan-at-edge (last seen 360m ago) — ID "
                                      "reconciliation needed, not deletion")));
}

TEST_F(MainScreenTest, DisposalEndsARemotePassInFlight)
{
    // Each case leaves the screen while the server's frame list is on its way.
    addFrames({frame(QStringLiteral("local-only"))});
    useRemoteServer();
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disposed");
        remote.clearRequests();
        remote.answer(
            "GET", "/admin/api/frames",
            HttpAnswer::json(R"([{"id":"local-only","current_display":{"image_path":"/p/x.jpg"}}])").withDelay(300));
        auto screen = std::make_unique<MainScreen>(options());
        screen->show();
        ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));
        if (destroy) {
            screen.reset();
        } else {
            screen->dispose();
            EXPECT_FALSE(screen->isRemotePolling());
        }
        QTest::qWait(600);
        for (const RecordedRequest& request : remote.requests())
            EXPECT_FALSE(request.method != "GET" && request.path.startsWith(QStringLiteral("/admin/api/frames")))
                << request.method.toStdString() << " " << request.path.toStdString();
        if (screen) {
            EXPECT_EQ(screen->frameManager().getFrame(QStringLiteral("local-only"))->currentDisplayPath, std::nullopt);
            EXPECT_FALSE(screen->isInitialized());
        }
    }
}

TEST_F(MainScreenTest, AFailedAutoStartIsReportedAndTriedAgainOnTheNextChange)
{
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    // The port is taken, so the first start fails.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress(QHostAddress::LocalHost)));
    MainScreen::Options options = this->options();
    options.server.port = taken.serverPort();
    auto screen = open(options);
    EXPECT_FALSE(screen->server().isRunning());
    const QString failed = QStringLiteral("[App] ⚠️ Failed to auto-start server: ");
    EXPECT_GE(lines.filter(failed).size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Auto-started server")).isEmpty());

    taken.close();
    runTask(screen->frameManager().addFrame(frame(QStringLiteral("h2"))));
    EXPECT_TRUE(waitFor([&] { return screen->server().isRunning(); }));
    EXPECT_TRUE(
        waitFor([&] { return logged(QStringLiteral("[App] ✅ Auto-started server for 2 home mode frame(s)")); }));
    runTask(screen->server().stop());
}

TEST_F(MainScreenTest, RemoteRowPicturesComeFromServerThumbnails)
{
    FrameConfig shown = frame(QStringLiteral("shown"));
    shown.currentDisplayPath = QStringLiteral("/photos/a.jpg");
    addFrames({shown, frame(QStringLiteral("blank"))});
    useRemoteServer();
    remote.answer(
        "GET", "/admin/api/frames",
        HttpAnswer::json(R"([{"id":"shown","current_display":{"image_path":"/photos/a.jpg"}},{"id":"blank"}])"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::text("busy", 500));

    auto screen = open();
    auto kinds = [&] {
        QList<SidebarPicture::Kind> list;
        for (SidebarFrameRow* row : screen->frameRows())
            list << row->pictureKind();
        return list;
    };
    // A failed fetch keeps the circle; the next rebuild asks again.
    EXPECT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/thumbnail")).isEmpty(); }));
    QTest::qWait(50);
    EXPECT_EQ(kinds(), (QList{SidebarPicture::Kind::loading, SidebarPicture::Kind::statusDot}));
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(jpeg, "image/jpeg"));
    runTask(screen->refreshRemoteFrames()); // marks the frames seen, which rebuilds
    EXPECT_TRUE(waitFor([&] { return kinds().value(0) == SidebarPicture::Kind::picture; }));
    const auto asked = remote.requestsTo(QStringLiteral("/admin/api/thumbnail"));
    ASSERT_GE(asked.size(), 2);
    EXPECT_EQ(asked.last().query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
              QStringLiteral("/photos/a.jpg"));
    EXPECT_EQ(asked.last().query.queryItemValue(QStringLiteral("size")), QStringLiteral("56"));
    EXPECT_EQ(kinds().value(1), SidebarPicture::Kind::statusDot);
}

TEST_F(MainScreenTest, RemotePollingFollowsTheProviderAndTheLink)
{
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    // On a frame's access point: passes do nothing.
    framePeer.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123"})"));
    auto screen = open();
    EXPECT_EQ(screen->connectionContext().mode, ConnectionMode::directTransfer);
    EXPECT_TRUE(screen->isRemotePolling());
    runTask(screen->refreshRemoteFrames());
    EXPECT_TRUE(remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty());

    // Standalone stops the timer.
    runTask(screen->serverProvider().setStandalone());
    EXPECT_FALSE(screen->isRemotePolling());

    // Back on the home network and remote again: polling starts and reconciles at once.
    framePeer.clearScript();
    runTask(screen->connectionDetector().checkNow());
    EXPECT_EQ(screen->connectionContext().mode, ConnectionMode::homeNetwork);
    runTask(screen->serverProvider().setRemoteUrl(remote.baseUrl().toString(), std::nullopt));
    EXPECT_TRUE(screen->isRemotePolling());
    EXPECT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));
}

TEST_F(MainScreenTest, RowPictureFromTheDisplayedFile)
{
    QTemporaryDir dir;
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(dir.filePath(QStringLiteral("shown.png"))));
    QFile broken(dir.filePath(QStringLiteral("broken.jpg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();

    const struct {
        const char* id;
        QString path;
        SidebarPicture::Kind kind;
    } cases[] = {
        {"file", dir.filePath(QStringLiteral("shown.png")), SidebarPicture::Kind::picture},
        {"broken", dir.filePath(QStringLiteral("broken.jpg")), SidebarPicture::Kind::placeholder},
        {"missing", dir.filePath(QStringLiteral("gone.jpg")), SidebarPicture::Kind::statusDot},
        {"web", QStringLiteral("http://example.com/a.jpg"), SidebarPicture::Kind::statusDot},
        {"none", QString(), SidebarPicture::Kind::statusDot},
    };
    QList<FrameConfig> frames;
    for (const auto& c : cases) {
        FrameConfig config = frame(QString::fromLatin1(c.id), FrameMode::standalone);
        if (!c.path.isEmpty())
            config.currentDisplayPath = c.path;
        frames << config;
    }
    addFrames(frames);
    auto screen = open();
    EXPECT_TRUE(waitFor([&] { return screen->frameRows().value(0)->pictureKind() == SidebarPicture::Kind::picture; }));
    const auto rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rows[i]->pictureKind(), cases[i].kind) << cases[i].id;
}

TEST_F(MainScreenTest, AHomeFramesServedPictureComesBeforeItsDisplayFile)
{
    QTemporaryDir dir;
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString served = dir.filePath(QStringLiteral("served.png"));
    ASSERT_TRUE(image.save(served));
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();

    // Both frames were last served the good picture and show the broken file.
    Json state = Json::object();
    for (const char* id : {"home", "alone"}) {
        state["frames"][id] = {{"lastServedId", "p1"},
                               {"imageInfo", {{"id", "p1"}, {"source", "local"}, {"localPath", served.toStdString()}}}};
    }
    prefs.store.setValue(ServerTransferService::kStateKey, QString::fromStdString(state.dump()));
    FrameConfig home = frame(QStringLiteral("home"));
    home.currentDisplayPath = broken;
    FrameConfig alone = frame(QStringLiteral("alone"), FrameMode::standalone);
    alone.currentDisplayPath = broken;
    addFrames({home, alone});

    auto screen = open();
    const auto settled = [&] {
        const auto rows = screen->frameRows();
        return rows.size() == 2 && rows[0]->pictureKind() == SidebarPicture::Kind::picture
               && rows[1]->pictureKind() == SidebarPicture::Kind::placeholder;
    };
    EXPECT_TRUE(waitFor(settled)) << "home mode takes the served picture; standalone its display file";
}

TEST_F(MainScreenTest, ManyFramesScrollWhileTheEntriesStayInPlace)
{
    addFrames({frame(QStringLiteral("a"), FrameMode::standalone)});
    auto screen = open();
    const QPoint entryAt = screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0));
    for (int i = 0; i < 12; ++i)
        runTask(screen->frameManager().addFrame(frame(QStringLiteral("f%1").arg(i), FrameMode::standalone)));
    ASSERT_TRUE(waitFor([&] { return screen->frameRows().size() == 13; }));
    QCoreApplication::processEvents();
    auto* list = screen->frameRows()[0]->parentWidget();
    while (list && !qobject_cast<QScrollArea*>(list))
        list = list->parentWidget();
    ASSERT_NE(list, nullptr);
    EXPECT_LE(list->height(), MainScreen::kFramesListMaxHeight);
    EXPECT_TRUE(static_cast<QScrollArea*>(list)->verticalScrollBar()->maximum() > 0) << "the rows scroll";
    const QPoint entryNow = screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0));
    EXPECT_LE(entryNow.y() - entryAt.y(), MainScreen::kFramesListMaxHeight) << "the entries sit below a capped list";
    const QPoint entryLater = entryNow;
    runTask(screen->frameManager().addFrame(frame(QStringLiteral("more"), FrameMode::standalone)));
    ASSERT_TRUE(waitFor([&] { return screen->frameRows().size() == 14; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0)), entryLater);
}

TEST_F(MainScreenTest, UpdateCardFollowsTheUpdateService)
{
    int earlier = 0;
    updates->onUpdateAvailable = [&](bool) { ++earlier; };
    auto card = [](MainScreen& screen) { return screen.updateCard(); };
    auto action = [&](MainScreen& screen) {
        return card(screen)->findChild<QPushButton*>(QStringLiteral("updateAction"));
    };
    auto close = [&](MainScreen& screen) { return card(screen)->findChild<QWidget*>(QStringLiteral("updateClose")); };
    {
        auto screen = open();
        EXPECT_TRUE(card(*screen)->isHidden());

        updates->onUpdateAvailable(true);
        EXPECT_EQ(earlier, 1) << "the earlier callback still runs";
        ASSERT_FALSE(card(*screen)->isHidden());
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Update Available")));
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("New version")));
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Download Update"));
        EXPECT_NE(close(*screen), nullptr);

        // Downloading: progress, no close cross, no button.
        updates->onProgress(0.427);
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Downloading... 42%")));
        EXPECT_EQ(action(*screen), nullptr);
        EXPECT_EQ(close(*screen), nullptr);

        // An error: the red bar, and the card offers the download again.
        updates->onError(QStringLiteral("Download failed: refused"));
        EXPECT_EQ(screen->messageBarText(), QStringLiteral("Download failed: refused"));
        // The window's notice: pages of this window find the same bar.
        WindowNoticeHost* notices = WindowNoticeHost::find(screen->currentPage());
        ASSERT_NE(notices, nullptr);
        EXPECT_EQ(notices->text(), QStringLiteral("Download failed: refused"));
        EXPECT_EQ(notices->current()->kind, Notice::Kind::failure);
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Download Update"));

        updates->onDownloaded(QStringLiteral("/tmp/TaveloDesktop_9.9.9.exe"));
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Ready to Install")));
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Install & Restart"));

        // The close cross dismisses the update through the service.
        QTest::mouseClick(close(*screen), Qt::LeftButton);
        EXPECT_TRUE(card(*screen)->isHidden());
        EXPECT_FALSE(updates->updateAvailable());
    }
    // Closed: the service has its earlier callbacks back and never reaches the screen.
    updates->onUpdateAvailable(true);
    EXPECT_EQ(earlier, 3);
    EXPECT_FALSE(updates->onProgress);
}

TEST_F(MainScreenTest, AFailedManualCheckEndsQuietly)
{
    auto screen = open();
    backend.setFallback(HttpAnswer::text("down", 503).withDelay(200));
    QWidget* control = screen->updateCheckControl();
    ASSERT_TRUE(control->isEnabled());
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_FALSE(control->isEnabled()) << "a second tap does nothing while the check runs";
    EXPECT_TRUE(waitFor([&] { return control->isEnabled(); }));
    EXPECT_FALSE(backend.requests().isEmpty());
    EXPECT_TRUE(screen->messageBarText().isEmpty()) << "check failures are not shown";
    EXPECT_TRUE(screen->updateCard()->isHidden());
}

TEST_F(MainScreenTest, SettingsListsWhatCanBeOpened)
{
    {
        auto screen = open();
        EXPECT_TRUE(screen->settingsButton()->isHidden()) << "nothing to open";
    }
    int opened = 0;
    MainScreen::Options options = this->options();
    options.serverSettings = [&](MainScreen&) { ++opened; };
    auto screen = open(options);
    EXPECT_FALSE(screen->settingsButton()->isHidden());
    QPointer<QWidget> dialog = screen->showSettings();
    const QStringList texts = labelTexts(dialog);
    EXPECT_TRUE(texts.contains(QStringLiteral("Settings")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Photo server")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Running locally (standalone)")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Standalone")));
    EXPECT_FALSE(texts.contains(QStringLiteral("AI Settings")));
    auto* option = dialog->findChild<QWidget*>(QStringLiteral("settingsOption"));
    ASSERT_NE(option, nullptr);
    QTest::mouseClick(option, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << "the dialog closes before its target opens";
}

TEST_F(MainScreenTest, AddingAFrameSelectsIt)
{
    MainScreen::Options options = this->options();
    options.showOnboarding = [](MainScreen& screen) -> QCoro::Task<std::optional<FrameConfig>> {
        FrameConfig added;
        added.id = QStringLiteral("new");
        added.mode = FrameMode::standalone;
        FrameManager& frames = screen.frameManager();
        co_await frames.addFrame(added);
        co_return added;
    };
    auto screen = open(options);
    auto* tile = screen->findChild<QWidget*>(QStringLiteral("addFrame"));
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(tile, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return screen->selectedFrameId() == QStringLiteral("new"); }));
    EXPECT_EQ(screen->frameRows().size(), 1);
}

TEST_F(MainScreenTest, ApplicationSourcesRegisterInOrderAndTheScreenshotConfigIsRestored)
{
    // No browser: the start-up listing fails fast and leaves the page out.
    WebScreenshotSource::setBrowserPath(QStringLiteral("/nonexistent/browser"));
    prefs.store.setValue(
        QStringLiteral("web_screenshot_config"),
        QStringLiteral(R"({"urls":[{"url":"https://weather.example/","label":"Weather"}],"zoom":2.0})"));
    auto screen = open(MainScreen::withApplicationSources(options()));
    QStringList types;
    for (const auto& source : sources.sources())
        types.append(source->sourceType());
    EXPECT_EQ(types, (QStringList{QStringLiteral("local"), QStringLiteral("google_photos"),
                                  QStringLiteral("ai_generated"), QStringLiteral("web_screenshot")}));
    EXPECT_EQ(sources.getSource<GooglePhotosSource>()->description(), QStringLiteral("Not connected"));
    EXPECT_FALSE(sources.getSource<AIGeneratedSource>()->isConfigured())
        << "the generated-image source starts without a key";
    auto web = sources.getSource<WebScreenshotSource>();
    ASSERT_EQ(web->urls().size(), 1);
    EXPECT_EQ(web->urls()[0].label, QStringLiteral("Weather"));
    EXPECT_EQ(web->zoom(), 2.0);
    WebScreenshotSource::setBrowserPath({});
}

TEST_F(MainScreenTest, KeyboardReachesFramesAndEntries)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b"))});
    auto screen = open();
    screen->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    for (QWidget* tile : {static_cast<QWidget*>(screen->frameRows()[0]), static_cast<QWidget*>(screen->navItems()[1])})
        EXPECT_TRUE(tile->focusPolicy() & Qt::TabFocus);

    // Enter on a focused row selects its frame; the rebuilt row keeps the focus.
    screen->frameRows()[1]->setFocus();
    QTest::keyClick(screen->frameRows()[1], Qt::Key_Return);
    EXPECT_EQ(screen->selectedFrameId(), QStringLiteral("b"));
    ASSERT_TRUE(waitFor([&] {
        const auto rows = screen->frameRows();
        return rows.size() == 2 && rows[1]->hasFocus();
    }));

    // Space on an entry opens its page, as a tap does.
    QTest::keyClick(screen->navItems()[1], Qt::Key_Space);
    EXPECT_FALSE(screen->selectedFrameId().has_value());
    EXPECT_EQ(screen->navigationIndex(), 1);
}

} // namespace
} // namespace tavelo

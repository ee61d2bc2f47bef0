/*
 * Drives the home screen over its real services with mouse, keyboard and service signals, while
 * loopback peers answer for the frame, the remote server and the backend. A test first stores
 * frames, sources or preferences and then calls open(), so what is stored by then is what the
 * screen starts from. OpenScreen owns the services and the screen together and takes them down
 * screen first. Much of the work is asynchronous, so tests act, then wait until the sidebar or
 * page shows the result, and fetch rows again after a rebuild.
 */
#include "tavelo_desktop/screens/main/main_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/benches/js_art_preview_screen.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/guides/guides_screen.h"
#include "tavelo_desktop/screens/settings/default_enhancements_dialog.h"
#include "tavelo_desktop/screens/settings/settings_screens.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/server_access/remote_frame_sync.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tavelo_desktop/widgets/sidebar_frame_row.h"
#include "tavelo_desktop/widgets/sidebar_nav_item.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QApplication>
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

using testing::ConfiguredSource;
using testing::waitFor;

// The home screen over its services, as the application opens it: the
// screen goes first when it closes, as the root view lets it.
class OpenScreen
{
public:
    OpenScreen() = default;
    // Takes over both objects. The screen must have been built on exactly these services, since it
    // keeps using them.
    OpenScreen(std::unique_ptr<AppServices> services, std::unique_ptr<MainScreen> screen)
        : _services(std::move(services)), _screen(std::move(screen))
    {
    }
    // The moved-from object is left with two null pointers, so its destructor has nothing to
    // close.
    OpenScreen(OpenScreen&&) = default;
    // A defaulted version would replace _services first and destroy the old services under the old
    // screen. Calling reset() beforehand closes the old pair in the right order.
    OpenScreen& operator=(OpenScreen&& other)
    {
        reset();
        _services = std::move(other._services);
        _screen = std::move(other._screen);
        return *this;
    }
    ~OpenScreen() { reset(); }

    // The screen was built on a reference to the services, so it has to go first. Calling this
    // again does nothing, as both pointers are null by then.
    void reset()
    {
        _screen.reset();
        _services.reset();
    }
    // The pointer stays owned here and is null after reset() or a move.
    MainScreen* get() const { return _screen.get(); }
    MainScreen* operator->() const { return _screen.get(); }
    MainScreen& operator*() const { return *_screen; }
    AppServices& services() const { return *_services; }

private:
    // Declared before _screen, so plain member destruction would also take the screen down first.
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<MainScreen> _screen;
};

// Adds to the shared services fixture the steps that open a main screen and a way to read the
// texts it shows.
class MainScreenTest : public testing::AppServicesFixture
{
protected:
    // Built as the application builds it, then started; returns once the
    // services are through their start-up.
    OpenScreen open(MainScreen::Options screenOptions, AppServices::Options serviceOptions)
    {
        // The services come first because the screen takes a reference to them; both are handed on
        // together in the returned OpenScreen.
        auto services = std::make_unique<AppServices>(std::move(serviceOptions));
        auto screen = std::make_unique<MainScreen>(*services, std::move(screenOptions));
        // A fixed size gives the geometry checks the same layout each time.
        screen->resize(1200, 800);
        screen->show();
        // Started after the screen exists and is shown, so the screen is there for the changes
        // that start-up brings.
        services->start();
        // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and this
        // function returns one. After a timeout the test goes on with services that are not ready.
        EXPECT_TRUE(waitFor([&] { return services->isInitialized(); }));
        return OpenScreen(std::move(services), std::move(screen));
    }
    // Opens with the fixture's own service options; tests that need another port or service pass
    // their own.
    OpenScreen open(MainScreen::Options screenOptions = {}) { return open(std::move(screenOptions), options()); }

    // Visibility is judged relative to the widget passed in, so the texts are found even when that
    // widget is itself not on screen, while labels in its hidden parts are left out.
    static QStringList labelTexts(QWidget* widget)
    {
        QStringList texts;
        for (QLabel* label : widget->findChildren<QLabel*>())
            if (label->isVisibleTo(widget))
                texts << label->text();
        return texts;
    }
};

TEST_F(MainScreenTest, NoFramesShowsOnlyTheFirstFrameTile)
{
    auto screen = open();
    EXPECT_TRUE(screen->frameRows().isEmpty());
    const QStringList texts = labelTexts(screen.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("Add your first frame")));
    // This is the tile's text once a frame exists, so it must not appear here.
    EXPECT_FALSE(texts.contains(QStringLiteral("Add a frame")));
}

TEST_F(MainScreenTest, DragHandlesOnlyWithTwoOrMoreFrames)
{
    // The inner block closes the first screen before the second frame is added, so the second
    // open() starts from both saved frames and not from a live change.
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
    // Needs at least three rows. A failed ASSERT in here returns from this helper alone; the
    // calling test carries on and fails on its order check.
    SidebarFrameRow* first = rows[0];
    auto* handle = first->findChild<QLabel*>(QStringLiteral("dragHandle"));
    ASSERT_NE(handle, nullptr);
    // Both mouse events go to the first row, so the drop point is translated into its coordinates
    // by way of global ones. It lies 2 pixels above the foot of the last row, which puts the drop
    // behind that row.
    const QPoint below = first->mapFromGlobal(rows[2]->mapToGlobal(QPoint(5, rows[2]->height() - 2)));
    // Pressing on the centre of the handle is what makes this a drag. No move event is sent
    // between press and release, so the target follows from the release point.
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
    // Saving the order is asynchronous, so events are processed until "a" is no longer first or
    // five seconds have passed. On a timeout the check below fails and prints the order found.
    while (screen->services().frames().frames().first().id == QStringLiteral("a") && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QStringList order;
    for (const FrameConfig& f : screen->services().frames().frames())
        order << f.id;
    // Moving the first of a, b, c behind the last gives b, c, a.
    EXPECT_EQ(order, (QStringList{"b", "c", "a"}));
    EXPECT_FALSE(screen->selectedFrameId().has_value()) << "a drag is not a tap";

    // The list shows the new order.
    rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    // Read from rows fetched anew; the ones from before the drag need not exist any longer.
    EXPECT_EQ(rows[0]->frameId(), QStringLiteral("b"));
}

TEST_F(MainScreenTest, AnOrderTheStoreRefusesIsStillShown)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b")), frame(QStringLiteral("c"))});
    auto screen = open();
    {
        // Preferences refuse writes as long as this object lives, which is to the end of the
        // block.
        const tavelo::testing::ScopedRefusingPreferences refusing(true);
        const auto rows = screen->frameRows();
        ASSERT_EQ(rows.size(), 3);
        dragFirstToTheEnd(rows);
        const QString failed = QStringLiteral("[App] Failed to save the frame order: ");
        // The logged failure shows that the save was tried and refused; without it the checks
        // below could look at the rows too early.
        EXPECT_TRUE(waitFor([&] { return !lines.filter(failed).isEmpty(); }));
    }

    const auto rows = screen->frameRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->frameId(), QStringLiteral("b"));
    // The rows keep the dragged order b, c, a although the store did not take it.
    EXPECT_EQ(rows[2]->frameId(), QStringLiteral("a"));
}

TEST(SidebarSignal, BarsFollowSignalStrength)
{
    // Pairs on both sides of each limit: -60 still has 4 bars and -61 has 3, and likewise at -70,
    // -80 and -90. Below -90 or without a reading there are none. Out of range wins over strength,
    // so -50 gives 0 there.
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
    // One step past the limit for 4 bars, so the row has to use the same rule as the table above
    // to show 3.
    config.bleRssi = -61;
    SidebarFrameRow row(config, false, false);
    EXPECT_EQ(row.signalBars(), 3);
    auto* signal = row.findChild<QLabel*>(QStringLiteral("bleSignal"));
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->toolTip(), QStringLiteral("BLE in range (3 bars)"));
}

// With a handle, the signal bars and a long name the row still fits the
// sidebar: the name gives way, the icons stay whole.
TEST(SidebarFrameRowLook, ALongNameIsCutSoTheIconsFit)
{
    FrameConfig config;
    config.id = QStringLiteral("x");
    config.name = QStringLiteral("Kitchen & Hallway frame by the long garden door, west");
    config.bleInRange = true;
    config.bleRssi = -50;
    SidebarFrameRow row(config, true, true);
    // The sidebar's column is narrower than the sidebar: a row must not ask for more.
    EXPECT_LE(row.minimumSizeHint().width(), 200);
    // Given exactly the width that its minimum size must not exceed.
    row.resize(200, 48);
    row.show();
    // Lets the pending show and layout events run, so the geometry and the cut name are final when
    // they are read.
    QCoreApplication::processEvents();
    auto* orientation = row.findChild<QLabel*>(QStringLiteral("frameOrientation"));
    auto* name = row.findChild<QLabel*>(QStringLiteral("frameName"));
    ASSERT_NE(orientation, nullptr);
    ASSERT_NE(name, nullptr);
    // right() is the last pixel inside the label, so the largest value that still fits is width -
    // 1.
    EXPECT_LE(orientation->geometry().right(), row.width() - 1);
    // 0x2026 is the ellipsis character, which ends a name that was cut.
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
    // The tooltip keeps the whole name, so nothing is lost by cutting it.
    EXPECT_EQ(name->toolTip(), config.name);
}

TEST_F(MainScreenTest, NavigationEntriesAndSelection)
{
    addFrames({frame(QStringLiteral("a"))});
    auto screen = open();
    const auto items = screen->navItems();
    // The position in this list is also the navigation index: clicking items[2] below leads to
    // index 2.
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
    // A frame's selection and a navigation entry exclude each other: choosing one takes the
    // highlight from the other.
    EXPECT_EQ(screen->selectedFrameId(), QStringLiteral("a"));
    for (SidebarNavItem* item : screen->navItems())
        EXPECT_FALSE(item->isSelected());
    EXPECT_TRUE(labelTexts(screen->currentPage()).contains(QStringLiteral("Frame a")));

    // Tapping an entry clears the selection and shows its page.
    QTest::mouseClick(screen->navItems()[2], Qt::LeftButton);
    EXPECT_FALSE(screen->selectedFrameId().has_value());
    EXPECT_EQ(screen->navigationIndex(), 2);
    EXPECT_TRUE(screen->navItems()[2]->isSelected());
    EXPECT_NE(qobject_cast<GuidesScreen*>(screen->currentPage()), nullptr);
}

TEST_F(MainScreenTest, EachFrameGetsAFreshScreenThatLetsGoWhenLeft)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b"))});
    auto screen = open();
    ConnectionDetector& detector = screen.services().connectionDetector();
    int contexts = 0;
    // Subscribed before a frame page is opened, to show that the page joins in without pushing out
    // an earlier listener.
    Subscription earlier = detector.contextChanged.subscribe([&](const ConnectionContext&) { ++contexts; });

    QTest::mouseClick(screen->frameRows()[0], Qt::LeftButton);
    // Held in a QPointer because the page may be deleted as soon as another frame is selected.
    QPointer<FrameDetailScreen> first = qobject_cast<FrameDetailScreen*>(screen->currentPage());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame().id, QStringLiteral("a"));
    screen->selectFrame(QStringLiteral("b"));
    auto* second = qobject_cast<FrameDetailScreen*>(screen->currentPage());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first.data());
    EXPECT_EQ(second->frame().id, QStringLiteral("b"));
    // Two outcomes are accepted: the first page is already deleted, or it still exists but is no
    // longer open.
    EXPECT_FALSE(first && first->isOpen());

    // While it is open the earlier listener still hears every change; once left, it alone does.
    framePeer.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-000000"})"));
    runTask(detector.checkNow());
    // The frame now answers with an SSID, which changes the context once; the 404 further down
    // changes it back and makes the count 2.
    EXPECT_EQ(contexts, 1);
    QTest::mouseClick(screen->navItems()[0], Qt::LeftButton);
    // The frame page has been left by now, so the second check runs with the earlier listener
    // alone.
    EXPECT_EQ(qobject_cast<FrameDetailScreen*>(screen->currentPage()), nullptr);
    framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404));
    runTask(detector.checkNow());
    EXPECT_EQ(contexts, 2);
    // Ended while the detector still exists, since its services go away with the screen.
    earlier.cancel();
}

TEST_F(MainScreenTest, StartsOnTheGeneratedArtBenchWhenAskedAndLeavesItForAnEntry)
{
    MainScreen::Options screenOptions;
    // The entries take up 0 to 2, so 3 stands for a page that the sidebar does not list.
    screenOptions.navigationIndex = 3;
    auto screen = open(std::move(screenOptions));
    EXPECT_EQ(screen->navigationIndex(), 3);
    auto* bench = qobject_cast<JsArtPreviewScreen*>(screen->currentPage());
    ASSERT_NE(bench, nullptr);
    EXPECT_EQ(bench->status(), QStringLiteral("Select a template and click Generate"));
    // No navigation entry stands for a bench page.
    for (SidebarNavItem* item : screen->navItems())
        EXPECT_FALSE(item->isSelected());

    QTest::mouseClick(screen->navItems()[0], Qt::LeftButton);
    EXPECT_EQ(screen->navigationIndex(), 0);
    // Choosing an entry replaces the bench page and does not merely move the highlight.
    EXPECT_EQ(qobject_cast<JsArtPreviewScreen*>(screen->currentPage()), nullptr);
    EXPECT_TRUE(screen->navItems()[0]->isSelected());
}

TEST_F(MainScreenTest, HomeFrameWithSourceStartsServerAndShowsRunning)
{
    // A configured source and a saved frame together make the services start the photo server
    // during open().
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    auto screen = open();
    EXPECT_TRUE(screen->services().photoServer().isRunning());
    EXPECT_EQ(screen->navItems()[1]->subtitle(), QStringLiteral("Running"));
    EXPECT_TRUE(screen->navItems()[1]->isActive());
    // The glow animates only in the window the user works in.
    const auto activate = [&](QWidget* window) {
        // The window is shown first, because a hidden one cannot become active.
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    };
    activate(screen.get());
    EXPECT_TRUE(waitFor([&] { return screen->isPulsing(); }));
    // A second top-level window takes the activation away, so the pulse has to stop although the
    // server is still running.
    QWidget other;
    activate(&other);
    EXPECT_TRUE(waitFor([&] { return !screen->isPulsing(); }));
    activate(screen.get());
    EXPECT_TRUE(waitFor([&] { return screen->isPulsing(); }));
    // Minimizing is a separate case: the pulse stops without another window of the test being
    // activated.
    screen->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(waitFor([&] { return !screen->isPulsing(); }));
    screen->setWindowState(Qt::WindowNoState);
    screen->hide();
    // Checked without waiting, so hiding must have stopped the pulse by the time hide() returns.
    EXPECT_FALSE(screen->isPulsing());
    runTask(screen->services().photoServer().stop());
    // The subtitle falls back to the text it has when no server runs, and this arrives with a
    // delay after stop().
    EXPECT_TRUE(waitFor([&] { return screen->navItems()[1]->subtitle() == QStringLiteral("Run a frame cloud"); }));
    EXPECT_FALSE(screen->navItems()[1]->isActive());
    EXPECT_FALSE(screen->isPulsing());
}

TEST_F(MainScreenTest, PortTakenByAnotherProgramShowsNotRunningInTheSidebar)
{
    QTcpServer other;
    // Port 0 lets the system pick a free port. The socket stays open for the whole test, so the
    // photo server cannot take that port.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    AppServices::Options serviceOptions = options();
    serviceOptions.server.port = other.serverPort();
    sources.addSource(std::make_shared<ConfiguredSource>());
    addFrames({frame(QStringLiteral("h"))});
    auto screen = open({}, std::move(serviceOptions));
    // open() returns after start-up, so the attempt to listen has already failed here and start-up
    // was still completed.
    EXPECT_FALSE(screen->services().photoServer().isRunning());
    const QString expected = QStringLiteral("Not running: port %1 is in use").arg(other.serverPort());
    EXPECT_TRUE(waitFor([&] { return screen->navItems()[1]->subtitle() == expected; }));
    EXPECT_FALSE(screen->navItems()[1]->isActive());
}

TEST_F(MainScreenTest, UnreadableSavedFramesAndFoldersAreKeptAsideAndToldOnce)
{
    // Neither text can be parsed: the first is broken JSON and the second is not JSON at all.
    prefs.store.setValue(QStringLiteral("registered_frames"), QStringLiteral("[{\"id\": garbage"));
    prefs.store.setValue(QStringLiteral("local_folders_config"), QStringLiteral("folders?"));
    {
        auto screen = open();
        // Both messages share one bar, separated by a line break, with the folders before the
        // frames.
        EXPECT_EQ(screen->messageBarText().toStdString(),
                  "Your photo folder settings could not be read; they were kept aside as "
                  "local_folders_config_unreadable\nYour saved frames could not be read; they were kept aside as "
                  "registered_frames_unreadable");
        // The copy must equal the stored text character for character, since it is what is left to
        // recover the frames from.
        EXPECT_EQ(prefs.store.getString(QStringLiteral("registered_frames_unreadable")),
                  QStringLiteral("[{\"id\": garbage"));
        EXPECT_EQ(prefs.store.getString(QStringLiteral("local_folders_config_unreadable")), QStringLiteral("folders?"));
    }
    // The same text at the next start: already kept, nothing more to say.
    auto again = open();
    // The first screen was closed by its block while the preferences live on in the fixture, so
    // this start meets the copies made by the first.
    EXPECT_EQ(again->messageBarText(), QString());
}

TEST_F(MainScreenTest, ClosedAtAnyStepOfStartUpLeavesNothingRunning)
{
    QTemporaryDir folder;
    prefs.store.setValue(QStringLiteral("local_folder_path"), folder.path());
    addFrames({frame(QStringLiteral("local-only"))});
    useRemoteServer();
    // The delay keeps the frame list on its way for a while, so some of the rounds close the
    // screen with the request still open.
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]").withDelay(20));
    // Closed after so many turns of the event loop: each lands at another step.
    for (const int turns : {0, 1, 2, 4, 8, 16, 32, 64}) {
        SCOPED_TRACE(turns);
        // Built by hand because open() would wait for start-up to finish, and here it has to be
        // cut short.
        auto services = std::make_unique<AppServices>(options());
        auto screen = std::make_unique<MainScreen>(*services);
        services->start();
        // Each call handles what is pending and does not wait for more, so the number of turns
        // decides how far start-up gets.
        for (int i = 0; i < turns; ++i)
            QCoreApplication::processEvents();
        // The same order as OpenScreen::reset(): the screen before its services.
        screen.reset();
        services.reset();
        // Cleared after both are gone, so lines logged during start-up or closing do not count; a
        // line found later comes from work that went on.
        lines.clear();
        // Taken after the services are gone, so a later difference means that something still
        // wrote to the frames.
        const QString registry = prefs.store.getString(QStringLiteral("registered_frames"));
        // Longer than the 20 ms the server takes to answer, so a reply still on its way has time
        // to arrive and do its damage.
        QTest::qWait(100);
        EXPECT_EQ(lines.filter(QStringLiteral("[App]")), QStringList()) << "nothing of the screen runs on";
        EXPECT_EQ(prefs.store.getString(QStringLiteral("registered_frames")), registry);
    }
}

TEST_F(MainScreenTest, RemoteRowPicturesComeFromServerThumbnails)
{
    FrameConfig shown = frame(QStringLiteral("shown"));
    // This frame has a displayed picture to ask the server for; the one named blank has none.
    shown.currentDisplayPath = QStringLiteral("/photos/a.jpg");
    addFrames({shown, frame(QStringLiteral("blank"))});
    useRemoteServer();
    remote.answer(
        "GET", "/admin/api/frames",
        HttpAnswer::json(R"([{"id":"shown","current_display":{"image_path":"/photos/a.jpg"}},{"id":"blank"}])"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    // The JPEG is written to memory, so that the peer can send it as it is.
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    // The first fetch fails on purpose; the good answer replaces this one further down.
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::text("busy", 500));

    auto screen = open();
    // Reads the rows afresh at each call, because a rebuild replaces them. The callers use
    // value(i), which stays in bounds even if the list is shorter at that moment.
    auto kinds = [&] {
        QList<SidebarPicture::Kind> list;
        for (SidebarFrameRow* row : screen->frameRows())
            list << row->pictureKind();
        return list;
    };
    // A failed fetch shows the placeholder (nothing is on its way), and the next rebuild asks again.
    EXPECT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/thumbnail")).isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return kinds().value(0) == SidebarPicture::Kind::placeholder; }));
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(jpeg, "image/jpeg"));
    runTask(screen->services().remoteFrameSync().refresh()); // marks the frames seen, which rebuilds
    EXPECT_TRUE(waitFor([&] { return kinds().value(0) == SidebarPicture::Kind::picture; }));
    const auto asked = remote.requestsTo(QStringLiteral("/admin/api/thumbnail"));
    // At least two requests: the failed one and the one made after the rebuild.
    ASSERT_GE(asked.size(), 2);
    EXPECT_EQ(asked.last().query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
              QStringLiteral("/photos/a.jpg"));
    EXPECT_EQ(asked.last().query.queryItemValue(QStringLiteral("size")), QStringLiteral("56"));
    // A frame without a displayed picture gets the status dot and not a placeholder.
    EXPECT_EQ(kinds().value(1), SidebarPicture::Kind::statusDot);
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
    // Closing writes the buffered text out, so the file has its content before the screen reads
    // it.
    broken.close();

    // A readable file gives the picture. A file that exists but cannot be decoded gives the
    // placeholder. A missing file, a web address and no path at all give the status dot.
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
        // Standalone mode, because a home frame would take the picture it was last served before
        // its display file.
        FrameConfig config = frame(QString::fromLatin1(c.id), FrameMode::standalone);
        // For the empty path the field is left unset, which makes this the case of a frame with
        // nothing displayed.
        if (!c.path.isEmpty())
            config.currentDisplayPath = c.path;
        frames << config;
    }
    addFrames(frames);
    auto screen = open();
    // Pictures load after the rows appear, so the test waits for the one row that must end up with
    // a picture.
    EXPECT_TRUE(waitFor([&] { return screen->frameRows().value(0)->pictureKind() == SidebarPicture::Kind::picture; }));
    const auto rows = screen->frameRows();
    // Stops the test before rows[i] could run past the end; the rows are expected in the order of
    // the table.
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
    // Both frames get the same served picture and the same broken display file, so their mode is
    // the one thing that can make the rows differ.
    for (const char* id : {"home", "alone"}) {
        // lastServedId and the id inside imageInfo are both p1, so the two entries refer to the
        // same picture.
        state["frames"][id] = {{"lastServedId", "p1"},
                               {"imageInfo", {{"id", "p1"}, {"source", "local"}, {"localPath", served.toStdString()}}}};
    }
    // Written before open(), since the services are created there.
    prefs.store.setValue(ServerTransferService::kStateKey, QString::fromStdString(state.dump()));
    FrameConfig home = frame(QStringLiteral("home"));
    home.currentDisplayPath = broken;
    FrameConfig alone = frame(QStringLiteral("alone"), FrameMode::standalone);
    alone.currentDisplayPath = broken;
    addFrames({home, alone});

    auto screen = open();
    // Asks for both rows at once. The home row would show a placeholder if it used its display
    // file, and the standalone row a picture if it used the served one.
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
    // Measured in the screen's coordinates, so that the positions before and after can be
    // compared.
    const QPoint entryAt = screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0));
    for (int i = 0; i < 12; ++i)
        runTask(screen->services().frames().addFrame(frame(QStringLiteral("f%1").arg(i), FrameMode::standalone)));
    // The frame saved at first and the twelve added make 13 rows.
    ASSERT_TRUE(waitFor([&] { return screen->frameRows().size() == 13; }));
    // Lets the layout settle before sizes and positions are read.
    QCoreApplication::processEvents();
    auto* list = screen->frameRows()[0]->parentWidget();
    // Climbs from a row to the scroll area around it; null means that the rows do not sit in one.
    while (list && !qobject_cast<QScrollArea*>(list))
        list = list->parentWidget();
    ASSERT_NE(list, nullptr);
    EXPECT_LE(list->height(), MainScreen::kFramesListMaxHeight);
    EXPECT_TRUE(static_cast<QScrollArea*>(list)->verticalScrollBar()->maximum() > 0) << "the rows scroll";
    const QPoint entryNow = screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0));
    EXPECT_LE(entryNow.y() - entryAt.y(), MainScreen::kFramesListMaxHeight) << "the entries sit below a capped list";
    const QPoint entryLater = entryNow;
    runTask(screen->services().frames().addFrame(frame(QStringLiteral("more"), FrameMode::standalone)));
    ASSERT_TRUE(waitFor([&] { return screen->frameRows().size() == 14; }));
    QCoreApplication::processEvents();
    // With 13 rows the list has reached its cap, so a fourteenth must not move the entries by a
    // single pixel.
    EXPECT_EQ(screen->navItems()[0]->mapTo(screen.get(), QPoint(0, 0)), entryLater);
}

TEST_F(MainScreenTest, UpdateCardFollowsTheUpdateService)
{
    int earlier = 0;
    // Subscribed before a screen exists, so the test can tell that opening and closing one leaves
    // other listeners alone.
    const Subscription earlierHeard = updates->updateAvailableChanged.subscribe([&](bool) { ++earlier; });
    auto card = [](MainScreen& screen) { return screen.updateCard(); };
    // Looked up again at each use, because the button comes and goes with the card's state; null
    // means that there is none.
    auto action = [&](MainScreen& screen) {
        return card(screen)->findChild<QPushButton*>(QStringLiteral("updateAction"));
    };
    auto close = [&](MainScreen& screen) { return card(screen)->findChild<QWidget*>(QStringLiteral("updateClose")); };
    {
        auto screen = open();
        EXPECT_TRUE(card(*screen)->isHidden());

        // The tests raise the service's signals themselves, so no check or download has to run to
        // reach each state.
        updates->updateAvailableChanged.notify(true);
        EXPECT_EQ(earlier, 1) << "the earlier listener still hears";
        ASSERT_FALSE(card(*screen)->isHidden());
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Update Available")));
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("New version")));
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Download Update"));
        EXPECT_NE(close(*screen), nullptr);

        // Downloading: progress, no close cross, no button.
        updates->progressChanged.notify(0.427);
        // The percentage is cut, not rounded: 0.427 is 42.7 percent and shows as 42.
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Downloading... 42%")));
        EXPECT_EQ(action(*screen), nullptr);
        EXPECT_EQ(close(*screen), nullptr);

        // An error: the red bar, and the card offers the download again.
        updates->failed.notify(QStringLiteral("Download failed: refused"));
        EXPECT_EQ(screen->messageBarText(), QStringLiteral("Download failed: refused"));
        // The window's notice: pages of this window find the same bar.
        WindowNoticeHost* notices = WindowNoticeHost::find(screen->currentPage());
        ASSERT_NE(notices, nullptr);
        EXPECT_EQ(notices->text(), QStringLiteral("Download failed: refused"));
        EXPECT_EQ(notices->current()->kind, Notice::Kind::failure);
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Download Update"));

        // The card just needs to hear that a download is complete; the test does not press
        // Install, so no file has to exist at this path.
        updates->downloaded.notify(QStringLiteral("/tmp/TaveloDesktop_9.9.9.exe"));
        EXPECT_TRUE(labelTexts(card(*screen)).contains(QStringLiteral("Ready to Install")));
        ASSERT_NE(action(*screen), nullptr);
        EXPECT_EQ(action(*screen)->text(), QStringLiteral("Install & Restart"));

        // The close cross dismisses the update through the service.
        QTest::mouseClick(close(*screen), Qt::LeftButton);
        EXPECT_TRUE(card(*screen)->isHidden());
        EXPECT_FALSE(updates->updateAvailable());
    }
    // Closed: the service never reaches the screen; the earlier listener still hears.
    updates->updateAvailableChanged.notify(true);
    // Three calls: the first notification, one more before the screen closed, and the one just
    // above.
    EXPECT_EQ(earlier, 3);
    // The closed screen has taken its subscription back, which leaves this signal without
    // listeners.
    EXPECT_TRUE(updates->progressChanged.isEmpty());
}

TEST_F(MainScreenTest, AFailedManualCheckEndsQuietly)
{
    auto screen = open();
    // Set after open(), so start-up is not affected. The delay keeps the check running long enough
    // to see the control disabled.
    backend.setFallback(HttpAnswer::text("down", 503).withDelay(200));
    QWidget* control = screen->updateCheckControl();
    ASSERT_TRUE(control->isEnabled());
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_FALSE(control->isEnabled()) << "a second tap does nothing while the check runs";
    // The control has to come back after a failure too, or the user could not check again.
    EXPECT_TRUE(waitFor([&] { return control->isEnabled(); }));
    // Shows that a request was really made, so the silence checked below is not that of a check
    // that never ran.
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
    MainScreen::Options options;
    // This is the one target set in the options, so the dialog may offer the photo server but not
    // the AI settings.
    options.serverSettings = [&](MainScreen&) { ++opened; };
    auto screen = open(options);
    EXPECT_FALSE(screen->settingsButton()->isHidden());
    // The QPointer shows when the dialog has been deleted after the click.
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
    // Checked right after the click and without a wait, so the target is opened while the click is
    // being handled.
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << "the dialog closes before its target opens";
}

TEST_F(MainScreenTest, EachSettingsTileClosesTheDialogAndOpensItsScreen)
{
    // Handed over as a plain pointer. Declared before the screen, it is destroyed after it and
    // after the services that use it.
    DefaultEnhancementsService defaults;
    AppServices::Options services = this->options();
    services.defaultEnhancements = &defaults;
    MainScreen::Options options;
    ServerSettingsOptions server;
    server.backend = {backend.baseUrl().toString(), QStringLiteral("anon")};
    AiSettingsOptions ai;
    // Does nothing, so a link in the AI settings cannot open a browser during the test.
    ai.openUrl = [](const QUrl&) {};
    addSettingsScreens(options, AiCredentialsStore(secrets.store, prefs.store), ai, server);
    auto screen = open(std::move(options), std::move(services));

    // The tiles share one object name, so they are told apart by the title among their labels.
    // Returns null when no tile has it.
    auto tileTitled = [](QWidget* dialog, const QString& title) -> QWidget* {
        for (QWidget* tile : dialog->findChildren<QWidget*>(QStringLiteral("settingsOption"))) {
            if (labelTexts(tile).contains(title))
                return tile;
        }
        return nullptr;
    };
    // Opens the settings, clicks the tile and waits until the dialog is deleted. A missing tile is
    // reported but not clicked; the wait then fails as well, since nothing closes the dialog.
    auto tap = [&](const QString& title) {
        QPointer<QWidget> dialog = screen->showSettings();
        QWidget* tile = tileTitled(dialog, title);
        EXPECT_NE(tile, nullptr) << title.toStdString();
        if (tile)
            QTest::mouseClick(tile, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << title.toStdString();
    };
    // The dialogs are windows of their own and not found below the screen's widgets here. One that
    // was closed may still be listed, so it must be visible to count.
    auto openDialog = [](const QString& name) -> QWidget* {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == name && top->isVisible())
                return top;
        }
        return nullptr;
    };

    {
        QPointer<QWidget> dialog = screen->showSettings();
        const QStringList texts = labelTexts(dialog);
        for (const char* title : {"AI Settings", "Photo server", "Photo Processing"})
            EXPECT_TRUE(texts.contains(QString::fromLatin1(title))) << title;
        EXPECT_TRUE(texts.contains(QStringLiteral("Running locally (standalone)")));
        // Closed by hand, since this block just reads the titles and taps none.
        dialog->close();
    }

    tap(QStringLiteral("AI Settings"));
    QWidget* aiDialog = openDialog(QStringLiteral("aiSettingsDialog"));
    ASSERT_NE(aiDialog, nullptr);
    EXPECT_NE(aiDialog->findChild<AiSettingsScreen*>(), nullptr);
    aiDialog->close();

    tap(QStringLiteral("Photo Processing"));
    QWidget* defaultsDialog = openDialog(QStringLiteral("defaultEnhancementsDialog"));
    ASSERT_NE(defaultsDialog, nullptr);
    EXPECT_NE(defaultsDialog->findChild<DefaultEnhancementsContent*>(), nullptr);
    defaultsDialog->close();

    tap(QStringLiteral("Photo server"));
    // The server settings open as a sheet inside the main window, so they are looked for among the
    // screen's children and not among the top-level windows.
    auto* sheet = screen->findChild<SideSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(sheet->findChild<ServerSettingsContent*>(), nullptr);
    EXPECT_EQ(sheet->panel()->width(), SideSheet::standardWidth(screen->width()));
}

TEST_F(MainScreenTest, AddingAFrameSelectsIt)
{
    MainScreen::Options options;
    // Stands in for the onboarding flow: it saves a new frame and returns it, as if the user had
    // gone through the steps. An empty result is the other possible answer, for no frame added.
    options.showOnboarding = [](MainScreen& screen) -> QCoro::Task<std::optional<FrameConfig>> {
        FrameConfig added;
        added.id = QStringLiteral("new");
        added.mode = FrameMode::standalone;
        FrameManager& frames = screen.services().frames();
        // The frame is in the manager before it is returned, so there is a row for the screen to
        // select.
        co_await frames.addFrame(added);
        co_return added;
    };
    auto screen = open(options);
    auto* tile = screen->findChild<QWidget*>(QStringLiteral("addFrame"));
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(tile, Qt::LeftButton);
    // The flow is a coroutine that may finish after the click has returned, hence the wait.
    EXPECT_TRUE(waitFor([&] { return screen->selectedFrameId() == QStringLiteral("new"); }));
    EXPECT_EQ(screen->frameRows().size(), 1);
}

TEST_F(MainScreenTest, KeyboardReachesFramesAndEntries)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b"))});
    auto screen = open();
    screen->activateWindow();
    // Keyboard focus needs an active window, so without this the focus checks below would fail for
    // the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    // The casts give the list one element type, since rows and entries are different classes.
    // focusPolicy() is a set of flags, and the TabFocus bit is what lets Tab reach a widget.
    for (QWidget* tile : {static_cast<QWidget*>(screen->frameRows()[0]), static_cast<QWidget*>(screen->navItems()[1])})
        EXPECT_TRUE(tile->focusPolicy() & Qt::TabFocus);

    // Enter on a focused row selects its frame; the rebuilt row keeps the focus.
    screen->frameRows()[1]->setFocus();
    QTest::keyClick(screen->frameRows()[1], Qt::Key_Return);
    EXPECT_EQ(screen->selectedFrameId(), QStringLiteral("b"));
    // Selecting rebuilds the rows, so they are fetched again on each try; the row that was pressed
    // may be gone.
    ASSERT_TRUE(waitFor([&] {
        const auto rows = screen->frameRows();
        return rows.size() == 2 && rows[1]->hasFocus();
    }));

    // Space on an entry opens its page, as a tap does.
    QTest::keyClick(screen->navItems()[1], Qt::Key_Space);
    // Opening an entry by key clears the frame's selection, just as a click does.
    EXPECT_FALSE(screen->selectedFrameId().has_value());
    EXPECT_EQ(screen->navigationIndex(), 1);
}

} // namespace
} // namespace tavelo

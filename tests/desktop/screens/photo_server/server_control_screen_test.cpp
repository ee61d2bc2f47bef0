// The "Photo server" page over application services on loopback: the local
// server's card and log, the remote overview against a loopback remote
// server, the callbacks it hooks while open, and the frame cards.

#include "tavelo_desktop/screens/photo_server/server_control_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/screens/main/main_screen.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/photo_source.h"
#include "tests/support/run_task.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::AppServicesFixture;
using testing::waitFor;

// Runs the event loop for the full time given. It suits checks that nothing more happens, where
// there is no condition to wait for. The 5 ms cap on each pass brings the deadline back into view
// even when events keep coming.
void settle(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Widgets the page has just built show, and those it let go are gone.
void redrawn()
{
    // The order matters: the first call lets the page run its pending updates, which may drop
    // widgets with deleteLater. A plain processEvents leaves such deletions pending here, so the
    // second call delivers them by name, for all receivers. Without it, findChild could still
    // return a widget that has already been replaced.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Collects the text of the labels that would show if the widget itself were shown, so a label
// hidden by its parent doesn't count. Callers look for whole strings: "Stopped" matches only a
// label with exactly that text.
QStringList labelTexts(QWidget* widget)
{
    redrawn();
    QStringList texts;
    for (QLabel* label : widget->findChildren<QLabel*>()) {
        if (label->isVisibleTo(widget))
            texts << label->text();
    }
    return texts;
}

// Finds the cards by object name under the page's controls, after the pending redraw. The pointers
// last only until the page next rebuilds its cards, so don't keep them across a change.
QList<QWidget*> frameCards(ServerControlScreen& page)
{
    redrawn();
    QList<QWidget*> cards;
    for (QWidget* card : page.controls()->findChildren<QWidget*>(QStringLiteral("frameCard"))) {
        if (card->isVisibleTo(&page))
            cards << card;
    }
    return cards;
}

// Picks the card whose "frameId" property equals the id, or null when there is none. Each call
// redraws first, so the tests ask again after a click or a stored change instead of holding on to
// an older pointer.
QWidget* cardOf(ServerControlScreen& page, const QString& id)
{
    for (QWidget* card : frameCards(page)) {
        if (card->property("frameId").toString() == id)
            return card;
    }
    return nullptr;
}

// Compares the raw button text, not what is painted: a chip that reads "B&W" has to be asked for
// as "B&&W". The "chip" property keeps ordinary buttons with the same text out. Null when nothing
// matches.
QPushButton* chip(QWidget* card, const QString& text)
{
    for (QPushButton* button : card->findChildren<QPushButton*>()) {
        if (button->text() == text && button->property("chip").toBool())
            return button;
    }
    return nullptr;
}

class ServerControlScreenTest : public AppServicesFixture
{
protected:
    // Fills the in-memory source but does not register it. Until addPhotos() runs, the application
    // has no image source, which several tests rely on.
    ServerControlScreenTest()
    {
        photos->add(QStringLiteral("a.jpg"));
        photos->add(QStringLiteral("b.jpg"));
    }

    // Hides the base fixture's options() so that start() without an argument picks up the short
    // log poll. At 40 ms, a settle(100) leaves time for about two polls and a settle(150) for
    // about three; change the interval and those waits need another look.
    AppServices::Options options()
    {
        AppServices::Options o = AppServicesFixture::options();
        o.provider.remoteOptions.logPollIntervalMs = 40;
        return o;
    }

    // Without an argument the options above are used. A test that passes its own should build them
    // from options(), or it loses the short poll interval.
    std::unique_ptr<AppServices> start(std::optional<AppServices::Options> o = std::nullopt)
    {
        return started(o ? std::move(*o) : options());
    }

    // The page is wired to parts that belong to the given services, so the tests declare the
    // services first and the page after them; locals are destroyed in reverse, and the page goes
    // first.
    std::unique_ptr<ServerControlScreen> openPage(AppServices& services)
    {
        ServerControlScreen::Services s{services.frames(),         services.photoServer(),  services.imageSources(),
                                        services.serverProvider(), Preferences::instance(), services.clock(),
                                        services.serverHandle()};
        auto page = std::make_unique<ServerControlScreen>(s, ServerControlScreen::Options{0, 0});
        page->resize(1300, 900);
        page->show();
        return page;
    }

    // Registers the source, then refreshes, so that its two photos are counted when this returns.
    // Whether it is called before or after start() matters: with a source present at start-up, the
    // services may start the server themselves.
    void addPhotos()
    {
        sources.addSource(photos);
        runTask(sources.refreshAllSources());
    }

    std::shared_ptr<PhotoSource> photos = std::make_shared<PhotoSource>(QStringLiteral("memory"));
};

// ---- local server ----------------------------------------------------------

TEST_F(ServerControlScreenTest, OpensOnARunningServerWithItsWholeHistoryScrolledToTheEnd)
{
    addPhotos();
    auto services = start();
    ServerTransferService& server = services->photoServer();
    runTask(server.start());
    // Keeps queueing until the history is at its limit; the index only makes the names differ. The
    // loop watches the history itself because the number of lines one call writes is not fixed
    // here.
    for (int i = 0; server.logHistory().size() < ServerTransferService::kMaxLogLines; ++i)
        server.queueNextImageAction(QStringLiteral("frame-%1").arg(i));
    // Lets late log lines arrive before the count is checked. The size must still be exactly 500
    // afterwards, which shows that the history is capped and doesn't just pass through that
    // number.
    settle(50);
    ASSERT_EQ(server.logHistory().size(), 500);

    auto page = openPage(*services);
    const QStringList lines = page->logLines();
    // 500 lines of history plus the one the page puts in front of them, "Server already running",
    // make 501.
    ASSERT_EQ(lines.size(), 501);
    EXPECT_EQ(lines[0], QStringLiteral("✅ Server already running on port %1").arg(server.port()));
    EXPECT_EQ(lines.mid(1), server.logHistory());
    EXPECT_EQ(page->logList()->count(), 501);
    // The scroll position is waited for, while the lines above are there at once: the list has to
    // be laid out before its scroll bar knows its maximum.
    EXPECT_TRUE(waitFor([&] { return page->isLogScrolledToEnd(); }));
    EXPECT_EQ(page->logList()->verticalScrollBar()->value(), page->logList()->verticalScrollBar()->maximum());

    // Each later line takes the place of the first.
    for (int i = 0; i < 3; ++i)
        server.logged.notify(QStringLiteral("[12:00:0%1] later").arg(i));
    EXPECT_EQ(page->logLines().size(), 501);
    EXPECT_EQ(page->logLines().last(), QStringLiteral("[12:00:02] later"));
    EXPECT_EQ(page->logList()->count(), 501);
    EXPECT_TRUE(labelTexts(page.get()).contains(QStringLiteral("Running")));
}

TEST_F(ServerControlScreenTest, StoppedWithoutSourcesWarnsAndCannotStart)
{
    // Stored before the services and the page exist, since the page takes its first port text from
    // the preferences.
    prefs.store.setValue(ServerControlScreen::kPortKey, 9091);
    auto services = start();
    auto page = openPage(*services);
    const QStringList texts = labelTexts(page.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("No image sources configured")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Add a folder in the Photos tab")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Stopped")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Logs will appear here...")));
    ASSERT_NE(page->portField(), nullptr);
    EXPECT_EQ(page->portField()->text(), QStringLiteral("9091"));
    EXPECT_EQ(page->serverButton()->text(), QStringLiteral("Start Server"));
    EXPECT_FALSE(page->serverButton()->isEnabled());

    // Asked anyway: the server is not.
    runTask(page->_startServer());
    // Reached by calling the method directly, because a disabled button ignores clicks. The method
    // has to refuse by itself and say why, not lean on the button's state.
    EXPECT_FALSE(services->photoServer().isRunning());
    EXPECT_EQ(WindowNoticeHost::find(page.get())->text(),
              QStringLiteral("No photos yet — add a folder in the Photos tab first."));
}

TEST_F(ServerControlScreenTest, PortFieldStoresOnlyPortsInRange)
{
    auto services = start();
    auto page = openPage(*services);
    EXPECT_EQ(page->portField()->text(), QStringLiteral("8080"));
    // 0 and 65536 lie just outside the valid range of 1 to 65535; the others are no numbers at
    // all. setText bypasses a line edit's validator, so these values reach the code that stores
    // the port, which must leave the key unset.
    for (const char* text : {"0", "65536", "abc", ""}) {
        page->portField()->setText(QString::fromLatin1(text));
        EXPECT_FALSE(prefs.store.contains(ServerControlScreen::kPortKey)) << text;
    }
    page->portField()->clear();
    // Typed keys, unlike setText, do pass through the validator: the "x" is dropped and 9, 0, 9, 0
    // remain. What counts is the value left in the store after the last key, 9090.
    QTest::keyClicks(page->portField(), QStringLiteral("9x090"));
    EXPECT_EQ(page->portField()->text(), QStringLiteral("9090")) << "digits only";
    EXPECT_EQ(prefs.store.value(ServerControlScreen::kPortKey).toInt(), 9090);
    EXPECT_EQ(page->port(), 9090);
}

TEST_F(ServerControlScreenTest, StartShowsTheAddressAndBadgesAndCopiesIt)
{
    addFrames(
        {frame(QStringLiteral("h1")), frame(QStringLiteral("h2")), frame(QStringLiteral("s1"), FrameMode::standalone)});
    // No source at start-up, so the start-up rule leaves the server to the page.
    auto services = start();
    // Added after start(), the photos make the page's button usable without the server having been
    // started by the services.
    addPhotos();
    ASSERT_FALSE(services->photoServer().isRunning());

    auto page = openPage(*services);
    EXPECT_TRUE(labelTexts(page.get()).contains(QStringLiteral("1 source(s) • 2 images")));
    ASSERT_TRUE(page->serverButton()->isEnabled());
    QTest::mouseClick(page->serverButton(), Qt::LeftButton);
    // The button is fetched anew on each check, and tested for null, because the page may rebuild
    // the server card while the state changes.
    ASSERT_TRUE(waitFor([&] { return page->serverButton() && page->serverButton()->text() == "Stop Server"; }));
    const quint16 port = services->photoServer().port();
    // The port is the one the server really listens on, not the one in the field; the address must
    // be built from it.
    EXPECT_EQ(page->serverUrl(), QStringLiteral("http://%1:%2").arg(page->localAddress()).arg(port));
    const QStringList texts = labelTexts(page.get());
    EXPECT_TRUE(texts.contains(page->serverUrl()));
    EXPECT_TRUE(texts.contains(QStringLiteral("0 served")));
    EXPECT_TRUE(texts.contains(QStringLiteral("2 frames"))) << "home-mode frames only";
    EXPECT_EQ(page->portField(), nullptr) << "no port field while running";
    EXPECT_TRUE(page->logLines().filter(QStringLiteral("Server started on ")).size() == 1);

    // Stands in for a real download: the page counts notifications, so one call takes the badge
    // from "0 served" to "1 served".
    services->photoServer().imageServed.notify(QStringLiteral("a.jpg"));
    EXPECT_EQ(page->photosServed(), 1);
    EXPECT_TRUE(labelTexts(page.get()).contains(QStringLiteral("1 served")));

    auto* copy = page->findChild<QToolButton*>(QStringLiteral("copyUrl"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy URL"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page->serverUrl());
    const WindowNoticeHost* notice = WindowNoticeHost::find(page.get());
    EXPECT_EQ(notice->text(), QStringLiteral("Copied: ") + page->serverUrl());
    EXPECT_EQ(notice->dismissAfterMs(), 2000);

    QTest::mouseClick(page->serverButton(), Qt::LeftButton);
    // Stopping is asynchronous as well, so the button's text is awaited before the server's state
    // and the last log line are checked.
    ASSERT_TRUE(waitFor([&] { return page->serverButton()->text() == QStringLiteral("Start Server"); }));
    EXPECT_FALSE(services->photoServer().isRunning());
    EXPECT_EQ(page->logLines().last(), QStringLiteral("Server stopped"));
}

TEST_F(ServerControlScreenTest, AStartThatFailsSaysSoAndStaysStopped)
{
    // Listening without a port number takes any free one. The server under test is then told to
    // use that same port, so its bind fails. This socket must stay open for the whole test, or the
    // port would be free again.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    AppServices::Options o = options();
    o.server.port = taken.serverPort();
    auto services = start(std::move(o));
    // Without photos the page would refuse to start for lack of a source, and the failing bind
    // would never be reached. Adding them after start() also keeps the page's attempt the only
    // one, so the log holds a single failure line.
    addPhotos();
    auto page = openPage(*services);
    runTask(page->_startServer());
    EXPECT_FALSE(services->photoServer().isRunning());
    const QString notice = WindowNoticeHost::find(page.get())->text();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Failed to start server: "))) << notice.toStdString();
    // Longer than the bare prefix, so an actual reason follows the colon.
    EXPECT_GT(notice.size(), QStringLiteral("Failed to start server: ").size());
    EXPECT_EQ(WindowNoticeHost::find(page.get())->current()->kind, Notice::Kind::failure);
    EXPECT_EQ(page->logLines().filter(QStringLiteral("Failed to start server: ")).size(), 1)
        << "the server's own line reaches the log";
    EXPECT_EQ(page->serverButton()->text(), QStringLiteral("Start Server"));
    // A failed start must not lock the user out: the button stays enabled for another try.
    EXPECT_TRUE(page->serverButton()->isEnabled());
    // The card keeps saying why, as the sidebar does.
    EXPECT_TRUE(
        labelTexts(page.get()).contains(QStringLiteral("Not running: port %1 is in use").arg(taken.serverPort())));
}

TEST_F(ServerControlScreenTest, LogLinesAreColouredByWhatTheySay)
{
    auto services = start();
    auto page = openPage(*services);
    ServerTransferService& server = services->photoServer();
    server.logged.notify(QStringLiteral("[10:00:00] Re-processing error for f: x"));
    server.logged.notify(QStringLiteral("[10:00:01] Ready for f: a.jpg (portrait)"));
    // Holds both marks on purpose. The expected orange shows that the warning sign outranks the
    // tick.
    server.logged.notify(QStringLiteral("✅ fine ⚠️ slow"));
    // The capitalised "Error" with no mark gets the plain colour, while the lower-case "error" in
    // the first line turns it red. The colouring depends on the exact wording of log lines, so
    // rewording one can change its colour.
    server.logged.notify(QStringLiteral("Error alone"));
    QListWidget* list = page->logList();
    // A stopped local server adds no opening line, so the four items are exactly the four lines
    // sent, in order.
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->item(0)->foreground().color(), QColor(0xE5, 0x73, 0x73));
    EXPECT_EQ(list->item(1)->foreground().color(), QColor::fromRgba(theme::kAccent));
    EXPECT_EQ(list->item(2)->foreground().color(), QColor(0xFF, 0xB7, 0x4D));
    EXPECT_EQ(list->item(3)->foreground().color(), QColor(255, 255, 255, 158)) << "the secondary text colour";

    QTest::mouseClick(page->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(page->logLines().isEmpty());
    EXPECT_EQ(list->count(), 0);
}

// ---- callbacks ---------------------------------------------------------------

TEST_F(ServerControlScreenTest, LeavingAndReturningHooksTheServerOnce)
{
    auto services = start();
    ServerTransferService& server = services->photoServer();
    int mainCount = 0;
    // The subscription is kept in a variable because the listener lives only as long as it does.
    // It shows that the page adds its own listener and does not displace one that was there
    // before.
    const Subscription earlier = server.logged.subscribe([&](const QString&) { ++mainCount; });
    // Taken before the main screen exists, so later counts can be compared with a baseline that
    // doesn't include the page.
    const int servedListeners = server.imageServed.count();
    MainScreen screen(*services);
    screen.resize(1400, 900);
    screen.show();

    // Opens the page, leaves it and opens it again. Had the first visit stayed hooked, the served
    // listeners would be two above the baseline and the log line below would appear twice.
    screen.selectNavigation(1);
    screen.selectNavigation(0);
    screen.selectNavigation(1);
    auto* page = qobject_cast<ServerControlScreen*>(screen.currentPage());
    ASSERT_NE(page, nullptr);
    const int before = page->logLines().size();
    server.logged.notify(QStringLiteral("[10:00:00] one line"));
    EXPECT_EQ(mainCount, 1);
    EXPECT_EQ(page->logLines().size(), before + 1);
    EXPECT_EQ(page->logLines().count(QStringLiteral("[10:00:00] one line")), 1);
    EXPECT_EQ(server.imageServed.count(), servedListeners + 1) << "the page, once";

    screen.selectNavigation(2);
    // Checked straight after leaving, with no wait: the page has to unhook as it goes, not
    // whenever it happens to be deleted.
    EXPECT_EQ(server.imageServed.count(), servedListeners);
    server.logged.notify(QStringLiteral("after"));
    EXPECT_EQ(mainCount, 2) << "the earlier listener still hears";
}

// ---- remote server -----------------------------------------------------------

class RemoteServerPageTest : public ServerControlScreenTest
{
protected:
    // Sets up status, sources and logs on the loopback server. Call it before start(), so that the
    // services come up in remote mode with the answers in place.
    void answerRemote(const QByteArray& status)
    {
        useRemoteServer();
        remote.answer("GET", "/admin/api/status", HttpAnswer::json(status));
        remote.answer("GET", "/admin/api/sources",
                      HttpAnswer::json(R"({"sources":[{"id":"s1","type":"local_folder","name":"Holidays"},)"
                                       R"({"id":"s2","type":"google_photos","name":""}]})"));
        // One path serves two callers, told apart by the limit: 500 is the page's request for the
        // history and gets two fixed lines, anything else is a poll of the live log and gets
        // pollLines. The handler reads pollLines at each request, so a test can change what the
        // server says while the page is open.
        remote.handle("GET", "/admin/api/logs", [this](const RecordedRequest& request) {
            if (request.query.queryItemValue(QStringLiteral("limit")) == QLatin1String("500"))
                return HttpAnswer::json(R"({"logs":["[09:00:00] remote one","[09:00:01] remote two"]})");
            return HttpAnswer::json(QByteArray(R"({"logs":[)") + pollLines + "]}");
        });
    }
    // Pasted as it is between the brackets of the JSON array: quoted strings separated by commas.
    // Left empty, it gives a valid empty list.
    QByteArray pollLines;
};

TEST_F(RemoteServerPageTest, ShowsTheRemoteFiguresSourcesAndLog)
{
    answerRemote(R"({"server_url":"http://10.0.0.5:8080","frame_count":3,"source_count":2,"total_images":148,)"
                 R"("started_at":"2024-03-05T14:07:09.120Z"})");
    auto services = start();
    ASSERT_EQ(services->serverProvider().mode(), ServerMode::remote);
    // Puts a line in the local history, so that the check for exactly two lines further down
    // proves the remote history replaced it and wasn't added to it.
    services->photoServer().queueNextImageAction(QStringLiteral("local"));
    auto page = openPage(*services);
    // The three requests finish in no fixed order, so the test waits for all of them together. Two
    // log lines mean the history has arrived.
    ASSERT_TRUE(waitFor([&] {
        return page->remoteStatusRequest() == ServerControlScreen::Request::done
               && page->remoteSourcesRequest() == ServerControlScreen::Request::done && page->logLines().size() == 2;
    }));
    const QStringList texts = labelTexts(page.get());
    // "s2" is expected because the second source has an empty name and is shown by its id. The
    // start time loses its "T" but keeps its milliseconds and the "Z".
    for (const char* text :
         {"Remote Server", "http://10.0.0.5:8080", "3", "2", "148", "Frames", "Sources", "Images",
          "Running since 2024-03-05 14:07:09.120Z", "Holidays", "local_folder", "s2", "google_photos"})
        EXPECT_TRUE(texts.contains(QString::fromLatin1(text))) << text;
    EXPECT_EQ(page->logLines(), (QStringList{"[09:00:00] remote one", "[09:00:01] remote two"}))
        << "the remote history replaces the local lines";
    EXPECT_EQ(page->portField(), nullptr);

    pollLines = R"("[09:00:02] polled")";
    ASSERT_TRUE(waitFor([&] { return page->logLines().size() == 3; }));
    EXPECT_EQ(page->logLines().last(), QStringLiteral("[09:00:02] polled"));

    // "Clear" empties the page and the local history; the next remote line is the only one.
    services->photoServer().logged.notify(QStringLiteral("x"));
    QTest::mouseClick(page->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(page->logLines().isEmpty());
    EXPECT_TRUE(services->photoServer().logHistory().isEmpty());
    // The server repeats the line that was already shown before "Clear" and adds one. Only the new
    // one may appear, so clearing the page must not make it forget which remote lines it has seen.
    pollLines = R"("[09:00:02] polled","[09:00:03] next")";
    ASSERT_TRUE(waitFor([&] { return !page->logLines().isEmpty(); }));
    // Leaves time for more polls, which bring the same two lines again and must add nothing.
    settle(100);
    EXPECT_EQ(page->logLines(), QStringList{"[09:00:03] next"});

    QSignalSpy settings(page.get(), &ServerControlScreen::serverSettingsRequested);
    // Drops cards that have been replaced but not yet deleted; otherwise findChild could return an
    // old button.
    redrawn();
    auto* button = page->findChild<QPushButton*>(QStringLiteral("remoteSettings"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(settings.count(), 1);
}

// The live log's first poll brings the server's last lines again, the end of
// the history the page opened with: every line shows once.
TEST_F(RemoteServerPageTest, TheRemoteHistoryShowsOnce)
{
    answerRemote(R"({"frame_count":1,"source_count":0,"total_images":0})");
    // Set before the page opens, since the first poll may follow soon after. Two of its three
    // lines are already in the history, so the page should end with 2 + 1 = 3 lines, not 5.
    pollLines = R"("[09:00:00] remote one","[09:00:01] remote two","[09:00:02] new")";
    auto services = start();
    auto page = openPage(*services);
    ASSERT_TRUE(waitFor([&] { return page->logLines().contains(QStringLiteral("[09:00:02] new")); }));
    // The history request counts here too, so three requests mean that the same poll answer has
    // come more than once by then.
    ASSERT_TRUE(waitFor([&] { return remote.requestsTo(QStringLiteral("/admin/api/logs")).size() >= 3; }));
    settle(50);
    EXPECT_EQ(page->logLines(), (QStringList{"[09:00:00] remote one", "[09:00:01] remote two", "[09:00:02] new"}));

    // The server's window has moved on: its oldest line is gone and a new one is at the end. The
    // overlap of two lines must be recognised although it no longer starts at the same place,
    // taking the page from 3 lines to 4.
    pollLines = R"("[09:00:01] remote two","[09:00:02] new","[09:00:03] later")";
    ASSERT_TRUE(waitFor([&] { return page->logLines().size() == 4; }));
    EXPECT_EQ(page->logLines().last(), QStringLiteral("[09:00:03] later"));
}

TEST_F(RemoteServerPageTest, AStatusWithoutStartOrAddressShowsOnlyTheFigures)
{
    answerRemote(R"({"frame_count":1,"source_count":0,"total_images":0})");
    auto services = start();
    auto page = openPage(*services);
    ASSERT_TRUE(waitFor([&] { return page->remoteStatusRequest() == ServerControlScreen::Request::done; }));
    redrawn();
    // A missing field means no label at all, not an empty one, which is why the widgets are looked
    // up by name and not by text. The three figures remain, zeros included.
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("runningSince")), nullptr);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("remoteUrl")), nullptr);
    EXPECT_EQ(page->findChildren<QLabel*>(QStringLiteral("remoteFigureValue")).size(), 3);
}

TEST_F(RemoteServerPageTest, FailingRequestsSaySoAndLeaveTheRestWorking)
{
    useRemoteServer();
    // The one-time answer is used up by the check made on connecting; the page's own status
    // request then gets the 500 below. Without it the provider would not connect, and the page
    // would have no server to ask.
    remote.answerOnce("GET", "/admin/api/status", HttpAnswer::json("{}")); // the connection itself
    remote.answer("GET", "/admin/api/status", HttpAnswer::text("no", 500));
    remote.answer("GET", "/admin/api/sources", HttpAnswer::text("no", 503));
    remote.answer("GET", "/admin/api/logs", HttpAnswer::text("no", 502));
    auto services = start();
    // Clears whatever start-up wrote, so that the history holds just what the next call logs.
    services->photoServer().clearLogs();
    services->photoServer().queueNextImageAction(QStringLiteral("local"));
    // The line may be written only once the event loop runs, so the copy is taken after a short
    // wait.
    settle(20);
    const QStringList local = services->photoServer().logHistory();
    ASSERT_FALSE(local.isEmpty());
    auto page = openPage(*services);
    ASSERT_TRUE(waitFor([&] {
        return page->remoteStatusRequest() == ServerControlScreen::Request::failed
               && page->remoteSourcesRequest() == ServerControlScreen::Request::failed
               && page->logLines().filter(QStringLiteral("Remote log fetch failed")).size() == 1;
    }));
    const QStringList texts = labelTexts(page.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("Could not load remote status")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Could not load remote sources")));
    EXPECT_EQ(page->logLines().first(), local.first()) << "the local lines stay, the warning follows";
    EXPECT_EQ(page->logLines().last(), QStringLiteral("⚠️ Remote log fetch failed: Failed to get logs: 502"));
    const int polls = remote.requestsTo(QStringLiteral("/admin/api/logs")).size();
    // With a 40 ms interval this would be long enough for several polls. An unchanged request
    // count shows that a failed history request keeps the live log from starting.
    settle(150);
    EXPECT_EQ(remote.requestsTo(QStringLiteral("/admin/api/logs")).size(), polls) << "no live log after a failure";
}

TEST_F(RemoteServerPageTest, AProviderStillConnectingIsAskedOnlyOnceItIsConnected)
{
    auto services = start();
    // The services came up in local mode first. Any path is now answered with an empty object
    // after 400 ms, which leaves a stretch in which the mode is already remote but no server is
    // available yet.
    remote.setFallback(HttpAnswer::json("{}").withDelay(400));
    services->serverProvider().setMode(ServerMode::remote, remote.baseUrl().toString(), std::nullopt);
    ASSERT_EQ(services->serverProvider().mode(), ServerMode::remote);
    ASSERT_FALSE(services->serverProvider().hasServer());
    auto page = openPage(*services);
    EXPECT_EQ(page->remoteStatusRequest(), ServerControlScreen::Request::none);
    EXPECT_EQ(page->remoteSourcesRequest(), ServerControlScreen::Request::none);
    // Nothing of the server is known yet: it is being reached, not without status or sources.
    EXPECT_TRUE(labelTexts(page.get()).contains(QStringLiteral("Connecting…")));
    EXPECT_FALSE(labelTexts(page.get()).contains(QStringLiteral("Remote status unavailable")));
    EXPECT_FALSE(labelTexts(page.get()).contains(QStringLiteral("No remote sources available yet")));
    EXPECT_TRUE(remote.requestsTo(QStringLiteral("/admin/api/sources")).isEmpty());
    // Connected, the page shows what the server has.
    ASSERT_TRUE(waitFor([&] { return page->remoteSourcesRequest() == ServerControlScreen::Request::done; }));
    EXPECT_EQ(remote.requestsTo(QStringLiteral("/admin/api/sources")).size(), 1);
}

// ---- frame cards -----------------------------------------------------------

class FrameCardsTest : public ServerControlScreenTest
{
protected:
    // Builds a frame last seen a given time ago by the fixture's clock, so ages such as "2m ago"
    // don't depend on how long the test runs.
    FrameConfig seen(const QString& id, qint64 secondsAgo)
    {
        FrameConfig f = frame(id);
        f.lastSeen = clock.now().addSecs(-secondsAgo);
        return f;
    }
};

TEST_F(FrameCardsTest, CardsShowStateAndChips)
{
    FrameConfig online = frame(QStringLiteral("on"));
    online.isOnline = true;
    online.batteryPercentage = 20;
    FrameConfig recent = seen(QStringLiteral("recent"), 2 * 60);
    recent.updateIntervalMinutes = 30;
    recent.refreshIntervalMinutes = 120;
    recent.orientation = QStringLiteral("landscape");
    recent.batteryPercentage = 51;
    const FrameConfig old = seen(QStringLiteral("old"), 8 * 86400);
    addFrames({online, recent, old, frame(QStringLiteral("sa"), FrameMode::standalone)});
    auto services = start();
    // What the registry learns at run time (registering marks a frame seen now).
    for (FrameConfig f : {online, recent, old}) {
        // The loop works on copies: only "on" is marked online, the others offline. Updating the
        // registry after start-up also puts back the last-seen times that registering had
        // overwritten.
        f.isOnline = f.id == QLatin1String("on");
        runTask(services->frames().updateFrame(f));
    }
    auto page = openPage(*services);

    ASSERT_EQ(frameCards(*page).size(), 3) << "home-mode frames only";
    EXPECT_TRUE(labelTexts(cardOf(*page, "on")).contains(QStringLiteral("Online")));
    EXPECT_TRUE(labelTexts(cardOf(*page, "recent")).contains(QStringLiteral("2m ago")));
    EXPECT_TRUE(labelTexts(cardOf(*page, "recent")).contains(QStringLiteral("Every 30m")));
    EXPECT_TRUE(labelTexts(cardOf(*page, "recent")).contains(QStringLiteral("Landscape")));
    // Eight days is too old for a relative age, so the card shows month and day without leading
    // zeros: the fifth of March reads "3/5". The day is worked out from the same clock the
    // services use.
    const QDate oldDay = clock.now().addSecs(-8 * 86400).date();
    EXPECT_TRUE(
        labelTexts(cardOf(*page, "old")).contains(QStringLiteral("%1/%2").arg(oldDay.month()).arg(oldDay.day())));
    // Finds the battery chip by its "chipKind" property, or returns null when the card has none.
    // The cast gives the last return the same type as the one in the loop, which a lambda with a
    // deduced return type requires.
    auto battery = [&](const char* id) {
        for (QWidget* w : cardOf(*page, id)->findChildren<QWidget*>()) {
            if (w->property("chipKind").toString() == QLatin1String("battery"))
                return w;
        }
        return static_cast<QWidget*>(nullptr);
    };
    ASSERT_NE(battery("on"), nullptr);
    EXPECT_EQ(battery("on")->property("batteryIcon").toString(), QStringLiteral("battery_1_bar"));
    EXPECT_TRUE(battery("on")->property("low").toBool());
    // 51 percent already shows the full icon, whereas 20 percent shows one bar and counts as low.
    EXPECT_EQ(battery("recent")->property("batteryIcon").toString(), QStringLiteral("battery_full"));
    EXPECT_EQ(battery("old"), nullptr) << "no battery data, no chip";

    // A tap unfolds one card; the "2h" chip is the refresh interval's.
    QTest::mouseClick(cardOf(*page, "recent")->findChild<QWidget*>(QStringLiteral("frameCardHead")), Qt::LeftButton);
    EXPECT_EQ(page->expandedFrameId(), QStringLiteral("recent"));
    // Fetched again because unfolding may rebuild the card. The checks that follow tie stored
    // values to chips: 120 minutes is "2h", and the landscape orientation is the checked
    // "Landscape".
    QWidget* card = cardOf(*page, "recent");
    ASSERT_NE(chip(card, QStringLiteral("2h")), nullptr);
    EXPECT_TRUE(chip(card, QStringLiteral("2h"))->isChecked());
    EXPECT_TRUE(chip(card, QStringLiteral("Landscape"))->isChecked());
    EXPECT_TRUE(chip(card, QStringLiteral("Color"))->isChecked());
    auto* start = card->findChild<QComboBox*>(QStringLiteral("startHour"));
    ASSERT_NE(start, nullptr);
    // One entry for each hour, and the index is the hour: 0 is "12 AM", 7 is "7 AM" and 23 is "11
    // PM".
    EXPECT_EQ(start->count(), 24);
    EXPECT_EQ(start->currentText(), QStringLiteral("7 AM"));
    EXPECT_EQ(start->itemText(0), QStringLiteral("12 AM"));
    EXPECT_EQ(start->itemText(23), QStringLiteral("11 PM"));
    QTest::mouseClick(cardOf(*page, "on")->findChild<QWidget*>(QStringLiteral("frameCardHead")), Qt::LeftButton);
    EXPECT_EQ(page->expandedFrameId(), QStringLiteral("on"));
    // Unfolding one card folds the other. cardOf redraws first, so the settings of the folded card
    // are really deleted by the time they are looked for.
    EXPECT_EQ(cardOf(*page, "recent")->findChild<QWidget*>(QStringLiteral("frameSettings")), nullptr);
    EXPECT_EQ(testing::clippedLabels(page.get()), "");
    testing::saveScreenShot(*page, QStringLiteral("server_page_frame_cards"));
}

TEST_F(FrameCardsTest, QuickSettingsAreStoredAndReprocessOnlyWhileServing)
{
    FrameConfig f = frame(QStringLiteral("f1"));
    f.schedulingEnabled = false;
    addFrames({f});
    // The photos are made up: a photo the server cannot prepare is left out,
    // and nothing would be left to prepare again.
    AppServices::Options o = options();
    // Returns a fixed block of bytes in place of a prepared picture, whatever the input. It
    // captures nothing and takes its arguments by value, so the coroutine holds no reference that
    // could expire while it is suspended.
    o.server.processor = [](QByteArray, PictureJob) -> QCoro::Task<QByteArray> { co_return QByteArray(960000, 0x11); };
    auto services = start(std::move(o));
    auto page = openPage(*services);
    page->_toggleFrame(QStringLiteral("f1"));
    // Reads the frame afresh on each call, so the waits below see the stored state and not an old
    // copy. The frame has to exist, as the optional is dereferenced unchecked.
    auto stored = [&] { return *services->frames().getFrame(QStringLiteral("f1")); };

    cardOf(*page, "f1")->findChild<QPushButton*>(QStringLiteral("allDayChip"))->click();
    ASSERT_TRUE(waitFor([&] { return stored().schedulingEnabled; }));
    EXPECT_EQ(stored().wakeTime, QStringLiteral("07:00"));
    EXPECT_EQ(stored().sleepTime, QStringLiteral("23:00"));
    // Both ends count: 7 to 23 inclusive is 23 - 7 + 1 = 17 hours.
    EXPECT_EQ(stored().activeHours.size(), 17);

    auto* end = cardOf(*page, "f1")->findChild<QComboBox*>(QStringLiteral("endHour"));
    ASSERT_NE(end, nullptr);
    end->setCurrentIndex(6);
    // setCurrentIndex does not emit activated, which a combo box sends only for a choice by the
    // user, so the test emits it itself. Index 6 stands for 6 AM.
    emit end->activated(6);
    ASSERT_TRUE(waitFor([&] { return stored().sleepTime == QStringLiteral("06:00"); }));
    // With sleep at 6 the window runs past midnight: 7 to 23, then 0 to 6. The hours are kept in
    // that order, starting at the wake hour, and not sorted, so the first is 7 and the last is 6.
    EXPECT_EQ(stored().activeHours.first(), 7);
    EXPECT_EQ(stored().activeHours.last(), 6);

    cardOf(*page, "f1")->findChild<QPushButton*>(QStringLiteral("allDayChip"))->click();
    ASSERT_TRUE(waitFor([&] { return !stored().schedulingEnabled; }));
    EXPECT_EQ(stored().sleepTime, QStringLiteral("06:00")) << "the hours stay stored";

    chip(cardOf(*page, "f1"), QStringLiteral("15m"))->click();
    ASSERT_TRUE(waitFor([&] { return stored().refreshIntervalMinutes == 15; }));

    // Stopped: stored, nothing re-processed.
    chip(cardOf(*page, "f1"), QStringLiteral("Landscape"))->click();
    ASSERT_TRUE(waitFor([&] { return stored().orientation == QStringLiteral("landscape"); }));
    EXPECT_TRUE(page->logLines().filter(QStringLiteral("Re-processing image")).isEmpty());

    // Serving: the frame's picture is prepared again.
    addPhotos();
    runTask(services->photoServer().start());
    // Gives the frame a current picture. Re-processing works on a picture that has been prepared
    // before, so without this step the change below would have nothing to act on.
    runTask(services->photoServer().prepareNextImageForFrame(QStringLiteral("f1")));
    chip(cardOf(*page, "f1"), QStringLiteral("B&&W"))->click();
    ASSERT_TRUE(waitFor([&] { return stored().blackAndWhite; }));
    EXPECT_TRUE(waitFor([&] {
        return page->logLines().filter(QStringLiteral("Re-processing image for f1 (settings changed)")).size() == 1;
    }));
}

TEST_F(FrameCardsTest, RemoveFoldsTheCardAndTheLastOneTakesTheSection)
{
    addFrames({frame(QStringLiteral("a")), frame(QStringLiteral("b"))});
    auto services = start();
    auto page = openPage(*services);
    page->_toggleFrame(QStringLiteral("a"));
    auto* remove = cardOf(*page, "a")->findChild<QPushButton*>(QStringLiteral("removeFrame"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    ASSERT_TRUE(waitFor([&] { return !services->frames().getFrame(QStringLiteral("a")); }));
    // Waited for separately from the registry: the frame may be gone from there before the page
    // has let go of the unfolded id.
    EXPECT_TRUE(waitFor([&] { return !page->expandedFrameId(); }));
    EXPECT_EQ(frameCards(*page).size(), 1);
    runTask(page->_removeFrame(*services->frames().getFrame(QStringLiteral("b"))));
    // The redraw belongs inside the condition. The section is looked up by name, and findChild
    // would go on finding it until its deferred deletion has been delivered.
    EXPECT_TRUE(waitFor([&] {
        redrawn();
        return page->findChild<QWidget*>(QStringLiteral("homeFramesSection")) == nullptr;
    }));
}

TEST_F(FrameCardsTest, RemoteModePushesChangesAndDeletions)
{
    addFrames({frame(QStringLiteral("r1")), frame(QStringLiteral("r2"))});
    useRemoteServer();
    remote.answer("PUT", "/admin/api/frames/r1", HttpAnswer::json("{}"));
    remote.answer("DELETE", "/admin/api/frames/r1", HttpAnswer::json("{}"));
    remote.answer("PUT", "/admin/api/frames/r2", HttpAnswer::text("no", 500));
    auto services = start();
    auto page = openPage(*services);
    const FrameConfig r1 = *services->frames().getFrame(QStringLiteral("r1"));
    // Forgets the requests made while connecting and opening the page, so the counts below cover
    // only what the test itself sets off.
    remote.clearRequests();
    runTask(page->_saveFrameSettings(r1.id, [](FrameConfig& f) { f.refreshIntervalMinutes = 60; }));
    const auto puts = remote.requestsTo(QStringLiteral("/admin/api/frames/r1"));
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_TRUE(puts[0].body.contains("\"refreshIntervalMinutes\":60")) << puts[0].body.toStdString();

    // A failing push only tells the debug console; the local change stays.
    QStringList console;
    // A message handler is a plain function pointer, so the lambda can't capture the list. The
    // static pointer is how it reaches it.
    static QStringList* sink = nullptr;
    sink = &console;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { *sink << text; });
    const FrameConfig r2 = *services->frames().getFrame(QStringLiteral("r2"));
    runTask(page->_saveFrameSettings(
        r2.id, [](FrameConfig& f) { f.blackAndWhite = true; }, true));
    // The old handler must be back before the function ends: the current one writes through a
    // pointer to a local list, and a message after that would hit a dead object.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(services->frames().getFrame(QStringLiteral("r2"))->blackAndWhite);
    EXPECT_EQ(console.filter(QStringLiteral("Failed to push frame settings to remote server: ")).size(), 1)
        << console.join('\n').toStdString();
    EXPECT_EQ(WindowNoticeHost::find(page.get()), nullptr) << "no message on the page";

    runTask(page->_removeFrame(r1));
    EXPECT_FALSE(services->frames().getFrame(QStringLiteral("r1")).has_value());
    // Two in all, the earlier PUT and now the DELETE. The frame is removed both from the local
    // registry and from the server.
    ASSERT_EQ(remote.requestsTo(QStringLiteral("/admin/api/frames/r1")).size(), 2);
    EXPECT_EQ(remote.requestsTo(QStringLiteral("/admin/api/frames/r1")).last().method, "DELETE");
}

} // namespace
} // namespace tavelo

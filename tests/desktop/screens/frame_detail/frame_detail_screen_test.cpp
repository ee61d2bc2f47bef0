// A frame's screen against a loopback frame and a loopback remote server:
// start-up, the chained callbacks, the live and remote polls, the panel
// model, saving, reaching and provisioning the frame, and its status and
// schedule exchanges.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tests/support/refusing_secret_store.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Runs one frame's detail page against scripted HTTP peers and checks what it sends, shows, logs
// and stores. A typical test scripts the peers' answers, starts the services with the frames on
// record, opens a page, drives it by a detector check, a poll tick or a direct call, and then
// compares the recorded requests with the page's record and the registry's. Page, services, peers
// and clock are shared state, so order matters: an answer must be in place before the step that
// asks for it. Loops over cases drop the page and leave the access point before the next case.
class FrameDetailScreenTest : public FrameDetailFixture
{
protected:
    // Matches the path alone, so a GET and a PUT or POST to one path count together; a test that
    // cares which it was looks at the recorded method.
    int requestsTo(const QString& path) const { return framePeer.requestsTo(path).size(); }

    // Moves the detector (and with it the screen) onto what the frame's peer answers now.
    void checkConnection()
    {
        // The check runs to its end before settle gives the page time to react. Requests that the
        // new context sets off may still be under way afterwards, so callers wait for those with
        // waitFor.
        runTask(services->connectionDetector().checkNow());
        settle();
    }

    // A 404 for the transfer info stands for "no frame here". Scripting it changes nothing by
    // itself: the page keeps its old context until the next check asks.
    void offAccessPoint() { framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404)); }

    Json lastBody(const QString& path) const
    {
        // No request and an unreadable body both give an empty Json, so back() is not called on an
        // empty list. A test that must tell the two apart counts or waits for the request first.
        const QList<RecordedRequest> requests = framePeer.requestsTo(path);
        return requests.isEmpty() ? Json() : parseJson(requests.back().body).value_or(Json());
    }
};

// --- controller ---------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, ControllerSendsCommandsOnAnAccessPointOrWithinBluetoothReach)
{
    startServices({standaloneFrame()});
    bool inRange = false;
    // Bluetooth reach is asked through this function, which reads inRange by reference. Flipping
    // the flag therefore changes the controller's next answer without any call to the controller,
    // and without a notification.
    FrameDetailController controller(services->connectionDetector(), services->frames(), standaloneFrame(),
                                     [&](const std::optional<QString>&) { return inRange; });
    int notified = 0;
    QObject::connect(&controller, &FrameDetailController::changed, [&] { ++notified; });

    EXPECT_FALSE(controller.canSendCommands());
    inRange = true; // seen by the scan within the last 30 s
    EXPECT_TRUE(controller.canSendCommands());
    inRange = false;

    // A frame's access point that does not say which frame it is takes no commands.
    ConnectionContext direct;
    // Bluetooth is off in this context and inRange is false again, so the access point is the one
    // remaining way to the frame and the answers below depend on its ssid alone.
    direct.mode = ConnectionMode::directTransfer;
    direct.bleAvailable = false;
    controller.updateConnectionContext(direct);
    EXPECT_TRUE(controller.onUnidentifiedAccessPoint());
    EXPECT_FALSE(controller.canSendCommands());
    direct.ssid = QString::fromLatin1(kApSsid);
    controller.updateConnectionContext(direct);
    EXPECT_TRUE(controller.onThisFramesAccessPoint());
    EXPECT_TRUE(controller.canSendCommands());
    controller.updateSchedule(7, 23, 120);
    // Two context updates and one schedule update make three; the flips of inRange add none.
    EXPECT_EQ(notified, 3);

    // A frame without a Bluetooth name is never in range.
    FrameConfig nameless = standaloneFrame();
    nameless.apSSID.reset();
    controller.updateFrame(nameless);
    // With the reach function answering true, the false below can come only from the missing
    // apSSID.
    inRange = true;
    EXPECT_FALSE(controller.isBleInRange());
}

TEST_F(FrameDetailScreenTest, ControllerSaveThatTheRegistryRefusesChangesNothing)
{
    startServices({standaloneFrame()});
    FrameDetailController controller(services->connectionDetector(), services->frames(), standaloneFrame(), {});
    int notified = 0;
    QObject::connect(&controller, &FrameDetailController::changed, [&] { ++notified; });
    // Made after the services and the controller, so start-up runs with preferences that accept
    // writes and just the change below is refused.
    ScopedRefusingPreferences refusing(true);
    EXPECT_THROW(runTask(controller.changeFrame([](FrameConfig& frame) { frame.name = QStringLiteral("Kitchen"); })),
                 std::exception);
    // Name and notification are checked together: a controller that took the change over before
    // the save succeeded would show Kitchen here, or would have told its listeners about a name
    // that was not stored.
    EXPECT_EQ(controller.frame().name, QStringLiteral("Hall"));
    EXPECT_EQ(notified, 0);
}

// --- start-up -------------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, StartUpReadsTheHoursOfTheFrame)
{
    struct Case {
        std::optional<QString> wake;
        std::optional<QString> sleep;
        std::optional<int> interval;
        int start, end, every;
    };
    // With nothing recorded the page uses 7, 23 and 120. Just the hour of a recorded time counts,
    // so "6:30" gives 6 and "22:00" gives 22. Texts without a readable hour, such as "x:00" and
    // "y", fall back to the same 7 and 23.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 7, 23, 120},
        {QStringLiteral("6:30"), QStringLiteral("22:00"), 60, 6, 22, 60},
        {QStringLiteral("x:00"), QStringLiteral("y"), std::nullopt, 7, 23, 120},
    };
    offAccessPoint();
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        FrameConfig f = standaloneFrame();
        f.wakeTime = c.wake;
        f.sleepTime = c.sleep;
        f.updateIntervalMinutes = c.interval;
        FrameDetailScreen& s = openScreen(f);
        EXPECT_EQ(s.wakeHourStart(), c.start) << c.wake.value_or("none").toStdString();
        EXPECT_EQ(s.wakeHourEnd(), c.end);
        EXPECT_EQ(s.updateIntervalMinutes(), c.every);
        // The page goes before the next case opens its own, so each case reads hours that come
        // from its own record.
        screen.reset();
    }
}

// --- listeners ------------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, AHomeFrameOnItsAccessPointGetsNoLivePollButTheFirstCheckProvisions)
{
    // Same frame and access point as in the standalone tests; the mode is the one difference, so
    // what is missing below is missing because of it.
    FrameConfig home = standaloneFrame();
    home.mode = FrameMode::home;
    onAccessPoint(QString::fromLatin1(kApSsid));
    framePeer.answer("GET", "/images", HttpAnswer::json(R"({"images":[]})")); // no count fallback
    startServices({home});
    FrameDetailScreen& s = openScreen(home);

    EXPECT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer);
    EXPECT_TRUE(waitFor([&] { return requestsTo("/api/provision") == 1; }));
    // The status is asked beside the provisioning and may answer after it.
    EXPECT_TRUE(waitFor([&] { return requestsTo("/command/status") == 1; }));
    EXPECT_EQ(requestsTo("/schedule"), 0); // a home frame keeps its schedule on the server

    // For a standalone frame a tick leaves a request in flight, as the live poll test shows. Here
    // the tick must return without sending one, although the page is on its frame's own access
    // point.
    s._livePollTick();
    EXPECT_FALSE(s.livePollInFlight());
}

TEST_F(FrameDetailScreenTest, AnotherFramesAccessPointIsLeftAlone)
{
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    // Gives a wrongly sent request time to arrive; counting zero straight after opening would
    // prove little.
    settle();
    EXPECT_TRUE(s._connectedToOtherFrame());
    for (const QString& path :
         {QStringLiteral("/command/status"), QStringLiteral("/schedule"), QStringLiteral("/set_time"),
          QStringLiteral("/api/provision"), QStringLiteral("/firmware_status")})
        EXPECT_EQ(requestsTo(path), 0) << path.toStdString();

    // The wrapper says why when the context changes onto it.
    offAccessPoint();
    // An unchanged context is not reported as a change. The page therefore has to leave the access
    // point and come back, or the message below would not be due.
    checkConnection();
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    checkConnection();
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Connected AP Tavelo-FFFFFF is not this frame (Tavelo-A1B2C3) — "
                                      "ignoring for Hall")));
    EXPECT_EQ(requestsTo("/api/provision"), 0);
}

TEST_F(FrameDetailScreenTest, ArrivingOnTheAccessPointProvisionsOnce)
{
    // Opened away from the frame, so the provisioning counted later is caused by the change of
    // context and not by opening the page.
    offAccessPoint();
    startServices({standaloneFrame()});
    openScreen(standaloneFrame());
    EXPECT_EQ(requestsTo("/api/provision"), 0);

    onAccessPoint(QString::fromLatin1(kApSsid));
    // Scripted before the check, because arriving starts the page's requests at once and they
    // would otherwise meet an older answer.
    framePeer.answer("GET", "/images", HttpAnswer::json(R"({"images":[]})")); // no count fallback
    checkConnection();
    EXPECT_TRUE(waitFor([&] { return requestsTo("/api/provision") == 1; }));
    // The status is asked beside the provisioning and may answer after it.
    EXPECT_TRUE(waitFor([&] { return requestsTo("/command/status") == 1; }));

    // Still there: the same context is not a change.
    checkConnection();
    EXPECT_EQ(requestsTo("/api/provision"), 1);
}

TEST_F(FrameDetailScreenTest, TheRegistrysChangesReplaceThePagesRecord)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    // Opened with the registry's own copy, so page and registry start from equal records and each
    // difference below comes from an update made here.
    FrameDetailScreen& s = openScreen(*stored(QStringLiteral("local-a1b2c3")));

    FrameConfig synced = *stored(QStringLiteral("local-a1b2c3"));
    synced.syncedImages.append(SyncedImage{});
    runTask(services->frames().updateFrame(synced));
    EXPECT_EQ(s.frame().syncedImages.size(), 1) << "the page holds the record as the registry has it";

    // Built on the synced record, because an update hands over the whole record: starting from
    // standaloneFrame() would take the synced picture away again.
    FrameConfig charged = synced;
    charged.batteryPercentage = 80;
    runTask(services->frames().updateFrame(charged));
    EXPECT_EQ(s.frame().batteryPercentage, 80);
    // The page and its controller both hand out the record, and both must follow the registry, or
    // the two would disagree about the same frame.
    EXPECT_EQ(s.controller().frame().batteryPercentage, 80);
}

TEST_F(FrameDetailScreenTest, ClosingEndsOnlyThePagesOwnSubscriptions)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    ConnectionDetector& detector = services->connectionDetector();
    FrameManager& frames = services->frames();

    // Listeners subscribed before: they keep hearing every change meanwhile.
    int contexts = 0;
    int frameLists = 0;
    // These two listeners are the control: the page's closing must leave them counting, while the
    // page itself hears nothing more.
    const Subscription contextHeard = detector.contextChanged.subscribe([&](const ConnectionContext&) { ++contexts; });
    const Subscription framesHeard = frames.subscribe([&](const QList<FrameConfig>&) { ++frameLists; });
    // Taken after the test's own subscription, so the one extra listener below is the page's, and
    // the count must return to exactly this number once the page is closed.
    const int contextListeners = detector.contextChanged.count();

    FrameDetailScreen& s = openScreen(standaloneFrame());
    EXPECT_EQ(detector.contextChanged.count(), contextListeners + 1);
    onAccessPoint(QString::fromLatin1(kApSsid));
    checkConnection();
    EXPECT_EQ(contexts, 1);
    EXPECT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer);
    runTask(frames.updateFrame(standaloneFrame()));
    // At least one, not exactly one: on arrival the page has work of its own that may save the
    // frame as well. After closing, the count can be exact.
    EXPECT_GE(frameLists, 1);

    // Disposing ends the page's subscriptions but leaves the object alive, so its last context and
    // record can still be read and compared after both sources have moved on.
    s.dispose();
    EXPECT_EQ(detector.contextChanged.count(), contextListeners);
    const int listsBefore = frameLists;
    offAccessPoint();
    checkConnection();
    EXPECT_EQ(contexts, 2);
    EXPECT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer); // the closed screen heard nothing
    FrameConfig renamed = standaloneFrame();
    renamed.name = QStringLiteral("Kitchen");
    runTask(frames.updateFrame(renamed));
    // Exactly one more list for one update: the other listener still hears the registry, and the
    // closed page adds no saves of its own.
    EXPECT_EQ(frameLists, listsBefore + 1);
    EXPECT_EQ(s.frame().name, QStringLiteral("Hall"));
}

// --- live poll ------------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, LivePollKeepsTheFramesCurrentPictureAndNeverOverlaps)
{
    onAccessPoint(QString::fromLatin1(kApSsid));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    settle();
    // Opened on the access point, the page provisions its frame and asks who it is once more first.
    ASSERT_TRUE(waitFor([&] { return requestsTo("/api/provision") > 0; }));

    // The delay of 150 ms holds the first tick's request open while the second tick comes. With an
    // instant answer the second tick might find nothing in flight, and the skipping would go
    // untested.
    framePeer.answer("GET", "/transfer_info",
                     HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3","current_image_id":"beach"})").withDelay(150));
    // Counted after the arrival's own question about the frame's identity, so the difference of
    // one below belongs to the two ticks.
    const int before = requestsTo("/transfer_info");
    s._livePollTick();
    s._livePollTick(); // still waiting: skipped
    EXPECT_TRUE(s.livePollInFlight());
    EXPECT_TRUE(waitFor([&] { return !s.livePollInFlight(); }));
    EXPECT_EQ(requestsTo("/transfer_info"), before + 1);
    ASSERT_TRUE(s.liveTransferInfo());
    EXPECT_EQ(jsonQString(*s.liveTransferInfo(), "current_image_id"), QStringLiteral("beach"));
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] live poll: current_image_id → beach")));

    // Another frame answers: the live facts go.
    framePeer.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-FFFFFF"})"));
    // The facts kept from the earlier answer name "beach" as the picture of this frame. An answer
    // from Tavelo-FFFFFF says nothing about it, so the page must forget them and not merge the
    // two.
    s._livePollTick();
    EXPECT_TRUE(waitFor([&] { return !s.liveTransferInfo(); }));
    EXPECT_TRUE(
        logged(QStringLiteral("[FrameDetail] live poll: AP is Tavelo-FFFFFF, not Tavelo-A1B2C3 — dropping live info")));

    // After an ended session the detector holds off, and so does the poll.
    services->connectionDetector().sessionEnded(QString::fromLatin1(kApSsid));
    s._livePollTick();
    // Read straight after the tick, when a request that had been sent would still be in flight, as
    // it was after the first ticks above.
    EXPECT_FALSE(s.livePollInFlight());
}

// --- the last contact -------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, OnlyAnAnswerFromThisFrameRecordsItAsSeen)
{
    struct Case {
        const char* name;
        HttpAnswer transferInfo;
        bool seen;
    };
    // Four kinds of answer: the frame's own name, another name, transfer info without a name, and
    // no transfer info. Just the first proves who answered, so it alone may set lastSeen and
    // isOnline, even though status requests may get through in other cases.
    const Case cases[] = {
        {"this frame", HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3"})"), true},
        {"another frame", HttpAnswer::json(R"({"ssid":"Tavelo-FFFFFF"})"), false},
        {"a frame that does not say which", HttpAnswer::json(R"({"binary_size":960000})"), false},
        {"no frame", HttpAnswer::text("", 404), false},
    };
    const QString id = standaloneFrame().id;
    offAccessPoint();
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing the bare record back removes the contact stored by the first case; without this
        // the later cases would find lastSeen already set.
        runTask(services->frames().updateFrame(standaloneFrame())); // never seen
        onAccessPoint(QString::fromLatin1(kApSsid));
        // Must follow onAccessPoint, since it replaces the transfer info scripted there with the
        // one of this case.
        framePeer.answer("GET", "/transfer_info", c.transferInfo);
        FrameDetailScreen& s = openScreen(standaloneFrame());
        runTask(s._fetchFrameStatus()); // a read asks the gate who answers
        // Waits for the arrival's remaining exchanges, so the record is read after the last of
        // them has had its chance to save.
        ASSERT_TRUE(waitUntilFrameQuiet());
        const std::optional<FrameConfig> held = stored(id);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->lastSeen.has_value(), c.seen);
        EXPECT_EQ(held->isOnline, c.seen);
        if (c.seen) {
            EXPECT_EQ(*held->lastSeen, clock.now());
            // Kept for the next start, as a contact's time is.
            FrameManager again(clock);
            // A second manager knows nothing of the first one's memory, so it can have the time
            // only if the contact was written to storage.
            runTask(again.load());
            EXPECT_EQ(again.getFrame(id)->lastSeen, clock.now());
        }
        screen.reset();
        // Resetting the page does not move the detector. It has to see the frame gone, or the next
        // case would open on the context left by this one.
        offAccessPoint();
        checkConnection();
    }
}

TEST_F(FrameDetailScreenTest, ASessionKeepsTheLastContactCurrentWithoutAWriteOnEveryPoll)
{
    const QString id = standaloneFrame().id;
    onAccessPoint(QString::fromLatin1(kApSsid));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    ASSERT_TRUE(waitUntilFrameQuiet());
    // The test clock stands still until it is advanced, so the time of arrival can be compared for
    // equality and not within a margin.
    const QDateTime arrived = clock.now();
    ASSERT_EQ(stored(id)->lastSeen, arrived);
    int saves = 0;
    // Subscribed after the arrival's work has ended, so the count starts at zero and covers the
    // polls below.
    const Subscription counting = services->frames().subscribe([&](const QList<FrameConfig>&) { ++saves; });

    // Waiting for the poll to end is not enough, because the contact is saved after the answer;
    // settle gives that save time to reach the registry.
    const auto poll = [&] {
        s._livePollTick();
        EXPECT_TRUE(waitFor([&] { return !s.livePollInFlight(); }));
        settle();
    };
    clock.advanceSeconds(20);
    poll();
    EXPECT_EQ(saves, 0) << "recorded moments ago";
    EXPECT_EQ(stored(id)->lastSeen, arrived);

    // The first poll came 20 s after the recorded contact and saved nothing; this one comes 40 s
    // after it and saves. The record thus stays current without a write for each poll.
    clock.advanceSeconds(20);
    poll();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(stored(id)->lastSeen, clock.now());

    // A command the frame takes is a contact too.
    clock.advanceSeconds(40);
    framePeer.answer("POST", "/command/next", HttpAnswer::json("{}"));
    runTask(s._sendFrameCommand(QStringLiteral("/command/next"), QStringLiteral("Next")));
    settle();
    // The clock stands 40 s past the last recorded contact and no poll is ticked in between, so
    // the equality needs a save made because of the command.
    EXPECT_EQ(stored(id)->lastSeen, clock.now());
}

// --- panel model ----------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, PanelModelIsStoredOnlyWhenThisFrameNamedItsSize)
{
    struct Case {
        HttpAnswer answer;
        const char* model;
        bool storedModel;
    };
    // A size of 960000 gives "13_inch" and 1920000 gives "10_inch", whoever names it. Without a
    // size the result is "13_inch" as well, so the returned model does not show whether it was
    // read or assumed; whether it is stored does.
    const Case cases[] = {
        {HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3","binary_size": 960000})"), "13_inch", true},
        {HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3","binary_size":1920000})"), "10_inch", true},
        {HttpAnswer::json(R"({"ssid":"Tavelo-A1B2C3"})"), "13_inch", false},
        {HttpAnswer::text("busy", 503), "13_inch", false},
        // Another frame's panel, or one whose access point does not say whose it is: a guess, not stored.
        {HttpAnswer::json(R"({"ssid":"Tavelo-FFFFFF","binary_size":1920000})"), "10_inch", false},
        {HttpAnswer::json(R"({"binary_size":1920000})"), "10_inch", false},
    };
    offAccessPoint();
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        runTask(services->frames().updateFrame(standaloneFrame())); // no model on record
        FrameDetailScreen& s = openScreen(standaloneFrame());
        // Scripted after the page has opened off the access point, so the call below is what reads
        // this case's answer.
        framePeer.answer("GET", "/transfer_info", c.answer);
        EXPECT_EQ(runTask(s._inferDisplayModelFromFrame()), QString::fromLatin1(c.model));
        const std::optional<QString> model = stored(QStringLiteral("local-a1b2c3"))->displayModelKey;
        EXPECT_EQ(model.has_value(), c.storedModel) << c.model;
        // EXPECT_EQ does not end the test, so model may still be empty here although a stored one
        // was expected; the second condition keeps it from being dereferenced then.
        if (c.storedModel && model) {
            EXPECT_EQ(*model, QString::fromLatin1(c.model));
        }
        screen.reset();
        offAccessPoint();
    }
}

// --- saving ---------------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, SavesStampSettingsChangesAndStayLocalInStandaloneMode)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    // A time unlike any in the records, so a stamp made by the save can be told from one that was
    // carried over.
    const QDateTime saveTime(QDate(2025, 3, 4), QTime(10, 30));
    clock.set(saveTime);
    // Drops what start-up may have sent, so the count of zero at the end speaks for the saves
    // alone.
    remote.clearRequests();

    FrameConfig record = standaloneFrame();
    record.lastSettingsChangedAt = QDateTime(QDate(2025, 1, 1), QTime(8, 0));
    // The second argument, false, turns stamping off: the record's 1 January must come back
    // unchanged although the clock says 4 March.
    runTask(s._changeFrame(becomes(record), false));
    EXPECT_EQ(stored(record.id)->lastSettingsChangedAt, record.lastSettingsChangedAt);

    FrameConfig first = record;
    first.orientation = QStringLiteral("landscape");
    FrameConfig second = record;
    second.orientation = QStringLiteral("portrait");
    second.refreshIntervalMinutes = 45;
    // Both changes are started before either is waited for, so they can overlap. The later one
    // must win: portrait with 45 minutes, and no landscape left behind by the first.
    auto a = s._changeFrame(becomes(first));
    auto b = s._changeFrame(becomes(second));
    runTask(std::move(a));
    runTask(std::move(b));
    const FrameConfig saved = *stored(record.id);
    EXPECT_EQ(saved.orientation, QStringLiteral("portrait"));
    EXPECT_EQ(saved.refreshIntervalMinutes, 45);
    // These two saves ran without the false argument, so the record carries the clock's 4 March
    // 10:30 in place of the 1 January it was handed over with.
    EXPECT_EQ(saved.lastSettingsChangedAt, saveTime);
    EXPECT_EQ(s.frame().refreshIntervalMinutes, 45);
    EXPECT_EQ(remote.requestCount(), 0);
}

TEST_F(FrameDetailScreenTest, ARemoteRefusalLeavesTheRegistryChanged)
{
    offAccessPoint();
    startServices({standaloneFrame()}, true);
    // An ASSERT, because in standalone mode no PUT would be tried and the rest of the test would
    // say nothing about a refusal.
    ASSERT_EQ(services->serverProvider().mode(), ServerMode::remote);
    FrameDetailScreen& s = openScreen(standaloneFrame());
    remote.answer("PUT", "/admin/api/frames/local-a1b2c3", HttpAnswer::text("gone", 404));

    FrameConfig renamed = standaloneFrame();
    renamed.name = QStringLiteral("Study");
    runTask(s._changeFrame(becomes(renamed)));
    // The local save stands by itself: the server's 404 is logged, but it neither undoes the new
    // name nor comes out of runTask as an exception.
    EXPECT_EQ(stored(renamed.id)->name, QStringLiteral("Study"));
    bool loggedFailure = false;
    // The message ends with the text of the error, so just its fixed beginning is compared.
    for (const QString& line : lines)
        loggedFailure |= line.startsWith(QStringLiteral("[FrameDetail] ❌ Failed to sync frame to remote: "));
    EXPECT_TRUE(loggedFailure);
}

// --- remote mode ----------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, RemoteLoadPushesAMissingFrameThenTakesOverTheServersCopy)
{
    offAccessPoint();
    const QString path = QStringLiteral("/admin/api/frames/local-a1b2c3");
    // Used up by the first GET; later ones get the standing answer below. The page therefore first
    // learns that the frame is missing, pushes its own record, and finds the server's copy when it
    // asks again.
    remote.answerOnce("GET", path, HttpAnswer::text("missing", 404));
    remote.answer("PUT", path, HttpAnswer::json("{}"));
    remote.answer("GET", path, HttpAnswer::json(R"({"id":"local-a1b2c3","name":"Hall","mode":"standalone",
        "source_configs":[{"source_id":"folder","source_type":"folder"}],
        "current_display":{"image_path":"/photos/sea.jpg","image_name":"sea.jpg"},
        "firmware_version":"2.9.6","pinned_image_path":"/photos/pin.jpg","battery_percentage":64})"));
    startServices({standaloneFrame()}, true);
    FrameDetailScreen& s = openScreen(standaloneFrame());

    // The pinned path is the sign that the server's copy has been taken over; the other fields are
    // compared once it is there.
    EXPECT_TRUE(waitFor([&] { return s.frame().pinnedImagePath.has_value(); }));
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Frame not on server, pushing local config...")));
    EXPECT_EQ(s.frame().sourceConfigs.size(), 1);
    EXPECT_EQ(s.frame().currentDisplayPath, QStringLiteral("/photos/sea.jpg"));
    EXPECT_EQ(s.frame().batteryPercentage, 64);
    EXPECT_EQ(s.firmwareVersion(), QStringLiteral("2.9.6"));
    EXPECT_EQ(s.frame().pinnedImagePath, QStringLiteral("/photos/pin.jpg"));
    EXPECT_FALSE(remote.requestsTo(path).isEmpty());
    bool put = false;
    // Reads and writes go to the same path, so the push has to be picked out by its method.
    for (const RecordedRequest& r : remote.requestsTo(path))
        put |= r.method == "PUT";
    EXPECT_TRUE(put);
}

TEST_F(FrameDetailScreenTest, RemotePollFollowsTheDisplayAndClearsPendingSettings)
{
    offAccessPoint();
    FrameConfig local = standaloneFrame();
    local.currentDisplayPath = QStringLiteral("/photos/old.jpg");
    local.currentDisplayName = QStringLiteral("old.jpg");
    // The settings were changed at 9:00 and the server's pictures are served at 10:00 and 11:00. A
    // picture served after the change shows that the settings have been used, which is what lets
    // the poll clear them.
    local.lastSettingsChangedAt = QDateTime(QDate(2025, 1, 1), QTime(9, 0));
    const QString path = QStringLiteral("/admin/api/frames/local-a1b2c3");
    remote.answer("GET", path,
                  HttpAnswer::json(R"({"id":"local-a1b2c3","name":"Hall","mode":"standalone",
        "current_display":{"image_path":"/photos/new.jpg","image_name":"new.jpg",
        "served_at":"2025-01-01T10:00:00.000"}})")
                      .withDelay(100));
    startServices({local}, true);
    FrameDetailScreen& s = openScreen(local);
    EXPECT_TRUE(waitFor([&] { return s.frame().currentDisplayPath == QStringLiteral("/photos/new.jpg"); }));

    // The load already took the display; the poll sees the next one.
    services->imageSources().cacheThumbnail(QStringLiteral("/photos/new.jpg:800"), "jpeg");
    // The load may have cleared the pending time already, so 9:00 is put back on the page's
    // current record. Passing false matters: a stamped save would replace 9:00 with the clock's
    // time, and the comparison with 11:00 would no longer be the one meant here.
    FrameConfig back = s.frame();
    back.lastSettingsChangedAt = QDateTime(QDate(2025, 1, 1), QTime(9, 0));
    runTask(s._changeFrame(becomes(back), false));
    remote.answer("GET", path,
                  HttpAnswer::json(R"({"id":"local-a1b2c3","name":"Hall","mode":"standalone",
        "current_display":{"image_path":"/photos/next.jpg","image_name":"next.jpg",
        "served_at":"2025-01-01T11:00:00.000"}})")
                      .withDelay(100));
    // Taken just before the ticks, so the load's own requests do not count. The answer's delay of
    // 100 ms keeps the first tick's request open while the second one comes.
    const int before = remote.requestsTo(path).size();
    s._remotePollTick();
    s._remotePollTick(); // one at a time
    EXPECT_TRUE(s.remotePollInFlight());
    EXPECT_TRUE(waitFor([&] { return !s.remotePollInFlight(); }));
    EXPECT_EQ(remote.requestsTo(path).size(), before + 1);
    EXPECT_EQ(s.frame().currentDisplayPath, QStringLiteral("/photos/next.jpg"));
    EXPECT_FALSE(s.frame().lastSettingsChangedAt.has_value());
    // The key starts with the path of the picture that has just left the display; its cached
    // thumbnail must go when the display moves on to next.jpg.
    EXPECT_FALSE(services->imageSources().cachedThumbnail(QStringLiteral("/photos/new.jpg:800")).has_value());
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Current display changed: new.jpg → next.jpg")));
}

TEST_F(FrameDetailScreenTest, SwitchingServerModeStartsAndStopsTheRemotePoll)
{
    offAccessPoint();
    // The page loads from the server once the mode switches. This gives each request without a
    // script of its own a valid, empty object, so that load can end.
    remote.setFallback(HttpAnswer::json("{}"));
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    EXPECT_FALSE(s.remoteRefreshRunning());

    runTask(services->serverProvider().setStandalone()); // the same mode: nothing
    EXPECT_FALSE(logged(QStringLiteral("[FrameDetail] Server mode changed: standalone -> remote")));

    runTask(services->serverProvider().setRemoteUrl(remote.baseUrl().toString(), std::nullopt));
    settle();
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Server mode changed: standalone -> remote")));
    EXPECT_TRUE(s.remoteRefreshRunning());

    // An entry tied to no picture on the page, so a count of zero below shows that leaving remote
    // mode empties the cache and does not just drop the pictures in view.
    services->imageSources().cacheThumbnail(QStringLiteral("x:800"), "jpeg");
    runTask(services->serverProvider().setStandalone());
    settle();
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Server mode changed: remote -> standalone")));
    EXPECT_FALSE(s.remoteRefreshRunning());
    EXPECT_TRUE(s.remoteSources().isEmpty());
    EXPECT_TRUE(s.remoteImages().isEmpty());
    EXPECT_EQ(services->imageSources().thumbnailCount(), 0);
}

// --- reaching the frame ---------------------------------------------------------------

TEST_F(FrameDetailScreenTest, AccessPointIdentity)
{
    struct Case {
        const char* transferInfo;
        std::optional<QString> apSsid;
        QString id;
        ApIdentity identity;
    };
    const std::optional<QString> ours = QString::fromLatin1(kApSsid);
    // The names are compared without regard to case, so tavelo-a1b2c3 matches. A missing or empty
    // ssid cannot be judged. Without an apSSID on record the id's ending stands in: local-a1b2c3d4
    // ends in b2c3d4 and matches Tavelo-B2C3D4, while "kitchen" offers nothing to compare and
    // stays unverifiable, which is not a mismatch.
    const Case cases[] = {
        {R"({"ssid":"tavelo-a1b2c3"})", ours, QStringLiteral("local-a1b2c3"), ApIdentity::match},
        {R"({"ssid":"Tavelo-FFFFFF"})", ours, QStringLiteral("local-a1b2c3"), ApIdentity::mismatch},
        {R"({"binary_size":960000})", ours, QStringLiteral("local-a1b2c3"), ApIdentity::unverifiable}, // "Tavelo Frame"
        {R"({"ssid":""})", ours, QStringLiteral("local-a1b2c3"), ApIdentity::unverifiable},
        {R"({"ssid":"Tavelo-B2C3D4"})", std::nullopt, QStringLiteral("kitchen"), ApIdentity::unverifiable},
        {R"({"ssid":"Tavelo-B2C3D4"})", std::nullopt, QStringLiteral("local-a1b2c3d4"), ApIdentity::match},
    };
    offAccessPoint();
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        FrameConfig f = standaloneFrame();
        f.id = c.id;
        f.apSSID = c.apSsid;
        FrameDetailScreen& s = openScreen(f);
        framePeer.answer("GET", "/transfer_info", HttpAnswer::json(c.transferInfo));
        // The identity is judged from the page's context, so the new answer counts only after the
        // detector has asked for it.
        checkConnection();
        EXPECT_EQ(s._apIdentity(), c.identity) << c.transferInfo << " " << c.id.toStdString();
        screen.reset();
        offAccessPoint();
        checkConnection();
    }
}

TEST_F(FrameDetailScreenTest, BluetoothStartsTheAccessPointBeforeTheGuide)
{
    // A start-up wait far longer than a busy sanitizer run takes to show the guide at once.
    adjustSeams = [](FrameDetailScreen::Seams& s) { s.timings.bleStartWaitMs = 1000; };
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());

    // Set once the page is open, so the reach is looked up when the transfer is asked for and not
    // remembered from opening.
    bleInRange = true;
    sinceOpen.start();
    EXPECT_TRUE(runTask(s._ensureConnectedForTransfer()));
    // The order is the point: the start command goes out over Bluetooth first, then the scan
    // stops, the guide runs, and the scan starts again once the guide has closed.
    EXPECT_EQ(presenceCalls, QStringList({QStringLiteral("enter Tavelo-A1B2C3"), QStringLiteral("stop"),
                                          QStringLiteral("guide"), QStringLiteral("start")}));
    EXPECT_GE(guideShownAfterMs, 950); // the frame's start-up wait (coarse timers may end a little early)
    EXPECT_EQ(scanningDuringGuide, QList<bool>{false});
    EXPECT_TRUE(scanning);
    EXPECT_TRUE(logged(QStringLiteral("[Transfer] BLE: Started AP for Tavelo-A1B2C3")));
    EXPECT_EQ(guidePasswords, QStringList{QStringLiteral("frame-pass")});

    // A failed start shows the guide at once; a dismissed guide gives false, and the scan runs again.
    presenceCalls.clear();
    bleStartResult = false;
    guideAnswer = false;
    // Restarted so the guide's time is measured from this call and not from the first one.
    sinceOpen.start();
    EXPECT_FALSE(runTask(s._ensureConnectedForTransfer()));
    // Below the 950 ms that the successful start had to exceed: with no access point coming up,
    // there is nothing to wait for before showing the guide.
    EXPECT_LT(guideShownAfterMs, 950);
    EXPECT_TRUE(logged(QStringLiteral("[Transfer] BLE: Failed to start AP for Tavelo-A1B2C3")));
    EXPECT_EQ(presenceCalls.last(), QStringLiteral("start"));
    EXPECT_TRUE(scanning);
}

TEST_F(FrameDetailScreenTest, NoBluetoothStepWithoutANameAndTheGuideOnAnotherFramesAccessPoint)
{
    FrameConfig nameless = standaloneFrame();
    nameless.apSSID.reset();
    offAccessPoint();
    startServices({nameless});
    // The frame counts as within reach here, so the missing Bluetooth step can only be due to the
    // missing name.
    bleInRange = true;
    FrameDetailScreen& s = openScreen(nameless);
    runTask(s._ensureConnectedForTransfer());
    EXPECT_FALSE(presenceCalls.join(',').contains(QStringLiteral("enter")));
    // The guide still appears once, with an empty name because the record has none to give.
    EXPECT_EQ(guides, QStringList{QString()});
    screen.reset();

    // Emptied so the count of one below belongs to the second page alone.
    guides.clear();
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    FrameDetailScreen& other = openScreen(standaloneFrame());
    guideAnswer = false;
    EXPECT_FALSE(runTask(other._ensureConnectedForTransfer()));
    EXPECT_EQ(guides.size(), 1);
    EXPECT_TRUE(logged(QStringLiteral(
        "[Transfer] Connected AP Tavelo-FFFFFF belongs to a different frame — guiding user to Tavelo-A1B2C3")));
}

// --- provisioning ---------------------------------------------------------------------

TEST_F(FrameDetailScreenTest, ProvisioningIsRefusedUnlessTheAccessPointIsThisFrames)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    // One access point names another frame and one names none. Provisioning writes an identity
    // onto the frame, so it needs a positive match: "cannot tell" is refused just like "not this
    // one".
    for (const char* info : {R"({"ssid":"Tavelo-FFFFFF"})", R"({"binary_size":960000})"}) {
        framePeer.answer("GET", "/transfer_info", HttpAnswer::json(info));
        FrameDetailScreen& s = openScreen(standaloneFrame());
        runTask(s._ensureFrameProvisioned());
        screen.reset();
        offAccessPoint();
        checkConnection();
    }
    EXPECT_TRUE(logged(QStringLiteral("[Transfer] ⛔ PROVISION BLOCKED for local-a1b2c3: connected AP is "
                                      "Tavelo-FFFFFF, this frame is Tavelo-A1B2C3 — refusing to write identity onto "
                                      "another frame")));
    EXPECT_TRUE(logged(QStringLiteral("[Transfer] ⛔ PROVISION BLOCKED for local-a1b2c3: connected AP is Tavelo "
                                      "Frame, this frame is Tavelo-A1B2C3 — refusing to write identity onto another "
                                      "frame")));
    // Setting the clock is part of provisioning, so neither request may have gone out; a refusal
    // between the two would already have changed another frame's clock.
    EXPECT_EQ(requestsTo("/set_time"), 0);
    EXPECT_EQ(requestsTo("/api/provision"), 0);
}

// The key the keyring did not keep: the frame is provisioned with it all the
// same, the page says it was not kept, and "Save again" keeps that key.
TEST_F(FrameDetailScreenTest, AKeyTheKeyringDidNotKeepIsSaidUntilSaveAgainKeepsIt)
{
    onAccessPoint(QString::fromLatin1(kApSsid));
    startServices({standaloneFrame()});
    RefusingSecretStore refusing;
    // Installed before the page opens, because opening on the access point provisions at once and
    // that is when the key is made and saved.
    SecretStore::setInstance(&refusing);
    openScreen(standaloneFrame());
    EXPECT_TRUE(waitFor([&] { return !screen->secretsBannerText().isEmpty(); }));
    EXPECT_EQ(screen->secretsBannerText(), secretNotKeptText(QStringLiteral("this frame's key"), kNoKeyringMessage));
    // Taken from the request the frame received, since the refusing store has no copy to compare
    // with.
    const QString given = jsonQString(lastBody(QStringLiteral("/api/provision")), "umk");
    // The working store goes back before the first ASSERT. A failing ASSERT leaves the test at
    // once, and the instance would then still point to the local refusing store after its end.
    SecretStore::setInstance(&secrets.store);
    ASSERT_FALSE(given.isEmpty());

    auto* saveAgain = screen->findChild<QPushButton*>(QStringLiteral("saveSecretAgain"));
    ASSERT_NE(saveAgain, nullptr);
    saveAgain->click();
    EXPECT_TRUE(waitFor([&] { return screen->secretsBannerText().isEmpty(); }));
    // Must be the very key the frame was given; a new one made for the second save would leave the
    // frame and the keyring with different keys.
    EXPECT_EQ(secrets.store.peek(frameProvisioningSecretKey(QStringLiteral("local-a1b2c3"))), given);
}

TEST_F(FrameDetailScreenTest, ProvisioningSetsTheClockAndSendsOneKeptKey)
{
    // Noon at an offset of 3600 s, which is 11:00 UTC. An offset other than zero shows whether the
    // frame is sent UTC seconds and the offset as two separate values.
    clock.set(QDateTime(QDate(2025, 6, 1), QTime(12, 0), QTimeZone(3600)));
    onAccessPoint(QString::fromLatin1(kApSsid));
    startServices({standaloneFrame()});
    openScreen(standaloneFrame());
    EXPECT_TRUE(waitFor([&] { return requestsTo("/api/provision") >= 1; }));
    // Logged once the frame's answer is read, a moment after the request reached it.
    EXPECT_TRUE(waitFor([&] { return logged(QStringLiteral("[Transfer] ✅ Frame provisioned for offline mode")); }));

    const Json time = lastBody(QStringLiteral("/set_time"));
    EXPECT_EQ(jsonInt(time, "timestamp"), clock.now().toSecsSinceEpoch());
    EXPECT_EQ(jsonInt(time, "timezone_offset"), 3600);
    const Json first = lastBody(QStringLiteral("/api/provision"));
    EXPECT_EQ(jsonQString(first, "frame_id"), QStringLiteral("local-a1b2c3"));
    EXPECT_TRUE(jsonBool(first, "offline_mode"));
    const QString key = jsonQString(first, "umk");
    // 64 lowercase hexadecimal digits, which is 32 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(key).hasMatch());
    EXPECT_EQ(secrets.store.peek(frameProvisioningSecretKey(QStringLiteral("local-a1b2c3"))), key);

    // The next arrival, on a fresh screen, sends the same key.
    screen.reset();
    offAccessPoint();
    checkConnection();
    // The earlier provisioning stays in the count, so the wait below asks for more than this
    // number and cannot be met by the old request.
    const int before = requestsTo("/api/provision");
    onAccessPoint(QString::fromLatin1(kApSsid));
    openScreen(standaloneFrame());
    EXPECT_TRUE(waitFor([&] { return requestsTo("/api/provision") > before; }));
    // The first page is gone, so the same key can only have come from the secret store; a key made
    // anew on each arrival would differ here.
    EXPECT_EQ(jsonQString(lastBody(QStringLiteral("/api/provision")), "umk"), key);

    // The key belongs in the secret store and in the request to the frame. It must turn up neither
    // in a log line nor among the plain preferences.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(key)) << line.toStdString();
    for (const QString& name : prefs.store.keys())
        EXPECT_FALSE(prefs.store.value(name).toString().contains(key)) << name.toStdString();
}

TEST_F(FrameDetailScreenTest, ProvisioningShowsSyncingTime)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    onAccessPoint(QString::fromLatin1(kApSsid));
    framePeer.answer("POST", "/set_time", HttpAnswer::json("{}").withDelay(200));
    // The list of photos on the frame is synced at the same arrival: its text follows at once.
    QStringList shown;
    // Each text is collected as it is set, because the next one may replace it before waitFor
    // looks; reading statusMessage() now and then could miss it.
    QObject::connect(&s, &FrameDetailScreen::transferStateChanged, &s, [&] { shown << s.statusMessage(); });
    runTask(services->connectionDetector().checkNow());
    EXPECT_TRUE(waitFor([&] { return shown.contains(QStringLiteral("Syncing time...")); }));
    EXPECT_TRUE(waitFor([&] { return requestsTo("/api/provision") == 1; }));
}

// --- status and schedule --------------------------------------------------------------

TEST_F(FrameDetailScreenTest, StatusAndFirmwareAreStoredOnlyWhenNew)
{
    FrameConfig known = standaloneFrame();
    // On record before the frame is asked, so the page can show 2.9.4 from the start and the first
    // read below brings nothing new.
    known.lastKnownFirmwareVersion = QStringLiteral("2.9.4");
    offAccessPoint();
    startServices({known});
    int saves = 0;
    const Subscription counting = services->frames().subscribe([&](const QList<FrameConfig>&) { ++saves; });
    FrameDetailScreen& s = openScreen(known);

    // On arrival at its access point the frame's status is asked for and stored.
    onAccessPoint(QString::fromLatin1(kApSsid));
    checkConnection();
    EXPECT_TRUE(waitFor([&] { return stored(known.id)->batteryPercentage == 57; }, 30000));
    EXPECT_EQ(s.firmwareVersion(), QStringLiteral("2.9.4"));
    // The arrival's other work (schedule, the list of photos on the frame) saves too: it ends first.
    ASSERT_TRUE(waitUntilFrameQuiet());
    // Taken once the arrival's saves have ended; from here on a change in the count can be traced
    // to a firmware read.
    const int afterArrival = saves;

    framePeer.answer("GET", "/firmware_status", HttpAnswer::json(R"({"firmware_version":"2.9.4"})"));
    runTask(s._fetchFirmwareVersion());
    EXPECT_EQ(s.firmwareVersion(), QStringLiteral("2.9.4"));
    EXPECT_EQ(saves, afterArrival); // equal to the recorded one: not saved again

    framePeer.answer("GET", "/firmware_status", HttpAnswer::json(R"({"firmware_version":"2.9.5"})"));
    runTask(s._fetchFirmwareVersion());
    EXPECT_EQ(stored(known.id)->lastKnownFirmwareVersion, QStringLiteral("2.9.5"));
    EXPECT_EQ(s.firmwareVersion(), QStringLiteral("2.9.5"));
    // One save for the one new version. Saving on each read would give two, as the equal 2.9.4 was
    // read before it.
    EXPECT_EQ(saves, afterArrival + 1);
}

TEST_F(FrameDetailScreenTest, ScheduleReadFromTheFrameIsStored)
{
    struct Case {
        QByteArray answer;
        int start, end, every;
        const char* wake;
        const char* sleep;
    };
    // An empty answer gives the defaults 7, 23 and 120. An end hour of 24 stays 24 on the page,
    // but "24:00" is not a time of day, so the record gets "23:59" for it.
    const Case cases[] = {
        {"{}", 7, 23, 120, "07:00", "23:00"},
        {R"({"wake_hour_start":6,"wake_hour_end":24,"update_interval_minutes":30})", 6, 24, 30, "06:00", "23:59"},
    };
    offAccessPoint();
    startServices({standaloneFrame()});
    for (const Case& c : cases) {
        onAccessPoint(QString::fromLatin1(kApSsid));
        framePeer.answer("GET", "/schedule", HttpAnswer::text("busy", 503)); // the arrival's own read
        FrameDetailScreen& s = openScreen(standaloneFrame());
        // The 503 kept the arrival's own read from bringing any hours, so the values checked below
        // come from the explicit read with this answer.
        framePeer.answer("GET", "/schedule", HttpAnswer::json(c.answer));
        runTask(s._fetchStandaloneSchedule());
        settle(50);
        EXPECT_EQ(s.wakeHourStart(), c.start);
        EXPECT_EQ(s.wakeHourEnd(), c.end);
        EXPECT_EQ(s.updateIntervalMinutes(), c.every);
        const FrameConfig saved = *stored(QStringLiteral("local-a1b2c3"));
        EXPECT_EQ(saved.wakeTime, QString::fromLatin1(c.wake));
        EXPECT_EQ(saved.sleepTime, QString::fromLatin1(c.sleep));
        EXPECT_EQ(saved.updateIntervalMinutes, c.every);
        // The frame reports one interval, and the record keeps it in two fields; both must follow,
        // or they would disagree about how often the frame updates.
        EXPECT_EQ(saved.refreshIntervalMinutes, c.every);
        screen.reset();
        offAccessPoint();
        checkConnection();
    }
}

TEST_F(FrameDetailScreenTest, AScheduleFromAnAccessPointThatDoesNotSayWhoseItIsIsNotTaken)
{
    FrameConfig pending = standaloneFrame();
    // The same hours as the page's defaults but 60 minutes, while the frame will answer 6, 20 and
    // 30, so a schedule wrongly taken over would show in any of the three.
    pending.pendingSchedule = PendingSchedule{7, 23, 60};
    offAccessPoint();
    startServices({pending});
    onAccessPoint(QStringLiteral("Tavelo Frame")); // what a frame that names no network is reported as
    framePeer.answer("GET", "/schedule",
                     HttpAnswer::json(R"({"wake_hour_start":6,"wake_hour_end":20,"update_interval_minutes":30})"));
    FrameDetailScreen& s = openScreen(pending);
    // The rest of the test means something only for an access point that cannot be judged, so it
    // stops here if the page thinks otherwise.
    ASSERT_EQ(s._apIdentity(), ApIdentity::unverifiable);
    runTask(s._fetchStandaloneSchedule());
    settle(50);
    // The pending schedule went out, as requests may; nothing the frame answered is taken or stored.
    EXPECT_FALSE(framePeer.requestsTo(QStringLiteral("/schedule")).isEmpty());
    EXPECT_EQ(s.wakeHourStart(), 7);
    const FrameConfig saved = *stored(pending.id);
    // Still pending: without knowing who took the schedule the page cannot call it delivered, so
    // it is kept for an arrival that can be identified.
    EXPECT_TRUE(saved.pendingSchedule.has_value());
    EXPECT_EQ(saved.wakeTime, pending.wakeTime);
    EXPECT_EQ(saved.updateIntervalMinutes, pending.updateIntervalMinutes);
    EXPECT_EQ(saved.batteryPercentage, pending.batteryPercentage);
    EXPECT_EQ(saved.lastKnownFirmwareVersion, pending.lastKnownFirmwareVersion);
    EXPECT_EQ(saved.displayModelKey, pending.displayModelKey);
    EXPECT_EQ(requestsTo("/api/provision"), 0);
}

TEST_F(FrameDetailScreenTest, APendingScheduleIsPushedThenResolvedAndCleared)
{
    struct Case {
        QByteArray answer;
        QString message;
    };
    // The saved schedule asks for 60 minutes. A frame that still answers 120 after the push has
    // kept its own, and one that answers 60 has accepted. Either way the question is settled, so
    // both cases clear the pending schedule and differ just in the message.
    const Case cases[] = {
        {R"({"wake_hour_start":7,"wake_hour_end":23,"update_interval_minutes":120})",
         QStringLiteral("✗ Frame kept its schedule (120 min) — saved 60 min was not accepted")},
        {R"({"wake_hour_start":7,"wake_hour_end":23,"update_interval_minutes":60})",
         QStringLiteral("✓ Saved schedule sent to frame")},
    };
    offAccessPoint();
    FrameConfig pending = standaloneFrame();
    pending.pendingSchedule = PendingSchedule{7, 23, 60};
    startServices({pending});
    for (const Case& c : cases) {
        // The case before cleared the pending schedule in the registry, so it is put back for this
        // one.
        runTask(services->frames().updateFrame(pending));
        onAccessPoint(QString::fromLatin1(kApSsid));
        // The arrival may push the schedule, but with its read refused nothing is resolved yet,
        // and the pending schedule is still there for the explicit call below.
        framePeer.answer("GET", "/schedule", HttpAnswer::text("busy", 503)); // the arrival's own read
        FrameDetailScreen& s = openScreen(pending);
        ASSERT_TRUE(waitUntilFrameQuiet()); // the arrival's own reads and list syncs end first
        framePeer.answer("GET", "/schedule", HttpAnswer::json(c.answer));
        runTask(s._fetchStandaloneSchedule());
        EXPECT_EQ(s.statusMessage(), c.message);
        EXPECT_FALSE(stored(pending.id)->pendingSchedule.has_value());
        EXPECT_FALSE(s.frame().pendingSchedule.has_value());
        screen.reset();
        offAccessPoint();
        checkConnection();
    }
    EXPECT_TRUE(logged(QStringLiteral("[FrameDetail] Pending schedule PendingSchedule(7-23, 60m) pushed: HTTP 200")));
    // The push goes out before the frame is read, so the first request to this path is the one
    // whose body carries the saved 60 minutes.
    const Json pushed = parseJson(framePeer.requestsTo(QStringLiteral("/schedule")).front().body).value_or(Json());
    EXPECT_EQ(jsonInt(pushed, "update_interval_minutes"), 60);
}

TEST_F(FrameDetailScreenTest, BlackAndWhiteIsStoredLocallyAndOnTheServer)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    runTask(s._setBlackAndWhite(true));
    EXPECT_TRUE(stored(QStringLiteral("local-a1b2c3"))->blackAndWhite);
    // The photo server keeps its own setting for each frame, so the change has to reach it as well
    // as the record.
    EXPECT_TRUE(services->photoServer().blackAndWhiteForFrame(QStringLiteral("local-a1b2c3")));
    // The page goes before the services it uses and is subscribed to; the second half then starts
    // both afresh in remote mode.
    screen.reset();
    services.reset();

    // A remote server that refuses: the local record keeps the new value.
    remote.answer("PUT", "/admin/api/frames/local-a1b2c3", HttpAnswer::text("no", 500));
    startServices({}, true);
    FrameDetailScreen& r = openScreen(standaloneFrame());
    runTask(r._setBlackAndWhite(true));
    EXPECT_TRUE(stored(QStringLiteral("local-a1b2c3"))->blackAndWhite);
    bool loggedFailure = false;
    for (const QString& line : lines)
        loggedFailure |= line.startsWith(QStringLiteral("[FrameDetail] ❌ Failed to apply B&W setting: "));
    EXPECT_TRUE(loggedFailure);
}

TEST_F(FrameDetailScreenTest, ARefusedSaveIsShownAndLoggedInsteadOfEndingTheProgram)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    {
        // Refuses writes just within this block, so the checks after it run with working
        // preferences again.
        ScopedRefusingPreferences refusing(true);
        s.header()->nameEditor()->setText(QStringLiteral("Study"));
        s.header()->startEditing();
        s.header()->_saveName();
        // Inside the block on purpose: the save goes on after _saveName() returns and must meet
        // the refusal before the preferences accept writes again.
        settle(50);
    }
    // Only the mark is compared, since the text after it depends on the error.
    EXPECT_TRUE(s.statusMessage().startsWith(QStringLiteral("✗ ")));
    EXPECT_EQ(s.controller().frame().name, QStringLiteral("Hall"));
}

} // namespace

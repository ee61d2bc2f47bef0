// Remote reconciliation as the application runs it: the provider's remote
// server on a loopback peer, the registry in a memory store.
#include "tavelo_desktop/services/server_access/remote_frame_sync.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/app_services_fixture.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::waitFor;

// Tests script the loopback peer first and start the services afterwards, because the start
// already runs a pass. The registry's state, the peer's recorded requests and the log lines then
// show what that pass did.
class RemoteFrameSyncTest : public testing::AppServicesFixture
{
protected:
    // Gives the paths in the order the peer received them since its record was last cleared.
    // Comparing the whole list catches a request too many as well as one missing.
    QStringList requestsBy(const QByteArray& method) const
    {
        QStringList paths;
        for (const RecordedRequest& request : remote.requests())
            if (request.method == method)
                paths << request.path;
        return paths;
    }
};

TEST_F(RemoteFrameSyncTest, RemoteFramesReconcileWithTheRegistry)
{
    // The remote id A1B2C3 has to find this frame although it differs in case and lacks the
    // "frame-" prefix.
    FrameConfig twin = frame(QStringLiteral("frame-a1b2c3"));
    twin.currentDisplayPath = QStringLiteral("/photos/old.jpg");
    addFrames({twin, frame(QStringLiteral("local-only"))});
    useRemoteServer();
    // Ages are counted back from this one reading, so the six-hour edge can be hit to the second.
    // The same value is compared with the twin's lastSeen below.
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
    // The answer must stand before the services start, since the checks below follow the start
    // with no further refresh.
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json(QByteArray::fromStdString(list.dump())));

    auto services = started();
    EXPECT_TRUE(services->isRemoteConnected());
    EXPECT_TRUE(services->remoteFrameSync().isPolling());

    // The twin took the remote display and was seen; it was not pushed.
    const auto local = services->frames().getFrame(QStringLiteral("frame-a1b2c3"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->currentDisplayPath, QStringLiteral("/photos/new.jpg"));
    EXPECT_TRUE(local->isOnline);
    EXPECT_EQ(local->batteryPercentage, 80);
    // The registry takes the moment of the pass, not the time 60 seconds earlier that the server
    // gave.
    EXPECT_EQ(local->lastSeen, now);
    EXPECT_TRUE(logged(QStringLiteral("[App] Remote poll: 6 remote frames, 2 local frames")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   Remote: id=\"A1B2C3\" display=\"/photos/new.jpg\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   Local:  id=\"local-only\" display=\"null\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   ✅ Matched remote \"A1B2C3\" → local \"frame-a1b2c3\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   📺 Display changed: \"/photos/old.jpg\" → \"/photos/new.jpg\"")));
    EXPECT_TRUE(logged(QStringLiteral("[App]   ⚠️ No local match for remote \"b2c3\"")));

    // A local frame the server does not list is pushed to it. A PUT for the matched twin would
    // show up here as a second path.
    EXPECT_EQ(requestsBy("PUT"), QStringList{QStringLiteral("/admin/api/frames/local-only")});
    // Unmatched frames are removed when last seen more than six hours ago: b2c3 at seven hours and
    // orphan-old at six hours and one second. The paths come in the order of the server's list.
    EXPECT_EQ(requestsBy("DELETE"),
              (QStringList{QStringLiteral("/admin/api/frames/b2c3"), QStringLiteral("/admin/api/frames/orphan-old")}));
    EXPECT_TRUE(logged(QStringLiteral("[App] Pushed local frame to server: local-only")));
    EXPECT_TRUE(logged(QStringLiteral("[App] Removed stale frame from server: orphan-old")));
    // 6 * 3600 - 60 is 21540 seconds, which is 359 minutes and still inside the six hours.
    EXPECT_TRUE(logged(QStringLiteral(
        "[App] Keeping unmatched frame orphan-recent (last seen 359m ago) — ID reconciliation needed, not deletion")));
    // Exactly 21600 seconds is 360 minutes. The limit itself still keeps the frame; one second
    // more, as with orphan-old, removes it.
    EXPECT_TRUE(logged(QStringLiteral(
        "[App] Keeping unmatched frame orphan-edge (last seen 360m ago) — ID reconciliation needed, not deletion")));
    // An entry without last_seen has no known age, and an unknown age must not be taken for an old
    // one, or a frame in use could be deleted from the server.
    EXPECT_TRUE(logged(QStringLiteral("[App] Keeping unmatched frame orphan-unknown (liveness unknown — server may "
                                      "have just restarted) — ID reconciliation needed, not deletion")));
}

TEST_F(RemoteFrameSyncTest, RemoteTwinTakesWhatTheServerGivesAndKeepsTheRest)
{
    // This frame already shows the picture the server names, so the firmware version is the one
    // thing left to move.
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
    // Works in milliseconds, because the case below differs from the limit by half a second. The
    // time text has to carry that fraction for the test to tell the two orphans apart.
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

    auto services = started();
    const auto a = services->frames().getFrame(QStringLiteral("frame-aaaaaa"));
    const auto b = services->frames().getFrame(QStringLiteral("frame-bbbbbb"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->lastKnownFirmwareVersion, QStringLiteral("1.2.0"));
    EXPECT_EQ(a->currentDisplayPath, QStringLiteral("/p/same.jpg"));
    // The firmware change alone makes the pass update the record, and the line is then logged with
    // the same path on both sides.
    EXPECT_TRUE(logged(QStringLiteral("[App]   📺 Display changed: \"/p/same.jpg\" → \"/p/same.jpg\"")));
    EXPECT_EQ(b->currentDisplayPath, QStringLiteral("/p/new.jpg"));
    // The server's record has a path but no name, and a value it leaves out does not clear what
    // the registry holds.
    EXPECT_EQ(b->currentDisplayName, QStringLiteral("Old"));
    EXPECT_EQ(b->lastKnownFirmwareVersion, QStringLiteral("1.0.0"));

    // At six hours and 500 ms this orphan goes, while the one at exactly six hours stays. An age
    // cut down to whole seconds or minutes before the comparison would keep both.
    EXPECT_EQ(requestsBy("DELETE"), QStringList{QStringLiteral("/admin/api/frames/orphan-just-past")});
    EXPECT_TRUE(logged(QStringLiteral("[App] Keeping unmatched frame orphan-at-edge (last seen 360m ago) — ID "
                                      "reconciliation needed, not deletion")));
}

TEST_F(RemoteFrameSyncTest, APassReportsWhatMovedForTheScreens)
{
    FrameConfig twin = frame(QStringLiteral("frame-a1b2c3"));
    twin.currentDisplayPath = QStringLiteral("/p/old.jpg");
    addFrames({twin});
    useRemoteServer();
    // The pass at start gets an empty list, so it leaves the display path alone and the change is
    // left for the refresh below.
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    auto services = started();
    // The spies are attached after the start, so what they count comes from the two refreshes that
    // follow.
    QSignalSpy saved(services.get(), &AppServices::remoteFramesChanged);
    QSignalSpy moved(services.get(), &AppServices::remoteDisplayChanged);

    remote.answer("GET", "/admin/api/frames",
                  HttpAnswer::json(R"([{"id":"frame-a1b2c3","current_display":{"image_path":"/p/new.jpg"}}])"));
    runTask(services->remoteFrameSync().refresh());
    ASSERT_EQ(moved.size(), 1);
    // The signal's first argument is the path shown before the change, not the new one.
    EXPECT_EQ(moved[0].at(0).toString(), QStringLiteral("/p/old.jpg"));
    EXPECT_EQ(saved.size(), 1);

    // Nothing moved: nothing to report.
    runTask(services->remoteFrameSync().refresh());
    // The peer still gives the same answer, but the registry now holds /p/new.jpg, so both counts
    // stay at 1 from the first refresh.
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(saved.size(), 1);
}

TEST_F(RemoteFrameSyncTest, AFailedListIsReportedAndChangesNothing)
{
    addFrames({frame(QStringLiteral("local-only"))});
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    auto services = started();
    // The pass at start met an empty list and so had a frame to push. Dropping that record leaves
    // the checks below to speak for the failed pass alone.
    remote.clearRequests();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::text("down", 500));
    lines.clear();
    runTask(services->remoteFrameSync().refresh());
    EXPECT_EQ(lines.filter(QStringLiteral("[App] Failed to refresh remote frames: ")).size(), 1)
        << lines.join('\n').toStdString();
    // A failed list must not be read as an empty one: with an empty list, local-only would count
    // as unknown to the server and be pushed.
    EXPECT_TRUE(requestsBy("PUT").isEmpty());
    EXPECT_TRUE(requestsBy("DELETE").isEmpty());
}

TEST_F(RemoteFrameSyncTest, ANewRemoteServerIsReconciledAtOnceWhileTheOldOneStillWaits)
{
    // The second server has answers for every route from the start, so the one thing that could
    // keep it waiting is the pass still held by the first.
    TestHttpPeer other;
    other.setFallback(HttpAnswer::json("{}"));
    other.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    useRemoteServer();
    // The old server never answers within the test: the new one must not wait for it.
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]").withDelay(600000));
    // The local variable hides the fixture's method of the same name within its own initializer,
    // hence the this->.
    AppServices::Options options = this->options();
    options.remotePollIntervalMs = 60000; // no tick within the test
    AppServices services(options);
    services.start();
    // The switch must happen while the first pass is truly in flight, so the test waits until the
    // old server has the request.
    ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));

    runTask(services.serverProvider().setStandalone());
    runTask(services.serverProvider().setRemoteUrl(other.baseUrl().toString(), std::nullopt));
    EXPECT_TRUE(services.remoteFrameSync().isPolling());
    // The 30 seconds allowed here lie below both the 60-second poll interval and the old server's
    // 600-second delay. Neither a tick nor the old answer can bring this request about, so it
    // comes from the switch itself.
    EXPECT_TRUE(waitFor([&] { return !other.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }, 30000))
        << "the pass against the old server does not hold back the new one";
}

TEST_F(RemoteFrameSyncTest, DisposalEndsARemotePassInFlight)
{
    // Each case lets go of the services while the server's frame list is on its way.
    addFrames({frame(QStringLiteral("local-only"))});
    // The frame and the address are set once for both rounds, so the second round starts with the
    // registry the first one left. That holds as long as the first left it unchanged, which is
    // checked at its end.
    useRemoteServer();
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disposed");
        remote.clearRequests();
        // The delay of 300 ms keeps the pass waiting while the services go. The listed picture
        // differs from the registry's empty one, so a pass that went on would leave a trace.
        remote.answer(
            "GET", "/admin/api/frames",
            HttpAnswer::json(R"([{"id":"local-only","current_display":{"image_path":"/p/x.jpg"}}])").withDelay(300));
        auto services = std::make_unique<AppServices>(options());
        services->start();
        // Once the peer has the request, the pass is waiting for its answer, which is the moment
        // under test.
        ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));
        if (destroy) {
            services.reset();
        } else {
            services->dispose();
            EXPECT_FALSE(services->remoteFrameSync().isPolling());
        }
        // Twice the answer's delay, so the answer has come and whatever it might set off has had
        // time to happen.
        QTest::qWait(600);
        // The GET was sent before the services went and is expected. A write to the frame routes
        // would mean the pass carried on afterwards.
        for (const RecordedRequest& request : remote.requests())
            EXPECT_FALSE(request.method != "GET" && request.path.startsWith(QStringLiteral("/admin/api/frames")))
                << request.method.toStdString() << " " << request.path.toStdString();
        // After reset() the pointer is null and there is no registry to ask, so this part runs for
        // the disposed case.
        if (services) {
            EXPECT_EQ(services->frames().getFrame(QStringLiteral("local-only"))->currentDisplayPath, std::nullopt);
            EXPECT_FALSE(services->isInitialized());
        }
    }
}

TEST_F(RemoteFrameSyncTest, PollingFollowsTheProviderAndTheLink)
{
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    // On a frame's access point: passes do nothing.
    framePeer.answer("GET", "/transfer_info", HttpAnswer::json(R"({"ssid":"Tavelo-ABC123"})"));
    auto services = started();
    EXPECT_EQ(services->connectionContext().mode, ConnectionMode::directTransfer);
    // The timer follows the provider being remote, not the link. On a frame's access point it
    // keeps running while its passes send nothing.
    EXPECT_TRUE(services->remoteFrameSync().isPolling());
    runTask(services->remoteFrameSync().refresh());
    // Even a refresh asked for directly sends nothing on this link.
    EXPECT_TRUE(remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty());

    // Standalone stops the timer.
    runTask(services->serverProvider().setStandalone());
    EXPECT_FALSE(services->remoteFrameSync().isPolling());

    // Back on the home network and remote again: polling starts and reconciles at once.
    framePeer.clearScript();
    // With the script cleared the peer no longer reports a frame's network name, and this check
    // moves the context to the home network. It must come before the remote address is set, or the
    // first pass would still do nothing.
    runTask(services->connectionDetector().checkNow());
    EXPECT_EQ(services->connectionContext().mode, ConnectionMode::homeNetwork);
    runTask(services->serverProvider().setRemoteUrl(remote.baseUrl().toString(), std::nullopt));
    EXPECT_TRUE(services->remoteFrameSync().isPolling());
    // No list request had been recorded up to here, so whichever one is found belongs to the
    // polling that has just started.
    EXPECT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/frames")).isEmpty(); }));
}

TEST_F(RemoteFrameSyncTest, TicksRunPassesEveryInterval)
{
    useRemoteServer();
    remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    AppServices::Options options = this->options();
    options.remotePollIntervalMs = 20; // a short scale of the 5 s interval
    auto services = started(options);
    // Passes already made during the start are counted first. Three more beyond them show that the
    // timer repeats rather than firing once.
    const qsizetype first = remote.requestsTo(QStringLiteral("/admin/api/frames")).size();
    EXPECT_TRUE(waitFor([&] { return remote.requestsTo(QStringLiteral("/admin/api/frames")).size() >= first + 3; }));
}

// --- changes made while the server was away ---------------------------------------------

class WaitingChangesTest : public RemoteFrameSyncTest
{
protected:
    // The id and the path belong together: the path ends in the same id, so a change to one needs
    // the other changed too.
    static inline const QString kHall = QStringLiteral("frame-hall01");
    static inline const QString kHallPath = QStringLiteral("/admin/api/frames/frame-hall01");

    // The registry's record, as a user who changed the interval left it, with the
    // frame's reports a week old.
    void registerStaleHall()
    {
        FrameConfig hall = frame(kHall);
        hall.name = QStringLiteral("Hall");
        hall.refreshIntervalMinutes = 240;
        hall.batteryPercentage = 12;
        hall.currentDisplayPath = QStringLiteral("/p/week-old.jpg");
        // A fixed date in 2020 can be recognised in what is sent: a record carrying that year took
        // its lastSeen from the registry instead of the server.
        hall.lastSeen = QDateTime(QDate(2020, 1, 1), QTime(8, 0), Qt::UTC);
        addFrames({hall});
    }

    // The server's record, newer than the registry's in all the frame reported.
    void answerServersHall()
    {
        // Each value differs from the registry's record, so a sent value tells where it came from:
        // 120 against 240 minutes, 80 against 12 percent, and a different name and picture. The
        // pin exists on this side alone.
        const Json theirs = {{"id", kHall.toStdString()},
                             {"name", "Hall (named on the server)"},
                             {"refreshIntervalMinutes", 120},
                             {"battery_percentage", 80},
                             {"currentDisplayPath", "/p/today.jpg"},
                             {"lastSeen", isoTime(clock.now()).toStdString()},
                             {"pinned_image_path", "/p/pinned.jpg"}};
        remote.answer("GET", kHallPath, HttpAnswer::json(QByteArray::fromStdString(theirs.dump())));
        // The list is empty although the frame's own path has a record, so what the server knows
        // of the frame has to be read from that path.
        remote.answer("GET", "/admin/api/frames", HttpAnswer::json("[]"));
    }

    // Puts the entries into the store exactly as given, which allows forms an older version wrote.
    // It must run before the services start.
    void waitWith(const char* entries)
    {
        prefs.store.setValue(RemoteFrameChanges::kPreferenceKey, QString::fromUtf8(entries));
    }

    // Gives the position of the first matching request, or -1 when there is none. Two positions
    // compare for order, and -1 on its own proves that a request was not sent.
    int indexOf(const QByteArray& method, const QString& path) const
    {
        const QList<RecordedRequest> all = remote.requests();
        for (int i = 0; i < all.size(); ++i)
            if (all[i].method == method && all[i].path == path)
                return i;
        return -1;
    }

    // Returns the body of the earliest recorded PUT to the frame's path. No such PUT, or a body
    // that is no JSON, gives a null Json.
    Json lastPut() const
    {
        for (const RecordedRequest& request : remote.requests())
            if (request.method == "PUT" && request.path == kHallPath)
                return parseJson(request.body).value_or(Json());
        return Json();
    }
};

TEST_F(WaitingChangesTest, TheUsersFieldsGoOverTheServersRecordReadFirstAndAnUnpinByItsRoute)
{
    registerStaleHall();
    useRemoteServer();
    answerServersHall();
    // Two kinds of change wait in one entry: an ordinary setting, which travels in the frame's
    // record, and the pin, which has a route of its own.
    waitWith(R"([{"id": "frame-hall01", "fields": ["refreshIntervalMinutes", "pinned_image_path"]}])");
    auto services = started();
    ASSERT_TRUE(waitFor([&] { return indexOf("DELETE", kHallPath + QStringLiteral("/pin")) >= 0; }));

    EXPECT_LT(indexOf("GET", kHallPath), indexOf("PUT", kHallPath)) << "the server's record is read first";
    const Json sent = lastPut();
    // The waiting entry names this field, so the registry's 240 replaces the server's 120.
    EXPECT_EQ(sent.value("refreshIntervalMinutes", 0), 240);
    EXPECT_EQ(sent.value("battery_percentage", 0), 80) << "the frame's report stays the server's";
    EXPECT_EQ(sent.value("currentDisplayPath", std::string()), "/p/today.jpg");
    // The registry's time is from 2020, and sending it would set the server's newer report back.
    EXPECT_NE(sent.value("lastSeen", std::string()).substr(0, 4), "2020");
    EXPECT_EQ(sent.value("name", std::string()), "Hall (named on the server)") << "the user did not rename it";
    // The pin field is reported as "unpin" because the registry's record has no pinned picture, so
    // the waiting change is its removal.
    EXPECT_TRUE(logged(QStringLiteral("[App] Sent the changes made to frame frame-hall01 while the remote server "
                                      "was away: refreshIntervalMinutes, unpin")));
    EXPECT_FALSE(prefs.store.contains(RemoteFrameChanges::kPreferenceKey));
    EXPECT_EQ(services->frames().getFrame(kHall)->refreshIntervalMinutes, 240);
}

// An older version kept the frame's id alone: the frame's user settings go,
// still over the server's record and without touching its pin.
TEST_F(WaitingChangesTest, AnEntryAnOlderVersionKeptSendsTheUserSettingsOverTheServersRecord)
{
    registerStaleHall();
    useRemoteServer();
    answerServersHall();
    // No fields are named, so the entry stands for all of the user's settings.
    waitWith(R"([{"id": "frame-hall01"}])");
    auto services = started();
    ASSERT_TRUE(waitFor([&] { return indexOf("PUT", kHallPath) >= 0; }));
    const Json sent = lastPut();
    EXPECT_EQ(sent.value("refreshIntervalMinutes", 0), 240);
    // Here the registry's name wins over the server's, unlike in the test above, where the entry
    // named its fields and the name was not among them.
    EXPECT_EQ(sent.value("name", std::string()), "Hall");
    EXPECT_EQ(sent.value("battery_percentage", 0), 80);
    EXPECT_EQ(sent.value("currentDisplayPath", std::string()), "/p/today.jpg");
    // Neither pin route may be used: a bare id does not say that the user touched the pin, and an
    // unpin would take away what the server shows.
    EXPECT_EQ(indexOf("DELETE", kHallPath + QStringLiteral("/pin")), -1);
    EXPECT_EQ(indexOf("POST", kHallPath + QStringLiteral("/pin")), -1);
    EXPECT_FALSE(prefs.store.contains(RemoteFrameChanges::kPreferenceKey));
}

// A removal and an album added to a frame this computer does not hold go by
// their own routes; an entry of a frame gone here with nothing of its own is forgotten.
TEST_F(WaitingChangesTest, ARemovalAndAnAlbumAddedGoByTheirRoutesAndWhatCannotGoIsForgotten)
{
    useRemoteServer();
    answerServersHall();
    const FrameSourceConfig album = FrameSourceConfig::smartAlbum(QStringLiteral("beaches"), QStringLiteral("Beaches"));
    // Three entries with three ends: a removal, an album for a frame the registry does not hold,
    // and a changed name whose frame is gone here, so that there is no value left to send.
    Json waiting = Json::array(
        {{{"id", "frame-hall01"}, {"fields", Json::array()}, {"removed", true}},
         {{"id", "kitchen-on-server"}, {"fields", Json::array()}, {"sources_added", Json::array({album.toJson()})}},
         {{"id", "gone-here"}, {"fields", Json::array({"name"})}}});
    prefs.store.setValue(RemoteFrameChanges::kPreferenceKey, QString::fromStdString(waiting.dump()));
    remote.answer("POST", "/admin/api/frames/kitchen-on-server/sources", HttpAnswer::json("{}"));
    auto services = started();
    // The key leaves the store when no entry is left, so this waits for all three to be dealt
    // with, the forgotten one included.
    ASSERT_TRUE(waitFor([&] { return !prefs.store.contains(RemoteFrameChanges::kPreferenceKey); }));
    EXPECT_GE(indexOf("DELETE", kHallPath), 0);
    const int added = indexOf("POST", QStringLiteral("/admin/api/frames/kitchen-on-server/sources"));
    ASSERT_GE(added, 0);
    // The album's id has to stand at the top level of the body, not inside a list of sources.
    EXPECT_EQ(parseJson(remote.requests()[added].body).value_or(Json()).value("source_id", std::string()),
              album.sourceId.toStdString());
    EXPECT_EQ(indexOf("PUT", QStringLiteral("/admin/api/frames/gone-here")), -1);
}

} // namespace
} // namespace tavelo

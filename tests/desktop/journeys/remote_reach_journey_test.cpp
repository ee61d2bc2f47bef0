// The remote photo server's reach is one state, whenever it changes: a server
// lost after it answered is said on every page that shows its data, the
// application asks again quietly and takes it back once it answers, and a
// change made meanwhile is kept and sent then, across a restart too, as the
// user's change over the server's record.

#include "journey_steps.h"

#include "tavelo_shared/util/text_format.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/photo_server_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/widget_look.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QString kUnreached = QStringLiteral("Can't reach the remote photo server");
const QString kFramePath = QStringLiteral("/admin/api/frames/tavelo-A1B2C3");

// A whole number of the frame's stored record; -1 when it has none.
int storedInt(const Journey& journey, const char* key)
{
    const std::optional<Json> frame = storedFrame(journey, QStringLiteral("tavelo-A1B2C3"));
    if (!frame || !frame->contains(key) || !(*frame)[key].is_number_integer())
        return -1;
    return (*frame)[key].get<int>();
}

// A whole number of a record the server received; -1 when it has none.
int intOf(const Json& record, const char* key)
{
    return record.is_object() && record.contains(key) && record[key].is_number_integer() ? record[key].get<int>() : -1;
}

// The frame's whole records the server received, in order (not the display
// settings a connection pushes on its own).
QList<Json> framesPut(const RemotePhotoServer& remote)
{
    QList<Json> put;
    for (const RecordedRequest& request : remote.peer.requests()) {
        const Json body = parseJson(request.body).value_or(Json::object());
        if (request.method == "PUT" && request.path == kFramePath && body.contains("id"))
            put << body;
    }
    return put;
}

// Starts with the hall frame served by `server`, opens its page and chooses
// 4h on its Schedule; `away`: the server is stopped first and the page says so.
void chooseFourHoursOnTheHallsSchedule(Journey& journey, ReturningServer& server, bool away,
                                       const std::optional<FrameConfig>& hall = std::nullopt)
{
    if (away)
        server.stop();
    if (hall) {
        QSettings file(journey.preferencesFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("registered_frames"),
                      QString::fromStdString(Json::array({hall->toJson()}).dump()));
    } else {
        registerHomeFrame(journey);
    }
    chooseRemoteServer(journey, server.address());
    journey.setRemoteRetryMs(1000);
    journey.start();
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    if (away)
        ASSERT_TRUE(journey.waitForText(kUnreached));
    journey.click(QStringLiteral("Schedule"));
    journey.click(QStringLiteral("4h"));
}

// Lost after it answered: the Photos page (with a server import minimized on
// it) and the frame's page say so within the next poll, the processor stays
// quiet while it is away, and both pages load again once it answers.
TEST(RemoteReachJourney, AServerLostAfterItAnsweredIsSaidOnEveryPageAndTakenBackWhenItAnswers)
{
    ReturningServer server;
    RemotePhotoServer& remote = server.remote;
    remote.peer.answer("GET", "/admin/api/smart_import_status",
                       HttpAnswer::json(R"({"running": true, "phase": "ai_analysis", "processed": 40, "total": 40})"));
    Journey journey;
    registerHomeFrame(journey);
    chooseRemoteServer(journey, server.address());
    journey.setRemoteRetryMs(1500);
    journey.start();

    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("40 / 40")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Smart Import")));

    server.stop();
    ASSERT_TRUE(journey.waitForText(kUnreached)) << "the Photos page did not say the server was lost";
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server · last known 40 / 40")));
    QWidget* smartImport = journey.find(QStringLiteral("Smart Import"));
    ASSERT_NE(smartImport, nullptr);
    EXPECT_FALSE(smartImport->isEnabled());
    EXPECT_TRUE(
        journey.logged(QStringLiteral("[ServerProvider] Connection error: Lost the connection to the server at ")));
    EXPECT_TRUE(journey.logged(QStringLiteral("[ServerProvider] Falling back to standalone mode")));
    saveScreenShot(*journey.window(), QStringLiteral("reach-photos-page-lost"));

    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(kUnreached));
    saveScreenShot(*journey.window(), QStringLiteral("reach-frame-page-lost"));
    expectQuietFor(journey, 1000);

    const int frameAsked = remote.count(kFramePath);
    server.comeBack();
    ASSERT_TRUE(journey.waitUntilGone(kUnreached));
    EXPECT_TRUE(journey.logged(QStringLiteral("The remote server answers again: connecting")));
    EXPECT_TRUE(journey.waitFor([&] { return remote.count(kFramePath) > frameAsked; },
                                QStringLiteral("the frame's page to ask the remote server again")));
    const int sourcesAsked = remote.count(QStringLiteral("/admin/api/sources"));
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    EXPECT_TRUE(journey.waitFor([&] { return remote.count(QStringLiteral("/admin/api/sources")) > sourcesAsked; },
                                QStringLiteral("the Photos page to load the remote library again")));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("40 / 40")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("last known")));
    EXPECT_FALSE(journey.shows(kUnreached));
}

// A change made while the server can't be reached is kept, said on the page,
// and sent whole once the server answers; the log says when it went.
TEST(RemoteReachJourney, AChangeMadeWhileTheServerIsAwayReachesItWholeOnceItAnswers)
{
    ReturningServer server;
    Journey journey;
    ASSERT_NO_FATAL_FAILURE(chooseFourHoursOnTheHallsSchedule(journey, server, true));
    ASSERT_TRUE(journey.waitFor([&] { return storedInt(journey, "refreshIntervalMinutes") == 240; },
                                QStringLiteral("the interval to be stored")));
    EXPECT_TRUE(readNote(journey, QStringLiteral("Your changes to this frame wait to be sent: the remote photo server "
                                                 "can't be reached. Tavelo sends them once it answers.")));
    saveScreenShot(*journey.window(), QStringLiteral("reach-change-waits"));

    server.comeBack();
    ASSERT_TRUE(journey.waitFor([&] { return !framesPut(server.remote).isEmpty(); },
                                QStringLiteral("the frame's record to reach the server")));
    const Json sent = framesPut(server.remote).back();
    EXPECT_EQ(intOf(sent, "refreshIntervalMinutes"), 240);
    EXPECT_EQ(sent.contains("name") ? sent["name"] : Json(), Json("Hall"));
    EXPECT_TRUE(journey.waitFor(
        [&] { return !journey.showsContaining(QStringLiteral("Your changes to this frame wait to be sent")); },
        QStringLiteral("the note of the waiting change to go")));
    EXPECT_TRUE(journey.logged(
        QStringLiteral("Sent the changes made to frame tavelo-A1B2C3 while the remote server was away")));
    EXPECT_FALSE(journey.stored(QStringLiteral("remote_frames_waiting")).isValid());
}

// Kept across a restart: changed while away, the application closed and
// started again with the server still away, then the server comes back. The
// registry's record holds the frame's reports a week old, the server's newer
// ones: the interval chosen goes, over the server's record, and none of the
// stale reports do.
TEST(RemoteReachJourney, AChangeMadeWhileTheServerIsAwayIsSentAfterARestart)
{
    ReturningServer server;
    Journey journey;
    FrameConfig stale;
    stale.id = QStringLiteral("tavelo-A1B2C3");
    stale.name = QStringLiteral("Hall");
    stale.batteryPercentage = 12;
    stale.currentDisplayPath = QStringLiteral("/srv/photos/week-old.jpg");
    stale.lastSeen = QDateTime(QDate(2020, 1, 1), QTime(8, 0), Qt::UTC);
    server.remote.frames["tavelo-A1B2C3"] = Json{{"id", "tavelo-A1B2C3"},
                                                 {"name", "Hall"},
                                                 {"refreshIntervalMinutes", 120},
                                                 {"battery_percentage", 80},
                                                 {"currentDisplayPath", "/srv/photos/today.jpg"},
                                                 {"lastSeen", isoTime(QDateTime::currentDateTimeUtc()).toStdString()}};
    ASSERT_NO_FATAL_FAILURE(chooseFourHoursOnTheHallsSchedule(journey, server, true, stale));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("Your changes to this frame wait to be sent")); },
        QStringLiteral("the page to say the change waits")));

    journey.restart();
    EXPECT_TRUE(journey.stored(QStringLiteral("remote_frames_waiting")).isValid());
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("Your changes to this frame wait to be sent")); },
        QStringLiteral("the page to say the change waits")));

    server.comeBack();
    ASSERT_TRUE(journey.waitFor([&] { return !framesPut(server.remote).isEmpty(); },
                                QStringLiteral("the frame's record to reach the server after the restart")));
    const Json sent = framesPut(server.remote).front();
    EXPECT_EQ(intOf(sent, "refreshIntervalMinutes"), 240);
    EXPECT_EQ(intOf(sent, "battery_percentage"), 80) << "not the registry's 12";
    EXPECT_EQ(sent.value("currentDisplayPath", std::string()), "/srv/photos/today.jpg");
    EXPECT_NE(sent.value("lastSeen", std::string()).substr(0, 4), "2020");
    EXPECT_TRUE(journey.waitFor(
        [&] { return !journey.showsContaining(QStringLiteral("Your changes to this frame wait to be sent")); },
        QStringLiteral("the note of the waiting change to go")));
}

// The server took the change back with a refusal: the page says so and keeps it.
TEST(RemoteReachJourney, AChangeTheServerRefusesIsSaidNotDropped)
{
    ReturningServer server;
    server.remote.peer.handle("PUT", kFramePath,
                              [](const RecordedRequest&) { return HttpAnswer::text("disk full", 507); });
    Journey journey;
    chooseFourHoursOnTheHallsSchedule(journey, server, false);
    ASSERT_TRUE(journey.waitFor(
        [&] {
            return journey.showsContaining(
                QStringLiteral("The remote photo server did not take your changes to this frame"));
        },
        QStringLiteral("the page to say the server refused the change")));
    journey.click(QStringLiteral("Details"), QStringLiteral("The remote photo server did not take"));
    EXPECT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("507")); },
                                QStringLiteral("the server's reason")));
    EXPECT_TRUE(journey.stored(QStringLiteral("remote_frames_waiting")).isValid());
}

// While fallen back, the current photo card asks the server standing in for
// none of the remote server's pictures.
TEST(RemoteReachJourney, TheCurrentPhotoIsNotAskedOfTheServerStandingIn)
{
    ReturningServer server;
    server.stop();
    Journey journey;
    FrameConfig hall;
    hall.id = QStringLiteral("tavelo-A1B2C3");
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    hall.currentDisplayPath = QStringLiteral("/srv/photos/beach/coffee.png");
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(Json::array({hall.toJson()}).dump()));
    file.sync();
    chooseRemoteServer(journey, server.address());
    journey.start();
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(kUnreached));
    journey.settle(500);
    EXPECT_FALSE(journey.logged(QStringLiteral("No thumbnail for /srv/photos/beach/coffee.png")));
    EXPECT_FALSE(journey.logged(QStringLiteral("Error loading /srv/photos/beach/coffee.png")));
}

// Step 1 of the wizard says whether the remote server is reached, not only that one is chosen.
TEST(RemoteReachJourney, TheWizardsServerRowSaysTheServerIsNotReached)
{
    ReturningServer server;
    server.stop();
    Journey journey;
    chooseRemoteServer(journey, server.address());
    journey.bluetooth().supported = false;
    journey.start();
    journey.click(QStringLiteral("Add your first frame"));
    typeFrameInWizard(journey);
    journey.click(QStringLiteral("Get new photos over your home Wi-Fi"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Your server · 127.0.0.1:%1").arg(server.port)));
    EXPECT_FALSE(journey.shows(QStringLiteral("Connected — this computer doesn't need to stay awake.")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Can't reach it right now")));
    QWidget* mode = journey.find(QStringLiteral("Get new photos over your home Wi-Fi"));
    ASSERT_NE(mode, nullptr);
    journey.pointAt(mode);
    journey.wheel(mode, 6);
    saveScreenShot(*journey.window(), QStringLiteral("reach-wizard-step1-unreached"));
}

} // namespace
} // namespace tavelo::testing

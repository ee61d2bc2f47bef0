// The remote photo server is a peer like any other: what it answers is read
// within bounds, and its key goes to it alone. Each journey points the real
// application at a loopback server that misbehaves and checks what the user
// sees, what the process holds and what reached the other loopback peers.

#include "journey_steps.h"

#include "tavelo_shared/util/peer_answer.h"
#include "tests/support/endless_answer_server.h"
#include "tests/support/run_task.h"
#include "tests/support/trickling_server.h"
#include "tests/support/widget_look.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace tavelo::testing {
namespace {

constexpr qint64 kMiB = 1024 * 1024;

void keepServerKey(Journey& journey)
{
    runTask(
        journey.keyring().MemorySecretStore::write(QStringLiteral("server_api_key"), QStringLiteral("journey-key")));
}

// A remote server answering its status with bytes that never end: the
// application reads no more than a status may hold, says it can't reach the
// server, asks again quietly, and stays small all the while.
TEST(RemoteBoundsJourney, AnAnswerThatNeverEndsLeavesTheServerUnreachedAndTheApplicationSmall)
{
    EndlessAnswerServer endless;
    Journey journey;
    registerHomeFrame(journey);
    chooseRemoteServer(journey, QUrl(endless.base()));
    keepServerKey(journey);
    journey.setRemoteRetryMs(1000);

    qint64 peak = heldBytes();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, heldBytes()); });
    sampler.start(20);

    journey.start();
    ASSERT_TRUE(journey.logged(QStringLiteral("Falling back to standalone mode")));
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("is larger than 8 MB")));
    saveScreenShot(*journey.window(), QStringLiteral("bounds-remote-answer-endless"));

    // The quiet retry goes on asking, each time reading no more than its bound.
    const int asked = endless.connections();
    ASSERT_TRUE(journey.waitFor([&] { return endless.connections() >= asked + 3; },
                                QStringLiteral("the quiet retry to ask again")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Can't reach the remote photo server")));
    sampler.stop();
    EXPECT_TRUE(endless.tookNoMoreThan(endless.connections() * kJsonAnswerLimit)) << endless.taken();
    EXPECT_LT(peak, 400 * kMiB) << "peak held: " << peak / kMiB << " MB";
}

// A server that sends a byte now and then keeps Qt's idle bound from firing;
// its answer's deadline still ends the wait, and the built-in server stands in.
TEST(RemoteBoundsJourney, AServerThatTricklesFallsBackWithinItsDeadline)
{
    TricklingServer trickling("{", 100);
    Journey journey;
    chooseRemoteServer(journey, QUrl(trickling.base()));
    keepServerKey(journey);
    journey.setRemoteAnswerDeadlineMs(1500);
    journey.start({}, Journey::Until::windowShown);

    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("within 1500 ms")));
    EXPECT_TRUE(journey.logged(QStringLiteral("Falling back to standalone mode")));
    EXPECT_TRUE(journey.services().serverProvider().hasServer()) << "nothing stands in for the remote server";
}

// The remote server's address sends its requests on to another host: the key
// reaches no one but the server named, at start, in the quiet retries and in
// the settings' Test, and the user is told where the address pointed.
TEST(RemoteBoundsJourney, ARedirectElsewhereNeverCarriesTheKeyAndIsSaid)
{
    TestHttpPeer elsewhere;
    elsewhere.setFallback(HttpAnswer::json(R"({"is_running": true})"));
    TestHttpPeer server;
    server.setFallback(HttpAnswer::text("", 302).withHeader(
        "Location", elsewhere.url(QStringLiteral("/admin/api/status")).toEncoded()));

    Journey journey;
    chooseRemoteServer(journey, server.baseUrl());
    keepServerKey(journey);
    journey.setRemoteRetryMs(500);
    journey.start();

    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Can't reach the remote photo server")));
    EXPECT_TRUE(journey.showsContaining(QStringLiteral("Redirected to ") + elsewhere.baseUrl().toString()));
    saveScreenShot(*journey.window(), QStringLiteral("bounds-remote-redirected"));
    const int asked = server.requestCount();
    ASSERT_TRUE(server.waitForRequests(asked + 2, 10000)) << "the quiet retry stopped asking";

    fillRemoteServerForm(journey, server.baseUrl());
    journey.click(QStringLiteral("Test"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral(
        "That address sends Tavelo on to another server. The key goes only to the address you enter: enter the "
        "server's own address.")));
    saveScreenShot(*journey.window(), QStringLiteral("bounds-remote-redirected-test"));
    journey.pressEscape();

    EXPECT_EQ(elsewhere.requestCount(), 0) << "the key reached another host";
    for (const RecordedRequest& request : server.requests())
        EXPECT_EQ(request.header("X-API-Key"), "journey-key");
}

} // namespace
} // namespace tavelo::testing

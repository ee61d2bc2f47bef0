// The one way to the photo server, as the application makes it: a remote
// server away is asked nothing, the server standing in is handed nothing, a
// frame's change waits, and a handle bound to a server follows it across a loss
// and its return but not across the user's switch.
#include "tavelo_desktop/services/server_access/server_handle.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tests/support/app_services_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavelo {
namespace {

using testing::waitFor;

const QString kFrame = QStringLiteral("frame-hall01");

// Leads the services into the fallback state by a real loss: connected first, then cut off.
class ServerHandleTest : public testing::AppServicesFixture
{
protected:
    // Remote mode against `remote`, started, then the server stopped and its
    // loss noticed by a request that found it gone.
    std::unique_ptr<AppServices> startedThenLost()
    {
        addFrames({frame(kFrame)});
        useRemoteServer();
        AppServices::Options opts = options();
        // With a minute between retries no quiet retry falls into the test, and the state stays
        // where the helper leaves it.
        opts.provider.fallbackRetryMs = 60000;
        auto services = started(std::move(opts));
        EXPECT_EQ(services->serverProvider().reach(), ServerReach::remote);
        remote.stop();
        // The failed request is what tells the provider of the loss. The move to the fallback may
        // come after the throw, so the state is waited for instead of being read at once.
        EXPECT_THROW(runTask(services->serverHandle()->getSources()), ServerUnreachedError);
        EXPECT_TRUE(waitFor([&] { return services->serverProvider().reach() == ServerReach::fallback; }));
        return services;
    }
};

TEST_F(ServerHandleTest, WhileTheRemoteServerIsAwayEveryCallFailsAtOnceWithItsReachsWords)
{
    auto services = startedThenLost();
    ServerHandle& server = *services->serverHandle();
    // The mode is the user's choice and outlives the loss; only the reach changes. That is why
    // isRemote() and isReached() differ here.
    EXPECT_TRUE(server.isRemote());
    EXPECT_FALSE(server.isReached());
    ASSERT_EQ(server.awayReason(), QStringLiteral("Can't reach the remote photo server"));

    // Reads and the actions that cannot wait: none reaches the server standing in.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"getFrames", [&] { runTask(server.getFrames()); }},
        {"getSources", [&] { runTask(server.getSources()); }},
        {"getImages", [&] { runTask(server.getImages()); }},
        {"fetchThumbnail", [&] { runTask(server.fetchThumbnail(QStringLiteral("/p/a.jpg"))); }},
        {"saveImageSettings",
         [&] { runTask(server.saveImageSettings(QStringLiteral("s"), QStringLiteral("/p/a.jpg"), {})); }},
        {"addSource", [&] { runTask(server.addSource(ImageSourceConfig{})); }},
        {"pinImage", [&] { runTask(server.pinImage(kFrame, QStringLiteral("/p/a.jpg"))); }},
        {"getSmartAlbumsWithCounts", [&] { runTask(server.getSmartAlbumsWithCounts()); }},
        {"uploadPhoto", [&] { runTask(server.uploadPhoto("jpeg", QStringLiteral("a.jpg"), QStringLiteral("s"))); }},
    };
    // Only ServerUnreachedError is caught. Another exception type leaves the loop and fails the
    // test, while a call that returns normally is named by ADD_FAILURE and the remaining calls
    // still run.
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " went somewhere";
        } catch (const ServerUnreachedError& error) {
            EXPECT_EQ(failureText(error), QStringLiteral("Can't reach the remote photo server")) << name;
        }
    }
    // A pin is the call that would leave traces: a queued wake in the log, or a pinned path on the
    // local frame. Both must be missing.
    EXPECT_EQ(lines.filter(QStringLiteral("Queued wake action")).size(), 0) << "the stand-in took a pin";
    EXPECT_FALSE(services->frames().getFrame(kFrame)->pinnedImagePath.has_value());
}

TEST_F(ServerHandleTest, AFramesChangeMadeWhileTheServerIsAwayWaitsWithWhatTheUserChanged)
{
    auto services = startedThenLost();
    ServerHandle& server = *services->serverHandle();
    RemoteFrameChanges& changes = services->remoteFrameChanges();

    // The copy is edited, not the registry's frame, and the list passed with it names the one
    // field the user touched. That name is what the waiting record keeps in its field list.
    FrameConfig hall = *services->frames().getFrame(kFrame);
    hall.refreshIntervalMinutes = 240;
    const FrameChangeSent interval = runTask(server.sendFrameChange(hall, {QStringLiteral("refreshIntervalMinutes")}));
    EXPECT_TRUE(interval.waits());
    EXPECT_EQ(interval.reason, QStringLiteral("Can't reach the remote photo server"));
    EXPECT_TRUE(runTask(server.unpinOnFrame(kFrame)).waits());
    const FrameSourceConfig album = FrameSourceConfig::smartAlbum(QStringLiteral("beaches"), QStringLiteral("Beaches"));
    // Only kFrame was added to the registry, so this frame is known by its id alone, and its
    // change waits all the same.
    EXPECT_TRUE(runTask(server.addSourceToFrame(QStringLiteral("kitchen-on-server"), album)).waits());

    // Two changes to one frame make one record: the interval's field name and the unpin's
    // kPinField stand in it in the order they were made.
    const std::optional<RemoteFrameChanges::Waiting> hallWaits = changes.change(kFrame);
    ASSERT_TRUE(hallWaits && hallWaits->fields);
    EXPECT_EQ(*hallWaits->fields,
              (QStringList{QStringLiteral("refreshIntervalMinutes"), RemoteFrameChanges::kPinField}));
    const std::optional<RemoteFrameChanges::Waiting> kitchen = changes.change(QStringLiteral("kitchen-on-server"));
    ASSERT_TRUE(kitchen);
    ASSERT_EQ(kitchen->sourcesAdded.size(), 1);
    EXPECT_EQ(kitchen->sourcesAdded.first().sourceId, album.sourceId);

    // A removal takes the place of what waited: nothing else of the frame is sent.
    EXPECT_TRUE(runTask(server.removeFrameFromServer(kFrame)).waits());
    EXPECT_TRUE(changes.change(kFrame)->removed);
    // The fields must be present and empty: an absent list would not compare equal to
    // QStringList().
    EXPECT_EQ(changes.change(kFrame)->fields, QStringList());
    EXPECT_TRUE(prefs.store.contains(RemoteFrameChanges::kPreferenceKey));
}

TEST_F(ServerHandleTest, ABoundHandleFollowsItsServerAcrossALossAndFailsOnceTheUserChoseAnother)
{
    addFrames({frame(kFrame)});
    useRemoteServer();
    AppServices::Options opts = options();
    opts.provider.fallbackRetryMs = 50;
    auto services = started(std::move(opts));
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"([{"id": "s1", "type": "local", "name": "Beach"}])"));
    const std::shared_ptr<ServerHandle> bound = services->serverHandle()->bound();
    EXPECT_EQ(runTask(bound->getSources()).size(), 1);

    // The port is read before the stop, because the settings hold the address with its port and
    // the server has to come back on the same one.
    const quint16 at = remote.port();
    remote.stop();
    EXPECT_THROW(runTask(bound->getSources()), ServerUnreachedError);
    // The fallback has to be seen first. Waiting for the remote straight away would pass on the
    // state from before the loss.
    ASSERT_TRUE(waitFor([&] { return services->serverProvider().reach() == ServerReach::fallback; }));
    ASSERT_TRUE(remote.start(at));
    ASSERT_TRUE(waitFor([&] { return services->serverProvider().reach() == ServerReach::remote; }));
    EXPECT_FALSE(bound->isSwitched());
    EXPECT_EQ(runTask(bound->getSources()).size(), 1) << "the same server, back";

    runTask(services->serverProvider().setStandalone());
    EXPECT_TRUE(bound->isSwitched());
    try {
        runTask(bound->getSources());
        ADD_FAILURE() << "a handle bound to the remote server reached the built-in one";
    } catch (const ServerError& error) {
        // The text is what tells a switch apart from a server that is merely out of reach.
        EXPECT_EQ(failureText(error), QStringLiteral("The photo server was switched"));
    }
    EXPECT_TRUE(services->serverHandle()->isReached()) << "the live handle takes the server chosen now";
    // sendFrameChange() reports through its result instead of throwing, and the end is refused,
    // not waiting, since the user has left the server this handle is bound to.
    EXPECT_EQ(runTask(bound->sendFrameChange(*services->frames().getFrame(kFrame), {QStringLiteral("name")})).end,
              FrameChangeSent::End::refused);
}

// A change sent while reached that finds the server gone on the way waits;
// one the server refuses keeps its reason where the registry holds it, and a
// pin the server refuses is said as failed, not kept.
TEST_F(ServerHandleTest, AChangeLostOnTheWayWaitsAndOneRefusedKeepsItsReason)
{
    addFrames({frame(kFrame)});
    useRemoteServer();
    AppServices::Options opts = options();
    opts.provider.fallbackRetryMs = 60000;
    auto services = started(std::move(opts));
    ServerHandle& server = *services->serverHandle();
    RemoteFrameChanges& changes = services->remoteFrameChanges();

    remote.answer("PUT", "/admin/api/frames/" + kFrame, HttpAnswer::text("disk full", 507));
    remote.answer("POST", "/admin/api/frames/" + kFrame + "/pin", HttpAnswer::text("no such photo", 404));
    const FrameChangeSent refused =
        runTask(server.sendFrameChange(*services->frames().getFrame(kFrame), {QStringLiteral("name")}));
    EXPECT_TRUE(refused.isRefused());
    EXPECT_TRUE(changes.refusal(kFrame).has_value());
    // Forgetting the refused name change empties the record, so the waits() check below speaks of
    // the pin alone.
    changes.forget(kFrame);
    EXPECT_TRUE(runTask(server.pinOnFrame(kFrame, QStringLiteral("/p/gone.jpg"))).isRefused());
    EXPECT_FALSE(changes.waits(kFrame));

    remote.stop();
    // The fallback is not waited for here: the pin sets out while the provider may still take the
    // server as reached, and finds the loss itself.
    const FrameChangeSent lost = runTask(server.pinOnFrame(kFrame, QStringLiteral("/p/a.jpg")));
    EXPECT_TRUE(lost.waits());
    EXPECT_EQ(changes.change(kFrame)->fields, QStringList{RemoteFrameChanges::kPinField});
}

} // namespace
} // namespace tavelo

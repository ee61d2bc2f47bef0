// The user switches to a photo server elsewhere and back while a frame polls
// the in-app server: the frame's access-point password never leaves, and in
// standalone the in-app server serves again.

#include "scenario_support.h"
#include "tests/support/server_provider_access.h"

#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/test_http_peer.h"

namespace tavelo {
namespace {

TEST_F(ScenarioTest, SwitchingToARemoteServerAndBack)
{
    ScopedMemorySecretStore secrets;
    TestHttpPeer remote;
    remote.setFallback(HttpAnswer::json("{}"));
    folders->addFolder(FolderConfig(folder(QStringLiteral("album"), {"chelsea.png", "coffee.png"})));
    FrameConfig frame;
    frame.id = kScenarioFrame;
    frame.name = QStringLiteral("Hallway");
    frame.mode = FrameMode::home;
    frame.apSSID = QStringLiteral("Tavelo-A1B2C3");
    frame.apPassword = QStringLiteral("ap-secret-7731");
    runTask(frames->addFrame(frame));
    startServer();
    poll();
    ASSERT_EQ(fetch().status, 200);

    ServerProvider::Options providerOptions;
    providerOptions.remoteOptions.transferTimeoutMs = 2000;
    providerOptions.probeTimeoutMs = 500;
    ServerProvider provider(providerOptions);
    runTask(provider.initialize({}, frames.get()));
    runTask(provider.setRemoteUrl(remote.baseUrl().toString(), QStringLiteral("api-key-1")));
    EXPECT_EQ(provider.mode(), ServerMode::remote);
    runTask(ServerProviderTestAccess::server(provider).updateFrame(*frames->getFrame(kScenarioFrame)));
    EXPECT_GE(remote.requestCount(), 1);
    for (const RecordedRequest& sent : remote.requests()) {
        EXPECT_FALSE(sent.body.contains("ap-secret-7731")) << sent.path.toStdString();
        EXPECT_FALSE(sent.path.contains(QStringLiteral("ap-secret-7731")));
    }

    // Back to standalone: the in-process server knows the frame, the in-app
    // server still answers it, and the password is still on this machine.
    runTask(provider.setStandalone());
    EXPECT_EQ(provider.mode(), ServerMode::standalone);
    const QList<FrameConfig> known = runTask(ServerProviderTestAccess::server(provider).getFrames());
    ASSERT_EQ(known.size(), 1);
    EXPECT_EQ(known.first().id, kScenarioFrame);
    poll();
    const Served served = fetch();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(frames->getFrame(kScenarioFrame)->apPassword, QStringLiteral("ap-secret-7731"));
}

} // namespace
} // namespace tavelo

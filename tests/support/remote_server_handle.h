#pragma once
// The way to the photo server as pages and dialogs hold it (ServerHandle), for
// their tests: over a provider the test owns, or over a provider made here in
// remote mode against a loopback peer.
//     testing::RemoteServerReach reach(peer);   // connected; the peer's log starts empty
//     BurstGroupDialog dialog(id, alternates, reach.handle, callbacks);

#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <memory>
#include <optional>

namespace tavelo::testing {

// A handle over `provider`, which the test owns and keeps alive meanwhile.
inline std::shared_ptr<ServerHandle> handleOver(ServerProvider& provider,
                                                std::shared_ptr<RemoteFrameChanges> changes = nullptr)
{
    return std::make_shared<ServerHandle>(std::shared_ptr<ServerProvider>(&provider, [](ServerProvider*) {}),
                                          std::move(changes));
}

class RemoteServerReach
{
public:
    // Connects to `peer` (its status answered here) without a key, then empties its log.
    explicit RemoteServerReach(TestHttpPeer& peer, ServerProvider::Options options = {})
    {
        if (!Preferences::isInstalled())
            _prefs.emplace();
        if (!SecretStore::isInstalled())
            _secrets.emplace();
        peer.answer("GET", QStringLiteral("/admin/api/status"), HttpAnswer::json("{}"));
        _provider = std::make_shared<ServerProvider>(std::move(options));
        runTask(_provider->initialize({}, nullptr));
        runTask(_provider->setRemoteUrl(peer.baseUrl().toString(), std::nullopt));
        handle = std::make_shared<ServerHandle>(_provider, std::make_shared<RemoteFrameChanges>());
        peer.clearRequests();
    }

    ServerProvider& provider() const { return *_provider; }

private:
    std::optional<ScopedMemoryPreferences> _prefs;
    std::optional<ScopedMemorySecretStore> _secrets;
    std::shared_ptr<ServerProvider> _provider;

public:
    std::shared_ptr<ServerHandle> handle;
};

} // namespace tavelo::testing

#pragma once
// The remote client and the built-in server's adapter straight at their
// peers, for the tests of what they send and keep; everything else reaches
// the photo server through ServerHandle, over the provider that makes them.

#include "tavelo_desktop/services/server_access/local_server_adapter.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"

#include <memory>

namespace tavelo {

struct ServerClientsForTests {
    static std::unique_ptr<RemoteServerClient> owned(const QString& baseUrl, const std::optional<QString>& apiKey,
                                                     RemoteServerClientOptions options = {})
    {
        return std::make_unique<RemoteServerClient>(RemoteServerClient::Key{}, baseUrl, apiKey, options);
    }
    static std::shared_ptr<RemoteServerClient> remote(const QString& baseUrl, const std::optional<QString>& apiKey,
                                                      RemoteServerClientOptions options = {})
    {
        return owned(baseUrl, apiKey, options);
    }
    static std::unique_ptr<LocalServerAdapter> local(ServerWakeCallback wake = {}, FrameManager* frames = nullptr,
                                                     LocalServerAdapterOptions options = {})
    {
        return std::make_unique<LocalServerAdapter>(LocalServerAdapter::Key{}, std::move(wake), frames,
                                                    std::move(options));
    }
};

} // namespace tavelo

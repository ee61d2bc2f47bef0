#pragma once
// The provider's active server, for the provider's own tests: what a page can
// never hold (pages go through ServerHandle).

#include "tavelo_desktop/services/server_access/server_provider.h"

namespace tavelo {

struct ServerProviderTestAccess {
    static ServerInterface& server(const ServerProvider& provider) { return provider.server(ServerProvider::Access{}); }
};

} // namespace tavelo

#include "tavelo_desktop/server/new_frame_id_limit.h"

#include <algorithm>

namespace tavelo {

std::optional<int> NewFrameIdLimit::admit(const QString& client, const QString& id, const QDateTime& now,
                                          const std::function<bool(const QString&)>& kept)
{
    if (!_clients.contains(client) && _clients.size() >= kMaxClients) {
        auto oldest = _clients.begin();
        for (auto it = _clients.begin(); it != _clients.end(); ++it) {
            if (it->lastUsed < oldest->lastUsed)
                oldest = it;
        }
        _clients.erase(oldest);
    }
    Client& entry = _clients[client];
    entry.lastUsed = now;
    if (entry.ids.contains(id) && kept(id)) {
        entry.ids.removeOne(id);
        entry.ids.append(id);
        return std::nullopt;
    }
    const qint64 window = std::max(1, _options.windowSecs);
    entry.recent.removeIf([&](const QDateTime& at) { return at.secsTo(now) >= window || at > now; });
    if (entry.recent.size() >= std::max(0, _options.perWindow)) {
        if (entry.recent.isEmpty())
            return int(window);
        return int(std::max<qint64>(1, window - entry.recent.first().secsTo(now)));
    }
    entry.recent.append(now);
    entry.ids.removeOne(id);
    entry.ids.append(id);
    while (entry.ids.size() > kMaxIdsPerClient)
        entry.ids.removeFirst();
    return std::nullopt;
}

} // namespace tavelo

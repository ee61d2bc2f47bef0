#include "tavelo_desktop/server/new_frame_id_limit.h"

#include <algorithm>

namespace tavelo {

std::optional<int> NewFrameIdLimit::admit(const QString& client, const QString& id, const QDateTime& now,
                                          const std::function<bool(const QString&)>& kept)
{
    const qint64 window = std::max(1, _options.windowSecs);
    const auto outside = [&](const QDateTime& at) { return at.secsTo(now) >= window || at > now; };
    if (!_clients.contains(client) && _clients.size() >= kMaxClients) {
        // Only an address that brought no new id within the window is
        // forgotten: one that did keeps its count, however many addresses
        // come after it, so new addresses cannot refill its ration.
        auto forgotten = _clients.end();
        qint64 soonest = window;
        for (auto it = _clients.begin(); it != _clients.end(); ++it) {
            it->recent.removeIf(outside);
            if (!it->recent.isEmpty()) {
                soonest = std::min(soonest, window - it->recent.first().secsTo(now));
                continue;
            }
            if (forgotten == _clients.end() || it->lastUsed < forgotten->lastUsed)
                forgotten = it;
        }
        // Every address remembered brought new ids lately: this one waits for the first to leave the window.
        if (forgotten == _clients.end())
            return int(std::max<qint64>(1, soonest));
        _clients.erase(forgotten);
    }
    Client& entry = _clients[client];
    entry.lastUsed = now;
    if (entry.ids.contains(id) && kept(id)) {
        entry.ids.removeOne(id);
        entry.ids.append(id);
        return std::nullopt;
    }
    entry.recent.removeIf(outside);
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

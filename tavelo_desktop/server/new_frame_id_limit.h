#pragma once
// How many frame ids that belong to no registered frame one client address
// may bring: a few new ones a minute. Ids it brought before and the server
// still keeps go on working; a refused one is told when to try again. Each
// new id costs the server a prepared picture, so a device inventing ids
// cannot keep its processor busy or its memory full.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavelo {

class NewFrameIdLimit
{
public:
    struct Options {
        int perWindow = 4;
        int windowSecs = 60;
    };
    // Clients and the ids each brought are forgotten past these, least
    // recently used first; a client that brought a new id within the window
    // is not forgotten (a new client then waits).
    static constexpr int kMaxClients = 256;
    static constexpr int kMaxIdsPerClient = 64;

    explicit NewFrameIdLimit(Options options) : _options(options) {}

    // None when `client` may use `id` now; otherwise the seconds until it may
    // bring a new one. `kept` tells whether the server still holds the id: one
    // it forgot is new again.
    std::optional<int> admit(const QString& client, const QString& id, const QDateTime& now,
                             const std::function<bool(const QString&)>& kept);

private:
    struct Client {
        QStringList ids;         // least recently used first
        QList<QDateTime> recent; // when its newest new ids came, oldest first
        QDateTime lastUsed;
    };

    Options _options;
    QHash<QString, Client> _clients;
};

} // namespace tavelo

#pragma once
// Owns the one active ServerInterface: the in-process server (standalone) or
// a photo server on another machine (remote). Remembers the choice across
// runs, falls back to the in-process server when the remote one cannot be
// reached (staying in remote mode, keeping the failure text), goes back to
// it once it answers again, and tells its listeners after every change.
// The active server is its own: pages and services reach the photo server
// through ServerHandle, which never hands them the server standing in.

#include "tavelo_desktop/services/server_access/local_server_adapter.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/listeners.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace tavelo {

class FrameManager;

class ServerProvider
{
public:
    // Queues a wake action for a frame; reason "user_requested" when unsure.
    using WakeCallback = ServerWakeCallback;
    using Listener = std::function<void()>;
    // Makes the in-process server; it is initialised by the provider. A
    // LocalServerAdapter when none is given.
    using LocalServerFactory = std::function<std::unique_ptr<ServerInterface>(WakeCallback, FrameManager*)>;

    static inline const QString kModeKey = QStringLiteral("server_mode");
    static inline const QString kRemoteUrlKey = QStringLiteral("server_remote_url");
    static inline const QString kApiKeyKey = QStringLiteral("server_api_key");

    struct Options {
        LocalServerFactory localFactory;
        RemoteServerClientOptions remoteOptions;
        int probeTimeoutMs = 8000;
        // While fallen back, the remote server is asked this often, without a
        // word in the log, and taken back as soon as it answers.
        int fallbackRetryMs = 30000;
        // While connected and nothing else asked the remote server for this
        // long, its status is asked, so a server gone while every page sits
        // idle is noticed all the same.
        int reachCheckMs = 10000;
    };

    explicit ServerProvider(Options options);
    ~ServerProvider();

    ServerProvider(const ServerProvider&) = delete;
    ServerProvider& operator=(const ServerProvider&) = delete;

    // Only the first call has an effect.
    QCoro::Task<> initialize(WakeCallback wake, FrameManager* frames);

    // Who may hold the active server: ServerHandle, which asks the reach
    // first, and the provider's own tests.
    class Access
    {
        friend class ServerHandle;
        friend struct ServerProviderTestAccess;
        Access() = default;
    };
    // Throws std::logic_error before initialize() and while a switch runs.
    ServerInterface& server(Access) const;
    bool hasServer() const { return _server != nullptr; }
    // Counts server switches, losses and returns included.
    quint64 generation() const { return _generation; }
    // Counts the user's choices of mode, address and key: a loss and a return change nothing here.
    quint64 choice() const { return _choice; }

    ServerMode mode() const { return _mode; }
    std::optional<QString> remoteUrl() const { return _remoteUrl; }
    std::optional<QString> apiKey() const { return _apiKey; }
    bool isInitialized() const { return _initialized; }
    std::optional<QString> connectionError() const { return _connectionError; }
    // Why the remote server is not reached, while connectionError() is set.
    RemoteProblem connectionProblem() const { return _connectionProblem; }
    ServerReach reach() const;
    bool isRemoteConnected() const { return reach() == ServerReach::remote; }

    // A remote server with a key switches only once the secret store has
    // kept the key: a remote mode stored without its key would be asked
    // without it after a restart. Refused, nothing changes (mode, address,
    // key, preferences, server) and the result says why.
    QCoro::Task<SecretWriteResult> setMode(ServerMode mode, std::optional<QString> remoteUrl = std::nullopt,
                                           std::optional<QString> apiKey = std::nullopt);
    QCoro::Task<> setStandalone();
    // Connects to the chosen server again (a remote one that could not be
    // reached a moment ago); listeners are told as after a switch. The user's
    // Retry: a key the keyring did not give is asked for again first.
    QCoro::Task<> reconnect();
    QCoro::Task<SecretWriteResult> setRemoteUrl(QString address, std::optional<QString> key);

    // Never raises; every failure is an outcome.
    QCoro::Task<ProbeOutcome> probeRemote(QString address, std::optional<QString> key) const;
    static ProbeOutcome probeOutcomeFrom(const QByteArray& body, int statusCode);
    static QString probeOutcomeCopy(ProbeOutcome outcome, std::optional<int> port = std::nullopt);

    int addListener(Listener listener); // returns a handle for removeListener
    void removeListener(int handle);

private:
    // pushFrames false: the connection made at start, while the registry is
    // still loading, sends no display settings (the reconciliation follows).
    QCoro::Task<> _createServer(bool pushFrames = true);
    // Reads the remote server's key; one an older version kept in clear moves
    // to the keyring when it takes it, and is used meanwhile.
    QCoro::Task<> _readKey();
    // Moves the key an older version kept in clear into the keyring, beside
    // the connection that uses it.
    QCoro::Task<> _moveClearKey(QString key);
    // The mode and address; the key was kept before (or is removed here).
    QCoro::Task<> _savePreferences();
    QCoro::Task<> _pushFramesToRemote(RemoteServerClient& client, quint64 generation);
    QCoro::Task<> _createLocal(quint64 generation); // disposes what it made when superseded
    // The remote server was not reached: the in-process server stands in, the
    // failure is kept and said, and the remote server is asked again quietly
    // (not while its key is unread: it would be asked without it).
    QCoro::Task<> _fallBack(quint64 generation, QString failure, RemoteProblem problem = RemoteProblem::unreachable);
    // A request of the connected client that found the server gone moves the
    // provider to its fallback, as a failed connection at start does.
    void _watchReach(RemoteServerClient& client, quint64 generation);
    void _armReachCheck(quint64 generation);
    QCoro::Task<> _lose(quint64 generation, QString failure);
    void _notify();
    void _armFallbackRetry();
    // Reconnects, reading the key again when the keyring did not give it; the
    // keyring is asked only if it has not refused since (reconnect() is the user's).
    QCoro::Task<> _reconnect();
    QCoro::Task<> _retryRemote(quint64 generation);

    Options _options;
    std::unique_ptr<ServerInterface> _server;
    ServerMode _mode = ServerMode::standalone;
    std::optional<QString> _remoteUrl;
    std::optional<QString> _apiKey;
    KeptSecret _keyKept; // whether the secret store holds _apiKey
    bool _initialized = false;
    std::optional<QString> _connectionError;
    RemoteProblem _connectionProblem = RemoteProblem::unreachable;
    // The keyring did not open for the key: why. The server is not asked
    // without it; Retry, or the keyring answering another reader, asks again.
    std::optional<QString> _keyUnread;
    bool _readingKey = false;
    Subscription _keyringOpened;
    FrameManager* _frames = nullptr;
    WakeCallback _wake;
    std::map<int, Listener> _listeners;
    int _nextListener = 1;
    quint64 _generation = 0; // counts server creations
    quint64 _choice = 0;     // counts the user's switches
    std::unique_ptr<QTimer> _retryTimer;
    std::unique_ptr<QTimer> _reachCheck; // restarted by every answer of the connected server
    quint64 _reachCheckFor = 0;          // the server it checks
    std::shared_ptr<const char> _life = std::make_shared<const char>(0); // a retry under way outlives nothing
};

} // namespace tavelo

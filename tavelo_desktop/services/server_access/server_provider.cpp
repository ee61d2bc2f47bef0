#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("ServerProvider");

void log(const QString& message) { logLine(kComponent, message); }

// The server's address fit for the log and the pages: a password written into it stays out.
QString shownAddress(const std::optional<QString>& address)
{
    return QUrl(address.value_or(QString())).toDisplayString(QUrl::RemovePassword);
}

// A 401 or 403 at connecting: the server is up and refuses the key sent (or wants one).
QString keyRefusedText(const std::optional<QString>& address, bool keySent, int status)
{
    const QString server = QStringLiteral("The remote photo server at ") + shownAddress(address);
    return keySent ? server + QStringLiteral(" refused the key it was sent (%1).").arg(status)
                   : server + QStringLiteral(" asks for its key (%1), and none is set here.").arg(status);
}

} // namespace

ServerProvider::ServerProvider(Options options) : _options(std::move(options)) {}

ServerProvider::~ServerProvider()
{
    _life.reset();
    if (_server)
        _server->dispose();
}

ServerReach ServerProvider::reach() const
{
    if (_mode == ServerMode::standalone)
        return ServerReach::local;
    if (_connectionError)
        return ServerReach::fallback;
    return _server ? ServerReach::remote : ServerReach::connecting;
}

ServerInterface& ServerProvider::server(Access) const
{
    if (!_server)
        throw std::logic_error("ServerProvider not initialized. Call initialize() first.");
    return *_server;
}

QCoro::Task<> ServerProvider::initialize(WakeCallback wake, FrameManager* frames)
{
    if (_initialized)
        co_return;
    _initialized = true; // a second call while this one runs has no effect either
    _frames = frames;
    _wake = std::move(wake);

    Preferences& prefs = Preferences::instance();
    if (prefs.getString(kModeKey) == QLatin1String("remote")) {
        _mode = ServerMode::remote;
        if (prefs.contains(kRemoteUrlKey))
            _remoteUrl = prefs.getString(kRemoteUrlKey);
        // The key comes first, and the keyring may wait on its unlock prompt:
        // pages made meanwhile learn that the remote server is being reached.
        _notify();
        QCoro::Task<> reading = _readKey();
        co_await std::move(reading);
    } else {
        _mode = ServerMode::standalone;
    }
    // A key the keyring did not give is asked for again once it answers someone.
    const std::weak_ptr<const char> alive = _life;
    _keyringOpened = SecretStore::instance().opened.subscribe([this, alive] {
        if (!alive.expired() && _keyUnread && !_readingKey && _mode == ServerMode::remote)
            startGuarded(_reconnect());
    });

    co_await _createServer(false);
    _notify();
}

QCoro::Task<> ServerProvider::_readKey()
{
    const std::weak_ptr<const char> alive = _life;
    _readingKey = true;
    QCoro::Task<ClearCopyRead> reading = readClearCopy(SecretStore::instance(), Preferences::instance(), kApiKeyKey,
                                                       QStringLiteral("the remote server key"));
    const ClearCopyRead read = co_await std::move(reading);
    if (alive.expired())
        co_return;
    _readingKey = false;
    if (read.read.isUnreadable()) {
        // The key stays where it is; no other one stands in for it.
        _keyUnread = read.read.reason();
        co_return;
    }
    _keyUnread.reset();
    const std::optional<QString> key = read.read.value();
    _apiKey = key;
    _keyKept.hold(key);
    if (key && read.kept)
        _keyKept.stored(*key);
    // The server is asked with the clear copy meanwhile: the keyring may wait
    // on a prompt to take it for as long as the user leaves it open.
    if (key && read.movable)
        startGuarded(_moveClearKey(*key));
}

QCoro::Task<> ServerProvider::_moveClearKey(QString key)
{
    const std::weak_ptr<const char> alive = _life;
    QCoro::Task<SecretWriteResult> moving = moveClearCopy(SecretStore::instance(), Preferences::instance(), kApiKeyKey,
                                                          key, QStringLiteral("the remote server key"));
    const SecretWriteResult moved = co_await std::move(moving);
    // Only the key still in use: one the user chose meanwhile was kept on its own.
    if (!alive.expired() && _apiKey == key)
        _keyKept.written(key, moved);
}

QCoro::Task<> ServerProvider::_createLocal(quint64 generation)
{
    std::unique_ptr<ServerInterface> local =
        _options.localFactory ? _options.localFactory(_wake, _frames)
                              : std::make_unique<LocalServerAdapter>(LocalServerAdapter::Key{}, _wake, _frames);
    co_await local->initialize();
    if (generation != _generation) {
        local->dispose();
        co_return;
    }
    _server = std::move(local);
}

QCoro::Task<> ServerProvider::_createServer(bool pushFrames)
{
    // A later switch supersedes this one: what this one still makes after a
    // wait is disposed instead of replacing the later choice.
    const quint64 generation = ++_generation;
    if (_retryTimer)
        _retryTimer->stop();
    if (_reachCheck)
        _reachCheck->stop();
    if (_server) {
        _server->dispose();
        _server.reset();
    }
    _connectionError.reset();
    const ServerMode mode = _mode;

    std::optional<QString> failure;
    RemoteProblem problem = RemoteProblem::unreachable;
    try {
        if (mode == ServerMode::standalone) {
            co_await _createLocal(generation);
        } else if (_keyUnread) {
            // Asked without its key the server could only refuse.
            problem = RemoteProblem::keyUnreadable;
            failure = secretUnreadableText(QStringLiteral("the remote server's key"), *_keyUnread);
        } else {
            if (!_remoteUrl || _remoteUrl->isEmpty())
                throw ServerError(QStringLiteral("Remote URL not configured"));
            auto client = std::make_unique<RemoteServerClient>(RemoteServerClient::Key{}, *_remoteUrl, _apiKey,
                                                               _options.remoteOptions);
            try {
                co_await client->initialize();
            } catch (...) {
                client->dispose();
                if (generation != _generation)
                    co_return;
                throw;
            }
            if (generation != _generation) {
                client->dispose();
                co_return;
            }
            RemoteServerClient& connected = *client;
            _watchReach(connected, generation);
            _server = std::move(client);
            _armReachCheck(generation);
            if (pushFrames)
                co_await _pushFramesToRemote(connected, generation);
        }
    } catch (const ServerKeyRefused& error) {
        problem = RemoteProblem::keyRefused;
        failure = keyRefusedText(_remoteUrl, _apiKey.has_value() && !_apiKey->isEmpty(), error.status());
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    // Overtaken while waiting: the later switch decides.
    if (generation != _generation)
        co_return;

    if (failure && mode == ServerMode::remote) {
        co_await _fallBack(generation, *failure, problem);
        co_return;
    }
    if (failure) {
        _connectionError = failure;
        log(QStringLiteral("Connection error: ") + *failure);
    }
    _notify();
}

QCoro::Task<> ServerProvider::_fallBack(quint64 generation, QString failure, RemoteProblem problem)
{
    _connectionError = failure;
    _connectionProblem = problem;
    log((problem == RemoteProblem::keyUnreadable ? QStringLiteral("Remote server not asked: ")
                                                 : QStringLiteral("Connection error: "))
        + failure);
    log(QStringLiteral("Falling back to standalone mode"));
    try {
        co_await _createLocal(generation);
    } catch (const std::exception& error) {
        if (generation == _generation)
            log(QStringLiteral("In-process server failed too: ") + failureText(error));
    }
    if (generation != _generation)
        co_return;
    // The quiet retry would ask the server without its key, or the keyring every round.
    if (problem != RemoteProblem::keyUnreadable)
        _armFallbackRetry();
    _notify();
}

void ServerProvider::_watchReach(RemoteServerClient& client, quint64 generation)
{
    const std::weak_ptr<const char> alive = _life;
    client.watchReach([this, alive, generation](std::optional<QString> unreached) {
        if (alive.expired() || generation != _generation)
            return;
        if (!unreached) {
            _armReachCheck(generation);
            return;
        }
        // From the event loop: the request that failed is still unwinding in the client.
        QTimer::singleShot(0, [this, alive, generation, why = *unreached] {
            if (!alive.expired())
                startGuarded(_lose(generation, why));
        });
    });
}

void ServerProvider::_armReachCheck(quint64 generation)
{
    if (_options.reachCheckMs <= 0)
        return;
    if (!_reachCheck) {
        _reachCheck = std::make_unique<QTimer>();
        _reachCheck->setSingleShot(true);
        const std::weak_ptr<const char> alive = _life;
        QObject::connect(_reachCheck.get(), &QTimer::timeout, _reachCheck.get(), [this, alive] {
            if (alive.expired() || _reachCheckFor != _generation || reach() != ServerReach::remote)
                return;
            // Its answer, or its failure, tells the watcher like any request's.
            if (auto* client = dynamic_cast<RemoteServerClient*>(_server.get()))
                startGuarded(client->askReach());
        });
    }
    _reachCheckFor = generation;
    _reachCheck->start(_options.reachCheckMs);
}

QCoro::Task<> ServerProvider::_lose(quint64 generation, QString failure)
{
    // Only the server still in use, and only once: the other requests that
    // failed with it change nothing more.
    if (generation != _generation || reach() != ServerReach::remote)
        co_return;
    if (_reachCheck)
        _reachCheck->stop();
    const quint64 next = ++_generation;
    _server->dispose();
    _server.reset();
    co_await _fallBack(next, QStringLiteral("Lost the connection to the server at ") + shownAddress(_remoteUrl)
                                 + QStringLiteral(": ") + failure);
}

void ServerProvider::_armFallbackRetry()
{
    if (!_remoteUrl || _remoteUrl->isEmpty() || _options.fallbackRetryMs <= 0)
        return;
    if (!_retryTimer) {
        _retryTimer = std::make_unique<QTimer>();
        _retryTimer->setSingleShot(true);
        QObject::connect(_retryTimer.get(), &QTimer::timeout, _retryTimer.get(),
                         [this] { startGuarded(_retryRemote(_generation)); });
    }
    _retryTimer->start(_options.fallbackRetryMs);
}

QCoro::Task<> ServerProvider::_retryRemote(quint64 generation)
{
    if (reach() != ServerReach::fallback || generation != _generation)
        co_return;
    // Asked quietly: a server that stays down costs one refused connection a
    // round, and neither the log nor the settings hear of it.
    const std::weak_ptr<const char> alive = _life;
    const QString address = _remoteUrl.value_or(QString());
    const std::optional<QString> key = _apiKey;
    const ProbeOutcome outcome = co_await probeRemote(address, key);
    if (alive.expired() || generation != _generation || reach() != ServerReach::fallback)
        co_return;
    if (outcome != ProbeOutcome::ok) {
        _retryTimer->start(_options.fallbackRetryMs);
        co_return;
    }
    log(QStringLiteral("The remote server answers again: connecting"));
    co_await _createServer();
}

QCoro::Task<> ServerProvider::_pushFramesToRemote(RemoteServerClient& client, quint64 generation)
{
    if (!_frames)
        co_return;
    const QList<FrameConfig> frames = _frames->frames();
    if (frames.isEmpty())
        co_return;
    int sent = 0;
    for (const FrameConfig& frame : frames) {
        try {
            FrameConfig copy = frame;
            co_await client.updateFrameDisplaySettings(copy);
            ++sent;
            // A later switch has disposed the client.
            if (generation != _generation)
                co_return;
        } catch (const std::exception& error) {
            log(QStringLiteral("Failed to sync frame ") + frame.id + QStringLiteral(" to remote: ")
                + failureText(error));
            if (generation != _generation)
                co_return;
        }
    }
    log(QStringLiteral("Synced display settings for ") + QString::number(sent) + QLatin1Char('/')
        + QString::number(frames.size()) + QStringLiteral(" frame(s) to remote on connect"));
}

QCoro::Task<SecretWriteResult> ServerProvider::setMode(ServerMode mode, std::optional<QString> remoteUrl,
                                                       std::optional<QString> apiKey)
{
    if (mode == _mode && remoteUrl == _remoteUrl && apiKey == _apiKey)
        co_return SecretWriteResult::stored();
    KeptSecret key = _keyKept;
    key.hold(mode == ServerMode::remote ? apiKey : std::nullopt);
    // What the user chose now replaces a key the keyring did not give.
    if (!key.isKept()) {
        QCoro::Task<SecretWriteResult> keeping =
            keepSecret(SecretStore::instance(), kApiKeyKey, *apiKey, QStringLiteral("the remote server key"));
        const SecretWriteResult kept = co_await std::move(keeping);
        _keyKept.written(*apiKey, kept);
        if (!kept)
            co_return kept;
    }
    _keyKept.hold(mode == ServerMode::remote ? apiKey : std::nullopt);
    _keyUnread.reset();
    ++_choice;
    _mode = mode;
    if (mode == ServerMode::remote) {
        _remoteUrl = remoteUrl;
        _apiKey = apiKey;
    } else {
        _remoteUrl.reset();
        _apiKey.reset();
    }
    co_await _savePreferences();
    co_await _createServer();
    co_return SecretWriteResult::stored();
}

QCoro::Task<> ServerProvider::setStandalone() { co_await setMode(ServerMode::standalone); }

QCoro::Task<> ServerProvider::reconnect()
{
    // The user asked: a keyring that refused is asked again.
    if (_keyUnread)
        SecretStore::instance().askAgain();
    QCoro::Task<> connecting = _reconnect();
    co_await std::move(connecting);
}

QCoro::Task<> ServerProvider::_reconnect()
{
    if (!_initialized)
        co_return;
    // The keyring first: the server is asked with the key it gives.
    if (_mode == ServerMode::remote && _keyUnread && !_readingKey) {
        const std::weak_ptr<const char> alive = _life;
        QCoro::Task<> reading = _readKey();
        co_await std::move(reading);
        if (alive.expired())
            co_return;
    }
    co_await _createServer();
}

QCoro::Task<SecretWriteResult> ServerProvider::setRemoteUrl(QString address, std::optional<QString> key)
{
    QCoro::Task<SecretWriteResult> switching = setMode(ServerMode::remote, address, key);
    co_return co_await std::move(switching);
}

QCoro::Task<> ServerProvider::_savePreferences()
{
    Preferences& prefs = Preferences::instance();
    prefs.setValue(kModeKey, serverModeName(_mode));
    if (_remoteUrl)
        prefs.setValue(kRemoteUrlKey, *_remoteUrl);
    else
        prefs.remove(kRemoteUrlKey);
    // The key lives in protected storage only; a plain copy from older
    // installs is dropped here.
    prefs.remove(kApiKeyKey);
    const QString keyName = kApiKeyKey;
    if (!_apiKey) {
        _keyKept.forget();
        co_await SecretStore::instance().remove(keyName);
    }
}

QCoro::Task<ProbeOutcome> ServerProvider::probeRemote(QString address, std::optional<QString> key) const
{
    QString base = address.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString trimmedKey = key.value_or(QString()).trimmed();

    const QUrl url(base + QStringLiteral("/admin/api/status"), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        co_return ProbeOutcome::unreachable;

    QNetworkRequest request(url);
    // The key stays with the address given: a redirect elsewhere is not followed.
    if (!trimmedKey.isEmpty())
        setSecretHeader(request, "X-API-Key", trimmedKey.toUtf8());
    request.setTransferTimeout(_options.probeTimeoutMs);

    // Released later like the reply: this coroutine resumes inside the
    // reply's finished signal, where the manager must not delete it.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> nam(new QNetworkAccessManager);
    ReplyPtr reply(nam->get(request));
    // Bounded like every answer: a server that trickles, pours without end or
    // sends the key on elsewhere is not reached.
    const PeerAnswer answer =
        co_await readPeerAnswer(reply.get(), AnswerBounds{kJsonAnswerLimit, _options.probeTimeoutMs});
    if (answer.end == PeerAnswer::End::redirected)
        co_return ProbeOutcome::redirected;
    if (!answer.whole())
        co_return ProbeOutcome::unreachable;
    co_return probeOutcomeFrom(answer.body, answer.status);
}

ProbeOutcome ServerProvider::probeOutcomeFrom(const QByteArray& body, int statusCode)
{
    if (statusCode == 200)
        return ProbeOutcome::ok;
    if (statusCode != 401 && statusCode != 403)
        return ProbeOutcome::unreachable;
    const std::optional<Json> json = parseJson(body);
    if (json && json->is_object() && json->contains("error")) {
        const Json& error = (*json)["error"];
        const std::string text = error.is_string() ? error.get<std::string>() : error.dump();
        if (text == "api_key_invalid")
            return ProbeOutcome::wrongKey;
    }
    return ProbeOutcome::needsKey;
}

QString ServerProvider::probeOutcomeCopy(ProbeOutcome outcome, std::optional<int> port)
{
    switch (outcome) {
    case ProbeOutcome::ok: return QStringLiteral("✓ Connected successfully!");
    case ProbeOutcome::needsKey:
        return QStringLiteral("This server needs its key. Copy it from the server log (the \"Server key\" line) "
                              "or from http://localhost:")
               + (port ? QString::number(*port) : QStringLiteral("PORT")) + QStringLiteral("/pair on that machine.");
    case ProbeOutcome::wrongKey:
        return QStringLiteral("That key doesn't match this server. Check the server log or its /pair page.");
    case ProbeOutcome::redirected:
        return QStringLiteral("That address sends Tavelo on to another server. The key goes only to the address "
                              "you enter: enter the server's own address.");
    case ProbeOutcome::unreachable: break;
    }
    return QStringLiteral(
        "Couldn't reach a Tavelo server at that address. Check the URL and that your server is running.");
}

int ServerProvider::addListener(Listener listener)
{
    const int handle = _nextListener++;
    _listeners.emplace(handle, std::move(listener));
    return handle;
}

void ServerProvider::removeListener(int handle) { _listeners.erase(handle); }

void ServerProvider::_notify()
{
    // A copy: a listener may remove itself.
    const std::map<int, Listener> listeners = _listeners;
    for (const auto& [handle, listener] : listeners)
        listener();
}

} // namespace tavelo

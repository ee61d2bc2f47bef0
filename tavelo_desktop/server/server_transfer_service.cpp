/*
 * Answers photo frames over HTTP: what to show next, the prepared picture, firmware and check-in
 * times, plus a status page and admin views. handleRequest picks a handler by path; the status,
 * image, next and check-in routes check the id sent, resolve it, ask for admission and mark it
 * used, in that order. State per frame lives in _store; _preparer makes the pictures that
 * _handleImage serves and records. Handlers suspend at co_await, where the service may be
 * destroyed, so they test a QPointer before touching members again.
 */
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_desktop/logic/server_route_queries.h"
#include "tavelo_desktop/server/server_photo_http.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/processing/processing_allocator.h"
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

namespace tavelo {

namespace {

// Ids with this prefix are searched by their last six characters in findFrameByIdSuffix, and
// _resolve checks an alias stored for one against the registered frames before following it.
const QString kLocal = QStringLiteral("local-");
// Give-backs put off in a row while pictures are being made, before one goes
// ahead all the same (each waits HttpLimits::giveBackDelayMs).
constexpr int kGiveBackPutOffs = 5;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString orNull(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }
// Gives a real JSON null for a missing value, where orNull gives the text "null" for log lines.
Json jsonOrNull(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(nullptr); }

// encodeURIComponent: everything but letters, digits and -_.!~*'() escaped.
QByteArray uriComponent(const QString& text) { return QUrl::toPercentEncoding(text, "!~*'()"); }

// A header value from a peer's text: control characters (a line break would
// start a header of the peer's choosing) go out percent-encoded.
QByteArray headerValue(const QString& text)
{
    // Works on the UTF-8 bytes: a line feed (10) becomes "a", is padded to "0a" and goes out as
    // "%0A". The cast to unsigned char matters where char is signed, since bytes from 0x80 up
    // would be negative there, count as below 0x20 and be escaped too.
    QByteArray out;
    for (const char ch : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F)
            out += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            out += ch;
    }
    return out;
}

// The answer of a request whose server was freed while it waited: the
// connection went with the server, so nobody reads it.
ServerReply serverGone() { return ServerReply::text(QStringLiteral("Server stopped"), 503); }

// Whether `path` is the route `withApi` ("/api/status"), which also answers without "/api" ("/status").
bool isRoute(const QString& path, const char* withApi)
{
    // The cut removes the four characters of "/api", so a route passed here must begin with them.
    // The comparison is exact: a trailing slash or another letter case is no match.
    const QString full = QString::fromLatin1(withApi);
    return path == full || path == full.mid(4);
}

// Printable ASCII only: anything else becomes a blank.
QString printableAscii(const QString& text)
{
    QString out = text;
    // Goes through UTF-16 units, not whole characters, so the length stays the same and an emoji
    // stored as a surrogate pair becomes two blanks.
    for (auto& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() > 0x7E)
            ch = QLatin1Char(' ');
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle

ServerTransferService::ServerTransferService(QObject* parent) : ServerTransferService(Options{}, parent) {}

// A clock, source manager or exclusion service missing from the options falls back to the shared
// instance. One that is passed in is held by plain pointer and not owned here, so it has to
// outlive this object.
ServerTransferService::ServerTransferService(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _clock(_options.clock ? _options.clock : &Clock::system()),
      _sources(_options.sources ? _options.sources : &ImageSourceManager::instance()),
      _exclusions(_options.exclusions ? _options.exclusions : &ImageExclusionService::instance()),
      _newFrameIds(_options.newFrameIds)
{
    // The preparer finds frames the way the routes do, so its log reads the same.
    PicturePreparer::Server server;
    // The callbacks capture this and are kept by _preparer, which this object owns. Note the
    // difference between the first two: registered accepts the exact id only, while record may
    // fall back to a suffix match.
    server.registered = [this](const QString& id) { return _registered(id); };
    server.record = [this](const QString& id) { return _recordFor(id); };
    server.orientation = [this](const QString& id) { return getOrientationForFrame(id); };
    server.blackAndWhite = [this](const QString& id) { return blackAndWhiteForFrame(id); };
    server.name = [this](const QString& id) { return _nameFor(id); };
    server.photoSettings = [this] { return photoSettings; };
    server.log = [this](const QString& message) { _log(message); };
    PicturePreparer::Options preparing;
    preparing.clock = _clock;
    preparing.sources = _sources;
    preparing.exclusions = _exclusions;
    preparing.random = _options.random ? _options.random : systemRandomInt();
    preparing.processor = _options.processor ? _options.processor : einkPictureProcessor();
    preparing.aiEnhancedFolder = _options.aiEnhancedFolder;
    preparing.maxPreparations = _options.maxPreparations;
    preparing.maxUnknownPreparations = _options.maxUnknownPreparations;
    // The default is written back into _options and not only into preparing, because the giveBack
    // callback made in start() calls _options.releaseFreedMemory directly, and calling an empty
    // std::function throws.
    if (!_options.releaseFreedMemory)
        _options.releaseFreedMemory = releaseFreedProcessingMemory;
    preparing.releaseFreedMemory = _options.releaseFreedMemory;
    _preparer = std::make_unique<PicturePreparer>(_store, std::move(server), std::move(preparing));
}

ServerTransferService::~ServerTransferService()
{
    // The listener captures this, and _sources can live longer than this object, so it must not
    // stay registered. An id of 0 stands for no listener.
    if (_refreshListenerId)
        _sources->removeRefreshListener(_refreshListenerId);
}

QString ServerTransferService::serverUrl() const
{
    // The address is the one getLocalIPAsync last found, so call that first when the URL has to be
    // current.
    return QStringLiteral("http://%1:%2").arg(_localAddress).arg(port());
}

// Gives the listening port while _http exists and the configured one otherwise.
quint16 ServerTransferService::port() const { return _http ? _http->serverPort() : _options.port; }

int ServerTransferService::addListener(std::function<void()> listener)
{
    // Ids count up and are not handed out again, so a late removeListener with an old id cannot
    // remove somebody else's listener.
    const int id = _nextListenerId++;
    _listeners.append({id, std::move(listener)});
    return id;
}

void ServerTransferService::removeListener(int id)
{
    _listeners.removeIf([id](const auto& entry) { return entry.first == id; });
}

void ServerTransferService::_notify()
{
    // Goes through a copy, so a listener may add or remove listeners while it runs. One that is
    // removed during the loop is still called in this round.
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners)
        listener();
}

QCoro::Task<> ServerTransferService::start()
{
    // A second call while the first is suspended returns at once; it does not wait for the first
    // to finish. Missing sources throw before _starting is set, so that refusal leaves
    // _startFailure as it was and emits no signal.
    if (_starting) {
        _log(QStringLiteral("Server start already in progress"));
        co_return;
    }
    if (isRunning()) {
        _setStatus(QStringLiteral("Server already running"));
        co_return;
    }
    if (!_sources->hasConfiguredSources()) {
        _setStatus(QStringLiteral("No image sources configured"));
        throw std::runtime_error("No image sources configured");
    }
    _starting = true;
    QString failure;
    bool portInUse = false;
    try {
        // Stays a local variable until listenOn has returned. If that throws, _http is still unset
        // and the half-made server goes away with this block.
        auto http = std::make_unique<PhotoServerHttp>(
            [this](ServerRequest request) { return handleRequest(std::move(request)); }, _options.httpLimits);
        http->onError = [this](const QString& error) { _log(QStringLiteral("Server error: ") + error); };
        http->pastCapFrame = [this](const ServerRequest& request) { return pastCapFrame(request); };
        // While pictures are being made their runs reuse the free pages and
        // the last of them hands them back; a queue that does not run empty
        // soon must not keep what closed connections freed, so it is put off
        // a few times only.
        http->giveBack = [this] {
            // While preparations run, the counter goes 1, 2, 3, 4 and each of those calls returns
            // false; the fifth reaches the limit, resets the counter and releases the memory. With
            // no preparation running the first half of the condition fails, so the memory is
            // released on the first call and the counter is not raised.
            if (_preparer->runningPreparations() > 0 && ++_giveBacksPutOff < kGiveBackPutOffs)
                return false;
            _giveBacksPutOff = 0;
            _options.releaseFreedMemory();
            return true;
        };
        http->listenOn(_options.address, _options.port);
        _http = std::move(http);
        {
            // Has to come before the status text, which prints serverUrl() and with it the address
            // found here.
            QCoro::Task<QString> resolving = getLocalIPAsync();
            co_await std::move(resolving);
        }
        _setStatus(QStringLiteral("Server started on ") + serverUrl());
        // Registered before the first refresh below, so a change which that refresh reports
        // already drops pictures prepared earlier. The id is needed again by stop(), the failure
        // path and the destructor.
        _refreshListenerId = _sources->addRefreshListener([this] { invalidateFrameCache(); });
        // Hidden photos stay off the frames even before the library screen opens.
        {
            QCoro::Task<> loading = _exclusions->load();
            co_await std::move(loading);
        }
        {
            // The port is already open during this wait, so a frame can poll before its photos are
            // listed. _registerFrame copes with an empty library by giving the frame index 0.
            QCoro::Task<> refreshing = _sources->refreshAllSources();
            co_await std::move(refreshing);
        }
    } catch (const ListenError& e) {
        failure = QString::fromUtf8(e.what());
        portInUse = e.portInUse;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    _starting = false;
    // Undoes the steps that were done. Setting the listener id to 0 keeps stop() and the
    // destructor from removing it a second time, and dropping _http closes the port. The caller
    // gets a runtime_error whatever was thrown first; whether the port was taken can be read from
    // _startFailure only, which is why it is filled before the signal goes out.
    if (!failure.isNull()) {
        // Kept in the log, not only passed on: whoever opens the log later
        // (the automatic start fails before any page shows it) reads why.
        _log(QStringLiteral("Failed to start server: ") + failure);
        if (_refreshListenerId) {
            _sources->removeRefreshListener(_refreshListenerId);
            _refreshListenerId = 0;
        }
        _http.reset();
        _startFailure = PhotoServerStartFailure{portInUse, _options.port, failure};
        emit runningStateChanged();
        throw std::runtime_error(failure.toStdString());
    }
    _startFailure.reset();
    emit runningStateChanged();
}

QCoro::Task<> ServerTransferService::stop()
{
    if (!isRunning())
        co_return;
    // Without the server there is nobody to serve, so source changes need not reach
    // invalidateFrameCache; start() registers a new listener.
    if (_refreshListenerId) {
        _sources->removeRefreshListener(_refreshListenerId);
        _refreshListenerId = 0;
    }
    _http.reset(); // cuts open connections
    // _handleImage remembers this count and compares it after each wait. A request from before the
    // stop sees a different number even if the server was started again meanwhile, which a check
    // for a running server would miss.
    ++_stops;
    _startFailure.reset();
    _setStatus(QStringLiteral("Server stopped"));
    emit runningStateChanged();
}

std::optional<QString> ServerTransferService::lanAddressIn(const QList<QHostAddress>& addresses)
{
    // The first match in the given order wins. Loopback and link-local addresses are passed over
    // because a frame elsewhere on the network could not use them to reach this computer; IPv6
    // addresses are not considered.
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal())
            return address.toString();
    }
    return std::nullopt;
}

QCoro::Task<QString> ServerTransferService::getLocalIPAsync()
{
    // When no address qualifies, for instance with the network down, the last known one stays
    // instead of being blanked.
    if (const auto found = lanAddressIn(QNetworkInterface::allAddresses()))
        _localAddress = *found;
    QString result = _localAddress;
    co_return result;
}

void ServerTransferService::_log(const QString& message)
{
    // One line a message, whatever a peer put into it.
    const QString line = QStringLiteral("[") + _now().time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ")
                         + loggableText(message, std::numeric_limits<int>::max());
    logLine(QStringLiteral("ServerTransfer"), line);
    _logLines.append(line);
    // Drops the oldest lines first, so memory stays bounded and _handleAdminLogs can go back
    // kMaxLogLines lines at most.
    while (_logLines.size() > kMaxLogLines)
        _logLines.removeFirst();
    logged.notify(line);
}

std::optional<ServerReply> ServerTransferService::_refuseFrameId(const QString& id)
{
    // An empty result lets the request go on; a filled one is the 400 answer, which the caller
    // returns as it is. The polling handlers ask this before resolveFrameId, because resolving may
    // store an alias for the id.
    const std::optional<QString> why = frameIdRefusal(id);
    if (!why)
        return std::nullopt;
    _log(QStringLiteral("❌ Refused frame_id \"%1\": %2").arg(loggableText(id), *why));
    Json answer = Json::object();
    answer["error"] = toStd(*why);
    return ServerReply::json(answer, 400);
}

std::optional<ServerReply> ServerTransferService::_admitFrameId(const QString& id, const ServerRequest& request)
{
    // Takes the resolved id, so a frame polling under an alias of a registered frame passes here
    // without being counted as new.
    if (_registered(id))
        return std::nullopt;
    const QString client = clientAddressKey(QHostAddress(request.remoteAddress));
    // Tells the limiter whether an id still has a place here: a runtime record in the store or an
    // entry among the unknown ids.
    const auto kept = [this](const QString& known) {
        return _store.find(known) != nullptr || _store.unknownIds().contains(known);
    };
    // No value means the id may come in; a number is the seconds to wait, sent back as
    // Retry-After. Callers ask this before _touch and _store.at, so a refused id gets no record
    // and pushes no other id out of the cache.
    const std::optional<int> retry = _newFrameIds.admit(client, id, _now(), kept);
    if (!retry)
        return std::nullopt;
    _log(QStringLiteral("⛔ Refused new frame id %1 from %2: too many new ids from one address, retry in %3 s")
             .arg(loggableText(id), request.remoteAddress, QString::number(*retry)));
    Json answer = Json::object();
    answer["error"] = "too many new frame ids from this address";
    ServerReply reply = ServerReply::json(answer, 429);
    reply.headers.append({"Retry-After", QByteArray::number(*retry)});
    return reply;
}

std::optional<ServerReply> ServerTransferService::_refuseForeignCaller(const ServerRequest& request, bool ownNamesOnly)
{
    // This computer's names and addresses, looked up only when a request
    // needs them: a frame's poll names an address.
    std::optional<OwnHost> known;
    // Fills known at the first call and hands the same object back afterwards, so one request
    // looks up names and network interfaces at most once, and not at all when no check needs them.
    const auto own = [this, &known]() -> const OwnHost& {
        if (!known) {
            OwnHost names;
            names.port = port();
            names.names = {QHostInfo::localHostName()};
            if (!names.names.first().isEmpty()) {
                names.names.append(names.names.first() + QStringLiteral(".local"));
                if (const QString domain = QHostInfo::localDomainName(); !domain.isEmpty())
                    names.names.append(names.names.first() + QLatin1Char('.') + domain);
            }
            names.addresses = QNetworkInterface::allAddresses();
            known = names;
        }
        return *known;
    };
    const std::optional<QByteArray> host = request.header("Host");
    const std::optional<QByteArray> origin = request.header("Origin");
    QString why;
    // A request without Host is HTTP/1.0 (the reader refuses it otherwise): no browser sends one.
    const bool hostTaken = ownNamesOnly ? host && isOwnHost(*host, own())
                                        : !host || isFrameSentHost(*host, OwnHost{}) || isFrameSentHost(*host, own());
    // The tests run in the order Host, Origin, Sec-Fetch-Site, and the first that fails gives the
    // reason. With ownNamesOnly a missing Host is refused; without it a missing Host passes. There
    // the Host is tried against an empty OwnHost first, and since || stops at the first success,
    // own() and its lookup run only when that did not accept it.
    if (!hostTaken)
        why = QStringLiteral("Host %1 is not this computer")
                  .arg(loggableText(QString::fromLatin1(host.value_or("none"))));
    else if (origin && !isOwnOrigin(*origin, own()))
        why = QStringLiteral("request from the page %1").arg(loggableText(QString::fromLatin1(*origin)));
    // A browser sends no Origin with a page's plain GET (an image, a link it
    // follows by itself) but says where the request comes from.
    else if (const std::optional<QByteArray> site = request.header("Sec-Fetch-Site");
             site && *site != "same-origin" && *site != "none")
        why = QStringLiteral("request from a %1 page").arg(loggableText(QString::fromLatin1(*site)));
    // The reason doubles as the verdict: while it is empty, no test has failed and the request
    // goes on to its route.
    if (why.isEmpty())
        return std::nullopt;
    _log(QStringLiteral("⛔ Refused %1 from %2: %3")
             .arg(loggableText(request.path, 2 * kMaxFrameIdLength), request.remoteAddress, why));
    return ServerReply::text(QStringLiteral("Forbidden: this computer's own name or address only"), 403);
}

std::optional<QString> ServerTransferService::pastCapFrame(const ServerRequest& request) const
{
    // Uses the same readers as the handlers, so both see the same id in a request. A route not
    // listed here, such as /api/next or /api/time, belongs to no frame and gives no value, and so
    // does an id that _refuseFrameId would turn down.
    const QString& path = request.path;
    QString incoming;
    if (isRoute(path, "/api/status"))
        incoming = readStatusQuery(request.query).frameId;
    else if (isRoute(path, "/api/image"))
        incoming = readPictureQuery(request.query).frameId;
    else if (isRoute(path, "/api/firmware"))
        incoming = readFirmwareQuery(request.query).frameId;
    else if (path.startsWith(QLatin1String("/api/v1/device/set_next_checkin/")))
        incoming = checkinFrameId(path);
    else
        return std::nullopt;
    if (!frameManager || frameIdRefusal(incoming))
        return std::nullopt;
    // The registered id itself, nothing that resolves to it: resolving would
    // bind and map ids as a poll does, and "default", an ending or a longer
    // id ending like it would take the frame's room.
    if (const auto frame = frameManager->getFrame(incoming))
        return frame->id;
    return std::nullopt;
}

// Ids of no registered frame share a bounded cache; using one keeps it there.
void ServerTransferService::_touch(const QString& id)
{
    if (_registered(id))
        _store.keepKnown(id);
    else
        _store.touchUnknown(id, _now());
}

// Goes to the listeners of logged without a time stamp and without entering _logLines, so these
// texts do not show up in the admin log view.
void ServerTransferService::_setStatus(const QString& text) { logged.notify(text); }

QDateTime ServerTransferService::_now() const { return _clock->now(); }
QDateTime ServerTransferService::_nowUtc() const { return _clock->now().toUTC(); }

std::optional<FrameConfig> ServerTransferService::_registered(const QString& id) const
{
    // Matches the exact id only. While frameManager is unset no id is registered, and callers
    // treat both cases alike.
    return frameManager ? frameManager->getFrame(id) : std::nullopt;
}

std::optional<FrameConfig> ServerTransferService::_recordFor(const QString& id)
{
    // The exact record wins. The fallback finds settings for an id that _registered does not know,
    // and it stores no alias, so asking for an orientation or an interval does not change how the
    // id resolves later.
    if (auto frame = _registered(id))
        return frame;
    return findFrameByIdSuffix(id);
}

QString ServerTransferService::_nameFor(const QString& id) const
{
    // Made for log lines: an id without an exact record is shown as it is, with no suffix search.
    if (const auto frame = _registered(id))
        return frame->displayName();
    return id;
}

// ---------------------------------------------------------------------------
// Router

QCoro::Task<ServerReply> ServerTransferService::handleRequest(ServerRequest request)
{
    _log(QStringLiteral("%1 %2 from %3")
             .arg(request.method, loggableText(request.path, 2 * kMaxFrameIdLength), request.remoteAddress));
    // A copy held by this coroutine, which the lambda below refers to for as long as the request
    // is handled.
    const QString path = request.path;
    // Frame records with network names, the log and the sources are for this computer only.
    const bool admin = path.startsWith(QLatin1String("/admin/"));
    if (admin && !isLoopbackPeer(request.remoteAddress)) {
        _log(QStringLiteral("⛔ Refused %1 from %2: admin views answer this computer only")
                 .arg(loggableText(path, 2 * kMaxFrameIdLength), request.remoteAddress));
        co_return ServerReply::text(QStringLiteral("Forbidden: admin views answer this computer only"), 403);
    }
    const auto is = [&path](const char* withApi) { return isRoute(path, withApi); };
    // A web page can reach this server from the user's browser, from its own
    // site or under a name rebound to this computer: nothing answers it. The
    // admin views and the routes that act answer this computer's own names only.
    if (auto refused = _refuseForeignCaller(request, admin || is("/api/next") || is("/api/refresh")))
        co_return *refused;
    // Taken before the first co_await, since the service may be gone when a handler resumes. An
    // exception is carried out of the catch block, and self is tested before _log and the other
    // members are used again.
    QPointer<ServerTransferService> self(this);
    std::exception_ptr failure;
    try {
        // Handlers that suspend take the request by value, so their copy lives through every wait;
        // those that finish within the call take a reference or nothing. The choice goes by path,
        // and the method is not looked at here.
        if (is("/api/status")) {
            QCoro::Task<ServerReply> task = _handleStatus(request);
            ServerReply reply = co_await std::move(task);
            co_return reply;
        }
        if (is("/api/image")) {
            QCoro::Task<ServerReply> task = _handleImage(request);
            ServerReply reply = co_await std::move(task);
            co_return reply;
        }
        if (is("/api/next")) {
            QCoro::Task<ServerReply> task = _handleNext(request);
            ServerReply reply = co_await std::move(task);
            co_return reply;
        }
        if (is("/api/refresh")) {
            QCoro::Task<ServerReply> task = _handleRefresh();
            ServerReply reply = co_await std::move(task);
            co_return reply;
        }
        if (is("/api/time"))
            co_return _handleTime();
        if (is("/api/firmware")) {
            QCoro::Task<ServerReply> task = _handleFirmware(request);
            ServerReply reply = co_await std::move(task);
            co_return reply;
        }
        if (path.startsWith(QLatin1String("/api/v1/device/set_next_checkin/")))
            co_return _handleSetNextCheckin(request);
        if (path == QLatin1String("/"))
            co_return _handleRoot();
        if (path == QLatin1String("/admin/api/status"))
            co_return _handleAdminStatus();
        if (path == QLatin1String("/admin/api/frames"))
            co_return _handleAdminFrames();
        if (path.startsWith(QLatin1String("/admin/api/frames/")))
            co_return _handleAdminFrame(request);
        if (path == QLatin1String("/admin/api/sources"))
            co_return _handleAdminSources();
        if (path == QLatin1String("/admin/api/logs"))
            co_return _handleAdminLogs(request);
        co_return ServerReply::text(QStringLiteral("Not found: ") + path, 404);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return serverGone();
    const QString error = failureMessage(failure);
    _log(QStringLiteral("Request error: ") + error);
    qDebug().noquote() << "Stack: " + currentStackTrace();
    co_return ServerReply::text(QStringLiteral("Error: ") + printableAscii(exceptionText(error)), 500);
}

// ---------------------------------------------------------------------------
// Frame identity

QString ServerTransferService::resolveFrameId(const QString& incoming) { return _resolve(incoming, 0); }

// Tries five steps, strongest evidence first: own registration, stored alias, suffix, "default",
// binding. depth is 0 for a fresh call and 1 for the retry after a stale alias. The alias step
// runs at depth 0 only, so the recursion ends after one level. An id that nothing matches comes
// back unchanged and is then treated as an unknown frame.
QString ServerTransferService::_resolve(const QString& incoming, int depth)
{
    // 1. Registered under its own identifier.
    const QHash<QString, QString>& aliases = _store.aliases();
    if (_registered(incoming)) {
        const auto alias = aliases.constFind(incoming);
        if (alias != aliases.constEnd()) {
            // Copied out before removeAlias, because the iterator must not be read once the table
            // has changed; the log line still needs the value.
            const QString old = alias.value();
            _store.removeAlias(incoming);
            _log(QStringLiteral(
                     "🩹 Dropped alias %1 → %2 — %1 is now a registered frame and must resolve to itself")
                     .arg(incoming, old));
            _saveSoon();
        }
        return incoming;
    }
    // 2. Aliased.
    const auto alias = aliases.constFind(incoming);
    if (alias != aliases.constEnd() && depth == 0) {
        // A copy for the same reason: the calls below change the alias table, and target is used
        // after them for the move and the log.
        const QString target = alias.value();
        if (incoming.startsWith(kLocal)) {
            // An alias may rest on weak evidence such as binding, so what the id itself says is
            // compared with it. If "local-112233" points to one frame while a registered frame's
            // id ends in 112233, the alias moves to the latter, and the state kept under the old
            // target goes along.
            if (const auto hardware = findFrameByIdSuffix(incoming); hardware && hardware->id != target) {
                _store.setAlias(incoming, hardware->id);
                _log(QStringLiteral(
                         "🩹 Alias %1 → %2 contradicts hardware (%3) — rebinding and moving runtime state")
                         .arg(incoming, target, hardware->id));
                _moveFrameRuntimeState(target, hardware->id);
                _saveSoon();
                return hardware->id;
            }
        }
        // Without a frameManager nothing can be told to be unregistered, so the alias stands.
        if (!frameManager || _registered(target))
            return target;
        // Every alias to the lost target goes, not just this one, as each would lead to the same
        // missing frame. State kept under the target then moves to whatever the retry finds, which
        // may be incoming itself, so serving history is not left under an id that nothing resolves
        // to.
        _store.removeAliasesTo(target);
        _log(QStringLiteral("🩹 Alias %1 → %2 is stale (%2 no longer registered) — dropping and re-binding")
                 .arg(incoming, target));
        const QString result = _resolve(incoming, depth + 1);
        if (result != target)
            _moveFrameRuntimeState(target, result);
        _saveSoon();
        return result;
    }
    // 3. Suffix match.
    if (const auto frame = findFrameByIdSuffix(incoming)) {
        // With exactly one registered frame the fallback in findFrameByIdSuffix matches here
        // whatever the id is. The "default" step and the binding are therefore reached with
        // several frames registered, or with none.
        _store.setAlias(incoming, frame->id);
        _log(QStringLiteral("Mapped frame %1 → %2").arg(incoming, frame->id));
        return frame->id;
    }
    // 4. "default".
    if (incoming == QLatin1String("default")) {
        // With frames registered, "default" goes to the first whose own id is something else. With
        // none, the serving history decides, and only when a single other id was ever served: with
        // two, either would be a guess, so "default" stays an id of its own.
        if (frameManager && frameManager->frameCount() > 0) {
            for (const auto& frame : frameManager->frames()) {
                if (frame.id == QLatin1String("default"))
                    continue;
                _store.setAlias(incoming, frame.id);
                _log(QStringLiteral("Mapped frame default → %1 (first registered frame)").arg(frame.id));
                return frame.id;
            }
        } else {
            QStringList served;
            const auto& frames = _store.frames();
            for (auto it = frames.constBegin(); it != frames.constEnd(); ++it) {
                if (it.key() != QLatin1String("default") && it.value().lastServedId)
                    served.append(it.key());
            }
            if (served.size() == 1) {
                _store.setAlias(incoming, served.first());
                _log(QStringLiteral("Mapped frame default → %1 (from serving history)").arg(served.first()));
                return served.first();
            }
        }
        return incoming;
    }
    // 5. Binding.
    if (const auto bound = _tryBindUnknownId(incoming))
        return *bound;
    return incoming;
}

std::optional<FrameConfig> ServerTransferService::findFrameByIdSuffix(const QString& identifier)
{
    if (!frameManager)
        return std::nullopt;
    const QList<FrameConfig> frames = frameManager->frames();
    // "local-112233" is searched as "112233"; other ids are searched whole. The suffix test works
    // both ways, so a short registered id also matches a longer key that ends in it, and the first
    // frame in list order wins.
    const QString key = identifier.startsWith(kLocal) && identifier.size() > 6 ? identifier.right(6) : identifier;
    for (const auto& frame : frames) {
        if (frame.id == key || frame.id.endsWith(key) || key.endsWith(frame.id))
            return frame;
    }
    bool hex =
        key.size() >= 2 && isxdigit(key.at(key.size() - 1).toLatin1()) && isxdigit(key.at(key.size() - 2).toLatin1());
    // The last two hex digits are read as one byte and its two neighbours are tried. For "112230"
    // these are "112231" and "11222F". The byte wraps without a carry into the prefix: FF gives
    // (256 + 256) % 256 = 0, so "1122FF" tries "112200", and adding 256 first keeps 00 minus 1
    // from going negative, giving FF.
    const int last = hex ? key.right(2).toInt(nullptr, 16) : 0;
    if (hex) {
        const QString prefix = key.left(key.size() - 2);
        const auto withByte = [&prefix](int b) {
            return prefix + QStringLiteral("%1").arg((b + 256) % 256, 2, 16, QLatin1Char('0')).toUpper();
        };
        const QString up = withByte(last + 1);
        const QString down = withByte(last - 1);
        for (const auto& frame : frames) {
            if (frame.id == up || frame.id.endsWith(up) || frame.id == down || frame.id.endsWith(down)) {
                _log(QStringLiteral("Matched frame %1 via MAC ±1 adjustment (%2 → %1)").arg(frame.id, key));
                return frame;
            }
        }
    }
    // The weakest evidence, so it comes last: nothing in the id points to this frame, it is just
    // the only one there is. Code that needs a real match, such as pastCapFrame, asks getFrame
    // instead.
    if (frames.size() == 1) {
        _log(QStringLiteral("Matched frame %1 via single-frame fallback for %2").arg(frames.first().id, identifier));
        return frames.first();
    }
    return std::nullopt;
}

std::optional<QString> ServerTransferService::_tryBindUnknownId(const QString& incoming)
{
    QStringList candidates;
    QStringList reasons;
    const QList<QString> targets = _store.aliases().values();
    if (frameManager) {
        // A frame drops out at the first reason that holds. What is left are home-mode frames that
        // no alias leads to and that have not reported firmware under their own id, which means
        // they may be the one polling under a strange id.
        for (const auto& frame : frameManager->frames()) {
            const FrameRuntime* rt = _store.find(frame.id);
            if (frame.mode != FrameMode::home)
                reasons.append(QStringLiteral("%1: mode=%2 (standalone frames never poll this server)")
                                   .arg(frame.id, frameModeName(frame.mode)));
            else if (targets.contains(frame.id))
                reasons.append(QStringLiteral("%1: already an alias target").arg(frame.id));
            else if (rt && rt->reportedFirmwareVersion)
                reasons.append(QStringLiteral("%1: already checks in under its own id").arg(frame.id));
            else
                candidates.append(frame.id);
        }
    }
    // Binds only without ambiguity. Of three frames, one standalone and one already an alias
    // target, the third is bound; if two were left, the binding would be refused and the log would
    // name both.
    if (candidates.size() == 1) {
        const QString target = candidates.first();
        _store.setAlias(incoming, target);
        // Later polls resolve to target, so anything recorded under the unknown id would no longer
        // be found if it stayed there.
        _moveFrameRuntimeState(incoming, target);
        _log(QStringLiteral(
                 "🔗 Bound unknown id %1 → %2 (single home-mode frame awaiting first check-in; persisted alias)")
                 .arg(incoming, target));
        _saveSoon();
        return target;
    }
    QString line = QStringLiteral("⚠️ Unknown frame id %1 — binding refused (%2 candidates). Reasoning: ")
                       .arg(incoming, QString::number(candidates.size()));
    line += reasons.isEmpty() ? QStringLiteral("no onboarded frames at all") : reasons.join(QStringLiteral(" | "));
    if (candidates.size() >= 2)
        line += QStringLiteral(" | ambiguous: ") + candidates.join(QStringLiteral(", "));
    _log(line);
    return std::nullopt;
}

void ServerTransferService::_moveFrameRuntimeState(const QString& from, const QString& to)
{
    // An id may resolve to itself; then there is nothing to move and nothing worth a log line.
    if (from == to)
        return;
    _store.moveFrameRuntimeState(from, to);
    _log(QStringLiteral("🚚 Moved runtime state %1 → %2").arg(from, to));
}

QString ServerTransferService::getOrientationForFrame(const QString& id)
{
    const auto frame = _recordFor(id);
    // Portrait stands in when no record is found. The lookups below do the same with their own
    // defaults: colour instead of black and white, and 120 minutes between refreshes.
    return frame ? frame->orientation : QStringLiteral("portrait");
}

bool ServerTransferService::blackAndWhiteForFrame(const QString& id)
{
    const auto frame = _recordFor(id);
    return frame ? frame->blackAndWhite : false;
}

int ServerTransferService::getRefreshIntervalForFrame(const QString& id)
{
    const auto frame = _recordFor(id);
    return frame ? frame->effectiveIntervalMinutes() : 120;
}

bool ServerTransferService::shouldFrameBeAwake(const QString& id)
{
    const auto frame = _recordFor(id);
    // A frame without a record has no schedule that could let it sleep, so it counts as awake and
    // can be given pictures at any hour.
    if (!frame)
        return true;
    try {
        return frame->shouldBeAwake(_now());
    } catch (const std::exception&) {
        return true; // an unreadable schedule never keeps a frame asleep
    }
}

std::pair<int, int> ServerTransferService::getWakeHoursForFrame(const QString& id)
{
    const auto frame = _recordFor(id);
    if (frame) {
        // A missing record and a record without wake hours end in the same default below, 7 to 23.
        if (const auto hours = frameWakeHours(*frame)) {
            _log(QStringLiteral("Wake hours: %1-%2 for frame %3 (%4)")
                     .arg(hours->first.first)
                     .arg(hours->first.second)
                     .arg(id, hours->second));
            return hours->first;
        }
    }
    _log(QStringLiteral("Wake hours: using default 7-23 for frame %1 (no config or schedule disabled)").arg(id));
    return {7, 23};
}

void ServerTransferService::_markSeen(const QString& id, std::optional<int> battery, std::optional<bool> usb)
{
    // Battery and power state are kept in the registry, so ids without an exact record are passed
    // over. Callers pass an empty optional for a value the frame did not send.
    if (frameManager && frameManager->getFrame(id))
        frameManager->markSeen(id, battery, usb);
}

FirmwareCacheService& ServerTransferService::_firmware() const
{
    return _options.firmware ? *_options.firmware : FirmwareCacheService::instance();
}

// ---------------------------------------------------------------------------
// Poll routes

QCoro::Task<ServerReply> ServerTransferService::_handleStatus(ServerRequest request)
{
    // A poll changes state as well as reading it: it stores the reported firmware and panel, may
    // start a preparation, marks the frame as seen and takes the pending action. A second poll
    // straight after can therefore get a different answer.
    const StatusQuery query = readStatusQuery(request.query);
    const QString& incoming = query.frameId;
    const std::optional<QString>& firmware = query.firmwareVersion;
    const std::optional<QString>& model = query.displayModel;
    if (auto refused = _refuseFrameId(incoming))
        co_return *refused;

    const QString id = resolveFrameId(incoming);
    if (auto limited = _admitFrameId(id, request))
        co_return *limited;
    _touch(id);
    QPointer<ServerTransferService> self(this);
    if (firmware && !firmware->isEmpty()) {
        _store.at(id).reportedFirmwareVersion = *firmware;
        _log(QStringLiteral("📱 Stored firmware v%1 for frame %2 (incoming: %3)").arg(*firmware, id, incoming));
    }
    // Only a panel this application knows is kept, and the registry is
    // written only when the frame's panel changed.
    const std::optional<QString> knownModel =
        model && !model->trimmed().isEmpty() ? knownFramePanel(model, std::nullopt) : std::nullopt;
    if (model && !model->trimmed().isEmpty() && !knownModel)
        _log(QStringLiteral("Ignored display model \"%1\" of frame %2: not a known panel")
                 .arg(loggableText(*model), id));
    if (knownModel) {
        _store.at(id).reportedDisplayModel = *knownModel;
        if (auto frame = _registered(id); frame && frame->displayModelKey != *knownModel) {
            // The registry holds the new model even when the store refuses it;
            // the frame still gets its answer. A frame whose reports flip
            // rewrites the store at most once a minute.
            const QString panel = *knownModel;
            const std::optional<QString> failure =
                frameManager->changeStatus(id, [&panel](FrameConfig& record) { record.displayModelKey = panel; });
            if (!failure)
                _log(QStringLiteral("📐 Frame %1 display model: %2 (saved to config)").arg(id, *knownModel));
            else
                _log(QStringLiteral("❌ Frame %1 display model: %2 (not saved: %3)").arg(id, *knownModel, *failure));
        }
    }
    // Comes before preparedImage is looked at, so an outdated picture is neither announced nor
    // taken as a reason not to prepare a new one.
    _preparer->dropOutdatedPicture(id);
    // A missing rotation index marks a frame that has no place in the rotation yet. _registerFrame
    // sets the index and waits a limited time for the first picture, so even the first answer can
    // announce one.
    if (!_store.at(id).rotationIndex) {
        QString registering = incoming;
        // Past the connection caps the frame's room is not held for its first picture.
        QCoro::Task<> registration = _registerFrame(registering, request.pastCaps ? 0 : _options.firstPictureWaitMs);
        co_await std::move(registration);
        if (!self)
            co_return serverGone();
        _touch(id); // other ids came and went while it waited
    }
    // The task is not awaited: a QCoro task starts at once and runs on by itself, so the poll is
    // answered without waiting for the picture.
    if (!_store.at(id).preparedImage) {
        if (_preparer->hasCandidates(id))
            _preparer->prepareNextImageForFrame(id);
    }
    const int imageCount = static_cast<int>(_preparer->library().size());
    _markSeen(id, query.battery, query.usb);

    const QString orientation = getOrientationForFrame(id);
    int interval = getRefreshIntervalForFrame(id);
    const bool awake = shouldFrameBeAwake(id);
    const auto [wakeStart, wakeEnd] = getWakeHoursForFrame(id);

    // The decisions below are made from this one copy, so they agree with each other and stay
    // valid when _clearPendingAction changes the stored record before the answer is written.
    const FrameRuntime rt = _store.at(id);
    const bool hasImage = rt.preparedImage.has_value();
    std::optional<QString> nextImageId;
    // The picture that is ready names the next image; until there is one, the library picture at
    // the frame's index does. image_id can therefore be filled while has_update is false.
    if (rt.preparedImageInfo) {
        nextImageId = rt.preparedImageInfo->id;
    } else if (const auto atIndex = _preparer->pictureAtIndex(id)) {
        nextImageId = atIndex->id;
    }
    const std::optional<QString> lastServed = rt.lastServedId;
    const std::optional<PendingAction> pending = rt.pendingAction;
    const bool hasPending = pending.has_value();
    const auto registered = _registered(id);
    // A change counts until a picture has been served after it: changed at 10:05 and last served
    // at 10:00 gives true, served at 10:10 gives false. A frame that was never served counts as
    // changed.
    const bool settingsChanged = registered && registered->lastSettingsChangedAt
                                 && (!rt.lastServedAt || *registered->lastSettingsChangedAt > *rt.lastServedAt);
    // Three independent reasons. Picture B ready with A served last refreshes the frame only while
    // it is awake; a pending action refreshes it even when asleep and with no picture ready;
    // changed settings need a ready picture but ignore the sleeping hours. If the ready picture is
    // the one served last, the first reason does not hold.
    const bool refresh =
        (hasImage && nextImageId != lastServed && awake) || hasPending || (hasImage && settingsChanged);
    const bool wake = refresh;

    // Firmware offer.
    const bool preview = registered ? registered->enablePreviewBuilds : false;
    // The registry's panel is preferred, and the one kept in the runtime record covers frames that
    // are not registered or have none there. The same order holds for the current firmware
    // version, except that the runtime record goes first.
    const std::optional<QString> recordedPanel =
        registered && registered->displayModelKey ? registered->displayModelKey : rt.reportedDisplayModel;
    const std::optional<QString> panel = knownFramePanel(model, recordedPanel);
    std::optional<QString> current = rt.reportedFirmwareVersion;
    if (!current && registered)
        current = registered->lastKnownFirmwareVersion;
    const std::optional<QString> offered = _firmware().updateForFrame(panel, current, preview);
    if (offered)
        _log(QStringLiteral("📦 Firmware update available for %1: v%2 → v%3 (preview=%4)")
                 .arg(id, orNull(current), *offered, boolText(preview)));

    // There are photos but none is ready, so the frame is asked back after one minute. With its
    // normal interval of, say, 120 minutes it would wait that long for a picture now being
    // prepared.
    if (!hasImage && imageCount > 0)
        interval = 1;
    _log(QStringLiteral("Status for %1: hasImage=%2, lastServed=%3, nextImage=%4, pendingWake=%5 → wake=%6, refresh=%7")
             .arg(id, boolText(hasImage), orNull(lastServed), orNull(nextImageId), boolText(hasPending), boolText(wake),
                  boolText(refresh)));
    // Done after refresh and the log line were worked out; the reason in the answer comes from the
    // copy above. This makes a queued action go out with one poll only.
    if (hasPending)
        _clearPendingAction(id);
    if (settingsChanged && frameManager) {
        frameManager->editInPlace(id, [](FrameConfig& frame) { frame.lastSettingsChangedAt.reset(); });
        frameManager->saveInBackground(); // not waited for
        _notify();
    }

    Json answer = Json::object();
    answer["has_update"] = hasImage && awake;
    answer["image_id"] = jsonOrNull(nextImageId);
    answer["orientation"] = toStd(orientation);
    answer["image_count"] = imageCount;
    answer["server_time"] = toStd(isoTime(_now()));
    answer["refresh"] = refresh;
    answer["wake"] = wake;
    answer["reason"] = pending ? toStd(pending->reason) : std::string("none");
    answer["frame_id"] = toStd(id);
    answer["frame_count"] = frameCount();
    answer["refresh_interval_minutes"] = interval;
    answer["should_be_awake"] = awake;
    answer["wake_hour_start"] = wakeStart;
    answer["wake_hour_end"] = wakeEnd;
    answer["power_saving_enabled"] = true;
    answer["firmware_update_available"] = offered.has_value();
    answer["firmware_latest_version"] = jsonOrNull(offered);
    // The URL is built from the panel, so both values are needed. Otherwise the key is sent as
    // null and not left out, which keeps the shape of the answer the same.
    if (offered && panel) {
        answer["firmware_download_url"] = toStd(firmwareDownloadUrl(id, *panel));
    } else {
        answer["firmware_download_url"] = nullptr;
    }
    co_return ServerReply::json(answer);
}

QCoro::Task<ServerReply> ServerTransferService::_handleImage(ServerRequest request)
{
    const QString incoming = readPictureQuery(request.query).frameId;
    if (auto refused = _refuseFrameId(incoming))
        co_return *refused;
    const QString id = resolveFrameId(incoming);
    if (auto limited = _admitFrameId(id, request))
        co_return *limited;
    _touch(id);
    // An outdated picture must go before the wait below, which would otherwise end at once and
    // serve it.
    _preparer->dropOutdatedPicture(id);
    QPointer<ServerTransferService> self(this);
    const quint64 stops = _stops;
    // Looked up, never made: an unknown id pushed out of its cache meanwhile stays out.
    const auto prepared = [this, &id] {
        const FrameRuntime* rt = _store.find(id);
        return rt && rt->preparedImage;
    };
    // Looks again each second, and as soon as a preparation of the frame ends.
    // A preparation skips photos that cannot be prepared and leaves them out,
    // so when none is left the frame is answered then, not after the wait.
    // Past the connection caps the frame's room is not held for it: what is
    // ready now, or the answer of a picture not ready in time.
    const int waitSeconds = request.pastCaps ? 0 : std::max(0, _options.imageWaitSeconds);
    // Each step waits for what is left, between 1 and 1000 ms: with 2500 ms remaining that is
    // about 1000, 1000 and 500. The lower bound keeps the step positive when the time runs out
    // between the test and this line. With a wait of 0 the deadline has expired from the start and
    // the loop is not entered.
    const QDeadlineTimer deadline(std::chrono::seconds{waitSeconds});
    while (!prepared() && _preparer->hasCandidates(id) && !deadline.hasExpired()) {
        const auto step = std::chrono::milliseconds(std::clamp<qint64>(deadline.remainingTime(), 1, 1000));
        co_await waitForSignal(_preparer.get(), &PicturePreparer::preparationEnded, step);
        // Stopping cut the frame's connection: its picture stays for its next fetch.
        if (!self || _stops != stops)
            co_return serverGone();
    }
    if (!prepared())
        co_return ServerReply::text(QStringLiteral("No image available for frame %1").arg(id), 404);
    const FrameRuntime& rt = _store.at(id);

    // Taken, written and recorded in one step: a prepared picture is served once.
    const QByteArray bytes = *rt.preparedImage;
    const std::optional<TaveloImageInfo> info = rt.preparedImageInfo;
    const QString imageId = info ? info->id : QStringLiteral("unknown");
    ServerReply reply;
    reply.contentType = "application/octet-stream";
    // The image id is percent-encoded like a URI component, while the frame id has only its
    // control characters escaped, so an ordinary frame id goes out unchanged.
    reply.headers.append({"X-Image-ID", uriComponent(imageId)});
    reply.headers.append({"X-Frame-ID", headerValue(id)});
    reply.body = bytes;
    _log(QStringLiteral("Served to %1: %2 (%3 bytes)").arg(_nameFor(id), imageId, QString::number(bytes.size())));
    ++_imagesServed;
    imageServed.notify(imageId);
    _store.recordServe(id, imageId, info, _now());
    // An interval of 120 minutes puts the next update 7200 seconds ahead. The cast widens before
    // the multiplication, so a very long interval cannot overflow an int.
    _store.at(id).scheduledUpdate = _nowUtc().addSecs(qint64(getRefreshIntervalForFrame(id)) * 60);
    _notify();
    // Saved after the serve and the new schedule are recorded, so both can be in what is written.
    saveState();
    // Started after the serve is recorded, so the choice of the next picture works from the new
    // state. It is not awaited, as the frame is waiting for its answer.
    _preparer->prepareNextImageForFrame(id);
    co_return reply;
}

QCoro::Task<ServerReply> ServerTransferService::_handleNext(ServerRequest request)
{
    const QString incoming = readPictureQuery(request.query).frameId;
    if (auto refused = _refuseFrameId(incoming))
        co_return *refused;
    const QString id = resolveFrameId(incoming);
    if (auto limited = _admitFrameId(id, request))
        co_return *limited;
    _touch(id);
    QPointer<ServerTransferService> self(this);
    // Unlike the status route, this one waits until the preparation has finished, because the
    // answer names the picture the frame then stands at.
    QCoro::Task<> preparing = _preparer->prepareNextImageForFrame(id);
    co_await std::move(preparing);
    if (!self)
        co_return serverGone();
    // Other ids may have come in during the wait and pushed an unknown one out of the bounded
    // cache, so it is marked as used again before its index is read.
    _touch(id);
    const std::optional<TaveloImageInfo> next = _preparer->pictureAtIndex(id);
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["next"] = next ? Json(toStd(next->id)) : Json(nullptr);
    co_return ServerReply::json(answer);
}

QCoro::Task<ServerReply> ServerTransferService::_handleRefresh()
{
    // Taken before the refresh, which lists every source again and so may suspend for long.
    QPointer<ServerTransferService> self(this);
    {
        QCoro::Task<> refreshing = _refreshSourcesCoalesced();
        co_await std::move(refreshing);
    }
    if (!self)
        co_return serverGone();
    // The prepared pictures went already if the set of photos changed (the
    // refresh listener); a refresh that found the same photos keeps them.
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["image_count"] = _preparer->library().size();
    co_return ServerReply::json(answer);
}

// Every request waits for a round that starts after it came, so it sees
// what is on disk now; requests that come while one round waits share it.
QCoro::Task<> ServerTransferService::_refreshSourcesCoalesced()
{
    // The round wanted is the next one to start, not the one running, which may have passed a
    // changed folder already. If round 3 is running, two new requests both compute 4, set the
    // pending flag and are served together by round 4.
    const quint64 round = _refreshRoundsStarted + 1;
    if (_refreshRunning)
        _refreshPending = true;
    else
        _runRefreshRounds();
    QPointer<ServerTransferService> self(this);
    // The count is tested first because a round may have ended before this line is reached, and
    // again after each wake-up because the signal also comes for earlier rounds. The one-second
    // limit makes the loop look again without a signal.
    while (self && _refreshRoundsEnded < round) {
        co_await waitForSignal(this, &ServerTransferService::refreshRoundEnded, std::chrono::seconds(1));
    }
    // A failure belongs to the round it happened in. One left over from an earlier round has
    // another number and does not fail this request.
    if (self && _refreshFailure && _refreshFailure->first == round)
        throw std::runtime_error(_refreshFailure->second.toStdString());
}

QCoro::Task<> ServerTransferService::_runRefreshRounds()
{
    _refreshRunning = true;
    QPointer<ServerTransferService> self(this);
    do {
        // Cleared before the round starts, so a request that arrives from here on sets it again
        // and gets a further round from the loop condition.
        _refreshPending = false;
        const quint64 round = ++_refreshRoundsStarted;
        // A refresh someone else started would make ours return at once
        // without listing anything: ours runs after it.
        while (self && _sources->isRefreshing()) {
            QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(50));
            co_await std::move(pausing);
        }
        if (!self)
            co_return;
        std::optional<QString> failure;
        try {
            QCoro::Task<> refreshing = _sources->refreshAllSources();
            co_await std::move(refreshing);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
        if (failure)
            _refreshFailure = std::pair<quint64, QString>(round, *failure);
        // The count is raised before the signal, since the waiting requests test it when they
        // wake. A failed round counts as ended too, or its requests would wait for ever; its error
        // is stored first, so they find it.
        _refreshRoundsEnded = round;
        emit refreshRoundEnded();
    } while (self && _refreshPending);
    // Stays true through the signal above, so a request made by a listener sets the pending flag
    // and is picked up by this loop instead of starting a second one beside it.
    if (self)
        _refreshRunning = false;
}

ServerReply ServerTransferService::_handleTime()
{
    // All four fields come from one reading of the clock, so they fit together even when a second
    // or a change of offset falls in between.
    const QDateTime now = _now();
    Json answer = Json::object();
    answer["unix"] = now.toSecsSinceEpoch();
    answer["iso"] = toStd(isoTime(now));
    answer["utc_offset_seconds"] = now.offsetFromUtc();
    answer["timezone_name"] = toStd(now.timeZoneAbbreviation());
    return ServerReply::json(answer);
}

ServerReply ServerTransferService::_handleSetNextCheckin(const ServerRequest& request)
{
    const QString incoming = checkinFrameId(request.path);
    if (auto refused = _refuseFrameId(incoming))
        return *refused;
    const QString id = resolveFrameId(incoming);
    if (auto limited = _admitFrameId(id, request))
        return *limited;
    _touch(id);
    // Used for a report that cannot be read and for an exception while storing it, so both are
    // logged and answered with 400 in the same form.
    const auto refuse = [this, &id](const QString& error) {
        _log(QStringLiteral("❌ Error handling set_next_checkin for %1: %2").arg(id, error));
        Json answer = Json::object();
        answer["error"] = toStd(error);
        return ServerReply::json(answer, 400);
    };
    const CheckinReading reading = readCheckinReport(request.body, _nowUtc());
    if (!reading.report)
        return refuse(reading.error);
    const CheckinReport& report = *reading.report;
    try {
        // Only what the report carries is written. A report with a check-in time but no scheduled
        // update leaves the earlier schedule in place, and the answer below sends that one back.
        FrameRuntime& rt = _store.at(id);
        if (report.expectedCheckIn)
            rt.expectedCheckIn = report.expectedCheckIn;
        if (report.scheduledUpdate)
            rt.scheduledUpdate = report.scheduledUpdate;
        if (report.firmwareVersion && !report.firmwareVersion->isEmpty())
            rt.reportedFirmwareVersion = report.firmwareVersion;
        // External power is passed on as true or as not known, never as false, and nothing is
        // marked when the report has no battery reading.
        if (report.hasBattery)
            _markSeen(id, report.batteryPercentage, report.usbConnected ? std::optional(true) : std::nullopt);
        const FrameRuntime now = _store.at(id);
        const auto iso = [](const std::optional<QDateTime>& t) {
            return t ? std::optional(isoTime(*t)) : std::nullopt;
        };
        _log(QStringLiteral("⏰ Frame %1 next check-in: %2, scheduled: %3")
                 .arg(id, iso(now.expectedCheckIn).value_or(QStringLiteral("unknown")),
                      iso(now.scheduledUpdate).value_or(QStringLiteral("unknown"))));
        if (report.expectedCheckIn)
            _saveSoon(); // kept with what was served, so a restart still knows when the frame is due
        _notify();
        Json answer = Json::object();
        answer["success"] = true;
        answer["next_check_in"] = jsonOrNull(iso(now.expectedCheckIn));
        answer["next_scheduled_update"] = jsonOrNull(iso(now.scheduledUpdate));
        return ServerReply::json(answer);
    } catch (const std::exception& e) {
        return refuse(QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ServerReply> ServerTransferService::_handleFirmware(ServerRequest request)
{
    const FirmwareQuery query = readFirmwareQuery(request.query);
    const QString& frame = query.frameId;
    if (auto refused = _refuseFrameId(frame))
        co_return *refused;
    // Works with the id as sent: it is not resolved, admitted or marked as used, so a download
    // changes no alias and adds no record. The URL handed out by _handleStatus already carries the
    // resolved id.
    const auto record = _registered(frame);
    std::optional<QString> recorded = record ? record->displayModelKey : std::nullopt;
    if (!recorded) {
        if (const FrameRuntime* rt = _store.find(frame))
            recorded = rt->reportedDisplayModel;
    }
    const std::optional<QString> panel = knownFramePanel(query.displayModel, recorded);
    const bool preview = record ? record->enablePreviewBuilds : false;
    _log(QStringLiteral("📥 Firmware download request from %1 (model: %2)")
             .arg(frame, panel.value_or(QStringLiteral("unknown"))));
    // Tested before the cache is asked, because the image to send is chosen by panel.
    if (!panel) {
        _log(QStringLiteral("❌ Firmware refused: %1 has not named its panel").arg(frame));
        co_return ServerReply::text(
            QStringLiteral("display_model unknown: no firmware is sent to a frame that has not named its panel"), 409);
    }
    FirmwareCacheService& firmwareCache = _firmware();
    const std::optional<QString> model = panel;
    QCoro::Task<std::optional<QByteArray>> reading = firmwareCache.serveableBytesFor(model, preview);
    QPointer<ServerTransferService> self(this);
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!self)
        co_return serverGone();
    // Bytes and version are both required, since the version goes out as a header; if either is
    // missing the answer is 404. In the log line a size of 1572864 bytes reads as 1.50 MB.
    const std::optional<QString> version = firmwareCache.serveableVersionFor(panel, preview);
    if (bytes && version) {
        _log(QStringLiteral("📤 Sending firmware v%1 (%2, %3 MB)")
                 .arg(*version, *panel, QString::number(double(bytes->size()) / 1048576.0, 'f', 2)));
        ServerReply reply;
        reply.contentType = "application/octet-stream";
        reply.headers.append({"X-Firmware-Version", version->toUtf8()});
        reply.headers.append({"X-Firmware-Model", panel->toUtf8()});
        reply.body = *bytes;
        co_return reply;
    }
    _log(QStringLiteral("❌ No firmware available for download (%1)").arg(*panel));
    co_return ServerReply::text(QStringLiteral("No firmware available"), 404);
}

QCoro::Task<> ServerTransferService::_registerFrame(QString incoming, int waitMs)
{
    const QString id = resolveFrameId(incoming);
    // A frame that already has an index keeps its place, so calling this again only marks it as
    // seen.
    if (_store.at(id).rotationIndex) {
        _markSeen(id, std::nullopt, std::nullopt);
        co_return;
    }
    if (_registered(id))
        _markSeen(id, std::nullopt, std::nullopt);
    else
        _log(QStringLiteral("Unknown frame %1 connected (not registered via onboarding)").arg(incoming));
    const QList<TaveloImageInfo> library = _preparer->library();
    if (library.isEmpty()) {
        // The index is set even without photos, so the next poll does not register the frame anew;
        // its pictures are prepared by the status route once there are candidates.
        _store.at(id).rotationIndex = 0;
        _log(QStringLiteral("Registered frame: %1 (no images yet)").arg(id));
        co_return;
    }
    const int n = static_cast<int>(library.size());
    QSet<int> held;
    int others = 0;
    const auto& frames = _store.frames();
    for (auto it = frames.constBegin(); it != frames.constEnd(); ++it) {
        if (it.value().rotationIndex && it.key() != id) {
            held.insert(*it.value().rotationIndex);
            ++others;
        }
    }
    // Each new frame starts at the lowest index no other frame stands at, so frames show different
    // photos: with 0 and 1 held, it gets 2. When all are held, the number of other frames decides:
    // 3 photos and 4 others give 4 % 3 = 1.
    int start = -1;
    for (int i = 0; i < n && start < 0; ++i) {
        if (!held.contains(i))
            start = i;
    }
    if (start < 0)
        start = others % n;
    _store.at(id).rotationIndex = start;
    const QString name = _nameFor(id);
    // One pass: a "%2" in a frame's name is text, not a place for a number.
    _log(
        QStringLiteral("Registered frame: %1 → image %2/%3").arg(name, QString::number(start + 1), QString::number(n)));
    _log(QStringLiteral("⏳ Processing first image for new frame %1...").arg(name));
    _preparer->prepareNextImageForFrame(id);
    QPointer<ServerTransferService> self(this);
    // ready says that the preparation ended within the limit, not that it produced a picture;
    // hence the extra look at hasPreparedImage below. A preparation that takes longer goes on
    // after this wait has ended.
    QCoro::Task<bool> waiting = _preparer->waitWhilePreparing(id, waitMs);
    const bool ready = co_await std::move(waiting);
    if (!self)
        co_return;
    if (!ready)
        _log(QStringLiteral("⏳ First image still processing for %1 (frame will retry)").arg(name));
    else if (hasPreparedImage(id))
        _log(QStringLiteral("✅ First image ready for %1").arg(name));
    else
        _log(QStringLiteral("⚠️ No picture could be prepared for %1").arg(name));
}

void ServerTransferService::invalidateFrameCache()
{
    // Reached through the refresh listener set in start(), so it runs when the sources report a
    // change, including during a refresh asked for over HTTP.
    _preparer->invalidate();
    _log(QStringLiteral("Invalidated frame cache (sources changed)"));
}

// ---------------------------------------------------------------------------
// Pictures: the preparer's

QList<TaveloImageInfo> ServerTransferService::getImagesForFrame(const QString& id) const
{
    return _preparer->getImagesForFrame(id);
}

std::optional<TaveloImageInfo>
ServerTransferService::selectNextImageForFrame(const QString& id, const QList<TaveloImageInfo>& images, int current)
{
    return _preparer->selectNextImageForFrame(id, images, current);
}

// Not a coroutine itself: the preparer's task is handed on as it is, for the caller to await or to
// drop.
QCoro::Task<> ServerTransferService::prepareNextImageForFrame(QString id)
{
    return _preparer->prepareNextImageForFrame(std::move(id));
}

QCoro::Task<> ServerTransferService::reprocessImageForFrame(QString id)
{
    return _preparer->reprocessImageForFrame(std::move(id));
}

// ---------------------------------------------------------------------------
// Saved state, actions, status

void ServerTransferService::_saveSoon() { saveState(); }

// Contains no co_await, and a QCoro task runs at once, so the save is finished when the call
// returns. That is why _saveSoon and _handleImage can drop the task. A failure is logged and not
// thrown.
QCoro::Task<> ServerTransferService::saveState()
{
    if (const auto failure = _store.save(Preferences::instance()))
        _log(QStringLiteral("⚠️ Error saving state: %1").arg(*failure));
    co_return;
}

QCoro::Task<> ServerTransferService::loadState()
{
    const FrameRuntimeStore::Loaded loaded = _store.load(Preferences::instance());
    // There are three outcomes: an error, a state that was found, and none saved yet, as on a
    // first start, which is not logged.
    if (loaded.error)
        _log(QStringLiteral("⚠️ Error loading state: %1").arg(*loaded.error));
    else if (loaded.found)
        _log(QStringLiteral("📂 Loaded state for %1 frame(s), %2 alias(es)").arg(loaded.frames).arg(loaded.aliases));
    co_return;
}

void ServerTransferService::queueWakeAction(const QString& frameId, const std::optional<QString>& reason)
{
    const QString why = reason.value_or(QStringLiteral("user_requested"));
    // Stored before the preparation starts. The next status poll of this frame sends the reason,
    // sets refresh and clears the action. The id is used as given, without resolving, so pass the
    // one the frame's state is kept under.
    _store.setPendingAction(frameId, PendingAction{PendingActionType::wake, why});
    _log(QStringLiteral("⏰ Queued wake action for %1: %2").arg(frameId, why));
    _preparer->prepareNextImageForFrame(frameId);
}

void ServerTransferService::queueNextImageAction(const QString& frameId)
{
    _store.setPendingAction(frameId, PendingAction{PendingActionType::nextImage, QStringLiteral("next_photo")});
    _log(QStringLiteral("⏰ Queued next image action for %1").arg(frameId));
    _preparer->prepareNextImageForFrame(frameId);
}

void ServerTransferService::_clearPendingAction(const QString& id)
{
    // The store gives the type only if an action was waiting, so clearing twice does no harm and
    // is logged once.
    if (const auto type = _store.clearPendingAction(id))
        _log(QStringLiteral("✓ Cleared pending action for %1 (was: %2)").arg(id, pendingActionTypeText(*type)));
}

std::optional<FrameServerStatus> ServerTransferService::getFrameStatus(const QString& frameId)
{
    // Resolving can store or drop aliases and move state, just as a poll does, so even asking for
    // a status may change how an id is mapped.
    const QString id = resolveFrameId(frameId);
    const FrameRuntime rt = _store.value(id);
    if (!rt.reportedFirmwareVersion) {
        QStringList known;
        const auto& frames = _store.frames();
        for (auto it = frames.constBegin(); it != frames.constEnd(); ++it) {
            if (it.value().reportedFirmwareVersion)
                known.append(it.key());
        }
        if (!known.isEmpty())
            qDebug().noquote() << QStringLiteral("[ServerTransfer] getFrameStatus(%1 → %2): no firmware. Known: %3")
                                      .arg(frameId, id, known.join(QStringLiteral(", ")));
    }
    // A frame that was neither served nor told its firmware has nothing to show yet; no value
    // tells this apart from a status with empty fields.
    if (!rt.lastServedImage && !rt.reportedFirmwareVersion)
        return std::nullopt;
    const int interval = getRefreshIntervalForFrame(id);
    const auto record = _registered(id);
    const QDateTime now = _now();
    std::optional<QDateTime> nextUpdate;
    const std::optional<QDateTime> expected =
        rt.expectedCheckIn ? rt.expectedCheckIn : (record ? record->nextCheckIn : std::nullopt);
    // A check-in the frame announced and then missed stays the due time: the
    // next slot from now would show a silent frame as on schedule for ever.
    const bool missed = expected && *expected <= now && !(rt.lastServedAt && *rt.lastServedAt >= *expected)
                        && !(record && record->lastSeen && *record->lastSeen >= *expected);
    // A schedule still ahead goes first, then the expected check-in, then a slot worked out from
    // the interval. Expected at 10:00, now 10:20 and last served and seen at 9:50: the check-in
    // was missed, so 10:00 is shown. Had the frame been seen at 10:01, the next slot would be
    // shown instead.
    if (rt.scheduledUpdate && *rt.scheduledUpdate > now)
        nextUpdate = rt.scheduledUpdate;
    else if (expected && (*expected > now || missed))
        nextUpdate = expected;
    else if (rt.lastServedAt || (record && record->currentDisplayTime))
        nextUpdate = nextSlotTime(interval, record, now);
    FrameServerStatus status;
    status.lastServedId = rt.lastServedId;
    status.lastCheckIn = rt.lastServedAt;
    status.nextUpdate = nextUpdate;
    status.currentImage = rt.lastServedImage;
    status.hasPendingAction = rt.pendingAction.has_value();
    status.firmwareVersion = rt.reportedFirmwareVersion;
    // The same test as settingsChanged in _handleStatus, so the window shows settings as pending
    // for as long as a poll would act on them; change both together.
    status.settingsPending = record && record->lastSettingsChangedAt
                             && (!rt.lastServedAt || *record->lastSettingsChangedAt > *rt.lastServedAt);
    return status;
}

std::optional<int> ServerTransferService::rotationIndexOf(const QString& id) const
{
    // Only looks the record up, so asking about an unknown id adds nothing to the store. The three
    // getters below work the same way.
    const FrameRuntime* rt = _store.find(id);
    return rt ? rt->rotationIndex : std::nullopt;
}

std::optional<QString> ServerTransferService::lastServedIdOf(const QString& id) const
{
    const FrameRuntime* rt = _store.find(id);
    return rt ? rt->lastServedId : std::nullopt;
}

bool ServerTransferService::hasPreparedImage(const QString& id) const
{
    const FrameRuntime* rt = _store.find(id);
    return rt && rt->preparedImage;
}

std::optional<PendingAction> ServerTransferService::pendingActionOf(const QString& id) const
{
    const FrameRuntime* rt = _store.find(id);
    return rt ? rt->pendingAction : std::nullopt;
}

// ---------------------------------------------------------------------------
// Status page and admin views

ServerReply ServerTransferService::_handleRoot()
{
    // Each arg call fills the lowest number left, so the calls must stay in the order of %1 to %4.
    // The address is HTML-escaped before it goes into the page.
    const QString html =
        QStringLiteral(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tavelo Local Server</title>\n"
            "<style>body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#1e2a33;"
            "color:#e8eef2;margin:40px}h1{color:#f5c542}.box{background:#2b3a45;border-radius:8px;padding:16px;"
            "margin:16px 0}code{background:#11191f;padding:2px 6px;border-radius:4px}</style></head><body>\n"
            "<h1>🖼️ Tavelo Local Server</h1>\n<div class=\"box\">\n"
            "<p><strong>Status:</strong> Running</p>\n"
            "<p><strong>Photos:</strong> %1 images</p>\n"
            "<p><strong>Orientation:</strong> %2</p>\n"
            "<p><strong>Frames:</strong> %3 connected</p>\n</div>\n"
            "<h2>API Endpoints</h2>\n<ul>\n"
            "<li><code>GET /api/status</code> - Check for updates</li>\n"
            "<li><code>GET /api/image</code> - Fetch processed binary</li>\n"
            "<li><code>POST /api/next</code> - Skip to next image</li>\n"
            "<li><code>POST /api/refresh</code> - Rescan image sources</li>\n</ul>\n"
            "<p>Configure your frame to poll: <code>%4</code></p>\n</body></html>\n")
            .arg(_preparer->library().size())
            .arg(defaultOrientation())
            .arg(frameCount())
            .arg(serverUrl().toHtmlEscaped());
    ServerReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = html.toUtf8();
    return reply;
}

ServerReply ServerTransferService::_handleAdminStatus()
{
    const QDateTime now = _now();
    Json answer = Json::object();
    answer["version"] = "1.4.30";
    // A constant, since this answer can only be read from a server that is running.
    answer["running"] = true;
    answer["is_running"] = true;
    answer["port"] = port();
    answer["sources_count"] = _sources->sources().size();
    answer["frames_count"] = frameManager ? frameManager->frameCount() : 0;
    answer["total_images"] = _preparer->library().size();
    answer["server_time"] = toStd(isoTime(now));
    answer["timezone_offset_seconds"] = now.offsetFromUtc();
    answer["timezone_name"] = toStd(now.timeZoneAbbreviation());
    return ServerReply::json(answer);
}

Json ServerTransferService::_adminFrameJson(const FrameConfig& frame, bool withFirmware) const
{
    Json json = frame.toJson();
    // The frame's record holds this password in its JSON form; it is taken out here so that
    // neither admin view sends it.
    json.erase("apPassword");
    const FrameRuntime* rt = _store.find(frame.id);
    if (withFirmware && rt && rt->reportedFirmwareVersion)
        json["firmware_version"] = toStd(*rt->reportedFirmwareVersion);
    // What was served last replaces the display fields of the record. The local path is preferred
    // to the remote URL, and the name is taken from the same one; with neither, the path is null
    // and the name is empty.
    if (rt && rt->lastServedImage) {
        const TaveloImageInfo& image = *rt->lastServedImage;
        const std::optional<QString> path = image.localPath ? image.localPath : image.remoteUrl;
        json["currentDisplayPath"] = jsonOrNull(path);
        json["currentDisplayName"] = toStd(path ? fileNameOfPath(*path) : QString());
        if (rt->lastServedAt)
            json["currentDisplayTime"] = toStd(isoTime(rt->lastServedAt->toLocalTime()));
    }
    return json;
}

ServerReply ServerTransferService::_handleAdminFrames()
{
    Json list = Json::array();
    if (frameManager) {
        for (const auto& frame : frameManager->frames())
            list.push_back(_adminFrameJson(frame, true));
    }
    Json answer = Json::object();
    answer["frames"] = list;
    return ServerReply::json(answer);
}

ServerReply ServerTransferService::_handleAdminFrame(const ServerRequest& request)
{
    const QString id = adminFrameId(request.path);
    // Anything but GET is answered before the frame is looked up, so an unknown id gets 405 here
    // and not 404.
    if (request.method != QLatin1String("GET")) {
        ServerReply reply;
        reply.status = 405;
        return reply;
    }
    const auto frame = _registered(id);
    if (!frame)
        return ServerReply::text(QStringLiteral("Frame not found"), 404);
    // Leaves out the reported firmware version, which the list of all frames includes.
    const Json json = _adminFrameJson(*frame, false);
    const auto battery = jsonFind(json, "battery_percentage");
    logLine(QStringLiteral("AdminAPI"),
            QStringLiteral("GET frame %1: battery=%2, usb=%3, json_battery=%4")
                .arg(id, frame->batteryPercentage ? QString::number(*frame->batteryPercentage) : QStringLiteral("null"),
                     frame->usbPowerConnected ? boolText(*frame->usbPowerConnected) : QStringLiteral("null"),
                     battery ? QString::fromStdString(battery->dump()) : QStringLiteral("null")));
    return ServerReply::json(json);
}

ServerReply ServerTransferService::_handleAdminSources()
{
    Json list = Json::array();
    for (const auto& source : _sources->sources()) {
        Json entry = Json::object();
        // The type serves as the id as well, so two sources of one type would carry the same id in
        // this list.
        entry["id"] = toStd(source->sourceType());
        entry["type"] = toStd(source->sourceType());
        entry["name"] = toStd(source->name());
        entry["is_configured"] = source->isConfigured();
        list.push_back(entry);
    }
    Json answer = Json::object();
    answer["sources"] = list;
    return ServerReply::json(answer);
}

ServerReply ServerTransferService::_handleAdminLogs(const ServerRequest& request)
{
    const int limit = readLogsQuery(request.query).limit;
    if (limit < 0) {
        Json refused = Json::object();
        refused["error"] = "limit must not be negative";
        return ServerReply::json(refused, 400);
    }
    // Takes the newest lines: of 200 with a limit of 50, mid(150) gives the last 50. A limit of
    // 500 would start at -300, which max raises to 0, so all lines are sent; a limit of 0 gives an
    // empty list.
    const QStringList lines = _logLines.mid(std::max<qsizetype>(0, _logLines.size() - limit));
    Json logs = Json::array();
    for (const QString& line : lines)
        logs.push_back(toStd(line));
    Json answer = Json::object();
    answer["logs"] = logs;
    return ServerReply::json(answer);
}

} // namespace tavelo

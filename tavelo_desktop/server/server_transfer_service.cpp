#include "tavelo_desktop/server/server_transfer_service.h"

#include "tavelo_desktop/server/server_photo_http.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/utils/ai_enhanced_copies.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/services/firmware_offer_rules.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QUrl>

#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace tavelo {

namespace {

const QString kLocal = QStringLiteral("local-");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString orNull(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }
Json jsonOrNull(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(nullptr); }

// encodeURIComponent: everything but letters, digits and -_.!~*'() escaped.
QByteArray uriComponent(const QString& text) { return QUrl::toPercentEncoding(text, "!~*'()"); }

// A header value from a peer's text: control characters (a line break would
// start a header of the peer's choosing) go out percent-encoded.
QByteArray headerValue(const QString& text)
{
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

QString fileNameOf(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString normalisedPath(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

// Printable ASCII only: anything else becomes a blank.
QString printableAscii(const QString& text)
{
    QString out = text;
    for (auto& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() > 0x7E)
            ch = QLatin1Char(' ');
    }
    return out;
}

Json imageInfoJson(const TaveloImageInfo& image)
{
    Json json = Json::object();
    json["id"] = toStd(image.id);
    json["source"] = toStd(image.source);
    json["localPath"] = jsonOrNull(image.localPath);
    json["remoteUrl"] = jsonOrNull(image.remoteUrl);
    return json;
}

} // namespace

QString pendingActionTypeText(PendingActionType type)
{
    return type == PendingActionType::wake ? QStringLiteral("_PendingActionType.wake")
                                           : QStringLiteral("_PendingActionType.nextImage");
}

PictureProcessor einkPictureProcessor()
{
    return [](QByteArray encoded, PictureJob job) -> QCoro::Task<QByteArray> {
        if (job.kind == PictureJob::Kind::aiEnhanced) {
            std::optional<CustomCrop> crop;
            std::optional<std::string> dithering = std::string("jarvis");
            EinkSettingsValues values;
            values.blackAndWhite = job.blackAndWhite;
            QCoro::Task<QByteArray> task =
                EinkAppProcessor::processWithSettings(encoded, job.landscape, crop, dithering, values);
            QByteArray result = co_await std::move(task);
            co_return result;
        }
        if (job.kind == PictureJob::Kind::withSettings && job.settings) {
            const EnhancementProcessingArguments arguments = job.settings->processingArguments(job.landscape);
            QCoro::Task<QByteArray> task =
                EinkAppProcessor::processWithSettings(encoded, job.landscape, arguments, job.blackAndWhite);
            QByteArray result = co_await std::move(task);
            co_return result;
        }
        EinkProcessOptions options;
        options.blackAndWhite = job.blackAndWhite;
        QCoro::Task<QByteArray> task = EinkAppProcessor::process(encoded, job.landscape, options);
        QByteArray result = co_await std::move(task);
        co_return result;
    };
}

ServerReply ServerReply::json(const Json& value, int status)
{
    ServerReply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = dumpJsonBytes(value);
    return reply;
}

ServerReply ServerReply::text(const QString& text, int status)
{
    ServerReply reply;
    reply.status = status;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = text.toUtf8();
    return reply;
}

bool ServerTransferService::FrameRuntime::empty() const
{
    return !rotationIndex && !lastServedId && !lastServedAt && !lastServedImage && !preparedImage && !preparedImageInfo
           && !reportedFirmwareVersion && !reportedDisplayModel && !expectedCheckIn && !scheduledUpdate
           && !pendingAction;
}

// ---------------------------------------------------------------------------
// Lifecycle

ServerTransferService::ServerTransferService(QObject* parent) : ServerTransferService(Options{}, parent) {}

ServerTransferService::ServerTransferService(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _clock(_options.clock ? _options.clock : &Clock::system()),
      _sources(_options.sources ? _options.sources : &ImageSourceManager::instance()),
      _exclusions(_options.exclusions ? _options.exclusions : &ImageExclusionService::instance()),
      _random(_options.random ? _options.random : systemRandomInt()),
      _processor(_options.processor ? _options.processor : einkPictureProcessor())
{
}

ServerTransferService::~ServerTransferService()
{
    if (_refreshListenerId)
        _sources->removeRefreshListener(_refreshListenerId);
}

QString ServerTransferService::serverUrl() const
{
    return QStringLiteral("http://%1:%2").arg(_localAddress).arg(_options.port);
}

int ServerTransferService::frameCount() const
{
    int count = 0;
    for (const auto& rt : _frames) {
        if (rt.rotationIndex)
            ++count;
    }
    return count;
}

int ServerTransferService::addListener(std::function<void()> listener)
{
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
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners)
        listener();
}

QCoro::Task<> ServerTransferService::start()
{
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
    try {
        auto http = std::make_unique<PhotoServerHttp>(
            [this](ServerRequest request) { return handleRequest(std::move(request)); });
        http->onError = [this](const QString& error) { _log(QStringLiteral("Server error: ") + error); };
        http->listenOn(_options.address, _options.port);
        _http = std::move(http);
        {
            QCoro::Task<QString> resolving = getLocalIPAsync();
            co_await std::move(resolving);
        }
        _setStatus(QStringLiteral("Server started on ") + serverUrl());
        _refreshListenerId = _sources->addRefreshListener([this] { invalidateFrameCache(); });
        // Hidden photos stay off the frames even before the library screen opens.
        {
            QCoro::Task<> loading = _exclusions->load();
            co_await std::move(loading);
        }
        {
            QCoro::Task<> refreshing = _sources->refreshAllSources();
            co_await std::move(refreshing);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    _starting = false;
    if (!failure.isNull()) {
        _setStatus(QStringLiteral("Failed to start server: ") + failure);
        if (_refreshListenerId) {
            _sources->removeRefreshListener(_refreshListenerId);
            _refreshListenerId = 0;
        }
        _http.reset();
        throw std::runtime_error(failure.toStdString());
    }
}

QCoro::Task<> ServerTransferService::stop()
{
    if (!isRunning())
        co_return;
    if (_refreshListenerId) {
        _sources->removeRefreshListener(_refreshListenerId);
        _refreshListenerId = 0;
    }
    _http.reset(); // cuts open connections
    ++_stops;
    _setStatus(QStringLiteral("Server stopped"));
}

std::optional<QString> ServerTransferService::lanAddressIn(const QList<QHostAddress>& addresses)
{
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal())
            return address.toString();
    }
    return std::nullopt;
}

QCoro::Task<QString> ServerTransferService::getLocalIPAsync()
{
    if (const auto found = lanAddressIn(QNetworkInterface::allAddresses()))
        _localAddress = *found;
    QString result = _localAddress;
    co_return result;
}

void ServerTransferService::_log(const QString& message)
{
    const QString line =
        QStringLiteral("[") + _now().time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + message;
    logLine(QStringLiteral("ServerTransfer"), line);
    _logLines.append(line);
    while (_logLines.size() > kMaxLogLines)
        _logLines.removeFirst();
    if (onLog)
        onLog(line);
}

void ServerTransferService::_setStatus(const QString& text)
{
    if (onLog)
        onLog(text);
}

QDateTime ServerTransferService::_now() const { return _clock->now(); }
QDateTime ServerTransferService::_nowUtc() const { return _clock->now().toUTC(); }

// The frame's pinned picture path, trimmed; none when unset or blank.
static std::optional<QString> pinnedPathOf(const std::optional<FrameConfig>& record)
{
    if (!record || !record->pinnedImagePath)
        return std::nullopt;
    const QString path = record->pinnedImagePath->trimmed();
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

// The same list, not just equal contents: held lists are never changed in place.
static bool sameList(const QList<TaveloImageInfo>& a, const QList<TaveloImageInfo>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

QList<TaveloImageInfo> ServerTransferService::_library() const
{
    const QList<TaveloImageInfo> all = _sources->allImages();
    const quint64 revision = _exclusions->revision();
    if (_libraryRevision == revision && sameList(all, _libraryFrom))
        return _libraryShown;
    QList<TaveloImageInfo> images = all;
    images.removeIf([this](const TaveloImageInfo& image) { return _isHidden(image); });
    _libraryFrom = all;
    _libraryShown = images;
    _libraryRevision = revision;
    return images;
}

bool ServerTransferService::_isHidden(const TaveloImageInfo& image) const
{
    return _exclusions->isExcluded(image.localPath ? *image.localPath : image.id);
}

ServerTransferService::FrameRuntime& ServerTransferService::_rt(const QString& id) { return _frames[id]; }

const ServerTransferService::FrameRuntime* ServerTransferService::_rtIf(const QString& id) const
{
    const auto it = _frames.constFind(id);
    return it == _frames.constEnd() ? nullptr : &it.value();
}

std::optional<FrameConfig> ServerTransferService::_registered(const QString& id) const
{
    return frameManager ? frameManager->getFrame(id) : std::nullopt;
}

std::optional<FrameConfig> ServerTransferService::_recordFor(const QString& id)
{
    if (auto frame = _registered(id))
        return frame;
    return findFrameByIdSuffix(id);
}

QString ServerTransferService::_nameFor(const QString& id) const
{
    if (const auto frame = _registered(id))
        return frame->displayName();
    return id;
}

// ---------------------------------------------------------------------------
// Router

QCoro::Task<ServerReply> ServerTransferService::handleRequest(ServerRequest request)
{
    _log(QStringLiteral("%1 %2 from %3").arg(request.method, request.path, request.remoteAddress));
    const QString path = request.path;
    const auto is = [&path](const char* withApi) {
        const QString full = QString::fromLatin1(withApi);
        return path == full || path == full.mid(4);
    };
    QPointer<ServerTransferService> self(this);
    std::exception_ptr failure;
    try {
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
    qDebug().noquote() << "Stack: (not available)";
    co_return ServerReply::text(QStringLiteral("Error: ") + printableAscii(exceptionText(error)), 500);
}

// ---------------------------------------------------------------------------
// Frame identity

QString ServerTransferService::resolveFrameId(const QString& incoming) { return _resolve(incoming, 0); }

QString ServerTransferService::_resolve(const QString& incoming, int depth)
{
    // 1. Registered under its own identifier.
    if (_registered(incoming)) {
        const auto alias = _aliases.constFind(incoming);
        if (alias != _aliases.constEnd()) {
            const QString old = alias.value();
            _aliases.remove(incoming);
            _log(QStringLiteral(
                     "🩹 Dropped alias %1 → %2 — %1 is now a registered frame and must resolve to itself")
                     .arg(incoming, old));
            _saveSoon();
        }
        return incoming;
    }
    // 2. Aliased.
    const auto alias = _aliases.constFind(incoming);
    if (alias != _aliases.constEnd() && depth == 0) {
        const QString target = alias.value();
        if (incoming.startsWith(kLocal)) {
            if (const auto hardware = findFrameByIdSuffix(incoming); hardware && hardware->id != target) {
                _aliases[incoming] = hardware->id;
                _log(QStringLiteral(
                         "🩹 Alias %1 → %2 contradicts hardware (%3) — rebinding and moving runtime state")
                         .arg(incoming, target, hardware->id));
                _moveFrameRuntimeState(target, hardware->id);
                _saveSoon();
                return hardware->id;
            }
        }
        if (!frameManager || _registered(target))
            return target;
        for (auto it = _aliases.begin(); it != _aliases.end();) {
            it = it.value() == target ? _aliases.erase(it) : std::next(it);
        }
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
        _aliases[incoming] = frame->id;
        _log(QStringLiteral("Mapped frame %1 → %2").arg(incoming, frame->id));
        return frame->id;
    }
    // 4. "default".
    if (incoming == QLatin1String("default")) {
        if (frameManager && frameManager->frameCount() > 0) {
            for (const auto& frame : frameManager->frames()) {
                if (frame.id == QLatin1String("default"))
                    continue;
                _aliases[incoming] = frame.id;
                _log(QStringLiteral("Mapped frame default → %1 (first registered frame)").arg(frame.id));
                return frame.id;
            }
        } else {
            QStringList served;
            for (auto it = _frames.constBegin(); it != _frames.constEnd(); ++it) {
                if (it.key() != QLatin1String("default") && it.value().lastServedId)
                    served.append(it.key());
            }
            if (served.size() == 1) {
                _aliases[incoming] = served.first();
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
    const QString key = identifier.startsWith(kLocal) && identifier.size() > 6 ? identifier.right(6) : identifier;
    for (const auto& frame : frames) {
        if (frame.id == key || frame.id.endsWith(key) || key.endsWith(frame.id))
            return frame;
    }
    bool hex =
        key.size() >= 2 && isxdigit(key.at(key.size() - 1).toLatin1()) && isxdigit(key.at(key.size() - 2).toLatin1());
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
    const QList<QString> targets = _aliases.values();
    if (frameManager) {
        for (const auto& frame : frameManager->frames()) {
            const auto* rt = _rtIf(frame.id);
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
    if (candidates.size() == 1) {
        const QString target = candidates.first();
        _aliases[incoming] = target;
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
    if (from == to)
        return;
    const auto it = _frames.find(from);
    if (it != _frames.end()) {
        const FrameRuntime source = it.value();
        _frames.erase(it);
        FrameRuntime& target = _frames[to];
        const auto move = [](auto& dst, const auto& src) {
            if (src)
                dst = src;
        };
        move(target.rotationIndex, source.rotationIndex);
        move(target.lastServedId, source.lastServedId);
        move(target.lastServedAt, source.lastServedAt);
        move(target.lastServedImage, source.lastServedImage);
        move(target.preparedImage, source.preparedImage);
        move(target.preparedImageInfo, source.preparedImageInfo);
        move(target.reportedFirmwareVersion, source.reportedFirmwareVersion);
        move(target.reportedDisplayModel, source.reportedDisplayModel);
        move(target.expectedCheckIn, source.expectedCheckIn);
        move(target.scheduledUpdate, source.scheduledUpdate);
        move(target.pendingAction, source.pendingAction);
        if (source.lastServedImage) {
            _servedOrder.removeAll(from);
            if (!_servedOrder.contains(to))
                _servedOrder.append(to);
        }
    }
    _log(QStringLiteral("🚚 Moved runtime state %1 → %2").arg(from, to));
}

QString ServerTransferService::getOrientationForFrame(const QString& id)
{
    const auto frame = _recordFor(id);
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
    if (frameManager && frameManager->getFrame(id))
        frameManager->markSeen(id, battery, usb);
}

// ---------------------------------------------------------------------------
// Poll routes

QCoro::Task<ServerReply> ServerTransferService::_handleStatus(ServerRequest request)
{
    const QUrlQuery& query = request.query;
    QString incoming = query.queryItemValue(QStringLiteral("frame_id"), QUrl::FullyDecoded);
    if (!query.hasQueryItem(QStringLiteral("frame_id")) || incoming.trimmed().isEmpty())
        incoming = QStringLiteral("default");
    std::optional<int> battery;
    if (query.hasQueryItem(QStringLiteral("battery"))) {
        bool ok = false;
        const int value = query.queryItemValue(QStringLiteral("battery")).toInt(&ok);
        if (ok)
            battery = value;
    }
    const bool usb = query.queryItemValue(QStringLiteral("usb")) == QLatin1String("1");
    const std::optional<QString> firmware =
        query.hasQueryItem(QStringLiteral("firmware_version"))
            ? std::optional(query.queryItemValue(QStringLiteral("firmware_version"), QUrl::FullyDecoded))
            : std::nullopt;
    const std::optional<QString> model =
        query.hasQueryItem(QStringLiteral("display_model"))
            ? std::optional(query.queryItemValue(QStringLiteral("display_model"), QUrl::FullyDecoded))
            : std::nullopt;

    const QString id = resolveFrameId(incoming);
    QPointer<ServerTransferService> self(this);
    if (firmware && !firmware->isEmpty()) {
        _rt(id).reportedFirmwareVersion = *firmware;
        _log(QStringLiteral("📱 Stored firmware v%1 for frame %2 (incoming: %3)").arg(*firmware, id, incoming));
    }
    if (model && !model->isEmpty()) {
        _rt(id).reportedDisplayModel = *model;
        if (auto frame = _registered(id); frame && frame->displayModelKey != *model) {
            FrameConfigChanges changes;
            changes.displayModelKey = *model;
            FrameConfig updated = frame->copyWith(changes);
            // The registry holds the new model even when the store refuses it;
            // the frame still gets its answer.
            QCoro::Task<std::optional<QString>> saving = frameManager->updateFrameHeld(updated);
            const std::optional<QString> failure = co_await std::move(saving);
            if (!self)
                co_return serverGone();
            if (!failure)
                _log(QStringLiteral("📐 Frame %1 display model: %2 (saved to config)").arg(id, *model));
            else
                _log(QStringLiteral("❌ Frame %1 display model: %2 (not saved: %3)").arg(id, *model, *failure));
        }
    }
    _dropOutdatedPicture(id);
    if (!_rt(id).rotationIndex) {
        QString registering = incoming;
        QCoro::Task<> registration = _registerFrame(registering);
        co_await std::move(registration);
        if (!self)
            co_return serverGone();
    }
    if (!_rt(id).preparedImage) {
        if (pinnedPathOf(_recordFor(id)) || !_library().isEmpty())
            prepareNextImageForFrame(id);
    }
    const QList<TaveloImageInfo> library = _library();
    const int imageCount = static_cast<int>(library.size());
    _markSeen(id, battery, usb);

    const QString orientation = getOrientationForFrame(id);
    int interval = getRefreshIntervalForFrame(id);
    const bool awake = shouldFrameBeAwake(id);
    const auto [wakeStart, wakeEnd] = getWakeHoursForFrame(id);

    const FrameRuntime rt = _rt(id);
    const bool hasImage = rt.preparedImage.has_value();
    std::optional<QString> nextImageId;
    if (rt.preparedImageInfo) {
        nextImageId = rt.preparedImageInfo->id;
    } else if (const auto atIndex = _pictureAtIndex(id)) {
        nextImageId = atIndex->id;
    }
    const std::optional<QString> lastServed = rt.lastServedId;
    const std::optional<PendingAction> pending = rt.pendingAction;
    const bool hasPending = pending.has_value();
    const auto registered = _registered(id);
    const bool settingsChanged = registered && registered->lastSettingsChangedAt
                                 && (!rt.lastServedAt || *registered->lastSettingsChangedAt > *rt.lastServedAt);
    const bool refresh =
        (hasImage && nextImageId != lastServed && awake) || hasPending || (hasImage && settingsChanged);
    const bool wake = refresh;

    // Firmware offer.
    const bool preview = registered ? registered->enablePreviewBuilds : false;
    const std::optional<QString> recordedPanel =
        registered && registered->displayModelKey ? registered->displayModelKey : rt.reportedDisplayModel;
    const std::optional<QString> panel = knownFramePanel(model, recordedPanel);
    std::optional<QString> current = rt.reportedFirmwareVersion;
    if (!current && registered)
        current = registered->lastKnownFirmwareVersion;
    FirmwareCacheService& firmwareCache = _options.firmware ? *_options.firmware : FirmwareCacheService::instance();
    const std::optional<QString> offered = firmwareCache.updateForFrame(panel, current, preview);
    if (offered)
        _log(QStringLiteral("📦 Firmware update available for %1: v%2 → v%3 (preview=%4)")
                 .arg(id, orNull(current), *offered, boolText(preview)));

    if (!hasImage && imageCount > 0)
        interval = 1;
    _log(QStringLiteral("Status for %1: hasImage=%2, lastServed=%3, nextImage=%4, pendingWake=%5 → wake=%6, refresh=%7")
             .arg(id, boolText(hasImage), orNull(lastServed), orNull(nextImageId), boolText(hasPending), boolText(wake),
                  boolText(refresh)));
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
    if (offered && panel) {
        answer["firmware_download_url"] = toStd(firmwareDownloadUrl(id, *panel));
    } else {
        answer["firmware_download_url"] = nullptr;
    }
    co_return ServerReply::json(answer);
}

QCoro::Task<ServerReply> ServerTransferService::_handleImage(ServerRequest request)
{
    const QString incoming = request.query.hasQueryItem(QStringLiteral("frame_id"))
                                 ? request.query.queryItemValue(QStringLiteral("frame_id"), QUrl::FullyDecoded)
                                 : QStringLiteral("default");
    const QString id = resolveFrameId(incoming);
    _dropOutdatedPicture(id);
    QPointer<ServerTransferService> self(this);
    const quint64 stops = _stops;
    for (int attempt = 0; attempt < _options.imageWaitSeconds; ++attempt) {
        if (_rt(id).preparedImage || _library().isEmpty())
            break;
        const auto second = std::chrono::seconds(1);
        co_await QCoro::sleepFor(second);
        // Stopping cut the frame's connection: its picture stays for its next fetch.
        if (!self || _stops != stops)
            co_return serverGone();
    }
    FrameRuntime& rt = _rt(id);
    if (!rt.preparedImage)
        co_return ServerReply::text(QStringLiteral("No image available for frame %1").arg(id), 404);

    // Taken, written and recorded in one step: a prepared picture is served once.
    const QByteArray bytes = *rt.preparedImage;
    const std::optional<TaveloImageInfo> info = rt.preparedImageInfo;
    const QString imageId = info ? info->id : QStringLiteral("unknown");
    ServerReply reply;
    reply.contentType = "application/octet-stream";
    reply.headers.append({"X-Image-ID", uriComponent(imageId)});
    reply.headers.append({"X-Frame-ID", headerValue(id)});
    reply.body = bytes;
    _log(QStringLiteral("Served to %1: %2 (%3 bytes)").arg(_nameFor(id), imageId, QString::number(bytes.size())));
    ++_imagesServed;
    if (onImageServed)
        onImageServed(imageId);
    rt.lastServedId = imageId;
    rt.lastServedAt = _now();
    rt.lastServedImage = info;
    if (info && !_servedOrder.contains(id))
        _servedOrder.append(id);
    rt.preparedImage.reset();
    rt.preparedImageInfo.reset();
    rt.preparedSettings.reset();
    rt.scheduledUpdate = _nowUtc().addSecs(qint64(getRefreshIntervalForFrame(id)) * 60);
    _notify();
    saveState();
    prepareNextImageForFrame(id);
    co_return reply;
}

QCoro::Task<ServerReply> ServerTransferService::_handleNext(ServerRequest request)
{
    const QString incoming = request.query.hasQueryItem(QStringLiteral("frame_id"))
                                 ? request.query.queryItemValue(QStringLiteral("frame_id"), QUrl::FullyDecoded)
                                 : QStringLiteral("default");
    const QString id = resolveFrameId(incoming);
    QPointer<ServerTransferService> self(this);
    QCoro::Task<> preparing = prepareNextImageForFrame(id);
    co_await std::move(preparing);
    if (!self)
        co_return serverGone();
    const std::optional<TaveloImageInfo> next = _pictureAtIndex(id);
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["next"] = next ? Json(toStd(next->id)) : Json(nullptr);
    co_return ServerReply::json(answer);
}

QCoro::Task<ServerReply> ServerTransferService::_handleRefresh()
{
    QPointer<ServerTransferService> self(this);
    {
        QCoro::Task<> refreshing = _sources->refreshAllSources();
        co_await std::move(refreshing);
    }
    if (!self)
        co_return serverGone();
    invalidateFrameCache();
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["image_count"] = _library().size();
    co_return ServerReply::json(answer);
}

ServerReply ServerTransferService::_handleTime()
{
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
    const QString id = resolveFrameId(request.path.mid(request.path.lastIndexOf(QLatin1Char('/')) + 1));
    try {
        const auto body = parseJson(request.body);
        if (!body || !body->is_object())
            throw std::invalid_argument("body is not a JSON object");
        const auto number = [&body](const char* key) -> std::optional<double> {
            const auto it = body->find(key);
            if (it == body->end() || it->is_null())
                return std::nullopt;
            if (!it->is_number())
                throw std::invalid_argument(std::string(key) + " is not a number");
            return it->get<double>();
        };
        const auto epoch = [](double seconds) {
            if (!(seconds > -62135596800.0 && seconds < 253402300800.0))
                throw std::out_of_range("time out of range");
            return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
        };
        std::optional<QDateTime> expected;
        std::optional<QDateTime> scheduled;
        if (const auto at = number("next_check_in_timestamp"))
            expected = epoch(*at);
        else if (const auto sleep = number("sleep_duration"))
            expected = epoch(double(_nowUtc().toSecsSinceEpoch()) + std::trunc(*sleep)); // range checked there
        if (const auto at = number("next_scheduled_update_timestamp"))
            scheduled = epoch(*at);
        std::optional<QString> firmware;
        if (const auto it = body->find("firmware_version"); it != body->end() && !it->is_null()) {
            if (!it->is_string())
                throw std::invalid_argument("firmware_version is not a text");
            firmware = fromStd(it->get<std::string>());
        }
        std::optional<Json> battery;
        if (const auto it = body->find("battery"); it != body->end() && !it->is_null()) {
            if (!it->is_object())
                throw std::invalid_argument("battery is not an object");
            battery = *it;
        }
        std::optional<int> percentage;
        bool usb = false;
        if (battery) {
            if (const auto it = battery->find("percentage"); it != battery->end() && !it->is_null()) {
                if (!it->is_number())
                    throw std::invalid_argument("percentage is not a number");
                percentage = wholePartAsInt(it->get<double>());
                if (!percentage)
                    throw std::out_of_range("percentage out of range");
            }
            if (const auto it = battery->find("usb_connected"); it != battery->end() && !it->is_null()) {
                if (!it->is_boolean())
                    throw std::invalid_argument("usb_connected is not a truth value");
                usb = it->get<bool>();
            }
        }
        FrameRuntime& rt = _rt(id);
        if (expected)
            rt.expectedCheckIn = expected;
        if (scheduled)
            rt.scheduledUpdate = scheduled;
        if (firmware && !firmware->isEmpty())
            rt.reportedFirmwareVersion = firmware;
        if (battery)
            _markSeen(id, percentage, usb ? std::optional(true) : std::nullopt);
        const FrameRuntime now = _rt(id);
        const auto iso = [](const std::optional<QDateTime>& t) {
            return t ? std::optional(isoTime(*t)) : std::nullopt;
        };
        _log(QStringLiteral("⏰ Frame %1 next check-in: %2, scheduled: %3")
                 .arg(id, iso(now.expectedCheckIn).value_or(QStringLiteral("unknown")),
                      iso(now.scheduledUpdate).value_or(QStringLiteral("unknown"))));
        _notify();
        Json answer = Json::object();
        answer["success"] = true;
        answer["next_check_in"] = jsonOrNull(iso(now.expectedCheckIn));
        answer["next_scheduled_update"] = jsonOrNull(iso(now.scheduledUpdate));
        return ServerReply::json(answer);
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        _log(QStringLiteral("❌ Error handling set_next_checkin for %1: %2").arg(id, error));
        Json answer = Json::object();
        answer["error"] = toStd(error);
        return ServerReply::json(answer, 400);
    }
}

QCoro::Task<ServerReply> ServerTransferService::_handleFirmware(ServerRequest request)
{
    const QString frame = request.query.hasQueryItem(QStringLiteral("frame_id"))
                              ? request.query.queryItemValue(QStringLiteral("frame_id"), QUrl::FullyDecoded)
                              : QStringLiteral("unknown");
    const auto record = _registered(frame);
    const std::optional<QString> reported =
        request.query.hasQueryItem(QStringLiteral("display_model"))
            ? std::optional(request.query.queryItemValue(QStringLiteral("display_model"), QUrl::FullyDecoded))
            : std::nullopt;
    std::optional<QString> recorded = record ? record->displayModelKey : std::nullopt;
    if (!recorded) {
        if (const auto* rt = _rtIf(frame))
            recorded = rt->reportedDisplayModel;
    }
    const std::optional<QString> panel = knownFramePanel(reported, recorded);
    const bool preview = record ? record->enablePreviewBuilds : false;
    _log(QStringLiteral("📥 Firmware download request from %1 (model: %2)")
             .arg(frame, panel.value_or(QStringLiteral("unknown"))));
    if (!panel) {
        _log(QStringLiteral("❌ Firmware refused: %1 has not named its panel").arg(frame));
        co_return ServerReply::text(
            QStringLiteral("display_model unknown: no firmware is sent to a frame that has not named its panel"), 409);
    }
    FirmwareCacheService& firmwareCache = _options.firmware ? *_options.firmware : FirmwareCacheService::instance();
    const std::optional<QString> model = panel;
    QCoro::Task<std::optional<QByteArray>> reading = firmwareCache.serveableBytesFor(model, preview);
    QPointer<ServerTransferService> self(this);
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!self)
        co_return serverGone();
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

// ---------------------------------------------------------------------------
// Picture choice and preparation

QList<TaveloImageInfo> ServerTransferService::getImagesForFrame(const QString& id) const
{
    const QList<TaveloImageInfo> library = _library();
    const auto frame = _registered(id);
    if (!frame || frame->sourceConfigs.isEmpty())
        return library;
    QList<FrameSourceConfig> configs = frame->activeSourceConfigs(_now());
    if (configs.isEmpty())
        configs = frame->enabledSourceConfigs();
    if (configs.isEmpty())
        return library;
    QList<std::pair<QString, OptionalJson>> filters;
    for (const auto& config : configs)
        filters.append({config.sourceType, config.config});
    FramePictures& held = _framePictures[id];
    if (sameList(held.library, library) && held.filters == filters)
        return held.kept;
    QList<TaveloImageInfo> kept;
    for (const auto& image : library) {
        for (const auto& config : configs) {
            if (imageMatchesSource(image, config)) {
                kept.append(image);
                break;
            }
        }
    }
    held = FramePictures{library, filters, kept};
    return kept;
}

std::optional<TaveloImageInfo>
ServerTransferService::selectNextImageForFrame(const QString& id, const QList<TaveloImageInfo>& images, int current)
{
    if (images.isEmpty())
        return std::nullopt;
    const auto frame = _registered(id);
    if (frame && !frame->sourceConfigs.isEmpty()) {
        const QList<FrameSourceConfig> active = frame->activeSourceConfigs(_now());
        const bool anyWeight = std::any_of(active.begin(), active.end(), [](const auto& c) { return c.weight > 0; });
        if (!active.isEmpty() && anyWeight) {
            if (const auto index = weightedDraw(images, active, _random))
                return images[*index];
        }
    }
    const int n = static_cast<int>(images.size());
    return images[((current + 1) % n + n) % n];
}

std::optional<TaveloImageInfo> ServerTransferService::_findImageByPath(const QString& id, const QString& path) const
{
    if (path.isEmpty())
        return std::nullopt;
    const QString wanted = normalisedPath(path);
    const QString wantedName = fileNameOf(path);
    for (const auto& image : getImagesForFrame(id)) {
        if (image.localPath && normalisedPath(*image.localPath) == wanted)
            return image;
        if (image.remoteUrl && (*image.remoteUrl == path || normalisedPath(*image.remoteUrl) == wanted))
            return image;
        if (image.id == path)
            return image;
        const QString own = image.localPath ? *image.localPath : image.remoteUrl ? *image.remoteUrl : image.id;
        if (!wantedName.isEmpty() && wantedName == fileNameOf(own))
            return image;
    }
    return std::nullopt;
}

void ServerTransferService::_emptySlot(const QString& id)
{
    FrameRuntime& rt = _rt(id);
    rt.preparedImage.reset();
    rt.preparedImageInfo.reset();
    rt.preparedSettings.reset();
}

void ServerTransferService::_fillSlot(const QString& id, const TaveloImageInfo& image, const QByteArray& panel,
                                      std::optional<QByteArray> usedSettings)
{
    FrameRuntime& rt = _rt(id);
    rt.preparedImage = panel;
    rt.preparedImageInfo = image;
    rt.preparedSettings = std::move(usedSettings);
}

// True once a re-processing of the frame (a settings change) or a dropped
// cache (the sources changed) came after this call: work begun before it
// must not fill the slot.
std::function<bool()> ServerTransferService::_overtakenCheck(const QString& id) const
{
    const quint64 round = _reprocessRounds.value(id);
    const quint64 drops = _cacheDrops;
    return [this, id, round, drops] { return _reprocessRounds.value(id) != round || _cacheDrops != drops; };
}

// A frame's rotation index counts in its own picture list, except when a
// pinned picture set it, which counts in the whole library.
std::optional<TaveloImageInfo> ServerTransferService::_pictureAtIndex(const QString& id)
{
    const int index = _rt(id).rotationIndex.value_or(0);
    const QList<TaveloImageInfo> pictures = pinnedPathOf(_recordFor(id)) ? _library() : getImagesForFrame(id);
    if (index < 0 || index >= pictures.size())
        return std::nullopt;
    return pictures[index];
}

QByteArray ServerTransferService::_settingsUsedFor(const TaveloImageInfo& image) const
{
    if (!enhancementStorage || !enhancementStorage->hasCustomSettings(image.source, image.id))
        return {};
    return dumpJsonBytes(enhancementStorage->getSettings(image.source, image.id).toJson());
}

// A picture prepared before the user hid its photo or changed its settings
// is not served: a hidden one gives way to the next, an edited one is made again.
void ServerTransferService::_dropOutdatedPicture(const QString& id)
{
    const FrameRuntime* rt = _rtIf(id);
    if (!rt || !rt->preparedImage || !rt->preparedImageInfo)
        return;
    const TaveloImageInfo image = *rt->preparedImageInfo;
    if (_isHidden(image)) {
        _log(QStringLiteral("Prepared image for %1 is hidden now: %2").arg(id, image.id));
        _emptySlot(id);
        prepareNextImageForFrame(id);
        return;
    }
    if (rt->preparedSettings && *rt->preparedSettings != _settingsUsedFor(image)) {
        _log(QStringLiteral("Settings of %1 changed, preparing it again for %2").arg(image.id, id));
        _emptySlot(id);
        _prepareAgain(id, image);
    }
}

QCoro::Task<> ServerTransferService::_prepareAgain(QString id, TaveloImageInfo image)
{
    if (_preparingFrames.contains(id))
        co_return;
    _preparingFrames.insert(id);
    const auto overtaken = _overtakenCheck(id);
    QPointer<ServerTransferService> self(this);
    try {
        QCoro::Task<bool> making = _makeAndFill(id, image, overtaken);
        const bool filled = co_await std::move(making);
        if (!self)
            co_return;
        if (filled)
            _log(QStringLiteral("Ready for %1: %2 (%3)").arg(_nameFor(id), image.id, getOrientationForFrame(id)));
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _log(QStringLiteral("Processing error for %1: %2").arg(id, QString::fromUtf8(e.what())));
    }
    _preparingFrames.remove(id);
}

// Makes the panel for `image` and fills the frame's slot with it. False when
// later work overtook it, or when the service was freed while it was made
// (its callers are not waited for, so they check that too).
QCoro::Task<bool> ServerTransferService::_makeAndFill(QString id, TaveloImageInfo image,
                                                      std::function<bool()> overtaken)
{
    QPointer<ServerTransferService> self(this);
    const QByteArray usedSettings = _settingsUsedFor(image);
    QCoro::Task<QByteArray> processing = _readAndProcess(id, image);
    QByteArray panel = co_await std::move(processing);
    if (!self || overtaken())
        co_return false;
    _fillSlot(id, image, panel, usedSettings);
    co_return true;
}

QCoro::Task<QByteArray> ServerTransferService::_readAndProcess(QString id, TaveloImageInfo image)
{
    PictureJob job;
    job.landscape = getOrientationForFrame(id).compare(QLatin1String("landscape"), Qt::CaseInsensitive) == 0;
    job.blackAndWhite = blackAndWhiteForFrame(id);
    std::optional<ImageEnhancementSettings> settings;
    if (enhancementStorage)
        settings = enhancementStorage->getSettings(image.source, image.id);
    QByteArray bytes;
    // The path comes from stored settings, which a folder's settings file can
    // carry from elsewhere: only a copy inside our own folder is followed.
    const std::optional<QString> aiCopy =
        settings && settings->aiEnhancedPath
            ? aiEnhancedCopyInside(*settings->aiEnhancedPath, _options.aiEnhancedFolder.isEmpty()
                                                                  ? aiEnhancedCopiesFolder()
                                                                  : _options.aiEnhancedFolder)
            : std::nullopt;
    if (aiCopy) {
        QFile file(*aiCopy);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("Cannot read " + *aiCopy).toStdString());
        bytes = file.readAll();
        job.kind = PictureJob::Kind::aiEnhanced;
        _log(QStringLiteral("Using AI enhanced image for %1").arg(image.id));
        _log(QStringLiteral("Using default params for AI-enhanced %1").arg(image.id));
    } else {
        TaveloImageInfo fetch = image;
        QPointer<ServerTransferService> self(this);
        QCoro::Task<QByteArray> fetching = _sources->fetchImageBytes(fetch);
        bytes = co_await std::move(fetching);
        if (!self)
            co_return QByteArray(); // the caller finds the service gone too
        if (settings && settings->hasCustomSettings()) {
            job.kind = PictureJob::Kind::withSettings;
            job.settings = settings;
            _log(QStringLiteral("Using custom settings for %1").arg(image.id));
        }
    }
    QCoro::Task<QByteArray> processing = _processor(bytes, job);
    QByteArray result = co_await std::move(processing);
    co_return result;
}

QCoro::Task<> ServerTransferService::prepareNextImageForFrame(QString id)
{
    if (_preparingFrames.contains(id))
        co_return;
    _preparingFrames.insert(id);
    const auto overtaken = _overtakenCheck(id);
    // Not waited for by whoever started it: the service may be freed meanwhile.
    QPointer<ServerTransferService> self(this);
    try {
        const auto record = _recordFor(id);
        const QString name = record ? record->displayName() : id;
        bool done = false;
        if (const std::optional<QString> pinned = pinnedPathOf(record)) {
            const QString path = *pinned;
            if (const auto image = _findImageByPath(id, path)) {
                _log(QStringLiteral("📌 Serving pinned image for %1: %2").arg(id, fileNameOf(path)));
                try {
                    const TaveloImageInfo pinnedImage = *image;
                    QCoro::Task<bool> making = _makeAndFill(id, pinnedImage, overtaken);
                    const bool filled = co_await std::move(making);
                    if (!self)
                        co_return;
                    if (!filled) {
                        _preparingFrames.remove(id);
                        co_return;
                    }
                    const int position = static_cast<int>(_library().indexOf(*image));
                    if (position >= 0)
                        _rt(id).rotationIndex = position;
                    _log(QStringLiteral("Ready pinned for %1: %2").arg(name, image->id));
                } catch (const std::exception& e) {
                    if (!self)
                        co_return;
                    _log(QStringLiteral("Pinned image processing error for %1: %2")
                             .arg(id, QString::fromUtf8(e.what())));
                    if (!overtaken())
                        _emptySlot(id);
                }
                done = true;
            } else {
                _log(QStringLiteral("Pinned image not found for %1: %2 (falling back to rotation)").arg(id, path));
            }
        }
        if (!done) {
            const QList<TaveloImageInfo> images = getImagesForFrame(id);
            if (images.isEmpty()) {
                _log(QStringLiteral("No images available for %1 (check source configs)").arg(id));
                _emptySlot(id);
            } else {
                const int current = _rt(id).rotationIndex.value_or(0);
                const int n = static_cast<int>(images.size());
                TaveloImageInfo chosen;
                if (record && !record->sourceConfigs.isEmpty()) {
                    auto picked = selectNextImageForFrame(id, images, current);
                    if (!picked) {
                        _log(QStringLiteral("Weighted selection returned null, using first image"));
                        picked = images.first();
                    }
                    chosen = *picked;
                    _rt(id).rotationIndex = static_cast<int>(images.indexOf(chosen));
                } else {
                    QList<int> others;
                    int withIndex = 0;
                    for (auto it = _frames.constBegin(); it != _frames.constEnd(); ++it) {
                        if (!it.value().rotationIndex)
                            continue;
                        ++withIndex;
                        if (it.key() != id)
                            others.append(*it.value().rotationIndex);
                    }
                    int index = rotationNextIndex(n, current, others, withIndex, _random);
                    _rt(id).rotationIndex = index;
                    if (n >= 2 && images[index].id == _rt(id).lastServedId) {
                        index = (index + 1) % n;
                        _rt(id).rotationIndex = index;
                    }
                    chosen = images[index];
                }
                _log(QStringLiteral("Processing for %1: %2").arg(id, chosen.id));
                try {
                    QCoro::Task<bool> making = _makeAndFill(id, chosen, overtaken);
                    const bool filled = co_await std::move(making);
                    if (!self)
                        co_return;
                    if (!filled) {
                        _preparingFrames.remove(id);
                        co_return;
                    }
                    _log(QStringLiteral("Ready for %1: %2 (%3)").arg(name, chosen.id, getOrientationForFrame(id)));
                } catch (const std::exception& e) {
                    if (!self)
                        co_return;
                    _log(QStringLiteral("Processing error for %1: %2").arg(id, QString::fromUtf8(e.what())));
                    if (!overtaken())
                        _emptySlot(id);
                }
            }
        }
    } catch (...) {
        if (self)
            _preparingFrames.remove(id);
        throw;
    }
    _preparingFrames.remove(id);
}

QCoro::Task<bool> ServerTransferService::_waitWhilePreparing(QString id, int maxMs)
{
    int waited = 0;
    QPointer<ServerTransferService> self(this);
    while (_preparingFrames.contains(id) && waited < maxMs) {
        const auto step = std::chrono::milliseconds(25);
        co_await QCoro::sleepFor(step);
        if (!self)
            co_return false;
        waited += 25;
    }
    co_return !_preparingFrames.contains(id);
}

QCoro::Task<> ServerTransferService::_registerFrame(QString incoming)
{
    const QString id = resolveFrameId(incoming);
    if (_rt(id).rotationIndex) {
        _markSeen(id, std::nullopt, std::nullopt);
        co_return;
    }
    if (_registered(id))
        _markSeen(id, std::nullopt, std::nullopt);
    else
        _log(QStringLiteral("Unknown frame %1 connected (not registered via onboarding)").arg(incoming));
    const QList<TaveloImageInfo> library = _library();
    if (library.isEmpty()) {
        _rt(id).rotationIndex = 0;
        _log(QStringLiteral("Registered frame: %1 (no images yet)").arg(id));
        co_return;
    }
    const int n = static_cast<int>(library.size());
    QSet<int> held;
    int others = 0;
    for (auto it = _frames.constBegin(); it != _frames.constEnd(); ++it) {
        if (it.value().rotationIndex && it.key() != id) {
            held.insert(*it.value().rotationIndex);
            ++others;
        }
    }
    int start = -1;
    for (int i = 0; i < n && start < 0; ++i) {
        if (!held.contains(i))
            start = i;
    }
    if (start < 0)
        start = others % n;
    _rt(id).rotationIndex = start;
    const QString name = _nameFor(id);
    // One pass: a "%2" in a frame's name is text, not a place for a number.
    _log(
        QStringLiteral("Registered frame: %1 → image %2/%3").arg(name, QString::number(start + 1), QString::number(n)));
    _log(QStringLiteral("⏳ Processing first image for new frame %1...").arg(name));
    prepareNextImageForFrame(id);
    QPointer<ServerTransferService> self(this);
    QCoro::Task<bool> waiting = _waitWhilePreparing(id, _options.firstPictureWaitMs);
    const bool ready = co_await std::move(waiting);
    if (!self)
        co_return;
    if (ready)
        _log(QStringLiteral("✅ First image ready for %1").arg(name));
    else
        _log(QStringLiteral("⏳ First image still processing for %1 (frame will retry)").arg(name));
}

void ServerTransferService::invalidateFrameCache()
{
    ++_cacheDrops;
    for (auto& rt : _frames) {
        rt.preparedImage.reset();
        rt.preparedImageInfo.reset();
        rt.rotationIndex.reset();
    }
    _log(QStringLiteral("Invalidated frame cache (sources changed)"));
}

QCoro::Task<> ServerTransferService::reprocessImageForFrame(QString id)
{
    const QList<TaveloImageInfo> library = _library();
    if (!_rt(id).rotationIndex || library.isEmpty())
        co_return;
    ++_reprocessRounds[id];
    const auto overtaken = _overtakenCheck(id);
    // The frame's current picture: the one prepared, else the one at its index.
    std::optional<TaveloImageInfo> current = _rt(id).preparedImageInfo;
    if (!current)
        current = _pictureAtIndex(id);
    _emptySlot(id);
    _log(QStringLiteral("Re-processing image for %1 (settings changed)").arg(id));
    if (!current)
        co_return;
    const TaveloImageInfo image = *current;
    QPointer<ServerTransferService> self(this);
    try {
        TaveloImageInfo fetch = image;
        QCoro::Task<QByteArray> fetching = _sources->fetchImageBytes(fetch);
        QByteArray bytes = co_await std::move(fetching);
        if (!self)
            co_return;
        PictureJob job;
        job.landscape = getOrientationForFrame(id).compare(QLatin1String("landscape"), Qt::CaseInsensitive) == 0;
        job.blackAndWhite = blackAndWhiteForFrame(id);
        QCoro::Task<QByteArray> processing = _processor(bytes, job);
        QByteArray panel = co_await std::move(processing);
        if (!self || overtaken())
            co_return;                             // gone, a later change, or the sources changed
        _fillSlot(id, image, panel, std::nullopt); // made without the photo's settings on purpose
        _rt(id).lastServedId.reset();
        _log(QStringLiteral("Ready for %1: %2 (%3)").arg(id, image.id, getOrientationForFrame(id)));
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _log(QStringLiteral("Re-processing error for %1: %2").arg(id, QString::fromUtf8(e.what())));
        if (!overtaken())
            _emptySlot(id);
    }
}

// ---------------------------------------------------------------------------
// Saved state, actions, status

void ServerTransferService::_saveSoon() { saveState(); }

QCoro::Task<> ServerTransferService::saveState()
{
    try {
        Json frames = Json::object();
        for (const QString& id : std::as_const(_servedOrder)) {
            const auto* rt = _rtIf(id);
            if (!rt || !rt->lastServedImage)
                continue;
            Json member = Json::object();
            member["lastServedId"] = jsonOrNull(rt->lastServedId);
            member["lastServedAt"] =
                rt->lastServedAt ? Json(toStd(isoTime(rt->lastServedAt->toLocalTime()))) : Json(nullptr);
            member["imageInfo"] = imageInfoJson(*rt->lastServedImage);
            frames[toStd(id)] = member;
        }
        Json state = Json::object();
        state["frames"] = frames;
        if (!_aliases.isEmpty()) {
            Json aliases = Json::object();
            for (auto it = _aliases.constBegin(); it != _aliases.constEnd(); ++it)
                aliases[toStd(it.key())] = toStd(it.value());
            state["aliases"] = aliases;
        }
        if (!Preferences::instance().setValue(kStateKey, QString::fromStdString(dumpJson(state))))
            throw std::runtime_error("the preference store refused the write");
    } catch (const std::exception& e) {
        _log(QStringLiteral("⚠️ Error saving state: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return;
}

QCoro::Task<> ServerTransferService::loadState()
{
    try {
        if (!Preferences::instance().contains(kStateKey))
            co_return;
        const QString text = Preferences::instance().getString(kStateKey);
        const auto state = parseJson(text.toUtf8());
        if (!state || !state->is_object())
            throw std::invalid_argument("state is not a JSON object");
        const Json frames = state->value("frames", Json::object());
        if (!frames.is_object())
            throw std::invalid_argument("frames is not an object");
        for (const auto& [key, member] : frames.items()) {
            const QString id = fromStd(key);
            FrameRuntime& rt = _rt(id);
            const Json served = member.value("lastServedId", Json());
            rt.lastServedId = served.is_null() ? std::nullopt : std::optional(fromStd(served.get<std::string>()));
            if (member.contains("lastServedAt") && member.at("lastServedAt").is_string())
                rt.lastServedAt = parseIsoTime(fromStd(member.at("lastServedAt").get<std::string>()));
            if (member.contains("imageInfo") && member.at("imageInfo").is_object()) {
                const Json& info = member.at("imageInfo");
                TaveloImageInfo image;
                image.id = fromStd(info.at("id").get<std::string>());
                image.source = fromStd(info.at("source").get<std::string>());
                if (info.contains("localPath") && !info.at("localPath").is_null())
                    image.localPath = fromStd(info.at("localPath").get<std::string>());
                if (info.contains("remoteUrl") && !info.at("remoteUrl").is_null())
                    image.remoteUrl = fromStd(info.at("remoteUrl").get<std::string>());
                rt.lastServedImage = image;
                if (!_servedOrder.contains(id))
                    _servedOrder.append(id);
            }
        }
        // Read after the frames: a broken alias table keeps what was read.
        const Json aliases = state->value("aliases", Json::object());
        if (!aliases.is_object())
            throw std::invalid_argument("aliases is not an object");
        for (const auto& [key, target] : aliases.items())
            _aliases[fromStd(key)] = fromStd(target.get<std::string>());
        _log(QStringLiteral("📂 Loaded state for %1 frame(s), %2 alias(es)").arg(frames.size()).arg(aliases.size()));
    } catch (const std::exception& e) {
        _log(QStringLiteral("⚠️ Error loading state: %1").arg(QString::fromUtf8(e.what())));
    }
}

void ServerTransferService::queueWakeAction(const QString& frameId, const std::optional<QString>& reason)
{
    const QString why = reason.value_or(QStringLiteral("user_requested"));
    _rt(frameId).pendingAction = PendingAction{PendingActionType::wake, why};
    _log(QStringLiteral("⏰ Queued wake action for %1: %2").arg(frameId, why));
    prepareNextImageForFrame(frameId);
}

void ServerTransferService::queueNextImageAction(const QString& frameId)
{
    _rt(frameId).pendingAction = PendingAction{PendingActionType::nextImage, QStringLiteral("next_photo")};
    _log(QStringLiteral("⏰ Queued next image action for %1").arg(frameId));
    prepareNextImageForFrame(frameId);
}

void ServerTransferService::_clearPendingAction(const QString& id)
{
    auto it = _frames.find(id);
    if (it == _frames.end() || !it->pendingAction)
        return;
    const PendingActionType type = it->pendingAction->type;
    it->pendingAction.reset();
    _log(QStringLiteral("✓ Cleared pending action for %1 (was: %2)").arg(id, pendingActionTypeText(type)));
}

std::optional<FrameServerStatus> ServerTransferService::getFrameStatus(const QString& frameId)
{
    const QString id = resolveFrameId(frameId);
    const FrameRuntime rt = _frames.value(id);
    if (!rt.reportedFirmwareVersion) {
        QStringList known;
        for (auto it = _frames.constBegin(); it != _frames.constEnd(); ++it) {
            if (it.value().reportedFirmwareVersion)
                known.append(it.key());
        }
        if (!known.isEmpty())
            qDebug().noquote() << QStringLiteral("[ServerTransfer] getFrameStatus(%1 → %2): no firmware. Known: %3")
                                      .arg(frameId, id, known.join(QStringLiteral(", ")));
    }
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
    status.settingsPending = record && record->lastSettingsChangedAt
                             && (!rt.lastServedAt || *record->lastSettingsChangedAt > *rt.lastServedAt);
    return status;
}

std::optional<int> ServerTransferService::rotationIndexOf(const QString& id) const
{
    const auto* rt = _rtIf(id);
    return rt ? rt->rotationIndex : std::nullopt;
}

std::optional<QString> ServerTransferService::lastServedIdOf(const QString& id) const
{
    const auto* rt = _rtIf(id);
    return rt ? rt->lastServedId : std::nullopt;
}

bool ServerTransferService::hasPreparedImage(const QString& id) const
{
    const auto* rt = _rtIf(id);
    return rt && rt->preparedImage;
}

std::optional<PendingAction> ServerTransferService::pendingActionOf(const QString& id) const
{
    const auto* rt = _rtIf(id);
    return rt ? rt->pendingAction : std::nullopt;
}

// ---------------------------------------------------------------------------
// Status page and admin views

ServerReply ServerTransferService::_handleRoot()
{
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
            .arg(_library().size())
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
    answer["running"] = true;
    answer["is_running"] = true;
    answer["port"] = _options.port;
    answer["sources_count"] = _sources->sources().size();
    answer["frames_count"] = frameManager ? frameManager->frameCount() : 0;
    answer["total_images"] = _library().size();
    answer["server_time"] = toStd(isoTime(now));
    answer["timezone_offset_seconds"] = now.offsetFromUtc();
    answer["timezone_name"] = toStd(now.timeZoneAbbreviation());
    return ServerReply::json(answer);
}

Json ServerTransferService::_adminFrameJson(const FrameConfig& frame, bool withFirmware) const
{
    Json json = frame.toJson();
    json.erase("apPassword");
    const auto* rt = _rtIf(frame.id);
    if (withFirmware && rt && rt->reportedFirmwareVersion)
        json["firmware_version"] = toStd(*rt->reportedFirmwareVersion);
    if (rt && rt->lastServedImage) {
        const TaveloImageInfo& image = *rt->lastServedImage;
        const std::optional<QString> path = image.localPath ? image.localPath : image.remoteUrl;
        json["currentDisplayPath"] = jsonOrNull(path);
        json["currentDisplayName"] = toStd(path ? fileNameOf(*path) : QString());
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
    const QString id = request.path.mid(QStringLiteral("/admin/api/frames/").size());
    if (request.method != QLatin1String("GET")) {
        ServerReply reply;
        reply.status = 405;
        return reply;
    }
    const auto frame = _registered(id);
    if (!frame)
        return ServerReply::text(QStringLiteral("Frame not found"), 404);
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
    int limit = 100;
    if (request.query.hasQueryItem(QStringLiteral("limit"))) {
        bool ok = false;
        const int value = request.query.queryItemValue(QStringLiteral("limit")).toInt(&ok);
        if (ok)
            limit = value;
    }
    if (limit < 0)
        throw std::invalid_argument("limit must not be negative");
    const QStringList lines = _logLines.mid(std::max<qsizetype>(0, _logLines.size() - limit));
    Json logs = Json::array();
    for (const QString& line : lines)
        logs.push_back(toStd(line));
    Json answer = Json::object();
    answer["logs"] = logs;
    return ServerReply::json(answer);
}

} // namespace tavelo

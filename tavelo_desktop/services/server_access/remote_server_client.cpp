/*
 * Talks to a remote photo server over HTTP and turns its answers into the app's records. A call
 * builds its path, query and body and hands them to _send(), which bounds the answer's size and
 * time, tells the reach watcher how it went and throws ServerUnreachedError when no whole answer
 * came. The call then judges the status itself and reads the body, so a refused status and a
 * malformed body are failures of that call, not of the connection. Log polling runs beside this on
 * a timer and feeds the stream that logs() returns. After dispose() new requests are refused.
 */
#include "tavelo_desktop/services/server_access/remote_server_client.h"

#include "tavelo_desktop/models/json_fields.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"
#include "tavelo_shared/util/text_format.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimeZone>
#include <QTimer>
#include <QUrlQuery>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("RemoteClient");

void log(const QString& message) { logLine(kComponent, message); }

// An address fit for a log line: a password written into it stays out.
QString loggable(const QUrl& url) { return url.toDisplayString(QUrl::RemovePassword); }

// 401 and 403 get a type of their own that carries the status, so a caller can tell a refused key
// from other failures. The number is put right behind the text, which should therefore end in a
// separator: "Failed to get frames: " with 500 gives "Failed to get frames: 500".
[[noreturn]] void failWithCode(const QString& text, int status)
{
    if (status == 401 || status == 403)
        throw ServerKeyRefused(text + QString::number(status), status);
    throw ServerError(text + QString::number(status));
}

// The answer's body text, or "Unknown error" when it is empty.
QString bodyText(const RemoteServerClient::Answer& answer)
{
    const QString text = QString::fromUtf8(answer.body);
    return text.isEmpty() ? QStringLiteral("Unknown error") : text;
}

// Gives the server's own words instead of the number. The status is not looked at, so a 401 comes
// out as a plain ServerError here, unlike in failWithCode().
[[noreturn]] void failWithBody(const QString& text, const RemoteServerClient::Answer& answer)
{
    throw ServerError(text + bodyText(answer));
}

// Only 200 passes; another success code such as 204 is a failure too.
void expectOk(const RemoteServerClient::Answer& answer, const QString& failure)
{
    if (answer.status != 200)
        failWithCode(failure, answer.status);
}

// The same test as expectOk(), for routes whose body explains the failure.
void expectOkWithBody(const RemoteServerClient::Answer& answer, const QString& failure)
{
    if (answer.status != 200)
        failWithBody(failure, answer);
}

// Reading errors pass through to the caller as the operation's failure.
Json parseAnswer(const RemoteServerClient::Answer& answer)
{
    auto json = parseJson(answer.body);
    if (!json)
        throw JsonFieldError("the server's answer is not JSON");
    return std::move(*json);
}

// For callers that look up keys. A list in the answer is reported as "should be an object, not
// array" instead of being read as an object with no keys.
Json parseObject(const RemoteServerClient::Answer& answer)
{
    Json json = parseAnswer(answer);
    if (!json.is_object())
        throw JsonFieldError(std::string("the server's answer should be an object, not ") + json.type_name());
    return json;
}

// The list under `key` of an object; absent or null gives an empty list.
Json listUnder(const Json& object, const char* key)
{
    const Json* list = firstJsonValue(object, {key});
    if (!list)
        return Json::array();
    // A value of another kind is an error, so a malformed answer is not mistaken for an empty
    // list.
    if (!list->is_array())
        throw JsonFieldError(std::string("\"") + key + "\" should be a list");
    return *list;
}

// A bare list, or an object holding it under `key`.
Json listOrWrapped(const Json& json, const char* key)
{
    // ["a"] and {"frames": ["a"]} give the same list under the key "frames", and {} gives an empty
    // one; a bare text or number is an error.
    if (json.is_array())
        return json;
    if (json.is_object())
        return listUnder(json, key);
    throw JsonFieldError(std::string("expected a list or an object with \"") + key + "\"");
}

// One item that is not a text fails the whole list; `what` names the list in the error.
QStringList textList(const Json& list, const char* what)
{
    QStringList out;
    for (const Json& item : list) {
        if (!item.is_string())
            throw JsonFieldError(std::string(what) + " should hold texts");
        out.append(QString::fromStdString(item.get<std::string>()));
    }
    return out;
}

// 0 stands in when readJsonInt() yields no value, so the result alone does not tell a missing
// count from a real 0.
int wholeOrZero(const Json& object, const char* key) { return readJsonInt(object, {key}).value_or(0); }

// The text form of any JSON value; null counts as absent.
std::optional<QString> textForm(const Json& object, const char* key)
{
    // Lets an id come as a number or a text: 12 and "12" both read as 12.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(dumpJson(*it));
}

// A source that does not read as a record is still listed, read leniently.
ImageSourceConfig readSource(const Json& json)
{
    // The strict reading is tried first; what follows runs only when it throws.
    try {
        return ImageSourceConfig::fromJson(json);
    } catch (const std::exception&) {
    }
    ImageSourceConfig c;
    // Anything but an object is read as an empty one, so each default below applies and the entry
    // is listed as "unknown".
    const Json object = json.is_object() ? json : Json::object();
    c.id = textForm(object, "id").value_or(QStringLiteral("unknown"));
    c.type = textForm(object, "type").value_or(QStringLiteral("local_folder"));
    c.path = textForm(object, "path");
    // Without a name the last part of the path serves: "/photos/trips" is shown as "trips".
    if (const auto name = textForm(object, "name"))
        c.name = *name;
    else if (c.path)
        c.name = c.path->split(QLatin1Char('/')).last();
    else
        c.name = QStringLiteral("Unknown");
    return c;
}

// One image of the server's listing; none when the object cannot be read.
std::optional<TaveloImageInfo> readImage(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    // The group and the count may be absent or null, but a value of the wrong kind makes the whole
    // image unreadable. The text fields further down take a value of any kind.
    std::optional<QString> burstGroupId;
    if (auto it = json.find("burst_group_id"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        burstGroupId = QString::fromStdString(it->get<std::string>());
    }
    int alternates = 0;
    if (auto it = json.find("alternates_count"); it != json.end() && !it->is_null()) {
        // A count no int holds is unreadable rather than wrapped round.
        const std::optional<int> count = jsonIntegerAsInt(*it);
        if (!count)
            return std::nullopt;
        alternates = *count;
    }
    TaveloImageInfo info;
    info.id = textForm(json, "id").value_or(QString());
    info.source = textForm(json, "source").value_or(QString());
    info.localPath = textForm(json, "local_path");
    info.remoteUrl = textForm(json, "remote_url");
    info.thumbnailUrl = textForm(json, "thumbnail_url");
    info.burstGroupId = burstGroupId;
    info.alternatesCount = alternates;
    return info;
}

// A frame record bound for another machine never carries the access-point
// password, whatever form the record takes.
Json withoutSecrets(Json frame)
{
    // Both spellings are erased, and erasing a key that is not there does nothing. The record is a
    // copy, so the caller's own keeps its password.
    if (frame.is_object()) {
        frame.erase("apPassword");
        frame.erase("ap_password");
    }
    return frame;
}

RemoteServerClient::QueryItems oneItem(const char* key, const QString& value)
{
    return {{QString::fromLatin1(key), value}};
}

QString settingsPath() { return QStringLiteral("/admin/api/image_settings"); }

// The values are given as they are; buildUrl() encodes them, and encoding them here as well would
// do it twice.
RemoteServerClient::QueryItems imageQuery(const QString& sourceId, const QString& imagePath)
{
    return {{QStringLiteral("source_id"), sourceId}, {QStringLiteral("image_path"), imagePath}};
}

// The id becomes a single path segment, so the result is already encoded, as _request() expects.
// An id of "." or ".." throws before anything is sent.
QString framePath(const QString& frameId)
{
    return QStringLiteral("/admin/api/frames/") + RemoteServerClient::encodeSegment(frameId);
}

} // namespace

// What the log polling knows of the lines already emitted: the previous
// answer's window of the server's last lines.
struct RemoteServerClient::PollState {
    // The state is shared with the poll in flight and can outlive the client; the QPointer tells
    // that poll when the stream has gone.
    QPointer<LogLineStream> stream;
    QStringList window;
    // Holds back further ticks while an answer is awaited, so polls do not overlap and `window` is
    // compared in order.
    bool inFlight = false;
    // Set by dispose() and by the destructor; an answer that arrives afterwards is dropped.
    bool stopped = false;
};

Json RemoteSmartImportRequest::toJson() const
{
    Json j = Json::object();
    j["min_width"] = minWidth;
    j["min_height"] = minHeight;
    j["blur_threshold"] = blurThreshold;
    // Optional values are left out when unset, not sent as null. An empty folder list that is set
    // still goes, as [].
    if (folderPaths) {
        Json list = Json::array();
        for (const QString& p : *folderPaths)
            list.push_back(p.toStdString());
        j["folder_paths"] = list;
    }
    if (limit)
        j["limit"] = *limit;
    if (openaiApiKey)
        j["openai_api_key"] = openaiApiKey->toStdString();
    return j;
}

// One closing "/" is cut from the address, because the paths begin with one. The network manager
// is shared with the requests under way and is deleted through the event loop, so it does not
// vanish in the middle of a reply's own signal.
RemoteServerClient::RemoteServerClient(Key, const QString& baseUrl, const std::optional<QString>& apiKey,
                                       RemoteServerClientOptions options)
    : _baseUrl(baseUrl.endsWith(QLatin1Char('/')) ? baseUrl.chopped(1) : baseUrl), _options(options),
      _nam(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); }),
      _logs(std::make_unique<LogLineStream>())
{
    // A key that is blank after trimming counts as none, and no key header is sent then.
    if (apiKey) {
        const QString trimmed = apiKey->trimmed();
        if (!trimmed.isEmpty())
            _apiKey = trimmed;
    }
}

// Puts a new watcher in place instead of changing the old one: requests already under way report
// to the watcher they took when they started.
void RemoteServerClient::watchReach(ReachWatcher watcher)
{
    _reachWatcher = std::make_shared<ReachWatcher>(std::move(watcher));
}

// A poll in flight keeps its state alive on its own, so it has to be told here that its answer is
// no longer wanted.
RemoteServerClient::~RemoteServerClient()
{
    if (_poll)
        _poll->stopped = true;
}

// Encodes "/" as well, so a name cannot add a step to the path: "a/b c" becomes "a%2Fb%20c".
QString RemoteServerClient::encodeSegment(const QString& segment)
{
    // "." and ".." are steps in a path however they are written, so they
    // would send the request to another route; such a name is refused.
    if (segment == QLatin1String(".") || segment == QLatin1String(".."))
        throw ServerError(QStringLiteral("\"%1\" cannot be sent as a name").arg(segment));
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

// `encodedPath` must be percent-encoded already and begin with "/"; `query` holds plain text,
// which is encoded here.
QUrl RemoteServerClient::buildUrl(const QString& baseUrl, const QString& encodedPath, const QueryItems& query)
{
    QUrl url(baseUrl + encodedPath, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        // Encoded up front, so "+", "&", "=" and "#" in a value stay in it.
        QUrlQuery q;
        // "a+b&c" goes as "a%2Bb%26c". Left as it is, the "&" would begin another item and many
        // servers would read the "+" as a space.
        for (const auto& [key, value] : query)
            q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(q);
    }
    return url;
}

QNetworkRequest RemoteServerClient::_request(const QString& encodedPath, const QueryItems& query,
                                             const QByteArray& contentType) const
{
    QNetworkRequest request(buildUrl(_baseUrl, encodedPath, query));
    request.setRawHeader("Content-Type", contentType);
    // The key goes to this server only, never to an address it redirects to.
    if (_apiKey)
        setSecretHeader(request, "X-API-Key", _apiKey->toUtf8());
    // This limit is for a transfer in which no bytes move. The deadline from _bounds() is a
    // separate one and goes to readPeerAnswer().
    request.setTransferTimeout(_options.transferTimeoutMs);
    return request;
}

// The cap on an answer's bytes and its deadline, by the kind of answer. After an upload the answer
// is small JSON, but the time includes sending the picture, so it has the JSON cap with the
// longer-running file deadline's setting.
AnswerBounds RemoteServerClient::_bounds(AnswerSize size) const
{
    switch (size) {
    case AnswerSize::json: break;
    case AnswerSize::thumbnail: return {kPictureAnswerLimit, _options.fileDeadlineMs};
    case AnswerSize::photo: return {photoFileLimit(), _options.fileDeadlineMs};
    case AnswerSize::afterUpload: return {kJsonAnswerLimit, _options.fileDeadlineMs};
    }
    return {kJsonAnswerLimit, _options.answerDeadlineMs};
}

// The one way out for the client's requests. It returns an answer of any status, 500 included, and
// throws only when the client is closed or no whole answer came. The parameters are taken by value
// since they must outlast the wait; `body` is not used for GET and DELETE.
QCoro::Task<RemoteServerClient::Answer> RemoteServerClient::_send(QByteArray method, QNetworkRequest request,
                                                                  QByteArray body, AnswerSize size) const
{
    // Thrown before a request is made: the watcher is not told, and the type is not
    // ServerUnreachedError, because this says nothing about the server.
    if (_closed)
        throw ServerError(QStringLiteral("The client of ") + loggable(QUrl(_baseUrl)) + QStringLiteral(" is closed"));
    // Owned by this call, so the transfer survives the client being dropped.
    std::shared_ptr<QNetworkAccessManager> nam = _nam;
    const AnswerBounds bounds = _bounds(size);
    ReplyPtr reply;
    if (method == "GET")
        reply.reset(nam->get(request));
    else if (method == "DELETE")
        reply.reset(nam->deleteResource(request));
    else if (method == "POST")
        reply.reset(nam->post(request, body));
    else if (method == "PUT")
        reply.reset(nam->put(request, body));
    else
        reply.reset(nam->sendCustomRequest(request, method, body));
    // Taken before the wait: the client may be gone when the answer comes.
    const std::shared_ptr<ReachWatcher> watcher = _reachWatcher;
    // No member is read after this wait; what follows works on the call's own locals.
    const PeerAnswer read = co_await readPeerAnswer(reply.get(), bounds);

    // No answer, one cut off, past its cap or deadline, or sent elsewhere: the
    // server was not reached, however far the bytes came.
    const QString where = loggable(request.url().adjusted(QUrl::RemoveQuery));
    std::optional<QString> unreached;
    // `unreached` stays empty for a whole answer, whatever its status, so a server that answers
    // 404 or 500 still counts as reached.
    switch (read.end) {
    case PeerAnswer::End::whole: break;
    case PeerAnswer::End::late:
        unreached = QStringLiteral("No answer from ") + where + QStringLiteral(" within ")
                    + QString::number(read.withinMs) + QStringLiteral(" ms");
        break;
    case PeerAnswer::End::tooLarge:
        unreached = QStringLiteral("The answer from ") + where + QStringLiteral(" is larger than ")
                    + byteSizeText(bounds.maxBytes);
        break;
    case PeerAnswer::End::redirected:
    case PeerAnswer::End::broken: unreached = read.errorText; break;
    }
    // The watcher hears of successes too, as an empty value, and it hears before the caller gets
    // the exception.
    if (watcher && *watcher)
        (*watcher)(unreached);
    if (unreached)
        throw ServerUnreachedError(*unreached);
    co_return Answer{read.status, read.body};
}

// Not a coroutine itself: it hands on the task of _send(), which QCoro starts at once, so the
// request is under way when this returns.
QCoro::Task<RemoteServerClient::Answer> RemoteServerClient::_get(QString encodedPath, QueryItems query,
                                                                 AnswerSize size) const
{
    return _send("GET", _request(encodedPath, query), {}, size);
}

QCoro::Task<RemoteServerClient::Answer> RemoteServerClient::_postJson(QString encodedPath, Json body,
                                                                      QueryItems query) const
{
    return _send("POST", _request(encodedPath, query), dumpJsonBytes(body));
}

// For the routes that take a single text and whose answer is not read beyond its status. `failure`
// is put in front of the server's words.
QCoro::Task<> RemoteServerClient::_postField(QString encodedPath, std::string key, QString value, QString failure) const
{
    Json body = Json::object();
    body[key] = value.toStdString();
    auto request = _postJson(encodedPath, body);
    const Answer answer = co_await request;
    expectOkWithBody(answer, failure);
}

QCoro::Task<RemoteServerClient::Answer> RemoteServerClient::_putJson(QString encodedPath, Json body) const
{
    return _send("PUT", _request(encodedPath), dumpJsonBytes(body));
}

QCoro::Task<RemoteServerClient::Answer> RemoteServerClient::_delete(QString encodedPath, QueryItems query) const
{
    return _send("DELETE", _request(encodedPath, query));
}

// ---- Connection and status ----

QCoro::Task<> RemoteServerClient::initialize()
{
    // The same kind of failure, named with the server it came from.
    const QString failed =
        QStringLiteral("Failed to connect to server at ") + loggable(QUrl(_baseUrl)) + QStringLiteral(": ");
    // Taken before the first wait; it expires with the client and can be asked without touching
    // `this`.
    const std::weak_ptr<const char> alive = _life;
    // Each failure is thrown again as its own type with the address in front. The general clause
    // has to come last, or it would catch the two special ones and their kind would be lost.
    try {
        auto statusRequest = getStatus();
        // The status is not used, but reading it matters: an address that answers 200 with
        // something other than JSON fails here instead of passing as a photo server.
        const ServerStatus status = co_await statusRequest;
        Q_UNUSED(status);
    } catch (const ServerKeyRefused& e) {
        throw ServerKeyRefused(failed + failureText(e), e.status());
    } catch (const ServerUnreachedError& e) {
        throw ServerUnreachedError(failed + failureText(e));
    } catch (const std::exception& e) {
        throw ServerError(failed + failureText(e));
    }
    // Dropped while the status was on its way: nothing left to sync.
    if (alive.expired())
        co_return;
    // Reads members, hence the check above. Its failures end in the log, so they do not undo a
    // connection that has succeeded.
    auto timezoneSync = syncTimezone();
    co_await timezoneSync;
}

QCoro::Task<ServerStatus> RemoteServerClient::getStatus()
{
    const QString path = QStringLiteral("/admin/api/status");
    log(QStringLiteral("GET ") + loggable(buildUrl(_baseUrl, path)));
    auto request = _get(path);
    const Answer answer = co_await request;
    log(QStringLiteral("Response: ") + QString::number(answer.status));
    expectOk(answer, QStringLiteral("Failed to get server status: "));
    const ServerStatus status = ServerStatus::fromJson(parseAnswer(answer));
    co_return status;
}

QCoro::Task<> RemoteServerClient::askReach()
{
    // Only whether an answer comes: the watcher hears of it, the log does not.
    auto request = _get(QStringLiteral("/admin/api/status"));
    // The status is not looked at, so a refusal such as 401 also counts as an answer.
    try {
        co_await request;
    } catch (const std::exception&) {
        // Told to the watcher.
    }
}

QCoro::Task<> RemoteServerClient::syncTimezone()
{
    const QDateTime now = (_options.clock ? *_options.clock : Clock::system()).now();
    // The offset at this moment, summer time included: two hours ahead of UTC gives 7200. The
    // server has to be told again when it changes.
    const int offset = now.offsetFromUtc();
    // A time in the system's local zone takes the system's zone name; a clock that gives another
    // zone has its own named, so name and offset belong together.
    const QString name = now.timeSpec() == Qt::LocalTime ? QString::fromUtf8(QTimeZone::systemTimeZoneId())
                                                         : QString::fromUtf8(now.timeZone().id());
    Json body = Json::object();
    body["offset_seconds"] = offset;
    body["name"] = name.toStdString();
    // Neither a refusal nor a lost connection leaves this method, as the zone is not needed for
    // the connection to work.
    try {
        auto request = _postJson(QStringLiteral("/admin/api/timezone"), body);
        const Answer answer = co_await request;
        if (answer.status == 200)
            log(QStringLiteral("Timezone synced: ") + name + QStringLiteral(" (offset: ") + QString::number(offset)
                + QStringLiteral("s)"));
        else
            log(QStringLiteral("Timezone sync failed: ") + QString::number(answer.status));
    } catch (const std::exception& e) {
        log(QStringLiteral("Timezone sync error (non-fatal): ") + failureText(e));
    }
}

// Sends just these two settings, not the whole record as updateFrame() does.
QCoro::Task<> RemoteServerClient::updateFrameDisplaySettings(FrameConfig frame)
{
    Json body = Json::object();
    body["orientation"] = frame.orientation.toStdString();
    // Sent under both spellings of the key with the same value; they have to be changed together.
    body["blackAndWhite"] = frame.blackAndWhite;
    body["black_and_white"] = frame.blackAndWhite;
    auto request = _putJson(framePath(frame.id), body);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to update frame display settings: "));
}

// Stops the polling and closes the stream before the client is marked as closed. Requests already
// under way still finish; new ones throw. _poll is kept and _closed is set, so a later call of
// logs() does not start the polling again.
void RemoteServerClient::dispose()
{
    if (_logTimer)
        _logTimer->stop();
    _logTimer.reset();
    if (_poll)
        _poll->stopped = true;
    _logs->close();
    _closed = true;
}

// ---- Frames ----

QCoro::Task<QList<FrameConfig>> RemoteServerClient::getFrames()
{
    auto request = _get(QStringLiteral("/admin/api/frames"));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to get frames: "));
    const Json list = listOrWrapped(parseAnswer(answer), "frames");
    QList<FrameConfig> frames;
    // A reading error is let through and fails the whole call. Leaving out the frame instead would
    // make it look absent to a caller that compares this list with its own.
    for (const Json& frame : list)
        frames.append(FrameConfig::fromJson(frame));
    co_return frames;
}

QCoro::Task<std::optional<FrameConfig>> RemoteServerClient::getFrame(QString frameId)
{
    auto request = _get(framePath(frameId));
    const Answer answer = co_await request;
    // An unknown frame is a normal result here, kept apart from a failure, which throws.
    if (answer.status == 404) {
        log(QStringLiteral("Frame ") + frameId + QStringLiteral(" not found (404)"));
        co_return std::nullopt;
    }
    expectOk(answer, QStringLiteral("Failed to get frame: "));
    const Json json = parseAnswer(answer);
    std::optional<FrameConfig> frame = FrameConfig::fromJson(json);
    // From here on the values serve the log line only; the frame has already been read.
    int sourceCount = 0;
    if (const Json* sources = firstJsonValue(json, {"source_configs"}); sources && sources->is_array())
        sourceCount = static_cast<int>(sources->size());
    // The version is shown in whatever form it came, and an absent one as null, so an odd value
    // does not fail the call.
    const auto firmware = json.find("firmware_version");
    const QString firmwareText = firmware == json.end() || firmware->is_null() ? QStringLiteral("null")
                                 : firmware->is_string() ? QString::fromStdString(firmware->get<std::string>())
                                                         : QString::fromStdString(dumpJson(*firmware));
    log(QStringLiteral("Got frame ") + frameId + QStringLiteral(": source_configs=") + QString::number(sourceCount)
        + QStringLiteral(", firmware_version=") + firmwareText);
    co_return frame;
}

// Sends the whole record, so fields the caller did not mean to change go as well; a caller that
// wants to keep the server's values has to merge them in first.
QCoro::Task<> RemoteServerClient::updateFrame(FrameConfig frame)
{
    auto request = _putJson(framePath(frame.id), withoutSecrets(frame.toJson()));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to update frame: "));
}

// A 404 is a failure here, unlike in getFrame(), so a caller unsure whether the frame exists
// should ask for it first.
QCoro::Task<> RemoteServerClient::deleteFrame(QString frameId)
{
    auto request = _delete(framePath(frameId));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to delete frame: "));
}

QCoro::Task<> RemoteServerClient::updateFrameSourceConfigs(QString frameId, QList<FrameSourceConfig> sources)
{
    Json list = Json::array();
    for (const FrameSourceConfig& s : sources)
        list.push_back(s.toJson());
    // The body holds the list alone. An empty list goes as [] and is not left out.
    Json body = Json::object();
    body["source_configs"] = list;
    auto request = _putJson(framePath(frameId), body);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to update frame sources: "));
}

// Adds one source through a route of its own, without sending the frame's list. The keys are
// written out here and do not come from toJson(), so a new field of the record has to be added
// here as well.
QCoro::Task<> RemoteServerClient::addFrameSourceConfig(QString frameId, FrameSourceConfig source)
{
    Json body = Json::object();
    body["source_id"] = source.sourceId.toStdString();
    body["source_type"] = source.sourceType.toStdString();
    body["label"] = source.label.toStdString();
    body["enabled"] = source.enabled;
    body["weight"] = source.weight;
    body["time_hint"] = source.timeHint.toStdString();
    auto request = _postJson(framePath(frameId) + QStringLiteral("/sources"), body);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to add frame source: "));
}

QCoro::Task<> RemoteServerClient::pinImage(QString frameId, QString imagePath)
{
    Json body = Json::object();
    body["image_path"] = imagePath.toStdString();
    auto request = _postJson(framePath(frameId) + QStringLiteral("/pin"), body);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to pin image: "));
}

QCoro::Task<> RemoteServerClient::unpinImage(QString frameId)
{
    // The same route as pinImage(), with DELETE in place of POST.
    auto request = _delete(framePath(frameId) + QStringLiteral("/pin"));
    const Answer answer = co_await request;
    if (answer.status == 404)
        co_return; // nothing was pinned
    expectOk(answer, QStringLiteral("Failed to unpin image: "));
}

// ---- Image sources ----

QCoro::Task<QList<ImageSourceConfig>> RemoteServerClient::getSources()
{
    auto request = _get(QStringLiteral("/admin/api/sources"));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to get sources: "));
    const Json list = listOrWrapped(parseAnswer(answer), "sources");
    QList<ImageSourceConfig> sources;
    // Each entry yields a source, if need be with the defaults of readSource(), so one odd record
    // does not fail the listing.
    for (const Json& s : list)
        sources.append(readSource(s));
    co_return sources;
}

QCoro::Task<> RemoteServerClient::addSource(ImageSourceConfig source)
{
    auto request = _postJson(QStringLiteral("/admin/api/sources"), source.toJson());
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to add source: "));
}

QCoro::Task<> RemoteServerClient::removeSource(QString sourceId)
{
    auto request = _delete(QStringLiteral("/admin/api/sources/") + encodeSegment(sourceId));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to remove source: "));
}

QCoro::Task<> RemoteServerClient::refreshSources()
{
    // Has no body, and its path lies outside "/admin", unlike the other routes here.
    auto request = _send("POST", _request(QStringLiteral("/api/refresh")));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to refresh sources: "));
}

QCoro::Task<BrowseResult> RemoteServerClient::browseServerPath(std::optional<QString> path)
{
    QueryItems query;
    // Without a path the item is left out, which leaves the starting folder to the server.
    if (path)
        query.append({QStringLiteral("path"), *path});
    auto request = _get(QStringLiteral("/admin/api/browse"), query);
    const Answer answer = co_await request;
    // Gives both the status and the body, as in "Failed to browse: 404 - " followed by the
    // server's text. A refused key is not set apart here.
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to browse: ") + QString::number(answer.status) + QStringLiteral(" - ")
                          + QString::fromUtf8(answer.body));
    const BrowseResult result = BrowseResult::fromJson(parseAnswer(answer));
    co_return result;
}

// ---- Images ----

QCoro::Task<QList<TaveloImageInfo>> RemoteServerClient::getImages(std::optional<QString> sourceId)
{
    QueryItems query;
    if (sourceId)
        query.append({QStringLiteral("source_id"), *sourceId});
    auto request = _get(QStringLiteral("/admin/api/images"), query);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to get images: "));
    // The answer must be an object here; a bare list, which getFrames() and getSources() take, is
    // an error.
    const Json list = listUnder(parseObject(answer), "images");
    QList<TaveloImageInfo> images;
    for (const Json& item : list) {
        // Images that cannot be read are left out, so the result can be shorter than the server's
        // list.
        if (auto info = readImage(item))
            images.append(*info);
    }
    co_return images;
}

QCoro::Task<QByteArray> RemoteServerClient::fetchImageBytes(QString imagePath)
{
    // The photo bounds allow a larger and slower answer than the JSON default, which would cut off
    // an ordinary picture file.
    auto request = _get(QStringLiteral("/admin/api/image_bytes"), oneItem("path", imagePath), AnswerSize::photo);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to fetch image: "));
    co_return answer.body;
}

QCoro::Task<QByteArray> RemoteServerClient::fetchThumbnail(QString imagePath, std::optional<int> size)
{
    // The size is always sent, with 400 when the caller names none.
    const QueryItems query{{QStringLiteral("path"), imagePath},
                           {QStringLiteral("size"), QString::number(size.value_or(400))}};
    auto request = _get(QStringLiteral("/admin/api/thumbnail"), query, AnswerSize::thumbnail);
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to fetch thumbnail: "));
    co_return answer.body;
}

// ---- Per-image settings and AI-enhanced copies ----

QCoro::Task<std::optional<ImageEnhancementSettings>> RemoteServerClient::getImageSettings(QString sourceId,
                                                                                          QString imagePath)
{
    auto request = _get(settingsPath(), imageQuery(sourceId, imagePath));
    const Answer answer = co_await request;
    // No record and a record without custom settings both come back as none, so callers have one
    // case to handle. Another failing status still throws.
    if (answer.status == 404)
        co_return std::nullopt;
    expectOk(answer, QStringLiteral("Failed to get image settings: "));
    const ImageEnhancementSettings settings = ImageEnhancementSettings::fromJson(parseAnswer(answer));
    if (!settings.hasCustomSettings())
        co_return std::nullopt;
    co_return settings;
}

QCoro::Task<> RemoteServerClient::saveImageSettings(QString sourceId, QString imagePath,
                                                    ImageEnhancementSettings settings)
{
    auto request = _postJson(settingsPath(), settings.toJson(), imageQuery(sourceId, imagePath));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to save image settings: "));
}

// Accepts 200 alone, so a 404 for an image without settings throws, although getImageSettings()
// reads it as none.
QCoro::Task<> RemoteServerClient::removeImageSettings(QString sourceId, QString imagePath)
{
    auto request = _delete(settingsPath(), imageQuery(sourceId, imagePath));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to remove image settings: "));
}

QCoro::Task<std::optional<QString>> RemoteServerClient::uploadAiEnhanced(QByteArray jpegBytes, QString imagePath,
                                                                         QString sourceId)
{
    // The body is the bare JPEG, so the source and the path travel in the query.
    QNetworkRequest request =
        _request(QStringLiteral("/admin/api/ai_enhanced"), imageQuery(sourceId, imagePath), "image/jpeg");
    auto sending = _send("PUT", request, jpegBytes, AnswerSize::afterUpload);
    const Answer answer = co_await sending;
    expectOk(answer, QStringLiteral("Failed to upload AI enhanced image: "));
    // None when the answer names no path; the upload itself has succeeded by then.
    const std::optional<QString> path = readJsonText(parseObject(answer), {"ai_enhanced_path"});
    co_return path;
}

QCoro::Task<std::optional<QByteArray>> RemoteServerClient::downloadAiEnhanced(QString imagePath, QString sourceId)
{
    auto request = _get(QStringLiteral("/admin/api/ai_enhanced"), imageQuery(sourceId, imagePath), AnswerSize::photo);
    const Answer answer = co_await request;
    // 404 means that no enhanced copy exists; other failures throw.
    if (answer.status == 404)
        co_return std::nullopt;
    expectOk(answer, QStringLiteral("Failed to download AI enhanced image: "));
    co_return answer.body;
}

QCoro::Task<> RemoteServerClient::deleteAiEnhanced(QString imagePath, QString sourceId)
{
    auto request = _delete(QStringLiteral("/admin/api/ai_enhanced"), imageQuery(sourceId, imagePath));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to delete AI enhanced image: "));
}

// ---- Logs ----

QCoro::Task<QStringList> RemoteServerClient::getLogHistory()
{
    // Asks for up to 500 lines once, where the polling asks for 50 at a time.
    auto request = _get(QStringLiteral("/admin/api/logs"), oneItem("limit", QStringLiteral("500")));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to get logs: "));
    const QStringList lines = textList(listUnder(parseObject(answer), "logs"), "\"logs\"");
    co_return lines;
}

// The first call starts the polling, so a client whose log is not asked for sends no such
// requests. The stream belongs to the client and must not be deleted by the caller.
LogLineStream* RemoteServerClient::logs()
{
    _startLogPolling();
    return _logs.get();
}

void RemoteServerClient::_startLogPolling()
{
    // An existing _poll means the polling was started before, so repeated calls of logs() share
    // one timer and one window.
    if (_poll || _closed)
        return;
    _poll = std::make_shared<PollState>();
    _poll->stream = _logs.get();
    _logTimer = std::make_unique<QTimer>();
    _logTimer->setInterval(_options.logPollIntervalMs);
    // The stream is the connection's context, so the slot is cut off when the stream goes. `this`
    // is used only inside the tick; the coroutine below is given what it needs.
    QObject::connect(_logTimer.get(), &QTimer::timeout, _logs.get(), [this] {
        std::shared_ptr<PollState> state = _poll;
        if (!state || state->inFlight || state->stopped)
            return;
        state->inFlight = true;
        QCoro::Task<Answer> request = _get(QStringLiteral("/admin/api/logs"), oneItem("limit", QStringLiteral("50")));
        // Takes its values as parameters and captures nothing: the lambda object is gone at the
        // end of this statement, while the coroutine goes on and would find captures dangling.
        [](QCoro::Task<Answer> pending, std::shared_ptr<PollState> state) -> QCoro::Task<> {
            try {
                const Answer answer = co_await pending;
                // Cleared before the checks below, so a refused status does not block the next
                // tick.
                state->inFlight = false;
                if (answer.status != 200 || state->stopped || !state->stream)
                    co_return;
                const QStringList lines = textList(listUnder(parseObject(answer), "logs"), "\"logs\"");
                // `known` is where the new lines begin. With a, b, c in the window and an answer
                // of b, c, d, an overlap of 2 leaves only d to be added, so lines are not repeated
                // in the stream.
                const qsizetype known = logWindowOverlap(state->window, lines);
                // Stored before the lines go out. The loop then asks for the stream in each round,
                // because whoever hears of a line may drop the client.
                state->window = lines;
                for (qsizetype i = known; i < lines.size() && state->stream; ++i)
                    state->stream->add(lines[i]);
            } catch (const std::exception&) {
                // A failed poll is retried on the next tick.
                state->inFlight = false;
            }
        }(std::move(request), state);
    });
    // The first poll comes after one interval, not at once.
    _logTimer->start();
}

// ---- Library curation ----

QCoro::Task<Json> RemoteServerClient::getSmartAlbumsWithCounts()
{
    auto request = _get(QStringLiteral("/admin/api/smart_albums"));
    const Answer answer = co_await request;
    // The failure names neither the status nor the body, and 401 is not set apart from other
    // codes.
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to get smart albums"));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<Json> RemoteServerClient::getSmartAlbumImages(QString albumId)
{
    auto request =
        _get(QStringLiteral("/admin/api/smart_albums/") + encodeSegment(albumId) + QStringLiteral("/images"));
    const Answer answer = co_await request;
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to get smart album images"));
    // Hands out the list itself, without the object around it; an answer without "images" gives an
    // empty list.
    const Json images = listUnder(parseObject(answer), "images");
    co_return images;
}

QCoro::Task<Json> RemoteServerClient::getRejectedImages()
{
    auto request = _get(QStringLiteral("/admin/api/rejected"));
    const Answer answer = co_await request;
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to get rejected images"));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<> RemoteServerClient::approveImage(QString path)
{
    auto request =
        _postField(QStringLiteral("/admin/api/approve"), "path", path, QStringLiteral("Failed to approve image: "));
    co_await request;
}

// The answer goes back as the server's own object; with `findSimilar` the server is asked to look
// for similar images too.
QCoro::Task<Json> RemoteServerClient::rejectImage(QString path, bool findSimilar)
{
    Json body = Json::object();
    body["path"] = path.toStdString();
    body["find_similar"] = findSimilar;
    auto request = _postJson(QStringLiteral("/admin/api/reject"), body);
    const Answer answer = co_await request;
    expectOkWithBody(answer, QStringLiteral("Failed to reject image: "));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<int> RemoteServerClient::rejectSimilarImages(QStringList paths)
{
    Json list = Json::array();
    for (const QString& p : paths)
        list.push_back(p.toStdString());
    Json body = Json::object();
    body["paths"] = list;
    auto request = _postJson(QStringLiteral("/admin/api/reject_similar"), body);
    const Answer answer = co_await request;
    expectOkWithBody(answer, QStringLiteral("Failed to reject similar images: "));
    // The number is the server's count, not the number of paths sent; it is 0 when the answer
    // gives none.
    const int count = wholeOrZero(parseObject(answer), "rejected_count");
    co_return count;
}

// Returns the server's answer to the start request; progress is asked for separately with
// getSmartImportStatus().
QCoro::Task<Json> RemoteServerClient::startSmartImport(RemoteSmartImportRequest options)
{
    auto request = _postJson(QStringLiteral("/admin/api/smart_import"), options.toJson());
    const Answer answer = co_await request;
    expectOkWithBody(answer, QStringLiteral("Failed to start smart import: "));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<Json> RemoteServerClient::getSmartImportStatus()
{
    auto request = _get(QStringLiteral("/admin/api/smart_import_status"));
    const Answer answer = co_await request;
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to get smart import status"));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<> RemoteServerClient::cancelSmartImport(bool force, bool clearAlbums)
{
    QueryItems query;
    // A flag is sent only when it is true; with both false the request has no query.
    if (force)
        query.append({QStringLiteral("force"), QStringLiteral("true")});
    if (clearAlbums)
        query.append({QStringLiteral("clear_albums"), QStringLiteral("true")});
    auto request = _delete(QStringLiteral("/admin/api/smart_import"), query);
    const Answer answer = co_await request;
    expectOkWithBody(answer, QStringLiteral("Failed to cancel smart import: "));
}

// A cancel with `force` set; its failures therefore read "Failed to cancel smart import".
QCoro::Task<> RemoteServerClient::resetSmartImport(bool clearAlbums)
{
    auto pending = cancelSmartImport(true, clearAlbums);
    co_await pending;
}

QCoro::Task<RemoteFolderScan> RemoteServerClient::scanFolder(QString path)
{
    auto request = _get(QStringLiteral("/admin/api/scan_folder"), oneItem("path", path));
    const Answer answer = co_await request;
    expectOk(answer, QStringLiteral("Failed to scan folder: "));
    const Json json = parseObject(answer);
    RemoteFolderScan scan;
    // The list and the count are read separately, and nothing here makes them agree: an answer
    // without "count" gives 0 even beside a filled list.
    scan.images = textList(listUnder(json, "images"), "\"images\"");
    scan.count = wholeOrZero(json, "count");
    co_return scan;
}

QCoro::Task<Json> RemoteServerClient::getBurstAlternates(QString groupId)
{
    auto request = _get(QStringLiteral("/admin/api/burst_alternates"), oneItem("group_id", groupId));
    const Answer answer = co_await request;
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to get burst alternates"));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<> RemoteServerClient::setBestPick(QString path)
{
    auto request = _postField(QStringLiteral("/admin/api/set_best_pick"), "path", path,
                              QStringLiteral("Failed to set best pick: "));
    co_await request;
}

QCoro::Task<> RemoteServerClient::ungroupImage(QString path)
{
    auto request = _postField(QStringLiteral("/admin/api/ungroup_image"), "path", path,
                              QStringLiteral("Failed to ungroup image: "));
    co_await request;
}

QCoro::Task<> RemoteServerClient::ungroupBurst(QString groupId)
{
    auto request = _postField(QStringLiteral("/admin/api/ungroup_burst"), "group_id", groupId,
                              QStringLiteral("Failed to ungroup: "));
    co_await request;
}

QCoro::Task<Json> RemoteServerClient::listBurstGroupsBySimilarity(QString groupId)
{
    auto request = _get(QStringLiteral("/admin/api/list_burst_groups_by_similarity"), oneItem("group_id", groupId));
    const Answer answer = co_await request;
    if (answer.status != 200)
        throw ServerError(QStringLiteral("Failed to list burst groups by similarity"));
    // Keeps the order in which the server lists the groups.
    const Json groups = listUnder(parseObject(answer), "groups");
    co_return groups;
}

// The two ids are not interchangeable: each goes under its own key, so swapping the arguments asks
// for a different merge.
QCoro::Task<Json> RemoteServerClient::combineBurstGroups(QString sourceGroupId, QString targetGroupId)
{
    Json body = Json::object();
    body["source_group_id"] = sourceGroupId.toStdString();
    body["target_group_id"] = targetGroupId.toStdString();
    auto request = _postJson(QStringLiteral("/admin/api/combine_burst_groups"), body);
    const Answer answer = co_await request;
    expectOkWithBody(answer, QStringLiteral("Failed to combine groups: "));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<Json> RemoteServerClient::uploadPhoto(QByteArray bytes, QString fileName, QString sourceId)
{
    // The file's bytes are the whole body, so its name goes in the query, where buildUrl() encodes
    // it; a name with spaces or "&" arrives whole.
    QNetworkRequest request = _request(
        QStringLiteral("/admin/api/upload"),
        {{QStringLiteral("source_id"), sourceId}, {QStringLiteral("filename"), fileName}}, "application/octet-stream");
    auto sending = _send("POST", request, bytes, AnswerSize::afterUpload);
    const Answer answer = co_await sending;
    expectOkWithBody(answer, QStringLiteral("Failed to upload photo: "));
    const Json json = parseObject(answer);
    co_return json;
}

QCoro::Task<std::optional<Json>> RemoteServerClient::getImageAnalysis(QString path)
{
    auto request = _get(QStringLiteral("/admin/api/image_analysis"), oneItem("path", path));
    const Answer answer = co_await request;
    // A status other than 200 reads as no analysis, a refused key included. A lost connection, or
    // a 200 whose body is not JSON, still throws.
    if (answer.status != 200)
        co_return std::nullopt;
    const Json json = parseAnswer(answer);
    if (!json.is_object())
        co_return std::nullopt;
    // The object counts only when "found" is the boolean true; a missing key, 1 or "true" gives
    // none. The whole object is returned, "found" included.
    const auto found = json.find("found");
    if (found == json.end() || !found->is_boolean() || !found->get<bool>())
        co_return std::nullopt;
    co_return json;
}

} // namespace tavelo

/*
 * Talks over HTTP to two services, a backend for sign-in and encrypted storage and a library
 * service for albums, photos and analyses, and keeps decrypted photos and two small JSON files on
 * disk. Calls that need a sign-in go through _authorised, which takes the token from _session and
 * hands the request to _send. signIn, useToken, refresh and signOut change _session first and then
 * await _remember, which brings the credential store into line; restoreSession goes the other way.
 * A refused photo download gives an empty result, while refused album, photo list and analysis
 * requests throw CloudLibraryError.
 */
#include "tavelo_desktop/services/photo_lab/cloud_library_client.h"

#include "tavelo_desktop/services/photo_lab/lab_file_names.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_shared/crypto/asset_crypto.h"
#include "tavelo_shared/lab/photo_lab_folder.h"
#include "tavelo_shared/services/photo_library_settings.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/text_format.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

#include <algorithm>

namespace tavelo {
namespace {

const QString kTag = QStringLiteral("CloudLibrary");
constexpr auto kAssetBucket = "encrypted-user-assets";
// The execute bit is what lets the owner enter the folder and open files in it; read and write
// alone would not do.
constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Gives UTF-8, the encoding in which the JSON strings are built and dumped.
std::string text(const QString& s) { return s.toStdString(); }

// The list under `key` of an answer, or the answer itself when it is a list.
Json listIn(const QByteArray& body, const char* key, const char* operation)
{
    const auto parsed = parseJson(body);
    if (!parsed)
        throw CloudLibraryError(QString::fromLatin1(operation) + QStringLiteral(": the answer is not JSON"));
    if (parsed->is_array())
        return *parsed;
    if (parsed->is_object()) {
        const auto it = parsed->find(key);
        if (it != parsed->end() && it->is_array())
            return *it;
    }
    // An object without a list under the key, or a bare value, counts as an empty list; only a
    // body that is not JSON throws.
    return Json::array();
}

// A missing file, broken JSON and a top level that is not an object all give the same empty
// result, so callers cannot tell them apart.
std::optional<Json> readJsonObject(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto parsed = parseJson(f.readAll());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// Atomic write; false (and a log line) when it fails.
bool writeFile(const QString& path, const QByteArray& bytes, std::optional<QFileDevice::Permissions> permissions = {})
{
    // The bytes go to a temporary file that takes the final name at commit(), so a return before
    // that leaves an earlier file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        logLine(kTag, QStringLiteral("Could not write ") + QFileInfo(path).fileName() + QStringLiteral(": ")
                          + file.errorString());
        return false;
    }
    // Set before commit(), so that the contents do not first appear under the final name with
    // default permissions.
    if (permissions)
        file.setPermissions(*permissions);
    if (!file.commit()) {
        logLine(kTag, QStringLiteral("Could not write ") + QFileInfo(path).fileName() + QStringLiteral(": ")
                          + file.errorString());
        return false;
    }
    // Repeated on the final path. The return value speaks for the write alone, not for the
    // permissions.
    if (permissions)
        QFile::setPermissions(path, *permissions);
    return true;
}

// An empty file gives present but empty bytes; only a file that is missing or cannot be opened
// gives none.
std::optional<QByteArray> readBytes(const QString& path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// The backend's own words for a refused sign-in.
QString signInFailure(const QByteArray& body, int status)
{
    const auto parsed = parseJson(body);
    // Without a JSON object there are no words to quote, so the status is the only hint, as in
    // "sign-in failed [502]".
    if (!parsed || !parsed->is_object())
        return QStringLiteral("sign-in failed [%1]").arg(status);
    // The order is the preference: the first key that is present and not null wins. {"error":
    // "invalid_grant", "error_description": "Wrong password"} gives "Wrong password".
    for (const char* key : {"error_description", "msg", "error"}) {
        const auto it = parsed->find(key);
        if (it != parsed->end() && !it->is_null())
            return jsonValueText(*it);
    }
    return QStringLiteral("sign-in failed");
}

// A missing key and a null both mean that no token was granted; signIn and refresh then treat even
// a 200 as a failure.
std::optional<QString> accessTokenIn(const Json& answer)
{
    const auto it = answer.find("access_token");
    if (it == answer.end() || it->is_null())
        return std::nullopt;
    return jsonValueText(*it);
}

} // namespace

// Secrets, clock and timeouts keep the defaults of the struct; the constructor replaces the two
// null pointers.
CloudLibraryOptions CloudLibraryOptions::fromSystem()
{
    CloudLibraryOptions options;
    options.backend = CloudBackendSettings::fromPreferences();
    options.libraryBaseUrl = PhotoLibrarySettings::fromPreferences().baseUrl;
    options.labFolder = defaultPhotoLabFolder();
    return options;
}

CloudLibraryClient::CloudLibraryClient(CloudLibraryOptions options)
    : _options(std::move(options)), _http(std::make_unique<QNetworkAccessManager>())
{
    // Both pointers are borrowed, not owned: a store or clock passed in must outlive the client.
    if (!_options.secrets)
        _options.secrets = &SecretStore::instance();
    if (!_options.clock)
        _options.clock = &Clock::system();
}

// Defined here because the header only forward-declares QNetworkAccessManager, and unique_ptr
// needs the complete type to delete it.
CloudLibraryClient::~CloudLibraryClient() = default;

// Plain concatenation: the argument must start with a slash and be percent-encoded already, since
// StrictMode gives an invalid URL for bad characters instead of repairing them.
QUrl CloudLibraryClient::_backendUrl(const QString& encodedPathAndQuery) const
{
    return QUrl(_options.backend.baseUrl + encodedPathAndQuery, QUrl::StrictMode);
}

QUrl CloudLibraryClient::_libraryUrl(const QString& encodedPath) const
{
    QString base = _options.libraryBaseUrl;
    // Every path passed in begins with a slash, so a base ending in "/" would otherwise give
    // "//api/collections".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + encodedPath, QUrl::StrictMode);
}

// Throws only when no whole answer arrives. A refusal such as 401 comes back as an Answer with its
// status, which _authorised needs for its retry.
QCoro::Task<CloudLibraryClient::Answer> CloudLibraryClient::_send(QByteArray method, QUrl url, QByteArray body,
                                                                  std::optional<QString> bearer, int timeoutMs,
                                                                  qint64 maxBytes, bool fromStorage)
{
    // Zero stands for "the usual" here and for the timeout below, so plain JSON calls can leave
    // both out; original() names larger ones.
    if (maxBytes <= 0)
        maxBytes = kJsonAnswerLimit;
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs > 0 ? timeoutMs : _options.requestTimeoutMs);
    // Absent for password sign-in and refresh, which prove themselves by their body and not by an
    // access token.
    if (bearer)
        setSecretHeader(request, "Authorization", "Bearer " + bearer->toUtf8());
    _options.backend.addKeyHeader(request);
    // Storage may send an original on to a signed address elsewhere: it goes there without the token.
    if (fromStorage)
        sendOnWithoutSecrets(request);
    request.setRawHeader("Content-Type", "application/json");

    // A GET goes out without `body`; any other method sends it.
    ReplyPtr reply(method == "GET" ? _http->get(request) : _http->sendCustomRequest(request, method, body));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get(), AnswerBounds{maxBytes});
    // A timeout gets its own message with the time allowed; other broken connections carry the
    // error text of the answer.
    if (answer.end == PeerAnswer::End::late)
        throw CloudLibraryError(QStringLiteral("no answer within %1 ms").arg(answer.withinMs));
    if (!answer.whole())
        throw CloudLibraryError(answer.errorText);
    co_return Answer{answer.status, answer.body};
}

QCoro::Task<CloudLibraryClient::Answer> CloudLibraryClient::_authorised(QByteArray method, QUrl url, QByteArray body,
                                                                        int timeoutMs, qint64 maxBytes,
                                                                        bool fromStorage)
{
    if (!_session)
        throw CloudLibraryError(QStringLiteral("not signed in"));
    Answer answer = co_await _send(method, url, body, _session->accessToken, timeoutMs, maxBytes, fromStorage);
    // Any status but 401 goes straight back, and the caller decides what it means.
    if (answer.status != 401)
        co_return answer;
    QCoro::Task<bool> refreshing = refresh();
    // When no new token can be had, the first 401 is returned, so the caller reports for example
    // "albums [401]".
    if (!co_await std::move(refreshing))
        co_return answer;
    // Reads the token from _session again because refresh() has replaced it. A second 401 is
    // returned as it is, which rules out a loop.
    co_return co_await _send(method, url, body, _session->accessToken, timeoutMs, maxBytes, fromStorage);
}

// Makes the credential store follow _session: writes it when there is one, removes the entry when
// there is none. Callers must therefore change _session before awaiting this.
QCoro::Task<void> CloudLibraryClient::_remember()
{
    try {
        if (_session) {
            Json stored = Json::object();
            stored["access_token"] = text(_session->accessToken);
            stored["refresh_token"] = text(_session->refreshToken);
            stored["email"] = text(_session->email);
            const QString value = QString::fromStdString(dumpJson(stored));
            _sessionKept.hold(value);
            // Refused, the session still holds for this run, and sessionNotKept() says why.
            QCoro::Task<SecretWriteResult> keeping =
                keepSecret(*_options.secrets, kSessionKey, value, QStringLiteral("the photo lab's sign-in"));
            const SecretWriteResult kept = co_await std::move(keeping);
            _sessionKept.written(value, kept);
        } else {
            // Runs before the removal, so the kept state is dropped even if the store then throws.
            _sessionKept.forget();
            co_await _options.secrets->remove(kSessionKey);
        }
    } catch (const std::exception&) {
        // best effort: the session still holds for this run
    }
}

QCoro::Task<CloudSession> CloudLibraryClient::signIn(QString email, QString password)
{
    Json payload = Json::object();
    payload["email"] = text(email);
    payload["password"] = text(password);
    const Answer answer = co_await _send("POST", _backendUrl(QStringLiteral("/auth/v1/token?grant_type=password")),
                                         QByteArray::fromStdString(dumpJson(payload)), std::nullopt, 0);
    const auto parsed = parseJson(answer.body);
    // A 200 alone is not enough: without a usable access token the code falls through to the
    // refusal below, and an earlier _session stays in place.
    if (answer.status == 200 && parsed && parsed->is_object()) {
        if (const auto token = accessTokenIn(*parsed)) {
            const auto refreshToken = parsed->find("refresh_token");
            // A missing refresh token becomes an empty string, which refresh() reads as "cannot be
            // refreshed". The email is the one typed in, not one from the answer.
            CloudSession session{
                *token,
                refreshToken != parsed->end() && !refreshToken->is_null() ? jsonValueText(*refreshToken) : QString(),
                email};
            _session = session;
            co_await _remember();
            logLine(kTag, QStringLiteral("Signed in"));
            co_return session;
        }
    }
    logLine(kTag, QStringLiteral("Sign-in refused [%1]").arg(answer.status));
    throw CloudLibraryError(signInFailure(answer.body, answer.status));
}

// Nothing is sent to the backend here, so a wrong token shows only at the first request. The empty
// refresh token makes refresh() return false without a request.
QCoro::Task<void> CloudLibraryClient::useToken(QString token, QString email)
{
    _session = CloudSession{token.trimmed(), QString(), email};
    co_await _remember();
}

QCoro::Task<bool> CloudLibraryClient::refresh()
{
    if (!_session || _session->refreshToken.isEmpty())
        co_return false;
    // A copy, because _session can change while the request is awaited; the old refresh token and
    // the email are needed afterwards.
    const CloudSession current = *_session;
    Json payload = Json::object();
    payload["refresh_token"] = text(current.refreshToken);
    Answer answer;
    try {
        answer = co_await _send("POST", _backendUrl(QStringLiteral("/auth/v1/token?grant_type=refresh_token")),
                                QByteArray::fromStdString(dumpJson(payload)), std::nullopt, 0);
    } catch (const std::exception&) {
        // A lost connection counts as a failed refresh, so _authorised hands back its 401 instead
        // of throwing.
        co_return false;
    }
    const auto parsed = parseJson(answer.body);
    if (answer.status != 200 || !parsed || !parsed->is_object())
        co_return false;
    const auto token = accessTokenIn(*parsed);
    if (!token)
        co_return false;
    // The backend may issue a new refresh token along with the access token; when it does not, the
    // current one stays in use.
    const auto refreshToken = parsed->find("refresh_token");
    _session = CloudSession{*token,
                            refreshToken != parsed->end() && !refreshToken->is_null() ? jsonValueText(*refreshToken)
                                                                                      : current.refreshToken,
                            current.email};
    // Stored at once, so that the next run starts from the tokens now in use.
    co_await _remember();
    co_return true;
}

QCoro::Task<void> CloudLibraryClient::restoreSession()
{
    std::optional<QString> stored;
    // Cleared first, so that the reason from an earlier restore does not outlast a later
    // successful one.
    _sessionUnread.clear();
    try {
        QCoro::Task<SecretRead> reading =
            readSecret(*_options.secrets, kSessionKey, QStringLiteral("the photo lab's sign-in"));
        const SecretRead read = co_await std::move(reading);
        // Not read, the lab is signed out this run; the stored session stays.
        if (read.isUnreadable())
            _sessionUnread = read.reason();
        stored = read.value();
    } catch (const std::exception&) {
        stored.reset();
    }
    const auto parsed = stored ? parseJson(stored->toStdString()) : std::nullopt;
    // Both keys must exist, but the refresh token may be empty: _remember() writes "" for a pasted
    // token, and such a session is restored too.
    if (!parsed || !parsed->is_object() || !parsed->contains("access_token") || !parsed->contains("refresh_token")) {
        // Also drops a session already in memory; the stored entry is not touched.
        _session.reset();
        co_return;
    }
    const auto email = parsed->find("email");
    _session = CloudSession{jsonValueText((*parsed)["access_token"]), jsonValueText((*parsed)["refresh_token"]),
                            email != parsed->end() && !email->is_null() ? jsonValueText(*email) : QString()};
    // Tells the tracker that this text is already in the store; nothing is written here.
    _sessionKept.hold(*stored);
    _sessionKept.stored(*stored);
}

QCoro::Task<void> CloudLibraryClient::signOut()
{
    // Reset first, so that _remember() takes its removal branch. Cached originals and the small
    // files stay.
    _session.reset();
    co_await _remember();
}

QCoro::Task<QList<CloudAlbum>> CloudLibraryClient::albums()
{
    const Answer answer = co_await _authorised("GET", _libraryUrl(QStringLiteral("/api/collections")));
    if (answer.status != 200)
        throw CloudLibraryError(QStringLiteral("albums [%1]").arg(answer.status));
    QList<CloudAlbum> out;
    for (const Json& element : listIn(answer.body, "collections", "albums")) {
        // An entry that cannot be read as an album is skipped, so one bad record does not cost the
        // whole list.
        if (auto album = CloudAlbum::fromJson(element))
            out << *album;
    }
    co_return out;
}

QCoro::Task<QList<CloudPhoto>> CloudLibraryClient::photos(QString albumId)
{
    // The id is encoded as a single path segment because _libraryUrl expects an encoded path.
    const Answer answer = co_await _authorised(
        "GET", _libraryUrl(QStringLiteral("/api/collections/") + urlPathSegment(albumId) + QStringLiteral("/images")));
    if (answer.status != 200)
        throw CloudLibraryError(QStringLiteral("photos [%1]").arg(answer.status));
    QList<CloudPhoto> out;
    for (const Json& element : listIn(answer.body, "images", "photos")) {
        if (auto photo = CloudPhoto::fromJson(element))
            out << *photo;
    }
    // Photos with equal times keep the order of the service. Times 5, none, 3 come out as none, 3,
    // 5.
    std::stable_sort(out.begin(), out.end(), [](const CloudPhoto& a, const CloudPhoto& b) {
        return a.createdAt.value_or(0) < b.createdAt.value_or(0);
    });
    co_return out;
}

QCoro::Task<Json> CloudLibraryClient::analysis(QStringList ids)
{
    Json out = Json::object();
    // 450 ids go out as 200, 200 and 50, as mid() stops at the end of the list. An empty list
    // sends no request and gives an empty object.
    for (qsizetype start = 0; start < ids.size(); start += kAnalysisChunk) {
        Json payload = Json::object();
        Json chunk = Json::array();
        for (const QString& id : ids.mid(start, kAnalysisChunk))
            chunk.push_back(text(id));
        payload["image_ids"] = std::move(chunk);
        const Answer answer = co_await _authorised("POST", _libraryUrl(QStringLiteral("/api/photos/analysis")),
                                                   QByteArray::fromStdString(dumpJson(payload)));
        // One refused chunk fails the whole call; results of earlier chunks are not returned.
        if (answer.status != 200)
            throw CloudLibraryError(QStringLiteral("analysis [%1]").arg(answer.status));
        const auto parsed = parseJson(answer.body);
        // An answer of the wrong shape skips just its own chunk, so an id missing from the result
        // need not mean that no analysis is stored.
        if (!parsed || !parsed->is_object())
            continue;
        const auto found = parsed->find("analysis");
        if (found == parsed->end() || !found->is_object())
            continue;
        for (const auto& [key, value] : found->items()) {
            if (value.is_object())
                out[key] = value;
        }
    }
    co_return out;
}

QString CloudLibraryClient::originalsFolder()
{
    const QString folder = _options.labFolder + QStringLiteral("/originals");
    // Done once per client; later calls just return the path.
    if (!_originalsReady) {
        // mkpath() also succeeds for an existing folder, so the permissions below are applied to
        // one from an earlier run as well.
        QDir().mkpath(folder);
        // Decrypted originals lie here in clear: the user's eyes only.
        QFile::setPermissions(folder, kOwnerOnlyFolder);
        _originalsReady = true;
    }
    return folder;
}

// The one place that turns an id into a cache path, so original() and cachedOriginal() look at the
// same file. clearCache() relies on the ".bin" ending.
QString CloudLibraryClient::_originalPath(const QString& id)
{
    return originalsFolder() + QLatin1Char('/') + labFileStem(id) + QStringLiteral(".bin");
}

QString CloudLibraryClient::_smallFile(const char* name)
{
    return originalsFolder() + QLatin1Char('/') + QLatin1String(name);
}

QCoro::Task<std::optional<QByteArray>> CloudLibraryClient::original(CloudPhoto photo, QByteArray umk)
{
    const QString path = _originalPath(photo.id);
    // A cached copy is returned before the session or the key is looked at, so it works signed out
    // too.
    if (auto cached = readBytes(path))
        co_return cached;
    const auto storagePath = storageUrlPath(photo.storagePath);
    if (!storagePath) {
        logLine(kTag, QStringLiteral("Unusable storage path for photo ") + photo.id);
        co_return std::nullopt;
    }
    // Uses the long download timeout and the photo size limit instead of the JSON defaults. Being
    // signed out or losing the connection throws from here.
    const Answer answer =
        co_await _authorised("GET",
                             _backendUrl(QStringLiteral("/storage/v1/object/authenticated/")
                                         + QLatin1String(kAssetBucket) + QLatin1Char('/') + *storagePath),
                             {}, _options.downloadTimeoutMs, photoFileLimit(), true);
    if (answer.status != 200) {
        logLine(kTag, QStringLiteral("Original of %1 not downloadable [%2]").arg(photo.id).arg(answer.status));
        co_return std::nullopt;
    }
    // Decryption takes the photo's clientAssetId, not the id that names the cache file.
    auto plain = decryptAsset(answer.body, photo.clientAssetId, umk);
    if (!plain) {
        logLine(kTag, QStringLiteral("Original of %1 would not decrypt").arg(photo.id));
        co_return std::nullopt;
    }
    // The result is ignored: if the write fails, the caller still gets the photo, and the next
    // call downloads it again.
    writeFile(path, *plain, kOwnerOnlyFile);
    co_return plain;
}

QCoro::Task<std::optional<QByteArray>> CloudLibraryClient::cachedOriginal(QString id)
{
    co_return readBytes(_originalPath(id));
}

QCoro::Task<int> CloudLibraryClient::clearCache()
{
    int deleted = 0;
    // Lists this folder only, without subfolders.
    QDirIterator it(originalsFolder(), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        // Leaves last_run.json and flags.json, which share the folder, in place.
        if (!path.endsWith(QLatin1String(".bin")))
            continue;
        // Stops at the first file that cannot be deleted; those removed before it stay removed.
        if (!QFile::remove(path))
            throw CloudLibraryError(QStringLiteral("could not delete ") + QFileInfo(path).fileName());
        ++deleted;
    }
    co_return deleted;
}

QCoro::Task<std::optional<Json>> CloudLibraryClient::lastRun()
{
    co_return readJsonObject(_smallFile("last_run.json"));
}

QCoro::Task<void> CloudLibraryClient::rememberRun(Json run)
{
    writeFile(_smallFile("last_run.json"), QByteArray::fromStdString(dumpJson(run)));
    // Makes this function a coroutine, since nothing else in its body awaits.
    co_return;
}

QCoro::Task<Json> CloudLibraryClient::flags()
{
    Json out = Json::object();
    if (const auto stored = readJsonObject(_smallFile("flags.json"))) {
        for (const auto& [key, value] : stored->items()) {
            // Entries that are not objects are left out, and as setFlag() writes back what this
            // returns, its next write drops them from the file.
            if (value.is_object())
                out[key] = value;
        }
    }
    co_return out;
}

QCoro::Task<void> CloudLibraryClient::setFlag(QString id, std::optional<QString> note, std::optional<QString> source,
                                              bool remove)
{
    // The whole file is read, changed in memory and written back.
    Json all = co_await flags();
    const std::string key = text(id);
    if (remove) {
        // Erasing an id that has no flag changes nothing.
        all.erase(key);
    } else {
        Json flag = Json::object();
        flag["at"] = text(isoTime(_options.clock->now().toUTC()));
        // A missing note or source is stored as null, so a new flag has all three keys.
        flag["note"] = note ? Json(text(*note)) : Json();
        flag["source"] = source ? Json(text(*source)) : Json();
        // Replaces an existing flag outright: a note given earlier is gone unless it is passed
        // again.
        all[key] = std::move(flag);
    }
    writeFile(_smallFile("flags.json"), QByteArray::fromStdString(all.dump(2)));
}

} // namespace tavelo

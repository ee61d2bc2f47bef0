/*
 * Signs the user in to Google Photos through the browser, lets them pick photos on Google's page
 * and then serves those pictures from a cache folder or the network. authenticate() gains the
 * tokens, openPicker() starts a picker session, checkAndFetchSelection() turns a finished session
 * into _selectedImages, and the fetch methods download from the addresses kept there. Picker and
 * picture requests get their token from _getValidAccessToken(), which renews it shortly before it
 * runs out. The session id is kept after the picking, because _refreshBaseUrl() needs it to get
 * new addresses.
 */
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_shared/util/signal_wait.h"

#include "tavelo_desktop/services/image_sources/oauth_redirect_listener.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/reply_ptr.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/text_format.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>
#include <QUrlQuery>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tavelo {
namespace {

// The two token names serve in the secret store and in the preferences, where _saveTokens() clears
// old plain copies. Changing a name would leave what is stored under the old one unread and out of
// reach of disconnect().
const QString kAccessTokenKey = QStringLiteral("gp_picker_access_token");
const QString kRefreshTokenKey = QStringLiteral("gp_picker_refresh_token");
const QString kUserEmailKey = QStringLiteral("gp_picker_user_email");
const QString kTokenExpiryKey = QStringLiteral("gp_picker_token_expiry");
const QString kImageCountKey = QStringLiteral("gp_picker_image_count");
const QString kSessionIdKey = QStringLiteral("gp_picker_session_id");
const QString kClientIdKey = QStringLiteral("gp_picker_client_id");
const QString kClientSecretKey = QStringLiteral("gp_picker_client_secret");
// Used both for the listener and in the redirect address sent to Google; the two must agree, or
// the browser comes back to a path nobody listens for.
const QString kRedirectPath = QStringLiteral("/callback");
// A token is renewed once less than this much of its life is left, so that it does not run out in
// the middle of a request.
constexpr int kRefreshMarginSecs = 300;
// Assumed token lifetime when an answer names none.
constexpr int kDefaultLifetimeSecs = 3600;
// Bounds the search for stored photo entries in disconnect().
constexpr int kMaxStoredEntries = 1000;

// Numbered from zero: "gp_picker_image_0", "gp_picker_image_1" and so on. The count is stored
// under the same prefix, but its ending is a word, so the names cannot clash.
QString imageKey(int index) { return QStringLiteral("gp_picker_image_") + QString::number(index); }

// The URL alphabet without padding: 32 bytes become 43 characters and 16 bytes become 22, with no
// '+', '/' or '=' that a query would have to escape.
QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomBase64Url(int byteCount)
{
    // The buffer needs no clearing, since the loop sets each byte to a value from 0 to 255. The
    // system generator is used because the sign-in's verifier and state must not be predictable.
    QByteArray bytes(byteCount, Qt::Uninitialized);
    QRandomGenerator* secure = QRandomGenerator::system();
    for (char& byte : bytes)
        byte = static_cast<char>(secure->bounded(256));
    return base64Url(bytes);
}

// Every value percent-encoded, so codes and secrets survive whatever they hold.
QByteArray encodePairs(const QList<QPair<QString, QString>>& pairs)
{
    QByteArray out;
    for (const auto& [key, value] : pairs) {
        if (!out.isEmpty())
            out += '&';
        // A value such as "a&b=c" becomes "a%26b%3Dc", so only the separators added here split the
        // pairs.
        out += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

// For callers that treat a missing text and an empty one alike; optText() keeps the two apart.
QString text(const std::optional<std::string>& value) { return value ? QString::fromStdString(*value) : QString(); }

std::optional<QString> optText(const Json& object, std::string_view key)
{
    const auto value = jsonOptString(object, key);
    if (!value)
        return std::nullopt;
    return QString::fromStdString(*value);
}

// For log lines: shows the shape of an answer without its values. Something that is not an object
// comes out as "[]".
QString keysOf(const Json& object)
{
    QStringList keys;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it)
            keys << QString::fromStdString(it.key());
    }
    return QLatin1Char('[') + keys.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Takes the first of the two names that holds an array, even an empty one. The pointer leads into
// `answer`, so it is good only while that object lives unchanged; null means that neither name
// held an array.
const Json* itemList(const Json& answer)
{
    for (const char* key : {"pickedMediaItems", "mediaItems"}) {
        const auto it = answer.find(key);
        if (it != answer.end() && it->is_array())
            return &*it;
    }
    return nullptr;
}

// An answer body that must be a JSON object; `what` names it in the error.
Json objectAnswer(const QByteArray& body, const char* what)
{
    std::optional<Json> answer = parseJson(body);
    if (!answer || !answer->is_object())
        throw std::runtime_error(std::string(what) + " is not a JSON object");
    return std::move(*answer);
}

} // namespace

GooglePhotosSource::GooglePhotosSource() : GooglePhotosSource(GooglePhotosSettings{}) {}

// The later initialisers read _settings, not the parameter, which has been moved from; _settings
// must therefore stay declared ahead of _clock and _cacheDir. A clock given in the settings is
// used by pointer and has to outlive this object. The network manager is shared with running
// _send() calls, and its deleter leaves the deletion to the event loop.
GooglePhotosSource::GooglePhotosSource(GooglePhotosSettings settings)
    : _settings(std::move(settings)), _clock(_settings.clock ? _settings.clock : &Clock::system()),
      _cacheDir(_settings.cacheDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                                             : _settings.cacheDir),
      _nam(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); })
{
    log(QStringLiteral("Initialized with Picker API"));
}

GooglePhotosSource::~GooglePhotosSource() = default;

void GooglePhotosSource::log(const QString& message) const
{
    // Answers and errors are quoted into log lines; no credential may ride along.
    QString line = message;
    for (const std::optional<QString>& secret :
         {_accessToken, _refreshToken, std::optional<QString>(_settings.clientSecret)}) {
        // Replacing an empty text would put the mask between all the characters of the line.
        if (secret && !secret->isEmpty())
            line.replace(*secret, QStringLiteral("***"));
    }
    logLine(QStringLiteral("GooglePhotos"), line);
}

QString GooglePhotosSource::description() const
{
    if (!isSignedIn())
        return QStringLiteral("Not connected");
    const qsizetype selected = selectedImages().size();
    if (selected > 0)
        return QString::number(selected) + QStringLiteral(" photos selected");
    return QStringLiteral("No photos selected - click to pick");
}

Json GooglePhotosSource::getConfig() const
{
    Json config = Json::object();
    config["photo_count"] = _selectedImages.size();
    return config;
}

// Nothing is taken from a configuration: sign-in and selection come from the browser steps below.
QCoro::Task<> GooglePhotosSource::configure(Json) { co_return; }

// --- helpers ----------------------------------------------------------------

QString GooglePhotosSource::generateCodeVerifier() { return randomBase64Url(32); }

// Hashes the verifier's text, as the "S256" method named in authenticate() asks. Google sees this
// challenge first and the verifier only in the code exchange, so both must stem from the same
// verifier.
QString GooglePhotosSource::generateCodeChallenge(const QString& verifier)
{
    return base64Url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString GooglePhotosSource::cacheHash(const QString& id)
{
    // 63 bits of SHA-256: a collision would show one photo in place of another.
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    // Reads the first eight digest bytes as one big-endian number: bytes 01 and 02 give 1, then 1
    // * 256 + 2 = 258. The cast matters because a plain char holding 0xff may be -1, which would
    // set all the higher bits. The mask clears the top bit, so the result has at most 19 digits.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(digest[i]);
    return QString::number(value & 0x7fffffffffffffffULL);
}

// The name depends on the photo's id, not its address, so a picture stays cached when its baseUrl
// changes. The two prefixes keep a thumbnail from being served as the full picture.
QString GooglePhotosSource::cachePath(const QString& id, bool thumbnail) const
{
    const QString prefix = thumbnail ? QStringLiteral("tavelo_gp_thumb_") : QStringLiteral("tavelo_gp_");
    return QDir(_cacheDir).filePath(prefix + cacheHash(id) + QStringLiteral(".jpg"));
}

QUrl GooglePhotosSource::_endpoint(const QUrl& host, const QString& path) const
{
    // Trailing slashes are dropped because `path` brings its own: a host path of "/api/" and
    // "/token" give "/api/token", and a bare "/" gives "/token".
    QUrl url = host;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    return url;
}

// One page of a picker session's chosen items.
QUrl GooglePhotosSource::_mediaItemsUrl(const QString& session, const std::optional<QString>& pageToken) const
{
    QUrl url = _endpoint(_settings.pickerHost, QStringLiteral("/v1/mediaItems"));
    QList<QPair<QString, QString>> query{{QStringLiteral("sessionId"), session},
                                         {QStringLiteral("pageSize"), QStringLiteral("100")}};
    // The first page is asked for without a token; later ones pass on the nextPageToken of the
    // page before.
    if (pageToken)
        query.append({QStringLiteral("pageToken"), *pageToken});
    // Strict mode, because encodePairs() has already escaped the values and nothing is left for
    // QUrl to correct.
    url.setQuery(QString::fromLatin1(encodePairs(query)), QUrl::StrictMode);
    return url;
}

// The port is known only once the listener is bound. The same text has to go into the sign-in
// address and the token exchange, which is why authenticate() builds it once and hands it on.
QString GooglePhotosSource::_redirectUri(quint16 port) const
{
    return QStringLiteral("http://localhost:") + QString::number(port) + kRedirectPath;
}

// Decides whether a picture address may be sent the bearer token. Scheme and port must match
// photoHost, and the host must be the same or lie below it: with "photos.example" allowed,
// "a.photos.example" passes but "myphotos.example" does not, as the dot is part of the comparison.
bool GooglePhotosSource::_isPhotoAddress(const QUrl& url) const
{
    const QUrl& allowed = _settings.photoHost;
    if (!url.isValid() || url.scheme() != allowed.scheme())
        return false;
    const QString host = url.host().toLower();
    const QString allowedHost = allowed.host().toLower();
    if (host != allowedHost && !host.endsWith(QLatin1Char('.') + allowedHost))
        return false;
    // An address that names no port counts as using its scheme's usual one, so https without a
    // port equals https with 443.
    const int defaultPort = allowed.scheme() == QLatin1String("https") ? 443 : 80;
    return url.port(defaultPort) == allowed.port(defaultPort);
}

bool GooglePhotosSource::_openUrl(const QUrl& url) const
{
    // Only web addresses: an address handed over by a service must not open a local file or program.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        return false;
    // A handler in the settings takes the place of the desktop's browser, after the same scheme
    // check.
    if (_settings.openUrl)
        return _settings.openUrl(url);
    return QDesktopServices::openUrl(url);
}

QCoro::Task<bool> GooglePhotosSource::_loadClientCredentials()
{
    // Values already in the settings win. The stores are asked only for what is still empty, so a
    // later call does not read again what an earlier one found.
    if (_settings.clientId.isEmpty())
        _settings.clientId = Preferences::instance().getString(kClientIdKey);
    if (_settings.clientSecret.isEmpty()) {
        QCoro::Task<SecretRead> reading =
            readSecret(SecretStore::instance(), kClientSecretKey, QStringLiteral("the Google Photos client secret"));
        const SecretRead read = co_await std::move(reading);
        if (const std::optional<QString> secret = read.value())
            _settings.clientSecret = *secret;
    }
    // Only the client identifier is required; a secret that could not be read leaves its field
    // empty and does not stop the sign-in here.
    const bool ready = !_settings.clientId.isEmpty();
    co_return ready;
}

QNetworkRequest GooglePhotosSource::_bearerRequest(const QUrl& url, const QString& token) const
{
    QNetworkRequest request(url);
    // The token goes to the host it was meant for, never where a reply redirects.
    setSecretHeader(request, "Authorization", "Bearer " + token.toUtf8());
    return request;
}

// Sends one request and returns its status and body. A status such as 401 or 500 is an ordinary
// result that the caller must check, while a missing or broken answer throws. Only "POST" uses
// `body`; another verb is sent as GET.
QCoro::Task<GooglePhotosSource::HttpResult> GooglePhotosSource::_send(QByteArray verb, QNetworkRequest request,
                                                                      QByteArray body, qint64 maxBytes)
{
    request.setTransferTimeout(_settings.transferTimeoutMs);
    // This copy keeps the manager alive across the wait, even if the source lets go of its own.
    std::shared_ptr<QNetworkAccessManager> nam = _nam;
    ReplyPtr reply(verb == "POST" ? nam->post(request, body) : nam->get(request));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get(), AnswerBounds{maxBytes});
    // A head followed by a body that broke off, ran out of time or passed its
    // cap is no answer: its bytes would pass for a whole picture or token answer.
    if (!answer.whole())
        throw std::runtime_error(answer.errorText.toStdString());
    HttpResult result;
    result.status = answer.status;
    result.body = answer.body;
    co_return result;
}

// The token endpoint's form: the client's registration, then the grant's own fields.
QCoro::Task<GooglePhotosSource::HttpResult> GooglePhotosSource::_postTokenForm(QList<QPair<QString, QString>> fields)
{
    QNetworkRequest request(_endpoint(_settings.tokenHost, QStringLiteral("/token")));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    // Prepended in reverse, so that the form begins with client_id, then client_secret, then the
    // grant's fields.
    fields.prepend({QStringLiteral("client_secret"), _settings.clientSecret});
    fields.prepend({QStringLiteral("client_id"), _settings.clientId});
    const QByteArray form = encodePairs(fields);
    QCoro::Task<HttpResult> sending = _send("POST", request, form);
    HttpResult result = co_await sending;
    co_return result;
}

// --- sign-in ------------------------------------------------------------------

QCoro::Task<bool> GooglePhotosSource::authenticate()
{
    QCoro::Task<bool> loading = _loadClientCredentials();
    const bool haveClient = co_await loading;
    if (!haveClient) {
        log(QStringLiteral("No OAuth client identifier configured"));
        co_return false;
    }

    // The verifier stays here until the code comes back; only its hash goes into the address. The
    // listener gets the same state as the address, for matching a redirect to this attempt.
    const QString verifier = generateCodeVerifier();
    const QString challenge = generateCodeChallenge(verifier);
    const QString state = randomBase64Url(16);

    std::unique_ptr<OAuthRedirectListener, DeleteLater> listener(new OAuthRedirectListener(kRedirectPath, state));
    // Listening has to start before the address is built, as the redirect address contains the
    // port. A failure here or in opening the browser is thrown to the caller; what goes wrong
    // after that is logged and gives false.
    quint16 port = 0;
    try {
        port = listener->listenOnLoopback(_settings.redirectPort);
    } catch (const std::exception& error) {
        throw ImageSourceError(QString::fromUtf8(error.what()));
    }
    const QString redirectUri = _redirectUri(port);

    QUrl authUrl = _endpoint(_settings.authHost, QStringLiteral("/o/oauth2/v2/auth"));
    // Offline access together with the consent prompt makes Google issue a refresh token, also to
    // a user who has agreed before. Without one, _getValidAccessToken() gives up as soon as the
    // access token nears its end.
    authUrl.setQuery(QString::fromLatin1(encodePairs({
                         {QStringLiteral("client_id"), _settings.clientId},
                         {QStringLiteral("redirect_uri"), redirectUri},
                         {QStringLiteral("response_type"), QStringLiteral("code")},
                         {QStringLiteral("scope"), scope},
                         {QStringLiteral("code_challenge"), challenge},
                         {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                         {QStringLiteral("access_type"), QStringLiteral("offline")},
                         {QStringLiteral("prompt"), QStringLiteral("consent")},
                         {QStringLiteral("state"), state},
                     })),
                     QUrl::StrictMode);
    log(QStringLiteral("Opening auth URL with picker scope..."));
    if (!_openUrl(authUrl)) {
        listener->close();
        throw ImageSourceError(QStringLiteral("Could not open browser for authentication"));
    }

    try {
        // A redirect that has already come in would emit no second signal, so it is looked for
        // before waiting. The wait ends on the signal or on the timeout, and the check after it
        // tells which.
        if (!listener->redirect()) {
            OAuthRedirectListener* waitingOn = listener.get();
            const std::chrono::milliseconds timeout(_settings.signInTimeoutMs);
            co_await waitForSignal(waitingOn, &OAuthRedirectListener::redirected, timeout);
        }
        if (!listener->redirect())
            throw std::runtime_error("Authentication timed out");
        const OAuthRedirectListener::Redirect redirect = *listener->redirect();
        listener->close();
        // A redirect that carries an error, or no code, ends the attempt without an exchange.
        if (redirect.error || !redirect.code) {
            log(QStringLiteral("Auth error: ") + (redirect.error ? *redirect.error : QStringLiteral("null")));
            co_return false;
        }
        const QString code = *redirect.code;
        QCoro::Task<bool> exchange = _exchangeCodeForTokens(code, verifier, redirectUri);
        const bool signedIn = co_await exchange;
        co_return signedIn;
    } catch (const std::exception& error) {
        listener->close();
        log(QStringLiteral("Auth failed: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

QCoro::Task<bool> GooglePhotosSource::_exchangeCodeForTokens(QString code, QString verifier, QString redirectUri)
{
    try {
        QCoro::Task<HttpResult> sending = _postTokenForm({
            {QStringLiteral("code"), code},
            {QStringLiteral("code_verifier"), verifier},
            {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
            {QStringLiteral("redirect_uri"), redirectUri},
        });
        const HttpResult result = co_await sending;
        if (result.status != 200) {
            log(QStringLiteral("Token exchange failed: ") + QString::fromUtf8(result.body));
            co_return false;
        }
        const Json answer = objectAnswer(result.body, "Token answer");
        // Set in memory first, because _fetchUserEmail() sends the access token, and _saveTokens()
        // then writes the tokens, the expiry and the email that was found.
        _accessToken = optText(answer, "access_token");
        _refreshToken = optText(answer, "refresh_token");
        // The answer gives a lifetime, not a time of day: without expires_in, a token received at
        // 10:00 counts as running out at 11:00.
        _tokenExpiry = _clock->now().addSecs(jsonInt(answer, "expires_in", kDefaultLifetimeSecs));
        log(QStringLiteral("✅ Picker API token received!"));
        log(QStringLiteral("Scope: ") + optText(answer, "scope").value_or(QStringLiteral("null")));
        co_await _fetchUserEmail();
        co_await _saveTokens();
        co_return true;
    } catch (const std::exception& error) {
        log(QStringLiteral("Token exchange error: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

// The sign-in does not depend on the email: if it cannot be had, _userEmail stays as it was and
// authenticate() still succeeds.
QCoro::Task<> GooglePhotosSource::_fetchUserEmail()
{
    if (!_accessToken)
        co_return;
    try {
        const QNetworkRequest request =
            _bearerRequest(_endpoint(_settings.apiHost, QStringLiteral("/oauth2/v2/userinfo")), *_accessToken);
        QCoro::Task<HttpResult> sending = _send("GET", request);
        const HttpResult result = co_await sending;
        if (result.status == 200) {
            const Json answer = objectAnswer(result.body, "User info");
            _userEmail = optText(answer, "email");
        }
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to fetch user email: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<std::optional<QString>> GooglePhotosSource::_getValidAccessToken()
{
    if (!_accessToken)
        co_return std::nullopt;
    // With an expiry of 12:00, a call after 11:55 renews the token and an earlier one uses it as
    // it is. A token without a known expiry is not renewed here.
    if (_tokenExpiry && _clock->now() > _tokenExpiry->addSecs(-kRefreshMarginSecs)) {
        if (!_refreshToken)
            co_return std::nullopt;
        co_await _refreshAccessToken();
    }
    // Read again after the refresh: it is the new token on success, empty if a refusal led to
    // disconnect(), and the old one if the request broke off, which can still work within the
    // margin.
    std::optional<QString> token = _accessToken;
    co_return token;
}

QCoro::Task<> GooglePhotosSource::_refreshAccessToken()
{
    if (!_refreshToken)
        co_return;
    QCoro::Task<bool> loading = _loadClientCredentials();
    co_await loading;
    // Tells an answer with a status other than 200 from a request that got no usable answer. Only
    // the first signs the user out, so a broken connection does not cost them their selection.
    bool refused = false;
    try {
        QCoro::Task<HttpResult> sending = _postTokenForm({
            {QStringLiteral("refresh_token"), *_refreshToken},
            {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        });
        const HttpResult result = co_await sending;
        if (result.status == 200) {
            const Json answer = objectAnswer(result.body, "Token answer");
            // The refresh token is not replaced; the current one stays in use for the next
            // renewal.
            _accessToken = optText(answer, "access_token");
            _tokenExpiry = _clock->now().addSecs(jsonInt(answer, "expires_in", kDefaultLifetimeSecs));
            co_await _saveTokens();
            log(QStringLiteral("Token refreshed successfully"));
        } else {
            log(QStringLiteral("Token refresh failed: ") + QString::fromUtf8(result.body));
            refused = true;
        }
    } catch (const std::exception& error) {
        log(QStringLiteral("Token refresh error: ") + QString::fromUtf8(error.what()));
    }
    if (refused)
        co_await disconnect();
}

QCoro::Task<> GooglePhotosSource::_saveTokens()
{
    Preferences& prefs = Preferences::instance();
    SecretStore& secrets = SecretStore::instance();
    // Copies, because the members can change while a write is awaited, for instance through
    // disconnect().
    const std::optional<QString> access = _accessToken;
    const std::optional<QString> refresh = _refreshToken;
    // Never read back (each run begins signed out): a refusal is only logged.
    if (access) {
        QCoro::Task<SecretWriteResult> writing =
            keepSecret(secrets, kAccessTokenKey, *access, QStringLiteral("the Google Photos sign-in"));
        co_await std::move(writing);
        // A plain copy left by earlier data would outlive the keychain entry.
        prefs.remove(kAccessTokenKey);
    }
    if (refresh) {
        QCoro::Task<SecretWriteResult> writing =
            keepSecret(secrets, kRefreshTokenKey, *refresh, QStringLiteral("the Google Photos sign-in"));
        co_await std::move(writing);
        prefs.remove(kRefreshTokenKey);
    }
    if (_userEmail)
        prefs.setValue(kUserEmailKey, *_userEmail);
    // Stored as milliseconds since the epoch, which do not depend on the local time zone.
    if (_tokenExpiry)
        prefs.setValue(kTokenExpiryKey, _tokenExpiry->toMSecsSinceEpoch());
    prefs.setValue(kImageCountKey, static_cast<int>(_selectedImages.size()));
}

QCoro::Task<> GooglePhotosSource::disconnect()
{
    // Memory is cleared before the first wait, so calls that run while the secrets are being
    // removed already find no token. The client identifier and secret stay for the next sign-in.
    _accessToken.reset();
    _refreshToken.reset();
    _tokenExpiry.reset();
    _userEmail.reset();
    _sessionId.reset();
    _selectedImages.clear();

    Preferences& prefs = Preferences::instance();
    QStringList gone = {kAccessTokenKey, kRefreshTokenKey, kTokenExpiryKey,
                        kUserEmailKey,   kImageCountKey,   kSessionIdKey};
    // Entries are numbered without gaps, so the first missing number ends the search. Going by the
    // keys and not by the stored count also catches entries left from an earlier, longer
    // selection.
    for (int i = 0; i < kMaxStoredEntries && prefs.contains(imageKey(i)); ++i)
        gone << imageKey(i);
    prefs.removeKeys(gone);

    SecretStore& secrets = SecretStore::instance();
    QCoro::Task<bool> removingAccess = secrets.remove(kAccessTokenKey);
    co_await removingAccess;
    QCoro::Task<bool> removingRefresh = secrets.remove(kRefreshTokenKey);
    co_await removingRefresh;
}

// --- picker session -------------------------------------------------------------

QCoro::Task<std::optional<QString>> GooglePhotosSource::createPickerSession()
{
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token) {
        log(QStringLiteral("No valid access token for picker session"));
        co_return std::nullopt;
    }
    log(QStringLiteral("Creating picker session..."));
    try {
        QNetworkRequest request =
            _bearerRequest(_endpoint(_settings.pickerHost, QStringLiteral("/v1/sessions")), *token);
        request.setRawHeader("Content-Type", "application/json");
        // The empty JSON object is the whole request: no options are set for the session.
        QCoro::Task<HttpResult> sending = _send("POST", request, "{}");
        const HttpResult result = co_await sending;
        if (result.status != 200) {
            log(QStringLiteral("Failed to create session: ") + QString::number(result.status) + QLatin1Char(' ')
                + QString::fromUtf8(result.body));
            co_return std::nullopt;
        }
        const Json answer = objectAnswer(result.body, "Session answer");
        const std::optional<QString> id = optText(answer, "id");
        if (!id || id->isEmpty())
            throw std::runtime_error("Session answer has no id");
        std::optional<QString> pickerUri = optText(answer, "pickerUri");
        // Remembered only once the answer has proved to hold an id, so a failed attempt leaves the
        // former session in place. The stored copy is what checkSessionComplete() falls back on.
        _sessionId = *id;
        log(QStringLiteral("✅ Session created: ") + *id);
        log(QStringLiteral("Picker URI: ") + pickerUri.value_or(QStringLiteral("null")));
        Preferences::instance().setValue(kSessionIdKey, *id);
        co_return pickerUri;
    } catch (const std::exception& error) {
        log(QStringLiteral("Create session error: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

// True means only that the browser was opened. The picking goes on there, and
// checkSessionComplete() has to be asked until it reports the end.
QCoro::Task<bool> GooglePhotosSource::openPicker()
{
    QCoro::Task<std::optional<QString>> creating = createPickerSession();
    const std::optional<QString> pickerUri = co_await creating;
    if (!pickerUri)
        co_return false;
    if (!_openUrl(QUrl(*pickerUri))) {
        log(QStringLiteral("Failed to open picker URL"));
        co_return false;
    }
    log(QStringLiteral("Picker opened in browser - user will select photos"));
    co_return true;
}

// False covers both a user who is still picking and a check that failed; the caller cannot tell
// them apart, but the log does.
QCoro::Task<bool> GooglePhotosSource::checkSessionComplete()
{
    if (!_sessionId) {
        const QString stored = Preferences::instance().getString(kSessionIdKey);
        if (!stored.isEmpty())
            _sessionId = stored;
    }
    if (!_sessionId) {
        log(QStringLiteral("No active session"));
        co_return false;
    }
    // A copy, since _getValidAccessToken() may end in disconnect(), which resets _sessionId.
    const QString session = *_sessionId;
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token)
        co_return false;
    try {
        const QUrl url = _endpoint(_settings.pickerHost, QStringLiteral("/v1/sessions/")
                                                             + QString::fromLatin1(QUrl::toPercentEncoding(session)));
        QCoro::Task<HttpResult> sending = _send("GET", _bearerRequest(url, *token));
        const HttpResult result = co_await sending;
        if (result.status != 200) {
            log(QStringLiteral("Session check failed: ") + QString::number(result.status));
            co_return false;
        }
        const Json answer = objectAnswer(result.body, "Session answer");
        const bool complete = jsonBool(answer, "mediaItemsSet", false);
        log(QStringLiteral("Session status: mediaItemsSet=")
            + (complete ? QStringLiteral("true") : QStringLiteral("false")));
        co_return complete;
    } catch (const std::exception& error) {
        log(QStringLiteral("Session check error: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

// True says that the picking is finished, not that photos were received: _fetchSelectedItems()
// logs its errors and returns nothing.
QCoro::Task<bool> GooglePhotosSource::checkAndFetchSelection()
{
    if (!_sessionId)
        co_return false;
    QCoro::Task<bool> checking = checkSessionComplete();
    const bool complete = co_await checking;
    if (!complete)
        co_return false;
    co_await _fetchSelectedItems();
    co_return true;
}

QCoro::Task<> GooglePhotosSource::_fetchSelectedItems()
{
    if (!_sessionId)
        co_return;
    const QString session = *_sessionId;
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token)
        co_return;

    // Cleared only once a token is in hand, so the return above does not itself touch the
    // selection. The new list replaces the old one instead of adding to it.
    _selectedImages.clear();
    try {
        std::optional<QString> pageToken;
        // If page one names token A, page two B and page three A again, the third page's token is
        // already in this set and paging ends after three requests.
        QSet<QString> seenTokens;
        do {
            QCoro::Task<HttpResult> sending = _send("GET", _bearerRequest(_mediaItemsUrl(session, pageToken), *token));
            const HttpResult result = co_await sending;
            if (result.status != 200) {
                log(QStringLiteral("Failed to fetch media items: ") + QString::number(result.status) + QLatin1Char(' ')
                    + QString::fromUtf8(result.body));
                break;
            }
            const Json answer = objectAnswer(result.body, "Media items answer");
            log(QStringLiteral("Response keys: ") + keysOf(answer));
            // An answer without a list counts as a page with no items; its nextPageToken is still
            // followed.
            const Json* items = itemList(answer);
            const std::size_t count = items ? items->size() : 0;
            log(QStringLiteral("Fetched ") + QString::number(count) + QStringLiteral(" media items"));
            if (count > 0)
                log(QStringLiteral("First item structure: ") + QString::fromStdString(dumpJson((*items)[0])));
            for (std::size_t i = 0; i < count; ++i) {
                const Json& item = (*items)[i];
                if (!item.is_object())
                    continue;
                log(QStringLiteral("Item keys: ") + keysOf(item));
                // An item that would be of no use later is skipped without stopping the page. The
                // id is needed for the cache name and for finding the photo again in
                // _refreshBaseUrl(), the baseUrl for the download.
                const QString id = text(jsonOptString(item, "id"));
                if (id.isEmpty()) {
                    log(QStringLiteral("Skipping item with no ID"));
                    continue;
                }
                const auto mediaFile = item.find("mediaFile");
                if (mediaFile == item.end() || !mediaFile->is_object()) {
                    log(QStringLiteral("Skipping item with no mediaFile: ") + id);
                    continue;
                }
                log(QStringLiteral("MediaFile keys: ") + keysOf(*mediaFile));
                // An item that names no type is kept, since the substitute does not begin with
                // "video/".
                const QString mimeType = optText(*mediaFile, "mimeType").value_or(QStringLiteral("image/unknown"));
                if (mimeType.startsWith(QStringLiteral("video/"))) {
                    log(QStringLiteral("Skipping video: ") + mimeType);
                    continue;
                }
                const std::optional<QString> baseUrl = optText(*mediaFile, "baseUrl");
                if (!baseUrl) {
                    log(QStringLiteral("Skipping item with no baseUrl: ") + id);
                    continue;
                }
                TaveloImageInfo info;
                info.id = id;
                info.source = sourceType();
                // Kept without a picture size; fetchImageBytes() and fetchThumbnailBytes() each
                // append their own.
                info.remoteUrl = baseUrl;
                if (const auto created = optText(item, "createTime"))
                    info.createdAt = parseIsoTime(*created);
                info.description = optText(*mediaFile, "filename");
                _selectedImages.append(info);
                log(QStringLiteral("Added: ") + id + QStringLiteral(" (") + baseUrl->left(50) + QStringLiteral("...)"));
            }
            // An empty token means the same as none: this was the last page.
            pageToken = optText(answer, "nextPageToken");
            if (pageToken && pageToken->isEmpty())
                pageToken.reset();
            // A token handed back again would fetch the same pages for ever.
            if (pageToken && seenTokens.contains(*pageToken)) {
                log(QStringLiteral("Page token repeated, paging stopped: ") + *pageToken);
                pageToken.reset();
            }
            if (pageToken)
                seenTokens.insert(*pageToken);
        } while (pageToken);

        log(QStringLiteral("✅ ") + QString::number(_selectedImages.size()) + QStringLiteral(" photos selected"));
        // The entries and the session id belong together: the addresses to use now, and the
        // session from which _refreshBaseUrl() can get new ones.
        _saveSelectedImages();
        Preferences::instance().setValue(kSessionIdKey, session);
        log(QStringLiteral("Session ID saved for URL refresh: ") + session);
    } catch (const std::exception& error) {
        log(QStringLiteral("Fetch media items error: ") + QString::fromUtf8(error.what()));
    }
}

// --- stored selection -------------------------------------------------------------

void GooglePhotosSource::_saveSelectedImages()
{
    // Written out together: one store write, not one for each photo.
    QList<std::pair<QString, QVariant>> values;
    // One place for each photo and one for the count, which goes into the same write so that it
    // matches the entries it is stored with.
    values.reserve(_selectedImages.size() + 1);
    for (int i = 0; i < _selectedImages.size(); ++i) {
        const TaveloImageInfo& image = _selectedImages[i];
        Json entry = Json::object();
        entry["id"] = image.id.toStdString();
        // Missing values are written as null and not left out; for createdAt the loader accepts
        // both forms.
        entry["remoteUrl"] = image.remoteUrl ? Json(image.remoteUrl->toStdString()) : Json(nullptr);
        entry["description"] = image.description ? Json(image.description->toStdString()) : Json(nullptr);
        entry["createdAt"] = image.createdAt ? Json(isoTime(*image.createdAt).toStdString()) : Json(nullptr);
        values.append({imageKey(i), QString::fromStdString(dumpJson(entry))});
    }
    values.append({kImageCountKey, static_cast<int>(_selectedImages.size())});
    Preferences::instance().setValues(values);
}

void GooglePhotosSource::_loadSelectedImages()
{
    const Preferences& prefs = Preferences::instance();
    // The stored count is the bound, so entries with higher numbers, left from a longer selection,
    // are not loaded.
    const int count = prefs.getInt(kImageCountKey, 0);
    _selectedImages.clear();
    int invalidUrls = 0;
    for (int i = 0; i < count; ++i) {
        if (!prefs.contains(imageKey(i)))
            continue;
        // A broken entry is logged and left out while the others still load. With a count of 5,
        // one number missing and one entry without an address, three photos are loaded and one is
        // reported as skipped.
        try {
            const std::optional<Json> entry = parseJson(prefs.getString(imageKey(i)).toUtf8());
            if (!entry || !entry->is_object())
                throw std::runtime_error("not a JSON object");
            const std::optional<QString> remoteUrl = optText(*entry, "remoteUrl");
            if (!remoteUrl || remoteUrl->isEmpty()) {
                ++invalidUrls;
                continue;
            }
            const auto id = entry->find("id");
            if (id == entry->end() || !id->is_string())
                throw std::runtime_error("\"id\" is not text");
            TaveloImageInfo info;
            info.id = QString::fromStdString(id->get<std::string>());
            info.source = sourceType();
            info.remoteUrl = remoteUrl;
            info.description = optText(*entry, "description");
            const auto created = entry->find("createdAt");
            // An entry may have no time, but a time that cannot be read drops the whole entry.
            if (created != entry->end() && !created->is_null()) {
                const std::optional<QDateTime> time =
                    created->is_string() ? parseIsoTime(QString::fromStdString(created->get<std::string>()))
                                         : std::nullopt;
                if (!time)
                    throw std::runtime_error("\"createdAt\" is not a time");
                info.createdAt = time;
            }
            _selectedImages.append(info);
        } catch (const std::exception& error) {
            log(QStringLiteral("Failed to load cached image ") + QString::number(i) + QStringLiteral(": ")
                + QString::fromUtf8(error.what()));
        }
    }
    if (invalidUrls > 0)
        log(QStringLiteral("Skipped ") + QString::number(invalidUrls)
            + QStringLiteral(" cached images with invalid URLs"));
    log(QStringLiteral("Loaded ") + QString::number(_selectedImages.size()) + QStringLiteral(" cached images"));
}

QCoro::Task<QList<TaveloImageInfo>> GooglePhotosSource::getImages()
{
    if (!isSignedIn())
        co_return QList<TaveloImageInfo>{};
    // The store is read only while the list in memory is empty, so a selection fetched in this run
    // is not replaced by stored entries.
    if (_selectedImages.isEmpty())
        _loadSelectedImages();
    QList<TaveloImageInfo> images = _selectedImages;
    co_return images;
}

// --- pictures --------------------------------------------------------------------

std::optional<QByteArray> GooglePhotosSource::_readCache(const QString& path) const
{
    // No value means not cached yet, and the caller goes on to download. A file that exists but
    // cannot be opened throws instead: fetchImageBytes() passes that on, fetchThumbnailBytes()
    // turns it into no thumbnail.
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw ImageSourceError(QStringLiteral("Cannot read cached picture ") + path + QStringLiteral(": ")
                               + file.errorString());
    return file.readAll();
}

void GooglePhotosSource::_writeCache(const QString& path, const QByteArray& bytes, const QString& id, bool logResult)
{
    // Private photos: an owner-only folder and files in the user's own cache.
    const QDir folder(_cacheDir);
    if (!folder.exists()) {
        // Permissions are set only on a folder made here; one that already exists keeps its own.
        QDir().mkpath(_cacheDir);
        QFile::setPermissions(_cacheDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // QSaveFile puts the file in place only at commit(), so a write that stops half-way leaves no
    // partial picture for _readCache() to hand out. The order of the chain matters: a short write
    // does not reach commit().
    QSaveFile file(path);
    const bool written =
        !_cacheDir.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (!written) {
        // Only logged, as the caller already holds the bytes; the next request for this picture
        // downloads it again.
        log(QStringLiteral("Cache write failed: ")
            + (_cacheDir.isEmpty() ? QStringLiteral("no cache folder") : file.errorString()));
        return;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (logResult)
        log(QStringLiteral("Cached: ") + id);
}

QCoro::Task<QByteArray> GooglePhotosSource::fetchImageBytes(TaveloImageInfo image)
{
    // The cache is asked before the address or the token is looked at, so a cached picture can
    // still be had after the sign-in has ended or the address has run out.
    const QString path = cachePath(image.id, false);
    if (const std::optional<QByteArray> cached = _readCache(path)) {
        log(QStringLiteral("Using cached: ") + image.id);
        QByteArray bytes = *cached;
        co_return bytes;
    }
    if (!image.remoteUrl)
        throw ImageSourceError(QStringLiteral("No remote URL for image ") + image.id);
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token)
        throw ImageSourceError(QStringLiteral("No valid access token"));

    QString address = *image.remoteUrl;
    // At most two rounds: only the first can continue, after a 401 or 403 and with a renewed
    // address. Another status, or a second refusal, reaches a throw.
    for (int attempt = 1;; ++attempt) {
        // The suffix asks for a picture that fits within 1600 by 1200. It is added in each round
        // because a renewed address also comes without one, and the host check is repeated because
        // that address comes from an answer too.
        const QUrl url(address + QStringLiteral("=w1600-h1200"));
        if (!_isPhotoAddress(url))
            throw ImageSourceError(QStringLiteral("Image address is not on the Google Photos host: ") + url.host());
        log(QStringLiteral("Downloading: ") + image.id + QStringLiteral(" (attempt ") + QString::number(attempt)
            + QLatin1Char(')'));
        QCoro::Task<HttpResult> sending = _send("GET", _bearerRequest(url, *token), {}, kPictureAnswerLimit);
        // Declared outside the try so that the status can be judged below; a request that got no
        // whole answer leaves as an ImageSourceError.
        HttpResult result;
        try {
            result = co_await sending;
        } catch (const std::exception& error) {
            throw ImageSourceError(QStringLiteral("Failed to download image: ") + QString::fromUtf8(error.what()));
        }
        if (result.status == 200) {
            _writeCache(path, result.body, image.id, true);
            QByteArray bytes = result.body;
            co_return bytes;
        }
        if (attempt == 1 && (result.status == 401 || result.status == 403)) {
            log(QStringLiteral("Got ") + QString::number(result.status) + QStringLiteral(", refreshing baseUrl..."));
            QCoro::Task<std::optional<QString>> renewing = _refreshBaseUrl(image.id);
            const std::optional<QString> fresh = co_await renewing;
            if (fresh) {
                address = *fresh;
                continue;
            }
            // Without a session no address can be renewed, so the user is told to pick again. If
            // there is still a session, the plain status error below is thrown.
            if (!_sessionId)
                throw ImageSourceError(QStringLiteral(
                    "Google Photos URLs expired. Please re-select your photos in the Google Photos source settings."));
        }
        throw ImageSourceError(QStringLiteral("Failed to download image: ") + QString::number(result.status));
    }
}

QCoro::Task<std::optional<QString>> GooglePhotosSource::_refreshBaseUrl(QString id)
{
    if (!_sessionId) {
        log(QStringLiteral("Cannot refresh baseUrl: no session ID. User must re-pick photos."));
        log(QStringLiteral("Hint: Click \"Select Photos\" to create a new session."));
        co_return std::nullopt;
    }
    const QString session = *_sessionId;
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token)
        co_return std::nullopt;
    try {
        QCoro::Task<HttpResult> sending = _send("GET", _bearerRequest(_mediaItemsUrl(session), *token));
        const HttpResult result = co_await sending;
        if (result.status != 200) {
            log(QStringLiteral("Failed to refresh baseUrl: ") + QString::number(result.status));
            co_return std::nullopt;
        }
        const Json answer = objectAnswer(result.body, "Media items answer");
        // The item with the same id supplies the new address. A match that has no baseUrl does not
        // end the search.
        std::optional<QString> fresh;
        if (const Json* items = itemList(answer)) {
            for (const Json& item : *items) {
                if (!item.is_object() || text(jsonOptString(item, "id")) != id)
                    continue;
                const auto mediaFile = item.find("mediaFile");
                if (mediaFile == item.end() || !mediaFile->is_object())
                    continue;
                fresh = optText(*mediaFile, "baseUrl");
                if (fresh)
                    break;
            }
        }
        if (!fresh) {
            log(QStringLiteral("Media item ") + id + QStringLiteral(" not found in session"));
            co_return std::nullopt;
        }
        log(QStringLiteral("Refreshed baseUrl for ") + id);
        // The new address goes back into the selection and the store, so later fetches of this
        // photo start with it. If the id is not in the selection, the list stays as it is and the
        // address is still returned.
        for (TaveloImageInfo& selected : _selectedImages) {
            if (selected.id == id) {
                selected.remoteUrl = fresh;
                break;
            }
        }
        _saveSelectedImages();
        co_return fresh;
    } catch (const std::exception& error) {
        log(QStringLiteral("Error refreshing baseUrl: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QByteArray>> GooglePhotosSource::fetchThumbnailBytes(TaveloImageInfo image)
{
    // A thumbnail that cannot be read or downloaded gives no value where fetchImageBytes() would
    // throw, and there is no second try with a renewed address.
    const QString path = cachePath(image.id, true);
    try {
        if (std::optional<QByteArray> cached = _readCache(path))
            co_return cached;
    } catch (const std::exception& error) {
        // An unreadable cache file is one more thumbnail that cannot be had.
        log(QStringLiteral("Thumbnail fetch error: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
    if (!image.remoteUrl)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> validating = _getValidAccessToken();
    const std::optional<QString> token = co_await validating;
    if (!token)
        co_return std::nullopt;
    try {
        // The same address as for the full picture, asked for within 400 by 400 and put to the
        // same host check; a refusal is caught below and only logged.
        const QUrl url(*image.remoteUrl + QStringLiteral("=w400-h400"));
        if (!_isPhotoAddress(url))
            throw std::runtime_error(("Image address is not on the Google Photos host: " + url.host()).toStdString());
        QCoro::Task<HttpResult> sending = _send("GET", _bearerRequest(url, *token));
        const HttpResult result = co_await sending;
        if (result.status != 200)
            co_return std::nullopt;
        // The last argument leaves successful thumbnail writes out of the log; a failed write is
        // still reported.
        _writeCache(path, result.body, image.id, false);
        std::optional<QByteArray> bytes = result.body;
        co_return bytes;
    } catch (const std::exception& error) {
        log(QStringLiteral("Thumbnail fetch error: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

} // namespace tavelo

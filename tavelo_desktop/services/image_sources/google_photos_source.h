#pragma once
// Photos the user picks in Google Photos through the Picker API. Sign-in is
// OAuth 2.0 with PKCE and a loopback redirect; the picker runs in the user's
// browser; the picked items are listed, kept in the preferences, and
// downloaded with size suffixes into the per-user cache folder, renewing
// expired item addresses through the session. The main screen registers one
// instance with ImageSourceManager; the picker dialog drives sign-in and the
// polling for the user's choice.

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tavelo {

class Clock;

struct GooglePhotosSettings {
    static inline const QString defaultAuthHost = QStringLiteral("https://accounts.google.com");
    static inline const QString defaultTokenHost = QStringLiteral("https://oauth2.googleapis.com");
    static inline const QString defaultApiHost = QStringLiteral("https://www.googleapis.com");
    static inline const QString defaultPickerHost = QStringLiteral("https://photospicker.googleapis.com");
    static inline const QString defaultPhotoHost = QStringLiteral("https://googleusercontent.com");
    static constexpr quint16 defaultRedirectPort = 8085;

    QUrl authHost = runAddress(RunAddress::photoLibrary, defaultAuthHost); // "/o/oauth2/v2/auth", opened in the browser
    QUrl tokenHost = runAddress(RunAddress::photoLibrary, defaultTokenHost);   // "/token"
    QUrl apiHost = runAddress(RunAddress::photoLibrary, defaultApiHost);       // "/oauth2/v2/userinfo"
    QUrl pickerHost = runAddress(RunAddress::photoLibrary, defaultPickerHost); // "/v1/sessions", "/v1/mediaItems"
    // Picked items are downloaded, with the access token, only from this host
    // or its subdomains, over the same scheme.
    QUrl photoHost = runAddress(RunAddress::photoLibrary, defaultPhotoHost);
    quint16 redirectPort = defaultRedirectPort; // 0: any free port

    // The application's OAuth registration. When empty they are read at use
    // from the preference "gp_picker_client_id" and the secret store entry
    // "gp_picker_client_secret".
    QString clientId;
    QString clientSecret;

    QString cacheDir;                 // the per-user cache folder when empty
    int signInTimeoutMs = 300 * 1000; // wait for the browser's redirect
    int transferTimeoutMs = 60 * 1000;
    // Opens an address in the user's browser; QDesktopServices when empty.
    std::function<bool(const QUrl&)> openUrl;
    Clock* clock = nullptr; // the system clock when null
};

class GooglePhotosSource : public ImageSource
{
public:
    static inline const QString scope =
        QStringLiteral("https://www.googleapis.com/auth/photospicker.mediaitems.readonly");

    GooglePhotosSource();
    explicit GooglePhotosSource(GooglePhotosSettings settings);
    ~GooglePhotosSource() override;

    GooglePhotosSource(const GooglePhotosSource&) = delete;
    GooglePhotosSource& operator=(const GooglePhotosSource&) = delete;

    QString name() const override { return QStringLiteral("Google Photos"); }
    QString sourceType() const override { return QStringLiteral("google_photos"); }
    QString description() const override;
    bool isConfigured() const override { return isSignedIn() && !selectedImages().isEmpty(); }

    // Empty unless signed in; the stored selection when none is held yet.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    // From the cache file, else downloaded at 1600 × 1200 (one address renewal
    // on 401/403). Throws ImageSourceError.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;
    // Bounded by 400 × 400; none on any failure.
    virtual QCoro::Task<std::optional<QByteArray>> fetchThumbnailBytes(TaveloImageInfo image);

    Json getConfig() const override; // {"photo_count": n}
    // Nothing to configure: sign-in and the picker set everything.
    QCoro::Task<> configure(Json settings) override;
    // Signs out and forgets tokens, session and selection; cache files stay.
    QCoro::Task<> disconnect() override;

    // Sign-in in the browser. False when the redirect carries an error or no
    // code, times out, or the code exchange fails. Throws when the listener
    // cannot be bound or the browser cannot be opened.
    virtual QCoro::Task<bool> authenticate();
    // Creates a picker session and opens it in the browser.
    virtual QCoro::Task<bool> openPicker();
    // The picker address of a new session, or none.
    QCoro::Task<std::optional<QString>> createPickerSession();
    // Whether the service reports the user's choice complete.
    QCoro::Task<bool> checkSessionComplete();
    // Fetches a completed choice; false without a session or while open.
    virtual QCoro::Task<bool> checkAndFetchSelection();

    // Virtual, with the three calls above, so the picker dialog can be driven by a script in tests.
    virtual bool isSignedIn() const { return _accessToken && _refreshToken; }
    virtual std::optional<QString> userEmail() const { return _userEmail; }
    virtual std::optional<QString> sessionId() const { return _sessionId; }
    std::optional<QDateTime> tokenExpiry() const { return _tokenExpiry; }
    virtual QList<TaveloImageInfo> selectedImages() const { return _selectedImages; }
    QString cacheDirectory() const { return _cacheDir; }
    // The cache file of a photo's full picture or thumbnail.
    QString cachePath(const QString& id, bool thumbnail) const;

    // PKCE: 32 secure random bytes as unpadded base64url (43 characters), and
    // the unpadded base64url SHA-256 of a verifier.
    static QString generateCodeVerifier();
    static QString generateCodeChallenge(const QString& verifier);
    // Non-negative and the same in every run: cached pictures outlive the process.
    static QString cacheHash(const QString& id);

private:
    struct HttpResult {
        int status = 0;
        QByteArray body;
    };

    // Throws std::runtime_error with the network error when no answer came.
    // An answer of at most `maxBytes`: a JSON answer's cap unless a picture is asked for.
    QCoro::Task<HttpResult> _send(QByteArray verb, QNetworkRequest request, QByteArray body = {},
                                  qint64 maxBytes = kJsonAnswerLimit);
    QCoro::Task<HttpResult> _postTokenForm(QList<QPair<QString, QString>> fields);
    QNetworkRequest _bearerRequest(const QUrl& url, const QString& token) const;
    QUrl _endpoint(const QUrl& host, const QString& path) const;
    QUrl _mediaItemsUrl(const QString& session, const std::optional<QString>& pageToken = std::nullopt) const;
    QString _redirectUri(quint16 port) const;
    bool _isPhotoAddress(const QUrl& url) const;
    QCoro::Task<bool> _loadClientCredentials();
    bool _openUrl(const QUrl& url) const;

    QCoro::Task<bool> _exchangeCodeForTokens(QString code, QString verifier, QString redirectUri);
    QCoro::Task<> _fetchUserEmail();
    QCoro::Task<std::optional<QString>> _getValidAccessToken();
    QCoro::Task<> _refreshAccessToken();
    QCoro::Task<> _saveTokens();
    QCoro::Task<> _fetchSelectedItems();
    void _saveSelectedImages();
    void _loadSelectedImages();
    QCoro::Task<std::optional<QString>> _refreshBaseUrl(QString id);
    std::optional<QByteArray> _readCache(const QString& path) const;
    void _writeCache(const QString& path, const QByteArray& bytes, const QString& id, bool logResult);
    void log(const QString& message) const;

    GooglePhotosSettings _settings;
    Clock* _clock;
    QString _cacheDir;
    std::shared_ptr<QNetworkAccessManager> _nam;

    std::optional<QString> _accessToken;
    std::optional<QString> _refreshToken;
    std::optional<QDateTime> _tokenExpiry;
    std::optional<QString> _userEmail;
    std::optional<QString> _sessionId;
    QList<TaveloImageInfo> _selectedImages;
};

} // namespace tavelo

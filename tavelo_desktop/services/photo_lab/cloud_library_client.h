#pragma once
// The photo lab's window on the user's cloud photo library: signs in to the
// cloud backend (session kept under "photo_lab.session" in the credential
// store), lists albums, photos and stored analyses from the photo library
// service, downloads encrypted originals and decrypts them with the user's
// master key, and keeps the lab's small files ("originals/<id>.bin",
// "last_run.json", "flags.json" in the photo lab folder). The lab memory
// makes one and keeps it for the process; keep it alive while its calls run.
// Lives on the event loop.

#include "tavelo_desktop/services/photo_lab/cloud_library_records.h"
#include "tavelo_shared/services/cloud_backend_settings.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tavelo {

class Clock;
class SecretStore;

struct CloudLibraryOptions {
    CloudBackendSettings backend;   // sign-in and storage ("/auth/v1/…", "/storage/v1/…"), the anonymous key
    QString libraryBaseUrl;         // the photo library service ("/api/…")
    QString labFolder;              // the lab's files go to "<lab folder>/originals"
    SecretStore* secrets = nullptr; // null: SecretStore::instance()
    const Clock* clock = nullptr;   // null: the system clock
    int requestTimeoutMs = 30'000;
    int downloadTimeoutMs = 300'000; // an original can be large

    // The backend and library settings from the preferences, the
    // application's photo lab folder.
    static CloudLibraryOptions fromSystem();
};

class CloudLibraryClient
{
public:
    static constexpr int kAnalysisChunk = 200;
    static inline const QString kSessionKey = QStringLiteral("photo_lab.session");

    explicit CloudLibraryClient(CloudLibraryOptions options = CloudLibraryOptions::fromSystem());
    ~CloudLibraryClient();
    CloudLibraryClient(const CloudLibraryClient&) = delete;
    CloudLibraryClient& operator=(const CloudLibraryClient&) = delete;

    const std::optional<CloudSession>& session() const { return _session; }
    bool isSignedIn() const { return _session.has_value(); }
    // Why the session in use is not in the credential store (it holds for this
    // run only), in the keyring's words; empty while it is kept.
    QString sessionNotKept() const { return _sessionKept.notKeptReason(); }
    // Why the remembered session could not be read at the last restore; empty when it was.
    QString sessionUnread() const { return _sessionUnread; }

    // Password sign-in; the session is remembered. CloudLibraryError with the
    // backend's message, "sign-in failed" or "sign-in failed [<status>]".
    QCoro::Task<CloudSession> signIn(QString email, QString password);
    // A pasted access token (trimmed); it cannot be refreshed.
    QCoro::Task<void> useToken(QString token, QString email);
    // A new access token from the refresh token; false (session kept) otherwise.
    QCoro::Task<bool> refresh();
    // The remembered session, if the credential store holds a usable one.
    QCoro::Task<void> restoreSession();
    QCoro::Task<void> signOut();

    // CloudLibraryError "not signed in", "albums [<status>]", "photos [<status>]",
    // "analysis [<status>]", or the connection's error.
    QCoro::Task<QList<CloudAlbum>> albums();
    // Sorted by creation time (a photo without one counts as 0).
    QCoro::Task<QList<CloudPhoto>> photos(QString albumId);
    // Photo id -> its stored analysis object, asked for in chunks of 200 ids.
    QCoro::Task<Json> analysis(QStringList ids);

    // The decrypted original: the cached copy, else downloaded, decrypted with
    // the 32-byte master key and cached (readable by the user only). None for
    // an answer other than 200, an unusable storage path or a failed
    // decryption; a failed connection raises.
    QCoro::Task<std::optional<QByteArray>> original(CloudPhoto photo, QByteArray umk);
    QCoro::Task<std::optional<QByteArray>> cachedOriginal(QString id);
    // Deletes the cached originals (not the run or the flags); how many.
    QCoro::Task<int> clearCache();

    // "last_run.json": none when missing, unreadable or not an object.
    QCoro::Task<std::optional<Json>> lastRun();
    QCoro::Task<void> rememberRun(Json run); // best effort
    // "flags.json": photo id -> {"at", "note", "source"}; empty when unreadable.
    QCoro::Task<Json> flags();
    QCoro::Task<void> setFlag(QString id, std::optional<QString> note = std::nullopt,
                              std::optional<QString> source = std::nullopt, bool remove = false); // best effort

    // "<lab folder>/originals", created (owner-only) on first use.
    QString originalsFolder();

private:
    struct Answer {
        int status = 0;
        QByteArray body;
    };

    // An answer of at most `maxBytes` (a JSON answer's cap when none is named).
    QCoro::Task<Answer> _send(QByteArray method, QUrl url, QByteArray body, std::optional<QString> bearer,
                              int timeoutMs, qint64 maxBytes = 0, bool fromStorage = false);
    // With the session's token; one refresh and one retry on 401.
    QCoro::Task<Answer> _authorised(QByteArray method, QUrl url, QByteArray body = {}, int timeoutMs = 0,
                                    qint64 maxBytes = 0, bool fromStorage = false);
    QCoro::Task<void> _remember();
    QUrl _backendUrl(const QString& encodedPathAndQuery) const;
    QUrl _libraryUrl(const QString& encodedPath) const;
    QString _originalPath(const QString& id);
    QString _smallFile(const char* name);

    CloudLibraryOptions _options;
    std::unique_ptr<QNetworkAccessManager> _http;
    std::optional<CloudSession> _session;
    KeptSecret _sessionKept; // the stored form of _session
    QString _sessionUnread;
    bool _originalsReady = false;
};

} // namespace tavelo

#pragma once
// Where the maker's cloud backend lives (release feed, firmware table and
// bucket) and the anonymous key its REST interface expects. Both are settings
// so a build or a test can point them elsewhere; read them through
// CloudBackendSettings::fromPreferences().

#include <QNetworkRequest>
#include <QString>

namespace tavelo {

struct CloudBackendSettings {
    QString baseUrl; // an origin without a trailing slash
    QString anonKey; // the backend's public anonymous key; empty until a build or the user sets it

    // Preferences "cloud_backend_url" and "cloud_backend_anon_key", falling
    // back to the built-in defaults.
    static CloudBackendSettings fromPreferences();

    static QString defaultBaseUrl();
    static QString defaultAnonKey();

    // baseUrl + path ("/rest/v1/…").
    QUrl url(const QString& pathAndQuery) const;
    // The REST database headers: "apikey", "Authorization" and "Content-Type".
    // Without a key only the last: an empty key is no key.
    void addRestHeaders(QNetworkRequest& request) const;
    // The "apikey" header alone (storage downloads), when there is a key.
    void addKeyHeader(QNetworkRequest& request) const;
};

} // namespace tavelo

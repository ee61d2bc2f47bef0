#include "tavelo_shared/services/cloud_backend_settings.h"

#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QUrl>

#include <utility>

namespace tavelo {
namespace {
// The anonymous key is public by design (row-level rules guard the data), but
// it is still a setting: packaging supplies the production value.
constexpr auto kDefaultBaseUrl = "https://cloud.tavelo.app";
constexpr auto kDefaultAnonKey = "";
} // namespace

QString CloudBackendSettings::defaultBaseUrl() { return QString::fromLatin1(kDefaultBaseUrl); }
QString CloudBackendSettings::defaultAnonKey() { return QString::fromLatin1(kDefaultAnonKey); }

CloudBackendSettings CloudBackendSettings::fromPreferences()
{
    const Preferences& prefs = Preferences::instance();
    CloudBackendSettings out;
    // A run pointed elsewhere wins over the stored setting.
    out.baseUrl =
        runAddress(RunAddress::cloudBackend, prefs.getString(QStringLiteral("cloud_backend_url"), defaultBaseUrl()))
            .toString();
    out.anonKey = prefs.getString(QStringLiteral("cloud_backend_anon_key"), defaultAnonKey());
    if (out.anonKey.isEmpty()) {
        // Said once a run: the backend answers nothing without it.
        static bool told = false;
        if (!std::exchange(told, true))
            logLine(QStringLiteral("CloudBackend"),
                    QStringLiteral("No key for the cloud backend: set \"cloud_backend_anon_key\" in the settings "
                                   "file to reach firmware and updates"));
    }
    while (out.baseUrl.endsWith(QLatin1Char('/')))
        out.baseUrl.chop(1);
    return out;
}

QUrl CloudBackendSettings::url(const QString& pathAndQuery) const { return QUrl(baseUrl + pathAndQuery); }

void CloudBackendSettings::addRestHeaders(QNetworkRequest& request) const
{
    if (!anonKey.isEmpty()) {
        setSecretHeader(request, "apikey", anonKey.toUtf8());
        setSecretHeader(request, "Authorization", "Bearer " + anonKey.toUtf8());
    }
    request.setRawHeader("Content-Type", "application/json");
}

void CloudBackendSettings::addKeyHeader(QNetworkRequest& request) const
{
    if (!anonKey.isEmpty())
        setSecretHeader(request, "apikey", anonKey.toUtf8());
}

} // namespace tavelo

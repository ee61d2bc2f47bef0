#include "tavelo_shared/services/ai_credentials_store.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <exception>

namespace tavelo {

QCoro::Task<AiCredentials> AiCredentialsStore::load()
{
    std::optional<QString> text = co_await SecretStore::instance().read(key);
    if (!text && Preferences::instance().contains(key))
        text = Preferences::instance().getString(key);
    if (!text || text->isEmpty())
        co_return AiCredentials{};
    try {
        const std::optional<Json> json = parseJson(text->toUtf8());
        if (!json)
            throw std::runtime_error("stored text is not JSON");
        co_return AiCredentials::fromJson(*json);
    } catch (const std::exception& e) {
        // The error names types and positions only, never the stored text.
        logLine(QStringLiteral("AiCredentials"),
                QStringLiteral("Failed to parse AI credentials: ") + QString::fromUtf8(e.what()));
        co_return AiCredentials{};
    }
}

QCoro::Task<SecretWriteResult> AiCredentialsStore::save(AiCredentials credentials)
{
    const QString text = QString::fromStdString(dumpJson(credentials.toJson()));
    const SecretWriteResult written = co_await SecretStore::instance().write(key, text);
    if (!written) {
        logLine(QStringLiteral("AiCredentials"), QStringLiteral("Could not store AI credentials. ") + written.reason);
        co_return written;
    }
    // The secure copy is in place: the plain copy of an older version goes.
    Preferences::instance().remove(key);
    co_return written;
}

} // namespace tavelo

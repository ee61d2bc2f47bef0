/*
 * Keeps the AI keys as one JSON text in the secret store, with plain preferences as a fallback for
 * reading. load() and saveChanges() both build on read(), and saveChanges() writes through save(),
 * which drops the plain copy only once the secret store has accepted the text. The free functions
 * do the reading over the process-wide stores.
 */
#include "tavelo_shared/services/ai_credentials_store.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <exception>

namespace tavelo {

AiCredentialsStore AiCredentialsStore::processWide()
{
    return AiCredentialsStore(SecretStore::instance(), Preferences::instance());
}

QCoro::Task<AiCredentialsStore::Stored> AiCredentialsStore::read() const
{
    QCoro::Task<SecretRead> reading = readSecret(*_secrets, key, QStringLiteral("the AI keys"));
    const SecretRead read = co_await std::move(reading);
    std::optional<QString> text = read.value();
    // A copy an older version kept in clear is used whatever the keyring answered.
    if (!text && _preferences->contains(key))
        text = _preferences->getString(key);
    // A refusing keyring is reported only when no plain copy stands in; otherwise the copy is
    // parsed as if nothing had failed.
    if (!text && read.isUnreadable())
        co_return Stored{AiCredentials{}, std::nullopt, read.reason()};
    if (!text || text->isEmpty())
        co_return Stored{};
    try {
        const std::optional<Json> json = parseJson(text->toUtf8());
        // Thrown to land in the catch below, so text that is not JSON and JSON that fromJson
        // rejects by throwing both end as `error`.
        if (!json)
            throw std::runtime_error("stored text is not JSON");
        co_return Stored{AiCredentials::fromJson(*json), std::nullopt};
    } catch (const std::exception& e) {
        // The error names types and positions only, never the stored text.
        co_return Stored{AiCredentials{}, QString::fromUtf8(e.what())};
    }
}

QCoro::Task<AiCredentials> AiCredentialsStore::load() const
{
    QCoro::Task<Stored> reading = read();
    Stored stored = co_await std::move(reading);
    if (stored.error)
        logLine(QStringLiteral("AiCredentials"), QStringLiteral("Failed to parse AI credentials: ") + *stored.error);
    co_return stored.credentials;
}

QCoro::Task<SecretWriteResult> AiCredentialsStore::save(AiCredentials credentials) const
{
    const QString text = QString::fromStdString(dumpJson(credentials.toJson()));
    QCoro::Task<SecretWriteResult> writing = keepSecret(*_secrets, key, text, QStringLiteral("the AI keys"));
    const SecretWriteResult written = co_await std::move(writing);
    // Leaving here keeps the plain copy, which may be the only one when the secret store refuses.
    if (!written)
        co_return written;
    // The secure copy is in place: the plain copy of an older version goes.
    _preferences->remove(key);
    co_return written;
}

QCoro::Task<AiCredentialsStore::SavedChanges> AiCredentialsStore::saveChanges(AiCredentials entered,
                                                                              AiCredentials shown) const
{
    const AiCredentialsStore self = *this; // the stores outlive the wait
    // The user's save: a keyring that refused is asked again.
    _secrets->askAgain();
    QCoro::Task<Stored> reading = self.read();
    const Stored stored = co_await std::move(reading);
    // The reason goes into both fields: `unreadable` tells the caller the read failed, while a
    // failed write leaves it empty.
    if (stored.unreadable)
        co_return SavedChanges{SecretWriteResult::failed(*stored.unreadable), stored.unreadable, {}};
    const AiCredentials typed = entered.trimmed();
    const AiCredentials before = shown.trimmed();
    // A stored text that does not parse holds no key to keep.
    AiCredentials merged = stored.credentials;
    // A key counts as changed when it differs from what the form showed, not from what is stored.
    // If Gemini was shown empty and left empty, a stored Gemini key survives; a key shown and then
    // cleared is overwritten. A key field added to AiCredentials must join this list, or its
    // changes are not saved here.
    for (std::optional<QString> AiCredentials::*key :
         {&AiCredentials::openaiApiKey, &AiCredentials::geminiApiKey, &AiCredentials::replicateApiKey,
          &AiCredentials::comfyCloudApiKey}) {
        if (typed.*key != before.*key)
            merged.*key = typed.*key;
    }
    merged = merged.trimmed();
    QCoro::Task<SecretWriteResult> saving = self.save(merged);
    const SecretWriteResult written = co_await std::move(saving);
    co_return SavedChanges{written, std::nullopt, written ? merged : AiCredentials{}};
}

// Awaiting here keeps the local store alive in this coroutine's frame until load() ends; handing
// back load()'s task directly would destroy the store first.
QCoro::Task<AiCredentials> getAiCredentials()
{
    const AiCredentialsStore store = AiCredentialsStore::processWide();
    QCoro::Task<AiCredentials> loading = store.load();
    co_return co_await std::move(loading);
}

} // namespace tavelo

namespace tavelo {

QCoro::Task<AiCredentialsStore::Stored> readAiCredentials()
{
    const AiCredentialsStore store = AiCredentialsStore::processWide();
    QCoro::Task<AiCredentialsStore::Stored> reading = store.read();
    co_return co_await std::move(reading);
}

} // namespace tavelo

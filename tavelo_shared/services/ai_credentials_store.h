#pragma once
// The AI keys as every reader finds them: the JSON text of AiCredentials under
// "ai_credentials" in the SecretStore. A value an older version left in plain
// preferences is still read, and removed once the credentials are saved to
// the secret store. Made over the stores it reads (a screen receives them);
// getAiCredentials() reads through the process-wide stores. Cheap to copy.

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tavelo {

class Preferences;

class AiCredentialsStore
{
public:
    static inline const QString key = QStringLiteral("ai_credentials");

    struct Stored {
        AiCredentials credentials;    // empty when none are stored or unreadable
        std::optional<QString> error; // why the stored text could not be read; never its content
        // The keyring did not open (and no copy an older version kept in clear stands in): why.
        std::optional<QString> unreadable;
    };

    // How saving only the keys typed went.
    struct SavedChanges {
        SecretWriteResult written;         // failed with its reason, also when nothing was written
        std::optional<QString> unreadable; // the stored keys could not be read, so nothing was written: why
        AiCredentials credentials;         // what the keyring holds now, when written
    };

    AiCredentialsStore(SecretStore& secrets, Preferences& preferences) : _secrets(&secrets), _preferences(&preferences)
    {
    }
    // Over SecretStore::instance() and Preferences::instance().
    static AiCredentialsStore processWide();
    // The keyring it reads (a page listens to it opening).
    SecretStore& secrets() const { return *_secrets; }

    // The coroutines below use the stores after they resume: keep this
    // object alive until they end (copy it into the awaiting coroutine).

    // What is stored, and why it could not be read, for a caller that reports it itself.
    QCoro::Task<Stored> read() const;
    // The stored credentials; the empty record when none are stored, the
    // keyring did not open, or the text cannot be read (logged without its content).
    QCoro::Task<AiCredentials> load() const;
    // Stores the credentials in the secret store only; when it refuses,
    // nothing is written anywhere else and the result says why.
    QCoro::Task<SecretWriteResult> save(AiCredentials credentials) const;
    // Saves only the keys the user changed from `shown` (what the form showed
    // when the stored keys could not be read): the stored keys are read first
    // and every other key stays as the keyring holds it. When they still
    // cannot be read nothing is written, so no stored key is lost. It is the
    // user's save: a keyring that refused is asked again.
    QCoro::Task<SavedChanges> saveChanges(AiCredentials entered, AiCredentials shown) const;

private:
    SecretStore* _secrets;
    Preferences* _preferences;
};

// The stored AI keys through the process-wide stores, for the services that
// use a key: empty credentials when none are stored or they cannot be read.
QCoro::Task<AiCredentials> getAiCredentials();
// The same with why they could not be read, for a page that says so.
QCoro::Task<AiCredentialsStore::Stored> readAiCredentials();

} // namespace tavelo

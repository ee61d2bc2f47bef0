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

    AiCredentialsStore(SecretStore& secrets, Preferences& preferences) : _secrets(&secrets), _preferences(&preferences)
    {
    }
    // Over SecretStore::instance() and Preferences::instance().
    static AiCredentialsStore processWide();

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

private:
    SecretStore* _secrets;
    Preferences* _preferences;
};

// The stored AI keys through the process-wide stores, for the services that
// use a key: empty credentials when none are stored or they cannot be read.
QCoro::Task<AiCredentials> getAiCredentials();

} // namespace tavelo

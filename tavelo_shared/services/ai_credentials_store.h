#pragma once
// The one accessor every reader of the AI keys goes through: the JSON text
// of AiCredentials under "ai_credentials" in the SecretStore. A value an
// older version left in plain preferences is still read, and removed once
// the credentials are saved to the secret store.

#include "tavelo_shared/models/ai_credentials.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tavelo {

class AiCredentialsStore
{
public:
    static inline const QString key = QStringLiteral("ai_credentials");

    struct Stored {
        AiCredentials credentials;    // empty when none are stored or unreadable
        std::optional<QString> error; // why the stored text could not be read; never its content
    };

    // What is stored, and why it could not be read, for a caller that reports it itself.
    static QCoro::Task<Stored> read();
    // The stored credentials; the empty record when none are stored or the
    // text cannot be read (logged without its content).
    static QCoro::Task<AiCredentials> load();
    // Stores the credentials in the secret store only; false (and nothing
    // written anywhere else) when the secret store refuses.
    static QCoro::Task<bool> save(AiCredentials credentials);
};

} // namespace tavelo

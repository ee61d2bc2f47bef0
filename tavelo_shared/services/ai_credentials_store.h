#pragma once
// The one accessor every reader of the AI keys goes through: the JSON text
// of AiCredentials under "ai_credentials" in the SecretStore. A value an
// older version left in plain preferences is still read, and removed once
// the credentials are saved to the secret store.

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QString>

namespace tavelo {

class AiCredentialsStore
{
public:
    static inline const QString key = QStringLiteral("ai_credentials");

    // The stored credentials; the empty record when none are stored or the
    // text cannot be read (logged without its content).
    static QCoro::Task<AiCredentials> load();
    // Stores the credentials in the secret store only; when it refuses,
    // nothing is written anywhere else and the result says why.
    static QCoro::Task<SecretWriteResult> save(AiCredentials credentials);
};

} // namespace tavelo

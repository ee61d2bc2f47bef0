#pragma once
// A memory secret store that refuses writes as a desktop without a running
// keyring does.

#include "tavelo_shared/util/secret_store.h"

namespace tavelo::testing {

class RefusingSecretStore : public MemorySecretStore
{
public:
    QCoro::Task<SecretWriteResult> write(QString, QString) override
    {
        co_return SecretWriteResult::failed(kNoKeyringMessage);
    }
};

} // namespace tavelo::testing

#pragma once
// A memory keyring that can be locked with its unlock prompt declined: while
// locked, a read answers that the keyring did not open and a write that it
// was not kept, as the desktop's keyring does. Counts the calls that reached it.

#include "tavelo_shared/util/secret_store.h"

namespace tavelo::testing {

class LockedSecretStore : public MemorySecretStore
{
public:
    bool locked = false;
    int reads = 0;
    int writes = 0;

    QCoro::Task<SecretRead> read(QString key) override
    {
        ++reads;
        if (locked)
            co_return SecretRead::unreadable(kKeyringLockedMessage);
        QCoro::Task<SecretRead> reading = MemorySecretStore::read(std::move(key));
        co_return co_await std::move(reading);
    }
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override
    {
        ++writes;
        if (locked)
            co_return SecretWriteResult::failed(kKeyringDeclinedMessage);
        QCoro::Task<SecretWriteResult> writing = MemorySecretStore::write(std::move(key), std::move(value));
        co_return co_await std::move(writing);
    }
};

} // namespace tavelo::testing

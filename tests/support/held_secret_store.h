#pragma once
// A keyring behind an unlock prompt that nobody answers: while it is held,
// every read, write and removal waits, as the desktop's keyring does while
// its prompt is open. answer() lets every waiting call through (they finish
// on the event loop); let them finish before the store goes.

#include "tavelo_shared/util/secret_store.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>

namespace tavelo::testing {

class HeldSecretStore : public MemorySecretStore
{
public:
    HeldSecretStore() { hold(); }
    ~HeldSecretStore() override
    {
        *_alive = false;
        answer();
    }

    // From now on calls wait until answer().
    void hold()
    {
        if (_prompt)
            return;
        _prompt = std::make_unique<QPromise<void>>();
        _prompt->start();
    }
    void answer()
    {
        if (!_prompt)
            return;
        _prompt->finish();
        _prompt.reset();
    }
    bool isHeld() const { return _prompt != nullptr; }
    // Calls waiting for an answer now.
    int waiting() const { return _waiting; }
    // Calls that reached the store, answered or not.
    int calls() const { return _calls; }

    QCoro::Task<SecretRead> read(QString key) override
    {
        const std::shared_ptr<bool> alive = _alive;
        QCoro::Task<bool> waiting = waitForAnswer(alive);
        if (!co_await std::move(waiting))
            co_return SecretRead::unreadable(QStringLiteral("the keyring went away"));
        QCoro::Task<SecretRead> reading = MemorySecretStore::read(key);
        co_return co_await std::move(reading);
    }
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override
    {
        const std::shared_ptr<bool> alive = _alive;
        QCoro::Task<bool> waiting = waitForAnswer(alive);
        if (!co_await std::move(waiting))
            co_return SecretWriteResult::failed(QStringLiteral("the keyring went away"));
        QCoro::Task<SecretWriteResult> writing = MemorySecretStore::write(key, value);
        co_return co_await std::move(writing);
    }
    QCoro::Task<bool> remove(QString key) override
    {
        const std::shared_ptr<bool> alive = _alive;
        QCoro::Task<bool> waiting = waitForAnswer(alive);
        if (!co_await std::move(waiting))
            co_return false;
        QCoro::Task<bool> removing = MemorySecretStore::remove(key);
        co_return co_await std::move(removing);
    }

private:
    // False when the store went away while the call waited.
    QCoro::Task<bool> waitForAnswer(std::shared_ptr<bool> alive)
    {
        ++_calls;
        if (!_prompt)
            co_return true;
        QFuture<void> answered = _prompt->future();
        ++_waiting;
        co_await answered;
        if (!*alive)
            co_return false;
        --_waiting;
        co_return true;
    }

    std::unique_ptr<QPromise<void>> _prompt;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _waiting = 0;
    int _calls = 0;
};

} // namespace tavelo::testing

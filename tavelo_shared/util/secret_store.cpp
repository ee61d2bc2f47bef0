#include "tavelo_shared/util/secret_store.h"

#include "tavelo_shared/util/log.h"

#include <qt6keychain/keychain.h>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QSet>

#include <atomic>
#include <memory>

namespace tavelo {
namespace {
MemorySecretStore& defaultStore()
{
    static MemorySecretStore store;
    return store;
}
std::atomic<SecretStore*> current{nullptr};

// Runs a keychain job to its end; the job is ours and is deleted with us.
template<typename JobT>
QCoro::Task<QKeychain::Error> runJob(JobT* job)
{
    job->setAutoDelete(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error();
}
// A keyring that stays locked answers "access denied" (the Secret Service's
// "is locked", KWallet's refused handle) or a cancelled prompt; it must not be
// mistaken for a desktop without a keyring.
bool keyringStayedLocked(QKeychain::Error error, const QString& detail)
{
    if (error == QKeychain::AccessDeniedByUser || error == QKeychain::AccessDenied)
        return true;
    for (const char* word : {"dismiss", "cancel", "locked", "declin"}) {
        if (detail.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// A running keyring without its default collection (the login keyring) has
// to ask the user to create one; cancelled, the collection does not exist.
bool keyringNotCreated(const QString& detail)
{
    return detail.contains(QLatin1String("does not exist"), Qt::CaseInsensitive)
           && detail.contains(QLatin1String("collection"), Qt::CaseInsensitive);
}

// Nothing answers for the Secret Service: no session bus, or no keyring on it.
bool noKeyringRunning(QKeychain::Error error, const QString& detail)
{
    if (error == QKeychain::NoBackendAvailable)
        return true;
    for (const char* sign : {"Could not connect", "not provided by any", "ServiceUnknown", "NameHasNoOwner",
                             "org.freedesktop.DBus.Error", "Cannot autolaunch"}) {
        if (detail.contains(QLatin1String(sign), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// On Linux the keychain is the Secret Service (GNOME Keyring or KWallet) on
// the session bus. Only when nothing answers there is it said that no keyring
// runs; a keyring that answered and refused says what it refused.
QString keychainFailureText(QKeychain::Error error, const QString& detail)
{
    if (keyringStayedLocked(error, detail))
        return kKeyringDeclinedMessage;
    if (keyringNotCreated(detail))
        return kKeyringNotCreatedMessage;
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    if (noKeyringRunning(error, detail))
        return kNoKeyringMessage;
#endif
    return QStringLiteral("Passwords can't be saved: the keyring refused them (") + detail + QStringLiteral(").");
}

// The same causes when a read fails: the keyring did not open. A keyring
// without its default collection holds nothing, which QtKeychain answers as
// not found.
QString keychainReadFailureText(QKeychain::Error error, const QString& detail)
{
    if (keyringStayedLocked(error, detail))
        return kKeyringLockedMessage;
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    if (noKeyringRunning(error, detail))
        return kNoKeyringToReadMessage;
#endif
    return QStringLiteral("The keyring did not open (") + detail + QStringLiteral("). Try again.");
}

} // namespace

SecretStore& SecretStore::instance()
{
    SecretStore* s = current.load();
    return s ? *s : defaultStore();
}

bool SecretStore::isInstalled() { return current.load() != nullptr; }

void SecretStore::setInstance(SecretStore* store) { current.store(store); }

QCoro::Task<> SecretStore::takeTurn()
{
    if (!_busy) {
        _busy = true;
        co_return;
    }
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    QFuture<void> given = turn->future();
    _queue.push_back(std::move(turn));
    co_await given;
}

void SecretStore::giveTurn()
{
    if (_queue.empty()) {
        _busy = false;
        return;
    }
    // Still busy: the turn passes straight to the next call.
    const std::shared_ptr<QPromise<void>> next = std::move(_queue.front());
    _queue.pop_front();
    next->finish();
}

KeychainSecretStore::KeychainSecretStore(QString service, LockedEntryCheck lockedEntry)
    : _service(std::move(service)), _lockedEntry(std::move(lockedEntry))
{
}

QCoro::Task<SecretRead> KeychainSecretStore::read(QString key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
    job->setKey(key);
    const auto error = co_await runJob(job.get());
    if (error == QKeychain::EntryNotFound) {
        // Also what a declined unlock prompt gives: the entry may be there, locked.
        if (_lockedEntry) {
            QCoro::Task<bool> asking = _lockedEntry(_service, key);
            const bool locked = co_await std::move(asking);
            if (locked)
                co_return SecretRead::unreadable(kKeyringLockedMessage);
        }
        co_return SecretRead::none();
    }
    if (error != QKeychain::NoError) {
        // A keyring that cannot be read fails every read the same way: told once a run.
        static QSet<QString> told;
        const QString reason = job->errorString();
        if (!told.contains(reason)) {
            told.insert(reason);
            logLine(QStringLiteral("SecretStore"), QStringLiteral("Could not read a secret: ") + reason);
        }
        co_return SecretRead::unreadable(keychainReadFailureText(error, reason));
    }
    co_return SecretRead::held(job->textData());
}

QCoro::Task<SecretWriteResult> KeychainSecretStore::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
    job->setKey(key);
    job->setTextData(value);
    job->setInsecureFallback(false); // a secret is never written in the clear
    const auto error = co_await runJob(job.get());
    if (error == QKeychain::NoError)
        co_return SecretWriteResult::stored();
    // The technical reason goes to the log; the user is told what to do.
    logLine(QStringLiteral("SecretStore"), QStringLiteral("Could not store a secret: ") + job->errorString());
    co_return SecretWriteResult::failed(keychainFailureText(error, job->errorString()));
}

QCoro::Task<bool> KeychainSecretStore::remove(QString key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
    job->setKey(key);
    const auto error = co_await runJob(job.get());
    co_return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

QCoro::Task<SecretRead> MemorySecretStore::read(QString key)
{
    const std::optional<QString> value = peek(key);
    co_return value ? SecretRead::held(*value) : SecretRead::none();
}

QCoro::Task<SecretWriteResult> MemorySecretStore::write(QString key, QString value)
{
    _values[key] = value;
    co_return SecretWriteResult::stored();
}

QCoro::Task<bool> MemorySecretStore::remove(QString key)
{
    _values.erase(key);
    co_return true;
}

std::optional<QString> MemorySecretStore::peek(const QString& key) const
{
    auto it = _values.find(key);
    if (it == _values.end())
        return std::nullopt;
    return it->second;
}

} // namespace tavelo

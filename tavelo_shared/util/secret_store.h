#pragma once
// Where secrets live (API keys, Wi-Fi and frame passwords, frame keys,
// tokens): the platform keychain in the application, memory in tests.
// Never the preference store, never a log. Reach it through instance().

#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QPromise>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tavelo {

// What a screen shows when the desktop has no usable keyring.
inline const QString kNoKeyringMessage = QStringLiteral(
    "Passwords can't be saved: no system keyring is running. Install and start GNOME Keyring or KWallet, then "
    "try again.");
// What a screen shows when the keyring stayed locked: its unlock prompt was
// declined, dismissed or could not be shown.
inline const QString kKeyringDeclinedMessage = QStringLiteral(
    "Passwords can't be saved: the keyring's unlock prompt was declined, so the keyring stayed locked. Save "
    "again and unlock the keyring when it asks.");

// What a screen shows when the keyring runs but has nothing to keep secrets
// in yet, and its prompt to create a keyring was cancelled or could not show.
inline const QString kKeyringNotCreatedMessage = QStringLiteral(
    "Passwords can't be saved: the keyring asked to create a keyring to keep them in, and that was cancelled. "
    "Save again and create it when it asks.");

// What a screen shows when a secret could not be read because the keyring
// stayed locked: its unlock prompt was declined, dismissed or could not show.
inline const QString kKeyringLockedMessage = QStringLiteral(
    "The keyring did not open: its unlock prompt was declined, so it stayed locked. Try again and unlock the "
    "keyring when it asks.");
// What a screen shows when a secret could not be read because no keyring runs.
inline const QString kNoKeyringToReadMessage = QStringLiteral(
    "The keyring did not open: no system keyring is running. Start GNOME Keyring or KWallet, then try again.");

// What reading a secret gave: the value held, nothing stored under the name,
// or the keyring could not be read, with why in words for the user. Only a
// keyring that answered can say that nothing is stored.
class SecretRead
{
public:
    enum class Answer { held, none, unreadable };

    static SecretRead held(QString value) { return SecretRead(Answer::held, std::move(value), {}); }
    static SecretRead none() { return SecretRead(Answer::none, {}, {}); }
    static SecretRead unreadable(QString reason) { return SecretRead(Answer::unreadable, {}, std::move(reason)); }

    Answer answer() const { return _answer; }
    bool isHeld() const { return _answer == Answer::held; }
    bool isNone() const { return _answer == Answer::none; }
    bool isUnreadable() const { return _answer == Answer::unreadable; }
    // The value when held, else none.
    std::optional<QString> value() const { return isHeld() ? std::optional<QString>(_value) : std::nullopt; }
    // Why the keyring could not be read; empty unless unreadable.
    const QString& reason() const { return _reason; }

private:
    SecretRead(Answer answer, QString value, QString reason)
        : _answer(answer), _value(std::move(value)), _reason(std::move(reason))
    {
    }
    Answer _answer;
    QString _value;
    QString _reason;
};

// Whether a secret was stored, and if not, why, in words for the user.
struct SecretWriteResult {
    bool ok = false;
    QString reason; // empty when stored

    explicit operator bool() const { return ok; }
    static SecretWriteResult stored() { return {true, {}}; }
    static SecretWriteResult failed(QString reason) { return {false, std::move(reason)}; }
};

class SecretStore
{
public:
    virtual ~SecretStore() = default;

    virtual QCoro::Task<bool> remove(QString key) = 0;

    // The process-wide store; a memory store until setInstance installs one.
    static SecretStore& instance();
    static void setInstance(SecretStore* store); // not owned; nullptr restores the default
    static bool isInstalled();                   // whether setInstance installed a store

    // The keyring gave a secret or took one: it is open now. Told by
    // readSecret and keepSecret (never for "none stored", which a locked
    // keyring also says of what it does not hold), for whoever held back
    // after a refusal.
    Listeners<> opened;

    // The keyring is asked once. Its calls go one at a time, so the reads a
    // start or an action makes together meet one unlock prompt; once the
    // keyring did not open, readSecret answers "could not be read" with its
    // reason without asking it again, until the user asks (askAgain: a Try
    // again, a Retry, the action that needs the secret), a write goes
    // through, or a secret is read from it.
    void askAgain() { _refusal.reset(); }
    // Why the keyring did not open when last asked; none while it may be asked.
    const std::optional<QString>& refusal() const { return _refusal; }
    // A new run of the application: nothing refused yet.
    void startRun() { _refusal.reset(); }

protected:
    // Reached only through readSecret and keepSecret (kept_secret.h), which
    // every reader and writer passes.
    virtual QCoro::Task<SecretRead> read(QString key) = 0;
    // Never falls back to a store in the clear: without a keychain the secret
    // is not kept, and the result says why.
    virtual QCoro::Task<SecretWriteResult> write(QString key, QString value) = 0;

private:
    friend QCoro::Task<SecretRead> readSecret(SecretStore& store, QString name, QString what);
    friend QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what);
    // Waits for the keyring's turn: one call at a time.
    QCoro::Task<> takeTurn();
    void giveTurn();

    std::optional<QString> _refusal;
    bool _busy = false;
    std::deque<std::shared_ptr<QPromise<void>>> _queue;
};

QCoro::Task<SecretRead> readSecret(SecretStore& store, QString name, QString what);
QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what);

// QtKeychain: Credential Manager on Windows, Secret Service on Linux.
class KeychainSecretStore : public SecretStore
{
public:
    // Whether the keyring holds the entry locked (asked without a prompt).
    // QtKeychain answers a read whose unlock prompt was declined as "not
    // found"; with this a read tells the two apart.
    using LockedEntryCheck = std::function<QCoro::Task<bool>(QString service, QString key)>;

    explicit KeychainSecretStore(QString service = QStringLiteral("Tavelo"), LockedEntryCheck lockedEntry = {});

    QCoro::Task<SecretRead> read(QString key) override;
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

private:
    QString _service;
    LockedEntryCheck _lockedEntry;
};

class MemorySecretStore : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString key) override;
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

    // Synchronous view for tests.
    std::optional<QString> peek(const QString& key) const;

private:
    std::map<QString, QString> _values;
};

class ScopedMemorySecretStore
{
public:
    ScopedMemorySecretStore() { SecretStore::setInstance(&store); }
    ~ScopedMemorySecretStore() { SecretStore::setInstance(nullptr); }
    MemorySecretStore store;
};

} // namespace tavelo

#pragma once
// Where secrets live (API keys, Wi-Fi and frame passwords, frame keys,
// tokens): the platform keychain in the application, memory in tests.
// Never the preference store, never a log. Reach it through instance().

#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <map>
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

    // Read through readSecret (kept_secret.h), which every reader passes.
    virtual QCoro::Task<SecretRead> read(QString key) = 0;
    // Never falls back to a store in the clear: without a keychain the secret
    // is not kept, and the result says why.
    virtual QCoro::Task<SecretWriteResult> write(QString key, QString value) = 0;
    virtual QCoro::Task<bool> remove(QString key) = 0;

    // The process-wide store; a memory store until setInstance installs one.
    static SecretStore& instance();
    static void setInstance(SecretStore* store); // not owned; nullptr restores the default
    static bool isInstalled();                   // whether setInstance installed a store

    // The keyring answered a read or took a write: it is open now. Told by
    // readSecret and keepSecret, for whoever held back after a refusal.
    Listeners<> opened;
};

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

#pragma once
// Where secrets live (API keys, Wi-Fi and frame passwords, frame keys,
// tokens): the platform keychain in the application, memory in tests.
// Never the preference store, never a log. Reach it through instance().

#include <QCoroTask>
#include <QString>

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

    // nullopt when there is no such secret or the keychain cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Never falls back to a store in the clear: without a keychain the secret
    // is not kept, and the result says why.
    virtual QCoro::Task<SecretWriteResult> write(QString key, QString value) = 0;
    virtual QCoro::Task<bool> remove(QString key) = 0;

    // The process-wide store; a memory store until setInstance installs one.
    static SecretStore& instance();
    static void setInstance(SecretStore* store); // not owned; nullptr restores the default
    static bool isInstalled();                   // whether setInstance installed a store
};

// QtKeychain: Credential Manager on Windows, Secret Service on Linux.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Tavelo"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<SecretWriteResult> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

private:
    QString _service;
};

class MemorySecretStore : public SecretStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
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

#pragma once
// One rule for every secret the user gives the application (server and AI
// keys, frame passwords and keys, sign-in sessions): it is written through
// keepSecret, which answers whether the store took it and, if not, why in the
// keyring's own words; a page shows a secret as saved only while KeptSecret
// says the store holds the value in use; "Save again" writes the value held,
// typed anew or not; and a setting that cannot work without its secret is
// not stored or shown as working while the secret is not kept.
//
// And one rule for reading it: every read goes through readSecret, whose
// answer is held, none stored, or could not be read (the keyring did not
// open, and why). Only "none stored" lets a reader make a secret anew; on
// "could not be read" nothing is made, sent, replaced or removed in its
// place, the page says so in the keyring's words, and "Try again" reads again.

#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tavelo {

class Preferences;

// Writes `value` under `name`: the one way a secret is written. A refusal is
// logged once with `what` ("the remote server key"), never with the value,
// and comes back with the reason a page shows.
QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what);

// Reads `name`: the one way a secret is read. A keyring that could not be
// read is logged once with `what`, never a value, and the answer says why.
QCoro::Task<SecretRead> readSecret(SecretStore& store, QString name, QString what);

// A secret an older version kept in clear under the preference `name`, read
// at start: the keyring's value when it holds one (the clear copy then goes);
// else the clear copy, which moves into the keyring when it takes it and
// leaves the preferences then, and otherwise stays where it is and is used.
struct ClearCopyRead {
    SecretRead read;                       // what to use
    bool kept = false;                     // the keyring holds what `read` holds
    bool movable = false;                  // the clear copy is in use, and the keyring answered: it may take it
    std::optional<SecretWriteResult> move; // how moving the clear copy went, when it was tried
};
// Reads it, moving nothing: a clear copy in use is `movable`.
QCoro::Task<ClearCopyRead> readClearCopy(SecretStore& store, Preferences& preferences, QString name, QString what);
// Moves `value`, the clear copy in use, into the keyring; it leaves the
// preferences once taken. The keyring may wait on its prompt meanwhile.
QCoro::Task<SecretWriteResult> moveClearCopy(SecretStore& store, Preferences& preferences, QString name, QString value,
                                             QString what);
// Reads it and, when it is movable, moves it.
QCoro::Task<ClearCopyRead> readMovingClearCopy(SecretStore& store, Preferences& preferences, QString name,
                                               QString what);

// A secret in use beside what the store is known to hold of it. Plain value;
// its owner (a service or a source) keeps one per secret.
class KeptSecret
{
public:
    const std::optional<QString>& held() const { return _held; }
    // The store holds the value in use (or none is in use).
    bool isKept() const { return !_held || _held == _stored; }
    // Why the value in use is not kept; empty while it is, or before it was written.
    QString notKeptReason() const { return isKept() ? QString() : _reason; }

    // A value typed or made: kept only once the store has taken it.
    void hold(std::optional<QString> value);
    // The store gave `value` back, or took it.
    void stored(const QString& value);
    // How writing `value` went.
    void written(const QString& value, const SecretWriteResult& result);
    // Removed from the store and no longer in use.
    void forget();

private:
    std::optional<QString> _held;
    std::optional<QString> _stored;
    QString _reason;
};

// What a page says of a secret that was not kept: "<What> was not kept. <reason>";
// of several refused for one reason, "<What> were not kept. <reason>".
QString secretNotKeptText(const QString& what, const QString& reason, bool several = false);
// What a page says of a secret that could not be read: "<What> could not be read. <reason>".
QString secretUnreadableText(const QString& what, const QString& reason);
// The same on a page whose button that writes the secret again is `button`
// ("Connect"): the reason's "Save again" names that button.
QString secretNotKeptTextFor(const QString& what, const QString& reason, const QString& button);

} // namespace tavelo

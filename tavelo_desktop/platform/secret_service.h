#pragma once
// What the Secret Service on the session bus (GNOME Keyring, KWallet) holds,
// asked without an unlock prompt. QtKeychain answers a read whose unlock
// prompt was declined as "not found"; the keychain store asks here which of
// the two it was.

#include <QCoroTask>
#include <QString>

namespace tavelo {

// Whether a locked entry QtKeychain wrote under `service` and `key` is there:
// the keyring holds it and did not open. False when there is none, or when no
// Secret Service answers.
QCoro::Task<bool> keyringHoldsLockedEntry(QString service, QString key);

} // namespace tavelo

#pragma once
// One rule for every secret the user gives the application (server and AI
// keys, frame passwords and keys, sign-in sessions): it is written through
// keepSecret, which answers whether the store took it and, if not, why in the
// keyring's own words; a page shows a secret as saved only while KeptSecret
// says the store holds the value in use; "Save again" writes the value held,
// typed anew or not; and a setting that cannot work without its secret is
// not stored or shown as working while the secret is not kept.

#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tavelo {

// Writes `value` under `name`: the one way a secret is written. A refusal is
// logged once with `what` ("the remote server key"), never with the value,
// and comes back with the reason a page shows.
QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what);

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

} // namespace tavelo

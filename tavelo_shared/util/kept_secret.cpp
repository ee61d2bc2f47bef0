#include "tavelo_shared/util/kept_secret.h"

#include "tavelo_shared/util/log.h"

namespace tavelo {

QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what)
{
    QCoro::Task<SecretWriteResult> writing = store.write(std::move(name), std::move(value));
    SecretWriteResult written = co_await std::move(writing);
    if (written)
        co_return written;
    // A store that refuses without saying why still gets words a user can act on.
    if (written.reason.isEmpty())
        written.reason = QStringLiteral("Passwords can't be saved: the keyring refused them.");
    logLine(QStringLiteral("SecretStore"),
            QStringLiteral("Could not keep ") + what + QStringLiteral(". ") + written.reason);
    co_return written;
}

void KeptSecret::hold(std::optional<QString> value)
{
    if (value != _held)
        _reason.clear();
    _held = std::move(value);
}

void KeptSecret::stored(const QString& value)
{
    _stored = value;
    if (_held == value)
        _reason.clear();
}

void KeptSecret::written(const QString& value, const SecretWriteResult& result)
{
    if (result) {
        stored(value);
        return;
    }
    if (_held == value)
        _reason = result.reason;
}

void KeptSecret::forget()
{
    _held.reset();
    _stored.reset();
    _reason.clear();
}

QString secretNotKeptText(const QString& what, const QString& reason, bool several)
{
    QString subject = what;
    if (!subject.isEmpty())
        subject[0] = subject[0].toUpper();
    return subject + (several ? QStringLiteral(" were not kept. ") : QStringLiteral(" was not kept. ")) + reason;
}

} // namespace tavelo

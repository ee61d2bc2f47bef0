#include "tavelo_shared/util/kept_secret.h"

#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

#include <QScopeGuard>

namespace tavelo {

namespace {
void log(const QString& message) { logLine(QStringLiteral("SecretStore"), message); }

// "the server key" at the start of a sentence.
QString sentenceStart(QString what)
{
    if (!what.isEmpty())
        what[0] = what[0].toUpper();
    return what;
}
} // namespace

QCoro::Task<SecretRead> readSecret(SecretStore& store, QString name, QString what)
{
    SecretRead read = SecretRead::none();
    QCoro::Task<> waiting = store.takeTurn();
    co_await std::move(waiting);
    {
        // The turn passes on however the call ends.
        const auto turn = qScopeGuard([&store] { store.giveTurn(); });
        // Refused already: the user is not prompted again for a read nobody asked for.
        if (store._refusal)
            co_return SecretRead::unreadable(*store._refusal);
        QCoro::Task<SecretRead> reading = store.read(name);
        read = co_await std::move(reading);
    }
    if (read.isHeld()) {
        store._refusal.reset();
        store.opened.notify();
        co_return read;
    }
    // "None stored" says nothing of whether the keyring opened: a locked one
    // says it of every entry it does not hold.
    if (read.isNone())
        co_return read;
    // A store that fails without saying why still gets words a user can act on.
    if (read.reason().isEmpty())
        read = SecretRead::unreadable(QStringLiteral("The keyring did not open. Try again."));
    store._refusal = read.reason();
    log(QStringLiteral("Could not read ") + what + QStringLiteral(". ") + read.reason());
    co_return read;
}

QCoro::Task<ClearCopyRead> readClearCopy(SecretStore& store, Preferences& preferences, QString name, QString what)
{
    QCoro::Task<SecretRead> reading = readSecret(store, name, what);
    const SecretRead read = co_await std::move(reading);
    ClearCopyRead result{read};
    const QString clear = preferences.contains(name) ? preferences.getString(name) : QString();
    if (result.read.isHeld()) {
        result.kept = true;
        // The keyring's copy is the newer one: the clear copy was never used beside it.
        if (!clear.isEmpty() && preferences.remove(name))
            log(QStringLiteral("The copy of ") + what + QStringLiteral(" kept in clear left the settings file"));
        co_return result;
    }
    if (clear.isEmpty())
        co_return result;
    // What an older version kept is used whatever the keyring answers; a
    // keyring that did not open is not asked again to take it.
    result.movable = !result.read.isUnreadable();
    result.read = SecretRead::held(clear);
    co_return result;
}

QCoro::Task<SecretWriteResult> moveClearCopy(SecretStore& store, Preferences& preferences, QString name, QString value,
                                             QString what)
{
    QCoro::Task<SecretWriteResult> keeping = keepSecret(store, name, value, what);
    const SecretWriteResult moved = co_await std::move(keeping);
    if (moved) {
        // Only the value moved leaves: one written meanwhile stays.
        if (preferences.getString(name) == value)
            preferences.remove(name);
        log(QStringLiteral("Moved ") + what + QStringLiteral(" from the settings file to the keyring"));
    }
    co_return moved;
}

QCoro::Task<ClearCopyRead> readMovingClearCopy(SecretStore& store, Preferences& preferences, QString name, QString what)
{
    QCoro::Task<ClearCopyRead> reading = readClearCopy(store, preferences, name, what);
    ClearCopyRead result = co_await std::move(reading);
    if (!result.movable)
        co_return result;
    QCoro::Task<SecretWriteResult> moving =
        moveClearCopy(store, preferences, std::move(name), result.read.value().value_or(QString()), std::move(what));
    const SecretWriteResult moved = co_await std::move(moving);
    result.move = moved;
    result.kept = moved.ok;
    co_return result;
}

QCoro::Task<SecretWriteResult> keepSecret(SecretStore& store, QString name, QString value, QString what)
{
    // A write is always the user's: it may prompt after a refusal.
    QCoro::Task<> waiting = store.takeTurn();
    co_await std::move(waiting);
    SecretWriteResult written;
    {
        const auto turn = qScopeGuard([&store] { store.giveTurn(); });
        QCoro::Task<SecretWriteResult> writing = store.write(std::move(name), std::move(value));
        written = co_await std::move(writing);
    }
    if (written) {
        store._refusal.reset();
        store.opened.notify();
        co_return written;
    }
    // A store that refuses without saying why still gets words a user can act on.
    if (written.reason.isEmpty())
        written.reason = QStringLiteral("Passwords can't be saved: the keyring refused them.");
    // A declined unlock prompt is a refusal the reads meet too, in their words.
    if (written.reason == kKeyringDeclinedMessage)
        store._refusal = kKeyringLockedMessage;
    log(QStringLiteral("Could not keep ") + what + QStringLiteral(". ") + written.reason);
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
    return sentenceStart(what) + (several ? QStringLiteral(" were not kept. ") : QStringLiteral(" was not kept. "))
           + reason;
}

QString secretUnreadableText(const QString& what, const QString& reason)
{
    return sentenceStart(what) + QStringLiteral(" could not be read. ") + reason;
}

QString secretNotKeptTextFor(const QString& what, const QString& reason, const QString& button)
{
    QString named = reason;
    named.replace(QStringLiteral("Save again"), button + QStringLiteral(" again"));
    return secretNotKeptText(what, named);
}

} // namespace tavelo

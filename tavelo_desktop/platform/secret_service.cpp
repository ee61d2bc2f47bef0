/*
 * Asks the Secret Service over D-Bus for entries with the given key and service, and reports
 * whether one of them is locked. The search runs asynchronously, and an unreachable bus or an
 * unusable answer counts as false.
 */
#include "tavelo_desktop/platform/secret_service.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>

#include <QCoroDBusPendingCall>

namespace tavelo {

namespace {
constexpr int kAnswerWithinMs = 5000;
} // namespace

QCoro::Task<bool> keyringHoldsLockedEntry(QString service, QString key)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    // The call takes one argument, a string-to-string map of attributes, which has to be built by
    // hand as a D-Bus map.
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // QtKeychain's attributes for an entry: "user" is its key, "server" its service.
    QDBusArgument attributes;
    attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (const auto& [name, value] :
         {std::pair{QStringLiteral("user"), key}, std::pair{QStringLiteral("server"), service}}) {
        attributes.beginMapEntry();
        attributes << name << value;
        attributes.endMapEntry();
    }
    attributes.endMap();
    search << QVariant::fromValue(attributes);
    // Searching never prompts: the locked entries are listed apart from the unlocked ones.
    search.setInteractiveAuthorizationAllowed(false);
    QDBusPendingCall pending = bus.asyncCall(search, kAnswerWithinMs);
    const QDBusMessage reply = co_await pending;
    // The reply lists the unlocked items first and the locked ones second, hence index 1 below. An
    // error reply, which a time-out also produces, ends here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        co_return false;
    QList<QDBusObjectPath> locked;
    reply.arguments().at(1).value<QDBusArgument>() >> locked;
    co_return !locked.isEmpty();
}

} // namespace tavelo

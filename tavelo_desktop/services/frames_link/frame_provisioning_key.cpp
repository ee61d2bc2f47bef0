/*
 * Finds the key to send to a frame, and makes one only when the store has answered without a
 * usable value. The read decides the path: an unreadable store ends the call with its reason, a
 * well-formed value is returned as it stands, and the rest goes on to generation. A new key is
 * held before it is written, so the caller gets it even when the store refuses it.
 */
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"

#include "tavelo_shared/util/secret_store.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace tavelo {

namespace {

constexpr int kKeyBytes = 32;

bool isKeyText(const QString& text)
{
    // The 32 bytes give 64 digits. Upper-case digits fail too, and a stored value that fails is
    // replaced by a new key.
    if (text.size() != kKeyBytes * 2)
        return false;
    for (QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

QString frameProvisioningSecretKey(const QString& frameId) { return QStringLiteral("frame_umk:") + frameId; }

QCoro::Task<FrameKeyRead> frameProvisioningKey(SecretStore& secrets, QString frameId)
{
    const QString name = frameProvisioningSecretKey(frameId);
    const QString what = QStringLiteral("the provisioning key of frame ") + frameId;
    QCoro::Task<SecretRead> reading = readSecret(secrets, name, what);
    const SecretRead read = co_await std::move(reading);
    FrameKeyRead answer;
    if (read.isUnreadable()) {
        answer.unreadable = read.reason();
        co_return answer;
    }
    KeptSecret& key = answer.key;
    const std::optional<QString> stored = read.value();
    if (stored && isKeyText(*stored)) {
        key.hold(*stored);
        key.stored(*stored);
        co_return answer;
    }

    // The operating system's generator: the key must not be guessable.
    QByteArray bytes(kKeyBytes, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes exactly, so kKeyBytes must stay a multiple of 4.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kKeyBytes / 4);
    const QString made = QString::fromLatin1(bytes.toHex());
    key.hold(made);
    QCoro::Task<SecretWriteResult> writing = keepSecret(secrets, name, made, what);
    const SecretWriteResult written = co_await std::move(writing);
    key.written(made, written);
    co_return answer;
}

} // namespace tavelo

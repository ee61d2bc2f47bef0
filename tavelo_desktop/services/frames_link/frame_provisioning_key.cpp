#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"

#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace tavelo {

namespace {

constexpr int kKeyBytes = 32;

bool isKeyText(const QString& text)
{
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

QCoro::Task<QString> frameProvisioningKey(SecretStore& secrets, QString frameId)
{
    const QString name = frameProvisioningSecretKey(frameId);
    QCoro::Task<std::optional<QString>> reading = secrets.read(name);
    const std::optional<QString> stored = co_await std::move(reading);
    if (stored && isKeyText(*stored))
        co_return *stored;

    // The operating system's generator: the key must not be guessable.
    QByteArray bytes(kKeyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kKeyBytes / 4);
    const QString key = QString::fromLatin1(bytes.toHex());
    QCoro::Task<SecretWriteResult> writing = secrets.write(name, key);
    const SecretWriteResult written = co_await std::move(writing);
    if (!written)
        logLine(QStringLiteral("Transfer"), QStringLiteral("⚠️ Could not keep the frame key: ") + written.reason);
    co_return key;
}

} // namespace tavelo

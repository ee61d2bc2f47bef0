#pragma once
// The key a standalone frame is provisioned with for offline use: 32 random
// bytes made once per frame, kept in the SecretStore under the frame's id and
// sent as 64 lower-case hexadecimal characters. Never logged, never a preference.

#include "tavelo_shared/util/kept_secret.h"

#include <QCoroTask>
#include <QString>

namespace tavelo {

class SecretStore;

// Where the key of a frame is kept.
QString frameProvisioningSecretKey(const QString& frameId);

// The frame's stored key, or a new one that is stored first. When the store
// refuses it the new key still comes back, held and not kept, with the reason.
QCoro::Task<KeptSecret> frameProvisioningKey(SecretStore& secrets, QString frameId);

} // namespace tavelo

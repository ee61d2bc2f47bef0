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

// What reading a frame's key gave: the key to send, or why the keyring could not be read.
struct FrameKeyRead {
    KeptSecret key;     // holds no value when unreadable
    QString unreadable; // the keyring did not open: why, in its words; empty otherwise
};

// The frame's stored key; a new one, stored first, only when the keyring
// answered that it holds none (or only a damaged one). When the store refuses
// the new key it still comes back, held and not kept, with the reason. When
// the keyring could not be read no key is made: the frame may hold the stored
// one, and a new key would replace it.
QCoro::Task<FrameKeyRead> frameProvisioningKey(SecretStore& secrets, QString frameId);

} // namespace tavelo

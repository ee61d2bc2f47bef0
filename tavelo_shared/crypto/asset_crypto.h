#pragma once
// Opening the cloud photo library's encrypted originals: the user's master
// key (UMK) as typed, the per-photo key derived from it, and AES-256-GCM
// decryption of a stored blob. Plain functions; the cloud library client and
// the photo lab call them.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tavelo {

// A UMK text that cannot be used; the message is meant for the user and never
// holds the key itself.
class UmkError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kUmkBytes = 32;
inline constexpr int kAssetNonceBytes = 12;
inline constexpr int kAssetTagBytes = 16;

// 64 hex digits, or base64url of 32 bytes (padding optional), blanks around
// either ignored. Throws UmkError.
QByteArray parseUmk(const QString& text);

// HKDF-SHA-256 of the UMK with the library's fixed asset salt and the info
// "tavelo-asset-key:<client asset id>"; 32 bytes. Throws std::runtime_error
// when OpenSSL refuses.
QByteArray deriveAssetKey(const QByteArray& umk, const QString& clientAssetId);

// nonce (12) | ciphertext | tag (16), sealed under deriveAssetKey. None when
// the blob is too short, the tag does not verify, or anything else fails.
std::optional<QByteArray> decryptAsset(const QByteArray& blob, const QString& clientAssetId, const QByteArray& umk);

} // namespace tavelo

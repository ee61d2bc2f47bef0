/*
 * Turns a typed master key into 32 raw bytes, derives a separate AES-256 key from it for each
 * asset id, and opens sealed blobs with that key through OpenSSL's EVP interface. decryptAsset
 * calls deriveAssetKey itself, so a caller needs only the parsed master key, the asset id and the
 * blob. The first two steps report failure by throwing; decryptAsset turns those exceptions, like
 * its own failures, into an empty optional.
 */
#include "tavelo_shared/crypto/asset_crypto.h"

#include <QRegularExpression>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tavelo {
namespace {

// Shared with the side that seals the originals; part of the format, not a secret.
constexpr char kAssetSalt[] = "qomnuz-vyro-dtak";
// The asset id is appended to this prefix, so each id yields its own key. A changed byte here or
// in the salt changes every derived key, and blobs sealed before would no longer open.
constexpr char kAssetInfoPrefix[] = "tavelo-asset-key:";

// These deleters let unique_ptr release the OpenSSL objects on every early return and throw.
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Wipes a key buffer when it goes out of scope.
struct Wiped {
    // Must be the only holder of its data: data() detaches a shared QByteArray, and the destructor
    // would then wipe a fresh copy instead of the key.
    QByteArray bytes;
    ~Wiped()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

QByteArray parseUmk(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw UmkError("UMK is empty");

    // Hex is tried first because hex digits are also base64url letters: 64 of them would decode to
    // 48 bytes and be refused below.
    if (trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), isHexDigit))
        return QByteArray::fromHex(trimmed.toLatin1());

    static const QRegularExpression base64url(QStringLiteral("^[A-Za-z0-9_-]*={0,2}$"));
    if (!base64url.match(trimmed).hasMatch())
        throw UmkError("UMK must be 64 hex characters or base64url (32 bytes)");

    QByteArray letters = trimmed.toLatin1();
    // Padding is dropped and rebuilt, so 32 bytes may come as 43 letters with or without "=". 43 %
    // 4 is 3, so one "=" is added back.
    letters.replace('=', QByteArray());
    // A single leftover letter carries 6 bits, less than one byte.
    if (letters.size() % 4 == 1)
        throw UmkError("UMK base64url has an impossible length");
    while (letters.size() % 4 != 0)
        letters.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(letters, QByteArray::Base64UrlEncoding
                                                                     | QByteArray::AbortOnBase64DecodingErrors);
    // A failed decode becomes an empty array, so it ends in the length error below as "got 0".
    const QByteArray bytes = decoded ? *decoded : QByteArray();
    if (bytes.size() != kUmkBytes)
        throw UmkError("UMK must be " + std::to_string(kUmkBytes) + " bytes, got " + std::to_string(bytes.size()));
    return bytes;
}

QByteArray deriveAssetKey(const QByteArray& umk, const QString& clientAssetId)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        throw std::runtime_error("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        throw std::runtime_error("HKDF context could not be made");

    // OSSL_PARAM wants writable pointers. The first data() call detaches this copy from the
    // caller's array, so the wipe below leaves the caller's key intact.
    QByteArray key = umk;
    QByteArray salt(kAssetSalt);
    QByteArray info = QByteArray(kAssetInfoPrefix) + clientAssetId.toUtf8();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), static_cast<size_t>(key.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), static_cast<size_t>(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), static_cast<size_t>(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(kUmkBytes, '\0');
    const bool ok =
        EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<size_t>(out.size()), params)
        == 1;
    // Wiped before the result is looked at, so the throwing path clears the copy too.
    OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
    if (!ok)
        throw std::runtime_error("HKDF derivation failed");
    return out;
}

std::optional<QByteArray> decryptAsset(const QByteArray& blob, const QString& clientAssetId, const QByteArray& umk)
{
    // The shortest blob accepted is 28 bytes, a nonce and a tag around an empty plaintext. The
    // check also keeps cipherLength from going negative; a 100-byte blob gives 72.
    if (blob.size() < kAssetNonceBytes + kAssetTagBytes)
        return std::nullopt;
    try {
        const Wiped key{deriveAssetKey(umk, clientAssetId)};
        const auto* data = reinterpret_cast<const unsigned char*>(blob.constData());
        const int cipherLength = static_cast<int>(blob.size()) - kAssetNonceBytes - kAssetTagBytes;
        const unsigned char* nonce = data;
        const unsigned char* cipher = data + kAssetNonceBytes;
        QByteArray tag(reinterpret_cast<const char*>(cipher + cipherLength), kAssetTagBytes);

        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return std::nullopt;
        // Done in two rounds: the cipher must be chosen before its nonce length can be set, and
        // the length must be set before key and nonce are loaded.
        if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
            || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAssetNonceBytes, nullptr) != 1
            || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.bytes.constData()), nonce)
                   != 1)
            return std::nullopt;

        QByteArray plain(cipherLength, '\0');
        int written = 0;
        if (cipherLength > 0
            && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, cipher,
                                 cipherLength)
                   != 1)
            return std::nullopt;
        // The expected tag has to be in place before the final call, which compares it. Until that
        // call succeeds the bytes in plain are unverified and must not leave this function.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAssetTagBytes, tag.data()) != 1)
            return std::nullopt;
        int tail = 0;
        if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) != 1)
            return std::nullopt; // the tag did not verify
        plain.truncate(written + tail);
        return plain;
    } catch (const std::exception&) {
        // Callers can't tell a wrong key from a damaged blob or an OpenSSL failure; all of them
        // give the same empty result.
        return std::nullopt;
    }
}

} // namespace tavelo

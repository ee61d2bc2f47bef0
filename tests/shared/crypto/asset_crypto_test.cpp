// Opening the cloud library's encrypted originals: the master key as typed,
// the per-photo key, and AES-256-GCM blobs sealed by OpenSSL and by an
// independent implementation.

#include "tavelo_shared/crypto/asset_crypto.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace tavelo;

namespace {

// The bytes 00 to 1f. All differ, so a shifted or reversed key could not pass for the right one.
QByteArray counting32()
{
    QByteArray umk(32, '\0');
    for (int i = 0; i < 32; ++i)
        umk[i] = static_cast<char>(i);
    return umk;
}

// nonce | ciphertext | tag, sealed with OpenSSL directly.
QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over in the second init call.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, nonce.size(), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    // GCM output is as long as its input; the extra 16 bytes are only headroom, and the truncate
    // below cuts back to what was written.
    QByteArray cipher(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail);
    QByteArray tag(16, '\0');
    // The tag exists only once EncryptFinal has run, so this call cannot move up.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    cipher.truncate(n + tail);
    // With a 12-byte nonce, 100,000 plain bytes give a blob of 12 + 100,000 + 16 = 100,028.
    return nonce + cipher + tag;
}

// Returns the refusal text, or "(parsed)" when the key was accepted, so an unexpected success
// shows up as a mismatch. Exceptions of another type pass through and fail the test.
std::string umkErrorOf(const QString& text)
{
    try {
        parseUmk(text);
    } catch (const UmkError& e) {
        return e.what();
    }
    return "(parsed)";
}

} // namespace

TEST(ParseUmk, HexWithBlanksAroundParses)
{
    const QString hex = QString::fromLatin1(counting32().toHex());
    // Covers upper-case digits as well as leading blanks and a trailing newline.
    EXPECT_EQ(parseUmk(QStringLiteral("  ") + hex.toUpper() + QStringLiteral("\n")), counting32());
}

TEST(ParseUmk, UnpaddedBase64urlOf32BytesParses)
{
    // The first bytes fb ff ee encode as "-__u", so both characters in which base64url differs
    // from plain base64 are exercised.
    const QByteArray key = QByteArray::fromHex("fbff" + QByteArray(60, 'e'));
    const QByteArray text = key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // 32 bytes are ten groups of three plus two: 40 + 3 = 43 characters, and one "=" would pad
    // them to 44.
    ASSERT_EQ(text.size(), 43);
    EXPECT_EQ(parseUmk(QString::fromLatin1(text)), key);
    EXPECT_EQ(parseUmk(QString::fromLatin1(text + "=")), key);
}

TEST(ParseUmk, RefusalsNameTheProblemNotTheKey)
{
    const QString sixtyThreeHex = QString::fromLatin1(counting32().toHex()).left(63);
    struct Case {
        QString text;
        std::string message;
    };
    // Messages are compared whole, so one that repeated the typed text would fail. 45 characters
    // are impossible because 45 mod 4 is 1, and the six bits of a lone last character cannot fill
    // a byte.
    const Case cases[] = {
        {QStringLiteral("   "), "UMK is empty"},
        {QStringLiteral("not a key!"), "UMK must be 64 hex characters or base64url (32 bytes)"},
        {QStringLiteral("abc=def"), "UMK must be 64 hex characters or base64url (32 bytes)"},
        {QString(45, QLatin1Char('A')), "UMK base64url has an impossible length"},
        // 63 hex digits are tried as base64url: 47 bytes.
        {sixtyThreeHex, "UMK must be 32 bytes, got 47"},
        {QString::fromLatin1(QByteArray(16, '\x11').toBase64(QByteArray::Base64UrlEncoding)),
         "UMK must be 32 bytes, got 16"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(umkErrorOf(c.text), c.message) << c.text.toStdString();
}

// Made with Python's `cryptography` package (HKDF and AESGCM), not with this code:
// UMK 00..1f, client asset id "asset-42", nonce 00..0b.
TEST(AssetCrypto, KnownAnswerFromAnIndependentImplementation)
{
    const QByteArray umk = counting32();
    // The derived key is checked on its own first, so a failure tells key derivation apart from
    // decryption.
    EXPECT_EQ(deriveAssetKey(umk, QStringLiteral("asset-42")).toHex(),
              "25a8ef3537524a60ecc5335714dc98c49e37afed30deb0fc944900872276fc5c");
    // 46 bytes: the 12-byte nonce, 18 bytes of ciphertext and the 16-byte tag.
    const QByteArray blob = QByteArray::fromHex(
        "000102030405060708090a0b9511838c765e375160381f84776197b50921eeef490197d9837ea9c98321144053b7");
    EXPECT_EQ(decryptAsset(blob, QStringLiteral("asset-42"), umk), QByteArray("Tavelo frame photo"));
    // The key depends on the asset id.
    EXPECT_FALSE(decryptAsset(blob, QStringLiteral("asset-43"), umk));
}

TEST(AssetCrypto, OpenSslRoundTrip)
{
    QByteArray umk(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(umk.data()), umk.size());
    QByteArray plain(100'000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    const QByteArray nonce = QByteArray::fromHex("a1a2a3a4a5a6a7a8a9aaabac");
    const QByteArray blob = seal(deriveAssetKey(umk, QStringLiteral("IMG_0001")), nonce, plain);
    EXPECT_EQ(decryptAsset(blob, QStringLiteral("IMG_0001"), umk), plain);

    QByteArray tampered = blob;
    // Offset 20 lies past the 12-byte nonce, in the ciphertext. One flipped bit breaks
    // authentication, and the result must be empty rather than altered data.
    tampered[20] = static_cast<char>(tampered[20] ^ 1);
    EXPECT_FALSE(decryptAsset(tampered, QStringLiteral("IMG_0001"), umk));
    QByteArray badTag = blob;
    // The last byte belongs to the tag, so here the ciphertext is intact and only the tag
    // comparison can refuse it.
    badTag[badTag.size() - 1] = static_cast<char>(badTag[badTag.size() - 1] ^ 0x80);
    EXPECT_FALSE(decryptAsset(badTag, QStringLiteral("IMG_0001"), umk));
}

TEST(AssetCrypto, ShortestBlobsAtTheNonceAndTagBoundary)
{
    const QByteArray umk = counting32();
    const QByteArray empty = QByteArray::fromHex("000102030405060708090a0b9696af550f51edc7a51b115ebd17b138");
    // 12 + 0 + 16: a nonce and a tag around no ciphertext, the shortest blob that can be valid.
    ASSERT_EQ(empty.size(), 28);
    const auto plain = decryptAsset(empty, QStringLiteral("asset-42"), umk);
    // An empty photo is a result that holds no bytes, which is different from no result at all.
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->isEmpty());
    // 27 bytes cannot hold both nonce and tag, so the blob is refused.
    EXPECT_FALSE(decryptAsset(empty.left(27), QStringLiteral("asset-42"), umk));
}

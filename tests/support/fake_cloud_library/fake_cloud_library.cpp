/*
 * Two HTTP peers get scripted answers: the backend signs in and hands out encrypted photo files,
 * the library lists albums, their photos and analyses. Sign-in and analysis are computed per
 * request from the object's current state, while addAlbum() registers finished bodies. A client
 * follows an album to its images, takes storage_path and client_asset_id from there, fetches the
 * file from the backend and opens it with the key derived from that asset id.
 */
#include "tests/support/fake_cloud_library/fake_cloud_library.h"

#include "tavelo_shared/crypto/asset_crypto.h"
#include "tavelo_shared/util/json.h"

#include <openssl/evp.h>

namespace tavelo {
namespace {

// nonce | ciphertext | tag under the photo's key.
QByteArray seal(const QString& clientAssetId, const QByteArray& plain)
{
    // The key depends on the asset id, so a photo opens only if the client is given the same id
    // that was used here.
    const QByteArray key = deriveAssetKey(FakeCloudLibrary::umk(), clientAssetId);
    const QByteArray nonce(12, '\x01');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    // GCM output is as long as its input and the final step adds no bytes, so tail goes unused. A
    // 100-byte photo becomes 12 + 100 + 16 = 128 bytes.
    QByteArray cipher(plain.size(), '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &tail);
    QByteArray tag(16, '\0');
    // The tag exists only once EVP_EncryptFinal_ex has run.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return nonce + cipher + tag;
}

} // namespace

// The plain pointers are taken from the owning ones, which works because the class declares the
// owners first.
FakeCloudLibrary::FakeCloudLibrary()
    : _ownBackend(std::make_unique<TestHttpPeer>()), _ownLibrary(std::make_unique<TestHttpPeer>()),
      _backend(_ownBackend.get()), _library(_ownLibrary.get())
{
    script();
}

FakeCloudLibrary::FakeCloudLibrary(TestHttpPeer& backend, TestHttpPeer& library)
    : _backend(&backend), _library(&library)
{
    script();
}

void FakeCloudLibrary::script()
{
    // The handlers capture this and read the fail flags on each request, so a test can switch a
    // failure on or off at any time.
    _backend->handle("POST", QStringLiteral("/auth/v1/token"), [this](const RecordedRequest& r) {
        if (_failSignIn)
            return HttpAnswer::json(R"({"error_description": "Invalid login credentials"})", 400);
        const std::optional<Json> body = parseJson(r.body);
        // A body without an email still gets tokens, just no user entry.
        Json answer = {{"access_token", "lab-token"}, {"refresh_token", "lab-refresh"}};
        if (body && body->contains("email"))
            answer["user"] = {{"email", body->at("email")}};
        return HttpAnswer::json(QByteArray::fromStdString(answer.dump()));
    });
    _library->answer("GET", QStringLiteral("/api/collections"), HttpAnswer::json(R"({"collections": []})"));
    _library->handle("POST", QStringLiteral("/api/photos/analysis"), [this](const RecordedRequest& r) {
        if (_failAnalysis)
            return HttpAnswer::json("{}", 503);
        Json out = {{"analysis", Json::object()}};
        const std::optional<Json> body = parseJson(r.body);
        if (body && body->contains("image_ids"))
            for (const Json& id : body->at("image_ids")) {
                const QString key = QString::fromStdString(id.get<std::string>());
                // Ids without a record are left out of the answer instead of being reported as an
                // error.
                if (_analysis.count(key))
                    out["analysis"][id.get<std::string>()] = *parseJson(_analysis.at(key));
            }
        return HttpAnswer::json(QByteArray::fromStdString(out.dump()));
    });
}

FakeCloudLibrary::~FakeCloudLibrary()
{
    // Borrowed peers outlive this: nothing may answer through it any more.
    if (!_ownBackend) {
        // The borrowing constructor leaves both owners null, so testing one covers both peers.
        _backend->clearScript();
        _library->clearScript();
    }
}

void FakeCloudLibrary::addAlbum(const QString& id, const QString& name, const QList<Photo>& photos, int shownCount)
{
    Json images = Json::array();
    for (int i = 0; i < photos.size(); ++i) {
        const Photo& p = photos[i];
        const QString asset = QStringLiteral("asset-") + p.id;
        // Built from the photo id alone, so ids must be unique across albums: photo "a" is stored
        // at user-1/a.bin in whichever album it appears.
        const QString path = QStringLiteral("user-1/") + p.id + QStringLiteral(".bin");
        images.push_back({{"id", p.id.toStdString()},
                          {"collection_id", id.toStdString()},
                          {"storage_path", path.toStdString()},
                          {"client_asset_id", asset.toStdString()},
                          {"created_at", 1000 + i}});
        _backend->answer("GET", QStringLiteral("/storage/v1/object/authenticated/encrypted-user-assets/") + path,
                         HttpAnswer::bytes(seal(asset, p.bytes), "application/octet-stream"));
    }
    _library->answer("GET", QStringLiteral("/api/collections/") + id + QStringLiteral("/images"),
                     HttpAnswer::json(QByteArray::fromStdString(Json{{"images", images}}.dump())));
    // A negative shownCount means the real number, so three photos with -1 show 3. Other values
    // are reported as given, even when they differ from the images served.
    _albums.push_back({id, name, shownCount < 0 ? int(photos.size()) : shownCount});
    // The list answer is a fixed body, so it is rebuilt from all albums so far on each call.
    Json list = Json::array();
    for (const auto& [albumId, albumName, count] : _albums)
        list.push_back({{"id", albumId.toStdString()}, {"name", albumName.toStdString()}, {"photo_count", count}});
    _library->answer("GET", QStringLiteral("/api/collections"),
                     HttpAnswer::json(QByteArray::fromStdString(Json{{"collections", list}}.dump())));
}

// Kept as text and parsed on each request, so recordJson must be valid JSON. A second call for the
// same id replaces the record.
void FakeCloudLibrary::setAnalysis(const QString& id, const QByteArray& recordJson) { _analysis[id] = recordJson; }

} // namespace tavelo

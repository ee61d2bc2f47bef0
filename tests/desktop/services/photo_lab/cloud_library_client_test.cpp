// The cloud library client against loopback fakes of the backend (sign-in,
// storage) and the photo library service, with a memory credential store and
// the lab's files in a temporary folder.

#include "tavelo_desktop/services/photo_lab/cloud_library_client.h"
#include "tavelo_desktop/services/photo_lab/lab_file_names.h"
#include "tavelo_shared/crypto/asset_crypto.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/endless_answer_server.h"
#include "tests/support/refusing_secret_store.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace tavelo;

namespace {

// Kept as bytes so that it compares directly with a recorded apikey header; the options want text,
// hence the fromLatin1 at each use.
const QByteArray kAnonKey = "anon.key.jwt";

// One fixed 32-byte key for both sides: sealFor derives the photo's key from it, and original() is
// handed the same bytes, so what is sealed here opens there.
QByteArray umk() { return QByteArray(32, '\x07'); }

// nonce | ciphertext | tag under the photo's key.
QByteArray sealFor(const QString& clientAssetId, const QByteArray& plain)
{
    // The key depends on the client asset id and not on the photo id. A photo with id p1 must
    // therefore be sealed under asset-p1, the id its CloudPhoto carries, or its decryption fails.
    const QByteArray key = deriveAssetKey(umk(), clientAssetId);
    // Twelve bytes is OpenSSL's default nonce length for GCM, so the init below needs no separate
    // call to set it.
    const QByteArray nonce(12, '\x01');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    // GCM gives as many ciphertext bytes as it takes plain ones, so this buffer is filled by the
    // update alone. The final call then has nothing to write, which is why it gets a null output.
    QByteArray cipher(plain.size(), '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    EVP_EncryptFinal_ex(ctx, nullptr, &tail);
    QByteArray tag(16, '\0');
    // The tag exists only once the final call has run, so this cannot move up. With it, twelve
    // plain bytes come to 12 + 12 + 16 = 40 sealed ones.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return nonce + cipher + tag;
}

// Runs the task to its end and gives the text of a CloudLibraryError, dropping the albums of a
// task that succeeds. Success gives a text that no expected message equals; an exception of
// another type passes through and fails the test.
std::string errorOf(QCoro::Task<QList<CloudAlbum>> task)
{
    try {
        runTask(std::move(task));
    } catch (const CloudLibraryError& e) {
        return e.what();
    }
    return "(no error)";
}

// A file that is missing or cannot be opened reads as empty, so a comparison with the expected
// content fails instead of crashing.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets a fresh fixture, with its own folder, stores, servers and client, so cached
// files, scripted answers and request counts do not carry over from one test to the next.
class CloudLibraryClientTest : public ::testing::Test
{
protected:
    CloudLibraryClientTest()
    {
        CloudLibraryOptions options;
        options.backend.baseUrl = backend.baseUrl().toString();
        options.backend.anonKey = QString::fromLatin1(kAnonKey);
        // This base ends in a slash while the scripted paths begin with one, so the client has to
        // join the two without doubling it.
        options.libraryBaseUrl = library.baseUrl().toString() + QStringLiteral("/");
        options.labFolder = support.filePath(QStringLiteral("photo_lab"));
        // The client gets plain pointers to the fixture's store and clock, which therefore have to
        // outlive it.
        options.secrets = &secrets;
        options.clock = &clock;
        client = std::make_unique<CloudLibraryClient>(options);
    }

    // Leaves the client with access token "first" and refresh token "r1". The pasted token comes
    // first, so the sign-in also has to replace a session that is already there.
    void signInWithRefresh()
    {
        runTask(client->useToken(QStringLiteral("old-token"), QStringLiteral("me@example.com")));
        // A session with a refresh token, as sign-in leaves it.
        backend.answerOnce("POST", QStringLiteral("/auth/v1/token"),
                           HttpAnswer::json(R"({"access_token": "first", "refresh_token": "r1"})"));
        // This uses up the one scripted answer. A refresh posts to the same path, so each test
        // scripts its own answer for that afterwards.
        runTask(client->signIn(QStringLiteral("me@example.com"), QStringLiteral("pw")));
        // Without this the sign-in would count as well, and a test that expects one backend
        // request for its refresh would see two.
        backend.clearRequests();
    }

    // Spells out where the client puts its files below labFolder; it has to stay in step with the
    // folder set in the constructor.
    QString originals() const { return support.filePath(QStringLiteral("photo_lab/originals")); }

    ScopedMemoryPreferences preferences;
    MemorySecretStore secrets;
    // The time stands still, so a flag set in a test is stamped exactly 2025-05-06T07:08:09.000Z.
    FakeClock clock{QDateTime(QDate(2025, 5, 6), QTime(7, 8, 9), Qt::UTC)};
    QTemporaryDir support;
    TestHttpPeer backend;
    TestHttpPeer library;
    // Built in the constructor's body, once both servers can give their addresses. Being the last
    // member it is destroyed first, while the store and clock it points to still exist.
    std::unique_ptr<CloudLibraryClient> client;
};

} // namespace

TEST_F(CloudLibraryClientTest, SignInPostsThePasswordGrantAndKeepsTheSession)
{
    backend.answer("POST", QStringLiteral("/auth/v1/token"),
                   HttpAnswer::json(R"({"access_token": "a1", "refresh_token": "r1", "user": {}})"));
    const CloudSession session = runTask(client->signIn(QStringLiteral("me@example.com"), QStringLiteral("s3cret")));
    EXPECT_EQ(session.accessToken, QStringLiteral("a1"));
    EXPECT_EQ(session.refreshToken, QStringLiteral("r1"));
    EXPECT_EQ(session.email, QStringLiteral("me@example.com"));

    const RecordedRequest& r = backend.lastRequest();
    EXPECT_EQ(r.query.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("password"));
    EXPECT_EQ(r.header("apikey"), kAnonKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // There is no session yet at sign-in, so the request carries the anon key alone and no bearer
    // token.
    EXPECT_TRUE(r.header("Authorization").isEmpty());
    // Both sides are parsed, so key order and spacing in the body do not matter.
    EXPECT_EQ(parseJson(r.body), parseJson(std::string_view(R"({"email":"me@example.com","password":"s3cret"})")));

    // In the credential store, never in the preferences.
    EXPECT_EQ(parseJson(secrets.peek(CloudLibraryClient::kSessionKey)->toStdString()),
              parseJson(std::string_view(R"({"access_token":"a1","refresh_token":"r1","email":"me@example.com"})")));
    EXPECT_TRUE(preferences.store.keys().isEmpty());

    // A second client on the same credential store, with no backend address set: all it can
    // restore has to come from that store.
    CloudLibraryOptions restoring;
    restoring.labFolder = support.path();
    restoring.secrets = &secrets;
    CloudLibraryClient restored(restoring);
    runTask(restored.restoreSession());
    ASSERT_TRUE(restored.session());
    EXPECT_EQ(restored.session()->refreshToken, QStringLiteral("r1"));

    runTask(client->signOut());
    EXPECT_FALSE(secrets.peek(CloudLibraryClient::kSessionKey));
    // The restored client still held "r1" in memory after the other one signed out. Reading the
    // emptied store has to drop that session, not leave it standing.
    runTask(restored.restoreSession());
    EXPECT_FALSE(restored.isSignedIn());
}

// A session the credential store refuses holds for this run, and the client
// says why it is not kept until a later save of it is.
TEST_F(CloudLibraryClientTest, ASessionTheStoreRefusesIsNamedAsNotKept)
{
    tavelo::testing::RefusingSecretStore refusing;
    CloudLibraryOptions options;
    options.backend.baseUrl = backend.baseUrl().toString();
    options.labFolder = support.path();
    options.secrets = &refusing;
    CloudLibraryClient refused(options);
    // Nothing has been saved yet, so there is nothing to report.
    EXPECT_EQ(refused.sessionNotKept(), QString());
    runTask(refused.useToken(QStringLiteral("pasted"), QStringLiteral("me@example.com")));
    EXPECT_TRUE(refused.isSignedIn());
    EXPECT_EQ(refused.sessionNotKept(), kNoKeyringMessage);
    // Signing out clears the message too, since no session is left that could go unkept.
    runTask(refused.signOut());
    EXPECT_EQ(refused.sessionNotKept(), QString());

    // The same call on the fixture's client, whose store accepts the save, leaves no message.
    runTask(client->useToken(QStringLiteral("pasted"), QStringLiteral("me@example.com")));
    EXPECT_EQ(client->sessionNotKept(), QString());
}

TEST_F(CloudLibraryClientTest, SignInFailuresUseTheBackendsWords)
{
    struct Case {
        HttpAnswer answer;
        std::string message;
    };
    // The cases fix which words win: error_description and msg each go before error, and an error
    // that is a number is written out as text. JSON without such words gives the plain message,
    // and an answer that is not JSON adds its status, as in [502]. A 200 without an access token
    // is a failure as well.
    const Case cases[] = {
        {HttpAnswer::json(R"({"error": "invalid_grant", "error_description": "Invalid login credentials"})", 400),
         "Invalid login credentials"},
        {HttpAnswer::json(R"({"msg": "Email not confirmed", "error": "x"})", 400), "Email not confirmed"},
        {HttpAnswer::json(R"({"error": 42})", 400), "42"},
        {HttpAnswer::json(R"({"code": 500})", 500), "sign-in failed"},
        {HttpAnswer::json(R"({"refresh_token": "r"})", 200), "sign-in failed"},
        {HttpAnswer::text("Bad Gateway", 502), "sign-in failed [502]"},
    };
    for (const Case& c : cases) {
        backend.answerOnce("POST", QStringLiteral("/auth/v1/token"), c.answer);
        try {
            runTask(client->signIn(QStringLiteral("me@example.com"), QStringLiteral("hunter2")));
            // Reached only if no exception came; without it a sign-in that wrongly succeeds would
            // pass unnoticed.
            ADD_FAILURE() << "signed in for " << c.message;
        } catch (const CloudLibraryError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The message may be shown or logged, so the typed password must not turn up in it.
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
    }
    // Checked after all the cases, so the 200 answer that brought only a refresh token must not
    // have left half a session either.
    EXPECT_FALSE(client->isSignedIn());
    EXPECT_FALSE(secrets.peek(CloudLibraryClient::kSessionKey));
}

TEST(CloudLibraryClientBounds, AnAnswerThatNeverEndsIsAFailureAtItsCap)
{
    ScopedMemoryPreferences preferences;
    MemorySecretStore secrets;
    QTemporaryDir support;
    tavelo::testing::EndlessAnswerServer endless;
    CloudLibraryOptions options;
    options.backend.baseUrl = endless.base();
    options.backend.anonKey = QString::fromLatin1(kAnonKey);
    options.libraryBaseUrl = endless.base();
    options.labFolder = support.filePath(QStringLiteral("photo_lab"));
    options.secrets = &secrets;
    CloudLibraryClient client(options);
    try {
        runTask(client.signIn(QStringLiteral("me@example.com"), QStringLiteral("pw")));
        ADD_FAILURE() << "signed in";
    } catch (const CloudLibraryError& e) {
        EXPECT_EQ(std::string(e.what()), "The answer is larger than 8 MB");
    }
    // The sign-in above failed, so a session has to be set by hand. Without one, albums() would
    // stop at "not signed in", which is also a CloudLibraryError, and the endless answer would not
    // be tried.
    runTask(client.useToken(QStringLiteral("token"), QStringLiteral("me@example.com")));
    EXPECT_THROW(runTask(client.albums()), CloudLibraryError);
    // Two requests were made, the sign-in and the album list, and each may take up to its 8 MB: 2
    // * 8 * 1024 * 1024 = 16777216 bytes.
    EXPECT_TRUE(endless.tookNoMoreThan(2 * 8 * 1024 * 1024)) << endless.taken();
}

TEST_F(CloudLibraryClientTest, UnauthorisedBringsOneRefreshAndOneRetry)
{
    signInWithRefresh();
    // One-time answers for the same path are used in order: the first call meets the 401, and the
    // retry gets the list.
    library.answerOnce("GET", QStringLiteral("/api/collections"), HttpAnswer::json("{}", 401));
    library.answerOnce(
        "GET", QStringLiteral("/api/collections"),
        HttpAnswer::json(
            R"({"collections": [{"id": 7, "name": "Summer", "photo_count": 12.9}, {"name": "no id"}, 3]})"));
    // Brings a new access token but no refresh token, which is what the check of "r1" at the end
    // depends on.
    backend.answerOnce("POST", QStringLiteral("/auth/v1/token"), HttpAnswer::json(R"({"access_token": "second"})"));

    // One call runs the whole path: GET with "first", 401, POST of "r1" to the backend, GET again
    // with "second". Of the three entries only the first is an album: the one without an id and
    // the bare number are skipped. The numeric id 7 becomes text, and the count 12.9 is cut to 12.
    const QList<CloudAlbum> albums = runTask(client->albums());
    ASSERT_EQ(albums.size(), 1);
    EXPECT_EQ(albums[0].id, QStringLiteral("7"));
    EXPECT_EQ(albums[0].name, QStringLiteral("Summer"));
    EXPECT_EQ(albums[0].photoCount, 12);

    const auto calls = library.requestsTo(QStringLiteral("/api/collections"));
    // An assertion that stops the test, because the checks below index both calls.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer first");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer second");
    EXPECT_EQ(calls[1].header("apikey"), kAnonKey);
    const RecordedRequest& refresh = backend.lastRequest();
    EXPECT_EQ(refresh.query.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    EXPECT_EQ(parseJson(refresh.body), parseJson(std::string_view(R"({"refresh_token":"r1"})")));
    // The old refresh token stays when the answer brings none.
    EXPECT_EQ(client->session()->refreshToken, QStringLiteral("r1"));
    EXPECT_EQ(client->session()->accessToken, QStringLiteral("second"));
}

TEST_F(CloudLibraryClientTest, FailedRefreshOrPastedTokenEndsAtThe401)
{
    signInWithRefresh();
    // A standing answer, unlike the one-time ones in the test above: a retry would meet the 401
    // again and show up in the request count.
    library.answer("GET", QStringLiteral("/api/collections"), HttpAnswer::json("{}", 401));
    backend.answer("POST", QStringLiteral("/auth/v1/token"), HttpAnswer::json(R"({"error": "expired"})", 400));
    // The caller sees the 401 of the album list, not the "expired" of the refresh that failed
    // behind it.
    EXPECT_EQ(errorOf(client->albums()), "albums [401]");
    // Without a new token a second try would be pointless, so the library is asked once.
    EXPECT_EQ(library.requestCount(), 1);
    EXPECT_EQ(backend.requestCount(), 1);
    EXPECT_EQ(client->session()->accessToken, QStringLiteral("first")); // kept

    backend.clearRequests();
    library.clearRequests();
    // The pasted token is trimmed and replaces the whole session. Had "r1" survived from the
    // earlier sign-in, the next 401 would set off a refresh, and the backend count below would not
    // be 0.
    runTask(client->useToken(QStringLiteral("  pasted \n"), QStringLiteral("")));
    EXPECT_EQ(client->session()->accessToken, QStringLiteral("pasted"));
    EXPECT_EQ(errorOf(client->albums()), "albums [401]");
    EXPECT_EQ(library.requestCount(), 1);
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_EQ(library.lastRequest().header("Authorization"), "Bearer pasted");

    runTask(client->signOut());
    EXPECT_EQ(errorOf(client->albums()), "not signed in");
    // Still the one request from before the sign-out: without a session the client fails before it
    // sends anything.
    EXPECT_EQ(library.requestCount(), 1);
}

TEST_F(CloudLibraryClientTest, PhotosComeSortedWithTextIds)
{
    runTask(client->useToken(QStringLiteral("t"), {}));
    // The album id holds a space, which has to arrive as part of the path. Photo x takes its asset
    // id from the metadata, where the top-level field is missing. The last three entries are
    // dropped: 4 has an empty storage path, 5 has no asset id, and the last has no id.
    library.answer("GET", QStringLiteral("/api/collections/a b/images"), HttpAnswer::json(R"({"images": [
        {"id": 3, "storage_path": "u/3.bin", "client_asset_id": "A3", "created_at": 300},
        {"id": "x", "storage_path": "u/x.bin", "metadata": {"client_asset_identifier": "AX"}},
        {"id": 1, "collection_id": 9, "storage_path": "u/1.bin", "client_asset_id": "A1", "created_at": 100.7},
        {"id": 4, "storage_path": "", "client_asset_id": "A4"},
        {"id": 5, "storage_path": "u/5.bin"},
        {"storage_path": "u/6.bin", "client_asset_id": "A6"}
    ]})"));
    const QList<CloudPhoto> photos = runTask(client->photos(QStringLiteral("a b")));
    QStringList ids;
    for (const CloudPhoto& p : photos)
        ids << p.id;
    // Sorted by creation time, with a photo that has none in front: x, then 1 at 100, then 3 at
    // 300. Numeric ids have become text.
    EXPECT_EQ(ids, QStringList({QStringLiteral("x"), QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_EQ(photos[0].clientAssetId, QStringLiteral("AX"));
    // The fraction is cut off: 100.7 gives 100.
    EXPECT_EQ(photos[1].createdAt, 100);
    // Compared as text, so the order of the keys and the text form of both ids count here, not
    // just the values.
    EXPECT_EQ(photos[1].toJson().dump(),
              R"({"id":"1","collection_id":"9","storage_path":"u/1.bin","client_asset_id":"A1","created_at":100})");
    EXPECT_EQ(photos[0].toJson()["created_at"], Json());

    library.answer(
        "GET", QStringLiteral("/api/collections/bad/images"),
        HttpAnswer::json(R"([{"id": 1, "storage_path": "p", "client_asset_id": "a", "created_at": "yesterday"}])"));
    // An answer like this ends in an error and does not pass as an empty album.
    EXPECT_THROW(runTask(client->photos(QStringLiteral("bad"))), CloudLibraryError);
    library.answer("GET", QStringLiteral("/api/collections/gone/images"), HttpAnswer::json("{}", 404));
    try {
        runTask(client->photos(QStringLiteral("gone")));
        ADD_FAILURE();
    } catch (const CloudLibraryError& e) {
        EXPECT_EQ(std::string(e.what()), "photos [404]");
    }
}

TEST_F(CloudLibraryClientTest, AnalysisGoesInChunksOf200)
{
    runTask(client->useToken(QStringLiteral("t"), {}));
    // Answers exactly the ids it was sent, so the merged result shows whether each id went out in
    // some chunk.
    library.handle("POST", QStringLiteral("/api/photos/analysis"), [](const RecordedRequest& r) {
        const Json ids = parseJson(r.body)->at("image_ids");
        Json answer = {{"analysis", Json::object()}};
        for (const Json& id : ids)
            answer["analysis"][id.get<std::string>()] = {{"scene_type", "landscape"}};
        // Sent with each chunk under the same key. If the client kept it, the merged result would
        // have 451 entries instead of 450.
        answer["analysis"]["not-an-object"] = 5;
        return HttpAnswer::json(QByteArray::fromStdString(answer.dump()));
    });
    QStringList ids;
    // 450 ids make chunks of 200, 200 and 50: id0 to id199, id200 to id399 and id400 to id449.
    for (int i = 0; i < 450; ++i)
        ids << QStringLiteral("id%1").arg(i);
    const Json result = runTask(client->analysis(ids));
    const auto posts = library.requestsTo(QStringLiteral("/api/photos/analysis"));
    ASSERT_EQ(posts.size(), 3);
    EXPECT_EQ(parseJson(posts[0].body)->at("image_ids").size(), 200u);
    EXPECT_EQ(parseJson(posts[1].body)->at("image_ids").front(), "id200");
    EXPECT_EQ(parseJson(posts[2].body)->at("image_ids").size(), 50u);
    EXPECT_EQ(result.size(), 450u);
    EXPECT_EQ(result.at("id449").at("scene_type"), "landscape");
    EXPECT_FALSE(result.contains("not-an-object"));

    // Takes the handler above away, so that the path answers with the 500 alone.
    library.clearScript();
    library.answer("POST", QStringLiteral("/api/photos/analysis"), HttpAnswer::json("{}", 500));
    // A chunk that fails makes the whole call fail; the caller gets no partial result.
    EXPECT_THROW(runTask(client->analysis(ids)), CloudLibraryError);
}

TEST_F(CloudLibraryClientTest, OriginalsAreDecryptedAndCachedForTheUserOnly)
{
    runTask(client->useToken(QStringLiteral("t"), {}));
    const QByteArray plain = "JPEG bytes of the original";
    backend.answer("GET", QStringLiteral("/storage/v1/object/authenticated/encrypted-user-assets/user 1/p1.bin"),
                   HttpAnswer::bytes(sealFor(QStringLiteral("asset-p1"), plain), "application/octet-stream"));
    const CloudPhoto photo{QStringLiteral("p1"), {}, QStringLiteral("user 1/p1.bin"), QStringLiteral("asset-p1"), 5};

    // The first call has no cached file to use, so it downloads, decrypts, and writes the plain
    // bytes to the cache before the checks below look for them.
    EXPECT_EQ(runTask(client->original(photo, umk())), plain);
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer t");
    // The cached file is named after the photo id, not after its storage path or asset id.
    const QString cached = originals() + QStringLiteral("/p1.bin");
    EXPECT_EQ(fileBytes(cached), plain);
    // Takes the user's and owner's read and write bits away and expects nothing to remain, so any
    // right for the group or others fails here, as does an execute bit.
    EXPECT_EQ(QFile::permissions(cached) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
              QFile::Permissions());
    EXPECT_EQ(QFile::permissions(originals()) & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
              QFile::Permissions());

    // From the cache now, with no request.
    backend.clearRequests();
    // The cached file already holds the decrypted bytes, so the key plays no part in this read.
    EXPECT_EQ(runTask(client->original(photo, QByteArray(32, '\0'))), plain);
    EXPECT_EQ(runTask(client->cachedOriginal(QStringLiteral("p1"))), plain);
    EXPECT_EQ(backend.requestCount(), 0);
}

// The session token keeps to its origin: an original the storage sends on to a
// signed address elsewhere is fetched there without it; a list sent elsewhere
// is no list.
TEST_F(CloudLibraryClientTest, TheSessionTokenNeverFollowsARedirectToAnotherHost)
{
    runTask(client->useToken(QStringLiteral("t"), {}));
    // A second server on its own port, and so another origin than the backend and the library.
    TestHttpPeer storage;
    const QByteArray plain = "JPEG bytes from the storage";
    storage.answer("GET", QStringLiteral("/signed/p1.bin"),
                   HttpAnswer::bytes(sealFor(QStringLiteral("asset-p1"), plain), "application/octet-stream"));
    // Any other path here gives a well-formed empty photo list. If the client did follow the album
    // redirect, photos() would succeed and the expected exception would be missing.
    storage.setFallback(HttpAnswer::json(R"({"images": []})"));
    backend.answer("GET", QStringLiteral("/storage/v1/object/authenticated/encrypted-user-assets/u/p1.bin"),
                   HttpAnswer::text("", 302).withHeader("Location", storage.url("/signed/p1.bin?token=x").toEncoded()));
    const CloudPhoto photo{QStringLiteral("p1"), {}, QStringLiteral("u/p1.bin"), QStringLiteral("asset-p1"), 5};
    EXPECT_EQ(runTask(client->original(photo, umk())), plain);
    // The redirect has to be followed for an original; this also makes sure there is a last
    // request to look at.
    ASSERT_EQ(storage.requestCount(), 1);
    EXPECT_TRUE(storage.lastRequest().header("Authorization").isEmpty());
    EXPECT_TRUE(storage.lastRequest().header("apikey").isEmpty());

    library.answer(
        "GET", QStringLiteral("/api/collections/a/images"),
        HttpAnswer::text("", 302).withHeader("Location", storage.url("/api/collections/a/images").toEncoded()));
    EXPECT_THROW(runTask(client->photos(QStringLiteral("a"))), CloudLibraryError);
    // Still only the original's request, so the redirected list was given up before anything was
    // sent to the other server.
    EXPECT_EQ(storage.requestCount(), 1) << "the token went to another host";
}

TEST_F(CloudLibraryClientTest, OriginalsThatFailLeaveNoFile)
{
    runTask(client->useToken(QStringLiteral("t"), {}));
    QByteArray sealed = sealFor(QStringLiteral("asset-p2"), "secret photo");
    // Flips one bit in the last byte, which belongs to the tag. The ciphertext is whole, but GCM's
    // authentication fails and the photo has to be refused.
    sealed[sealed.size() - 1] = static_cast<char>(sealed[sealed.size() - 1] ^ 1);
    backend.answer("GET", QStringLiteral("/storage/v1/object/authenticated/encrypted-user-assets/u/p2.bin"),
                   HttpAnswer::bytes(sealed, "application/octet-stream"));
    backend.answer("GET", QStringLiteral("/storage/v1/object/authenticated/encrypted-user-assets/u/p3.bin"),
                   HttpAnswer::json("{}", 404));
    const CloudPhoto bad{QStringLiteral("p2"), {}, QStringLiteral("u/p2.bin"), QStringLiteral("asset-p2"), {}};
    const CloudPhoto missing{QStringLiteral("p3"), {}, QStringLiteral("u/p3.bin"), QStringLiteral("asset-p3"), {}};
    // Both the id and the storage path climb out of their folders: the first would name a cache
    // file outside originals, the second an object outside the bucket's user folder.
    const CloudPhoto escaping{
        QStringLiteral("../../evil"), {}, QStringLiteral("u/../../admin"), QStringLiteral("a"), {}};

    EXPECT_FALSE(runTask(client->original(bad, umk())));
    EXPECT_FALSE(runTask(client->original(bad, umk()))); // downloaded again
    EXPECT_EQ(backend.requestCount(), 2);
    EXPECT_FALSE(runTask(client->original(missing, umk())));
    // Refused before any request goes out. The count of 3 below is two downloads of the altered
    // photo and one of the missing one.
    EXPECT_FALSE(runTask(client->original(escaping, umk())));
    EXPECT_EQ(backend.requestCount(), 3);
    EXPECT_TRUE(QDir(originals()).entryList(QDir::Files).isEmpty());
    // A failed download must not be found in the cache later, under the photo's id.
    EXPECT_FALSE(runTask(client->cachedOriginal(QStringLiteral("p2"))));
}

TEST_F(CloudLibraryClientTest, CacheFilesAndFlags)
{
    // No original has been downloaded in this test, so the folder has to be made before files can
    // be put in it.
    QDir().mkpath(originals());
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(originals() + QStringLiteral("/a.bin")).open(QIODevice::WriteOnly);
    QFile(originals() + QStringLiteral("/b.bin")).open(QIODevice::WriteOnly);
    runTask(client->rememberRun(Json{{"album", "Summer"}, {"seed", 3}}));
    runTask(client->setFlag(QStringLiteral("p1"), QStringLiteral("too dark")));

    // Only the two .bin files are removed and counted. The last run and the flags live in the same
    // folder and have to survive a clearing of the cache.
    EXPECT_EQ(runTask(client->clearCache()), 2);
    EXPECT_EQ(QDir(originals()).entryList(QDir::Files),
              QStringList({QStringLiteral("flags.json"), QStringLiteral("last_run.json")}));

    EXPECT_EQ(fileBytes(originals() + QStringLiteral("/last_run.json")), R"({"album":"Summer","seed":3})");
    EXPECT_EQ(runTask(client->lastRun())->at("seed"), 3);

    const QByteArray flags = fileBytes(originals() + QStringLiteral("/flags.json"));
    // Compared byte for byte: indented by two, stamped by the fake clock, and with a null source
    // because none was given.
    EXPECT_EQ(
        flags,
        "{\n  \"p1\": {\n    \"at\": \"2025-05-06T07:08:09.000Z\",\n    \"note\": \"too dark\",\n    \"source\": null\n  }\n}");
    // The final true removes a flag instead of setting one. For p9, which has none, the file has
    // to stay exactly as it was.
    runTask(client->setFlag(QStringLiteral("p9"), std::nullopt, std::nullopt, true));
    EXPECT_EQ(fileBytes(originals() + QStringLiteral("/flags.json")), flags);
    // Removing the only flag leaves an empty set that can still be read.
    runTask(client->setFlag(QStringLiteral("p1"), std::nullopt, std::nullopt, true));
    EXPECT_TRUE(runTask(client->flags()).empty());

    // Unreadable small files read as missing.
    QFile broken(originals() + QStringLiteral("/last_run.json"));
    // Opening for writing empties the good file first, so that only the cut-off array is left in
    // it.
    broken.open(QIODevice::WriteOnly);
    broken.write("[1, 2");
    broken.close();
    EXPECT_FALSE(runTask(client->lastRun()));
}

// The server store of photo settings over a remote client and a loopback
// stand-in for the photo server.
#include "tavelo_shared/util/json.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

// Sets one field away from its default of 0, so a record can be told apart from default settings
// by a single number.
ImageEnhancementSettings withSaturation(int percent)
{
    ImageEnhancementSettings s;
    s.saturationPercent = percent;
    return s;
}

QByteArray jsonOf(const ImageEnhancementSettings& s) { return QByteArray::fromStdString(s.toJson().dump()); }

// The members depend on their order: the peer must exist before the client asks for its address,
// and the store is built on that client.
class RemoteStoreTest : public ::testing::Test
{
protected:
    TestHttpPeer peer;
    std::shared_ptr<RemoteServerClient> client =
        ServerClientsForTests::remote(peer.baseUrl().toString(), QStringLiteral("k"));
    RemoteEnhancementStorageService store{client};
};

// A fetch never raises here. A record found is returned and cached; a 404 or a 500 gives default
// settings.
TEST_F(RemoteStoreTest, FetchCachesWhatTheServerHoldsAndKeepsAnOlderRecordWhenItHoldsNothing)
{
    peer.answerOnce("GET", "/admin/api/image_settings", HttpAnswer::json(jsonOf(withSaturation(20))));
    EXPECT_EQ(runTask(store.fetchSettings("s1", "a.jpg")).saturationPercent, 20);
    EXPECT_EQ(store.getSettings("s1", "a.jpg").saturationPercent, 20);
    const RecordedRequest& r = peer.lastRequest();
    EXPECT_EQ(r.query.queryItemValue("source_id"), "s1");
    EXPECT_EQ(r.query.queryItemValue("image_path"), "a.jpg");

    peer.answerOnce("GET", "/admin/api/image_settings", HttpAnswer::text("", 404));
    EXPECT_EQ(runTask(store.fetchSettings("s1", "a.jpg")).saturationPercent, 0);
    // The 404 made the fetch return 0, but the record of 20 cached earlier is still there. The
    // fetch result and the cache can therefore differ.
    EXPECT_EQ(store.getSettings("s1", "a.jpg").saturationPercent, 20);

    peer.answerOnce("GET", "/admin/api/image_settings", HttpAnswer::text("down", 500));
    EXPECT_EQ(runTask(store.fetchSettings("s1", "b.jpg")).saturationPercent, 0);
    // After a failed fetch the defaults are returned but not cached, so they cannot pass for
    // something the server said.
    EXPECT_FALSE(store.isCached("s1", "b.jpg"));
}

// The new settings are cached before the server answers and are not rolled back, so after the
// error the cache holds 30 although the server refused it.
TEST_F(RemoteStoreTest, UpdateCachesFirstAndRaisesAServerFailure)
{
    peer.answer("POST", "/admin/api/image_settings", HttpAnswer::text("no", 500));
    EXPECT_THROW(runTask(store.updateSettings("s1", "a.jpg", withSaturation(30))), ServerError);
    EXPECT_EQ(store.getSettings("s1", "a.jpg").saturationPercent, 30);
    // Compares parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(Json::parse(peer.lastRequest().body.toStdString()), withSaturation(30).toJson());
}

TEST_F(RemoteStoreTest, RemoveDropsTheCacheAndOnlyLogsAFailure)
{
    peer.answer("POST", "/admin/api/image_settings", HttpAnswer::json("{}"));
    // Puts a record into the cache first; without it the check after the removal would prove
    // nothing.
    runTask(store.updateSettings("s1", "a.jpg", withSaturation(30)));
    peer.answer("DELETE", "/admin/api/image_settings", HttpAnswer::text("no", 500));
    EXPECT_NO_THROW(runTask(store.removeSettings("s1", "a.jpg")));
    EXPECT_FALSE(store.isCached("s1", "a.jpg"));
}

// Covers upload, delete and download of a copy. Upload and delete raise server errors, while a
// failed download just gives no value.
TEST_F(RemoteStoreTest, AiEnhancedCopiesUpdateTheCachedRecordOnly)
{
    peer.answer("PUT", "/admin/api/ai_enhanced", HttpAnswer::json(R"({"ai_enhanced_path": "/ai/a.jpg"})"));
    EXPECT_EQ(runTask(store.uploadAiEnhanced("s1", "a.jpg", "JPEG")), QStringLiteral("/ai/a.jpg"));
    const ImageEnhancementSettings cached = store.getSettings("s1", "a.jpg");
    EXPECT_TRUE(cached.isAiEnhanced);
    EXPECT_EQ(cached.aiEnhancedPath, QStringLiteral("/ai/a.jpg"));
    EXPECT_EQ(peer.lastRequest().body, "JPEG");
    EXPECT_EQ(peer.lastRequest().query.queryItemValue("image_path"), "a.jpg");
    // The upload marks the record in the cache and does not post the settings, so saving them is a
    // separate call.
    EXPECT_TRUE(peer.requestsTo("/admin/api/image_settings").isEmpty());

    peer.answer("DELETE", "/admin/api/ai_enhanced", HttpAnswer::json("{}"));
    runTask(store.deleteAiEnhanced("s1", "a.jpg"));
    // The delete clears the mark and the path in the cached record.
    EXPECT_FALSE(store.getSettings("s1", "a.jpg").isAiEnhanced);
    EXPECT_EQ(store.getSettings("s1", "a.jpg").aiEnhancedPath, std::nullopt);

    // Deleting a copy for a photo that has no cached record must not create one.
    runTask(store.deleteAiEnhanced("s1", "never.jpg"));
    EXPECT_FALSE(store.isCached("s1", "never.jpg"));

    peer.answer("DELETE", "/admin/api/ai_enhanced", HttpAnswer::text("no", 500));
    EXPECT_THROW(runTask(store.deleteAiEnhanced("s1", "a.jpg")), ServerError);

    peer.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::text("", 404));
    // A missing copy and a server failure look the same to the caller: both give no value.
    EXPECT_EQ(runTask(store.downloadAiEnhanced("s1", "a.jpg")), std::nullopt);
    peer.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::text("no", 500));
    EXPECT_EQ(runTask(store.downloadAiEnhanced("s1", "a.jpg")), std::nullopt);
    peer.answer("GET", "/admin/api/ai_enhanced", HttpAnswer::bytes("JPEG", "image/jpeg"));
    EXPECT_EQ(runTask(store.downloadAiEnhanced("s1", "a.jpg")), QByteArray("JPEG"));
}

// A successful answer without ai_enhanced_path gives no value and leaves the cache untouched,
// since there is no path to record. An error status is raised instead.
TEST_F(RemoteStoreTest, UploadWithoutAPathChangesNothing)
{
    peer.answer("PUT", "/admin/api/ai_enhanced", HttpAnswer::json("{}"));
    EXPECT_EQ(runTask(store.uploadAiEnhanced("s1", "a.jpg", "JPEG")), std::nullopt);
    EXPECT_FALSE(store.isCached("s1", "a.jpg"));
    peer.answer("PUT", "/admin/api/ai_enhanced", HttpAnswer::text("full", 507));
    EXPECT_THROW(runTask(store.uploadAiEnhanced("s1", "a.jpg", "JPEG")), ServerError);
}

} // namespace
} // namespace tavelo

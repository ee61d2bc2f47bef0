// The editor's way to a remote server's full photo.
#include "tavelo_desktop/widgets/remote_image_source.h"

#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tests/support/server_clients_for_tests.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// `nullopt` and an empty string are different inputs here: an empty local path counts as given and
// hides the address, while a missing one lets the address be used.
TaveloImageInfo photo(std::optional<QString> localPath, std::optional<QString> remoteUrl)
{
    TaveloImageInfo image;
    image.id = QStringLiteral("a");
    image.source = QStringLiteral("remote");
    image.localPath = std::move(localPath);
    image.remoteUrl = std::move(remoteUrl);
    return image;
}

// `peer` must stay declared before `source`, whose initializer asks it for its base URL. Members
// are destroyed in reverse, so the client also goes before the server it talks to.
class RemoteImageSource : public ::testing::Test
{
protected:
    TestHttpPeer peer;
    RemoteImageSourceWrapper source{
        ServerClientsForTests::remote(peer.baseUrl().toString(), std::optional<QString>())};
};

// Listing gives an empty result without asking the server, which the request count of 0 confirms.
TEST_F(RemoteImageSource, IsTheRemoteServerAndListsNothing)
{
    EXPECT_EQ(source.name(), QStringLiteral("Remote Server"));
    EXPECT_EQ(source.sourceType(), QStringLiteral("remote"));
    EXPECT_TRUE(runTask(source.getImages()).isEmpty());
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(RemoteImageSource, FetchesTheFullPictureByItsServerPath)
{
    // One answer serves both cases, so only the recorded query tells which path was asked for.
    peer.answer("GET", QStringLiteral("/admin/api/image_bytes"), HttpAnswer::bytes("JPEGDATA", "image/jpeg"));
    // The local path wins over the address; without one the address is the path.
    const QList<std::pair<TaveloImageInfo, QString>> cases{
        {photo(QStringLiteral("/photos/a b.jpg"), QStringLiteral("/elsewhere/a.jpg")), QStringLiteral("/photos/a b.jpg")},
        {photo(std::nullopt, QStringLiteral("/photos/c.jpg")), QStringLiteral("/photos/c.jpg")},
    };
    for (const auto& [image, path] : cases) {
        SCOPED_TRACE(path.toStdString());
        // Forgets the previous case's request, so that the count of 1 below belongs to this photo
        // alone.
        peer.clearRequests();
        EXPECT_EQ(runTask(source.fetchImageBytes(image)), QByteArray("JPEGDATA"));
        ASSERT_EQ(peer.requestCount(), 1);
        EXPECT_EQ(peer.lastRequest().path, QStringLiteral("/admin/api/image_bytes"));
        // Decoded fully, so the space in "a b.jpg" compares equal however it was encoded in the
        // request.
        EXPECT_EQ(peer.lastRequest().query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), path);
    }
}

TEST_F(RemoteImageSource, WithoutAPathNothingIsAskedAndTheLoadFails)
{
    // An empty local path stays the path, even with an address to fall back on.
    for (const TaveloImageInfo& image : {photo(QString(), QStringLiteral("/photos/a.jpg")),
                                         photo(std::nullopt, std::nullopt), photo(std::nullopt, QString())}) {
        // `ADD_FAILURE` records a failure without throwing, so the handler below cannot swallow it
        // when the fetch wrongly succeeds.
        try {
            runTask(source.fetchImageBytes(image));
            ADD_FAILURE() << "no failure";
        } catch (const ImageSourceError& e) {
            EXPECT_STREQ(e.what(), "No path available for remote image");
        }
    }
    // Counted once after all three photos: each of them must fail before a request is sent.
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(RemoteImageSource, AServerRefusalReachesTheEditor)
{
    peer.answer("GET", QStringLiteral("/admin/api/image_bytes"), HttpAnswer::text("gone", 404));
    try {
        runTask(source.fetchImageBytes(photo(QStringLiteral("/photos/a.jpg"), std::nullopt)));
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        // Looks for the text inside the message rather than comparing the whole, so more wording
        // around it is allowed. The status code has to survive as far as the caller.
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QStringLiteral("Failed to fetch image: 404")), -1) << e.what();
    }
}

} // namespace
} // namespace tavelo

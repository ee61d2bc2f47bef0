// Remote thumbnails: one request per picture however many tiles ask, the
// cache first, the placeholder for photos without a path or a picture.
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"

#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tavelo_shared/util/signal_wait.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_images.h"

#include <QCoro/QCoroFuture>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace tavelo::testing {
namespace {

using namespace std::chrono_literals;

// Returns true once the view has settled, whether loaded or failed, so callers check the state
// themselves. A view that has already settled is answered without running an event loop, as it
// might never signal again.
bool waitChanged(ThumbnailView* view)
{
    if (view->state() != ThumbnailView::State::loading && !view->decoding())
        return true;
    // `changed` can come while the picture is still being decoded, so both conditions are checked
    // after each signal. A gap of 5 seconds without one gives false.
    return runTask([](ThumbnailView* view) -> QCoro::Task<bool> {
        while (view->state() == ThumbnailView::State::loading || view->decoding()) {
            auto changed = waitForSignal(view, &ThumbnailView::changed, 5000ms);
            if (!co_await std::move(changed))
                co_return false;
        }
        co_return true;
    }(view));
}

class RemoteThumbnails : public ::testing::Test
{
protected:
    RemoteThumbnails()
    {
        // Answers whatever has no answer of its own, such as requests made while the provider is
        // being set up.
        remote.setFallback(HttpAnswer::json("{}"));
        ServerProvider::Options options;
        // The local server is a fake one, so falling back from the remote server stays within the
        // test. It is given the address of `disposed`, which is declared before `provider` and so
        // outlives it.
        options.localFactory = [this](ServerProvider::WakeCallback, FrameManager*) {
            return std::make_unique<FakeLocalServer>(&disposed, false);
        };
        options.remoteOptions.transferTimeoutMs = 2000;
        options.probeTimeoutMs = 300;
        provider = std::make_unique<ServerProvider>(options);
        runTask(provider->initialize({}, nullptr));
        // The order matters: initialize the provider, point it at the test peer, then take the
        // handle that the fetches go through.
        runTask(provider->setRemoteUrl(remote.baseUrl().toString(), std::nullopt));
        handle = testing::handleOver(*provider);
        // Drops the requests made by the setup, so each test counts only its own.
        remote.clearRequests();
    }

    // Makes a tile whose fetch asks for `path` at size 400 and stores the result under `key`. The
    // lambda copies both strings because the view may call it after this function has returned.
    // The view belongs to `host`.
    RemoteThumbnailLoader* loader(const QString& path, const QString& key,
                                  RemoteThumbnailLoader::Options options = RemoteThumbnailLoader::frameDetail(16))
    {
        auto fetch = [this, path, key]() { return fetchRemoteThumbnail(cache, handle, path, 400, key); };
        auto* view = new RemoteThumbnailLoader(fetch, cache, key, nullptr, options, &host);
        view->resize(120, 90);
        view->show();
        return view;
    }
    int thumbnailRequests() const { return remote.requestsTo(QStringLiteral("/admin/api/thumbnail")).size(); }

    // Declaration order is also lifetime order. `host` comes last and is destroyed first, taking
    // its tiles with it while the cache, handle and provider they use still exist. The in-memory
    // preferences and secrets stand before the provider and outlive it.
    int disposed = 0;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    TestHttpPeer remote;
    ImageSourceManager cache;
    std::unique_ptr<ServerProvider> provider;
    std::shared_ptr<ServerHandle> handle;
    QWidget host;
};

TEST_F(RemoteThumbnails, TwoTilesOfOnePictureShareOneRequest)
{
    // The 50 ms delay keeps the first request open while the second tile is made. The second tile
    // must then join the running request, as nothing is in the cache yet.
    remote.answer("GET", "/admin/api/thumbnail",
                  HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue, "JPG"), "image/jpeg").withDelay(50));
    RemoteThumbnailLoader* first = loader("/photos/a.jpg", "/photos/a.jpg:400:v0");
    // The same key as the first tile; the requests are shared by key.
    RemoteThumbnailLoader* second = loader("/photos/a.jpg", "/photos/a.jpg:400:v0");
    EXPECT_TRUE(first->showsSpinner());
    ASSERT_TRUE(waitChanged(first));
    ASSERT_TRUE(waitChanged(second));
    EXPECT_EQ(thumbnailRequests(), 1);
    const RecordedRequest request = remote.requestsTo(QStringLiteral("/admin/api/thumbnail")).first();
    EXPECT_EQ(request.query.queryItemValue("path", QUrl::FullyDecoded), "/photos/a.jpg");
    EXPECT_EQ(request.query.queryItemValue("size"), "400");
    for (RemoteThumbnailLoader* view : {first, second}) {
        EXPECT_EQ(view->state(), ThumbnailView::State::loaded);
        EXPECT_FALSE(view->picture().isNull());
        EXPECT_FALSE(view->showsSpinner());
    }
    EXPECT_TRUE(cache.cachedThumbnail("/photos/a.jpg:400:v0").has_value());
    // The finished request must leave the pending list, or later tiles would find it there instead
    // of the cached bytes.
    EXPECT_TRUE(cache.pendingThumbnails().isEmpty());

    // Cached now: a new tile asks nothing.
    RemoteThumbnailLoader* third = loader("/photos/a.jpg", "/photos/a.jpg:400:v0", RemoteThumbnailLoader::photosPage());
    // This tile uses the other set of options but the same key, so both pages draw on one cache.
    ASSERT_TRUE(waitChanged(third));
    EXPECT_FALSE(third->picture().isNull());
    EXPECT_EQ(thumbnailRequests(), 1);
}

TEST_F(RemoteThumbnails, AFailureLeavesNothingBehindSoTheNextLoaderAsksAgain)
{
    LogRecorder log;
    // The single 503 is used up by the first request; the picture set on the next line answers
    // those after it.
    remote.answerOnce("GET", "/admin/api/thumbnail", HttpAnswer::text("busy", 503));
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue), "image/png"));
    RemoteThumbnailLoader* failed = loader("/photos/a.jpg", "a", RemoteThumbnailLoader::photosPage());
    ASSERT_TRUE(waitChanged(failed));
    EXPECT_EQ(failed->state(), ThumbnailView::State::failed);
    EXPECT_TRUE(failed->showsPlaceholder());
    EXPECT_FALSE(cache.cachedThumbnail("a").has_value());
    // A failed request left in the list would hand the same failure to the next loader instead of
    // letting it ask again.
    EXPECT_TRUE(cache.pendingThumbnails().isEmpty());
    // The Photos page logs it; the frame page does not.
    EXPECT_EQ(log.count("[RemoteThumbnailLoader] Error loading a: "), 1);

    RemoteThumbnailLoader* again = loader("/photos/a.jpg", "a");
    ASSERT_TRUE(waitChanged(again));
    EXPECT_EQ(again->state(), ThumbnailView::State::loaded);
    // One request for the failure and one for the retry under the same key "a".
    EXPECT_EQ(thumbnailRequests(), 2);
    // The failed tile keeps its placeholder until it is made anew.
    EXPECT_EQ(failed->state(), ThumbnailView::State::failed);
}

// The remote server lost: a picture fetched before is still given, as last
// known, and no other is asked of the server standing in for it.
TEST_F(RemoteThumbnails, WhileTheRemoteServerIsLostOnlyWhatWasFetchedBeforeIsGiven)
{
    // The bytes need not be a real picture, since the fetch is called without a view and nothing
    // decodes them.
    remote.answer("GET", QStringLiteral("/admin/api/thumbnail"), HttpAnswer::bytes("seen", "image/jpeg"));
    EXPECT_EQ(runTask(fetchRemoteThumbnail(cache, handle, QStringLiteral("/p/seen.jpg"), 400)), "seen");
    remote.stop();
    // The first failed request still reports an unreached server. The switch to the fallback
    // follows later and is waited for below.
    EXPECT_THROW(runTask(fetchRemoteThumbnail(cache, handle, QStringLiteral("/p/lost.jpg"), 400)),
                 ServerUnreachedError);
    // Checks up to 100 times, 20 ms apart, so about 2 seconds, and runs the event loop in between
    // so that the provider can notice the loss.
    ASSERT_TRUE(runTask([](ServerProvider* p) -> QCoro::Task<bool> {
        for (int i = 0; i < 100 && p->reach() != ServerReach::fallback; ++i)
            co_await QCoro::sleepFor(20ms);
        co_return p->reach() == ServerReach::fallback;
    }(provider.get())));

    // The same path as before the loss, now answered from the cache.
    EXPECT_EQ(runTask(fetchRemoteThumbnail(cache, handle, QStringLiteral("/p/seen.jpg"), 400)), "seen");
    try {
        runTask(fetchRemoteThumbnail(cache, handle, QStringLiteral("/p/other.jpg"), 400));
        ADD_FAILURE() << "a picture came from the server standing in";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can't reach the remote photo server");
    }
}

TEST_F(RemoteThumbnails, NoPathAsksNothing)
{
    TaveloImageInfo emptyLocal;
    // A local path that is present but empty. It wins over the address below, so this photo has no
    // usable path although it has an address.
    emptyLocal.localPath = QString();
    emptyLocal.remoteUrl = QStringLiteral("/photos/a.jpg");
    TaveloImageInfo neither;
    EXPECT_EQ(remoteImagePath(emptyLocal), QString());
    EXPECT_EQ(remoteImagePath(neither), std::nullopt);
    for (const TaveloImageInfo& image : {emptyLocal, neither}) {
        try {
            // `value_or` turns the missing path into an empty one, so both photos test how the
            // fetch itself refuses an empty path.
            runTask(fetchRemoteThumbnail(cache, handle, remoteImagePath(image).value_or(QString()), 400));
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "No remote image path");
        }
    }
    // A tile with an empty path must settle on the placeholder rather than keep spinning.
    RemoteThumbnailLoader* view = loader(QString(), QStringLiteral(":400:v0"));
    ASSERT_TRUE(waitChanged(view));
    EXPECT_TRUE(view->showsPlaceholder());
    // Covers both direct fetches and the tile: none of them may reach the server.
    EXPECT_EQ(thumbnailRequests(), 0);
}

TEST_F(RemoteThumbnails, ALoaderRemovedBeforeTheAnswerStillFillsTheCache)
{
    remote.answer("GET", "/admin/api/thumbnail",
                  HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue), "image/png").withDelay(30));
    // Deleted as soon as it is made, well before the answer, which is held back for 30 ms. The
    // request must go on without the tile that started it.
    delete loader("/photos/a.jpg", "k");
    ASSERT_TRUE(remote.waitForRequests(1));
    runTask([](ImageSourceManager* cache) -> QCoro::Task<> {
        // The future is copied out of the list before the wait, because the entry may be removed
        // meanwhile and an iterator into the list would no longer be valid. The loop then looks at
        // the list afresh.
        while (!cache->pendingThumbnails().isEmpty()) {
            QFuture<QByteArray> running = cache->pendingThumbnails().begin().value();
            co_await running;
        }
    }(&cache));
    EXPECT_TRUE(cache.cachedThumbnail("k").has_value());
}

// The order is the point: the request arrives, the cache is destroyed, and only then is the answer
// let through. The fetch therefore resumes with its cache already gone.
TEST_F(RemoteThumbnails, AFetchWhoseCacheWentMeanwhileEndsWithoutTouchingIt)
{
    auto held = std::make_shared<AnswerGate>();
    remote.answer("GET", "/admin/api/thumbnail",
                  HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue), "image/png").heldBy(held));
    auto gone = std::make_unique<ImageSourceManager>();
    // The task starts at once and sends its request without being awaited, which lets the test
    // destroy the cache in between.
    QCoro::Task<QByteArray> fetching =
        fetchRemoteThumbnail(*gone, handle, QStringLiteral("/photos/a.jpg"), 400, QStringLiteral("k"));
    // Without this wait the cache could go before the request was sent, and the case meant here
    // would not be tested.
    ASSERT_TRUE(remote.waitForRequests(1));
    gone.reset();
    held->open();
    // The answer still reaches whoever awaits it (a heap-use-after-free under the sanitizers before).
    EXPECT_FALSE(runTask(std::move(fetching)).isEmpty());
}

TEST_F(RemoteThumbnails, ThePhotosPageTileIsKeyedByThePhotosIdAndNeedsAPath)
{
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue), "image/png"));
    TaveloImageInfo photo;
    photo.id = QStringLiteral("family/a.jpg");
    photo.remoteUrl = QStringLiteral("/photos/family/a.jpg");
    // Still has its address, but the empty local path set next takes precedence, so no loader may
    // be made for it.
    TaveloImageInfo pathless = photo;
    pathless.localPath = QString();

    QWidget* none = remoteThumbnailTile(pathless, cache, handle, &host);
    EXPECT_EQ(qobject_cast<RemoteThumbnailLoader*>(none), nullptr);
    auto* tile = qobject_cast<RemoteThumbnailLoader*>(remoteThumbnailTile(photo, cache, handle, &host));
    ASSERT_NE(tile, nullptr);
    tile->show();
    ASSERT_TRUE(waitChanged(tile));
    EXPECT_FALSE(tile->picture().isNull());
    // The cache key is the photo's id "family/a.jpg", while the path sent to the server is
    // "/photos/family/a.jpg".
    EXPECT_TRUE(cache.cachedThumbnail(QStringLiteral("family/a.jpg")).has_value());
    // Stops the test on a wrong count, because the next check reads the first recorded request.
    ASSERT_EQ(thumbnailRequests(), 1);
    EXPECT_EQ(
        remote.requestsTo(QStringLiteral("/admin/api/thumbnail"))[0].query.queryItemValue("path", QUrl::FullyDecoded),
        QStringLiteral("/photos/family/a.jpg"));
    // Cached: the next tile asks nothing.
    auto* again = qobject_cast<RemoteThumbnailLoader*>(remoteThumbnailTile(photo, cache, handle, &host));
    ASSERT_TRUE(waitChanged(again));
    EXPECT_EQ(thumbnailRequests(), 1);
}

TEST_F(RemoteThumbnails, ThePhotosPageFetchLogsAFailureOnceUnderThePhotosKey)
{
    LogRecorder log;
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::text("gone", 404));
    // An identifier from the server with a line break stays on its one log line.
    for (const QString& id : {QStringLiteral("a"), QStringLiteral("b\nforged")}) {
        try {
            // The fetch writes its log line and still throws, so the caller learns of the failure
            // too.
            runTask(fetchRemoteLibraryThumbnail(cache, handle, QStringLiteral("/photos/a.jpg"), 400, id));
            ADD_FAILURE() << "no failure for " << id.toStdString();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Failed to fetch thumbnail: 404");
        }
    }
    EXPECT_EQ(log.count("[RemoteThumbnailLoader] Error loading a: Failed to fetch thumbnail: 404"), 1);
    EXPECT_EQ(log.count("[RemoteThumbnailLoader] Error loading b"), 1);
    // Found once, yet the next check sees no line starting with it. Together they show that the
    // text after the line break stayed on the line of "b".
    EXPECT_EQ(log.count("forged"), 1);
    EXPECT_TRUE(std::none_of(log.lines.cbegin(), log.lines.cend(),
                             [](const QString& line) { return line.startsWith(QStringLiteral("forged")); }));
    // The same failure must not be logged a second time in other words.
    EXPECT_EQ(log.count("No thumbnail for"), 0);

    // A picture is passed on without a word.
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(flatPhotoBytes(40, 30, Qt::blue), "image/png"));
    // Remembered before the successful fetch, so that any new line, whatever its text, shows up as
    // a difference.
    const int lines = log.lines.size();
    EXPECT_FALSE(
        runTask(fetchRemoteLibraryThumbnail(cache, handle, QStringLiteral("/photos/c.jpg"), 400, QStringLiteral("c")))
            .isEmpty());
    EXPECT_EQ(log.lines.size(), lines);
}

// A failed or refused address gives empty bytes instead of an exception. The cases are a picture,
// a 404, an address without a scheme and a `file:` address.
TEST_F(RemoteThumbnails, AThumbnailAddressIsFetchedOverHttpOnly)
{
    const QByteArray picture = flatPhotoBytes(40, 30, Qt::blue);
    remote.answer("GET", "/thumbs/a.png", HttpAnswer::bytes(picture, "image/png"));
    remote.answer("GET", "/thumbs/missing.png", HttpAnswer::text("gone", 404));
    const struct {
        QUrl url;
        QByteArray bytes;
    } cases[] = {
        {remote.url(QStringLiteral("/thumbs/a.png")), picture},
        {remote.url(QStringLiteral("/thumbs/missing.png")), QByteArray()},
        {QUrl(QStringLiteral("/thumbs/a.png")), QByteArray()},
        {QUrl::fromLocalFile(QStringLiteral("/etc/hostname")), QByteArray()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runTask(fetchThumbnailAddress(c.url)), c.bytes) << c.url.toString().toStdString();
    // Only the complete address may have asked for this path. A count of 2 would mean that the
    // address without a scheme had been resolved against the server.
    EXPECT_EQ(remote.requestsTo(QStringLiteral("/thumbs/a.png")).size(), 1);
}

} // namespace
} // namespace tavelo::testing

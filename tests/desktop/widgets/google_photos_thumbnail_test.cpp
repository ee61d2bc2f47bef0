// A picker photo's thumbnail in a library tile: one fetch per view, the
// placeholder for anything that is not a picture.
#include "tavelo_desktop/widgets/google_photos_thumbnail.h"

#include "tavelo_shared/util/signal_wait.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_picker_source.h"
#include "tests/support/test_images.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

using namespace std::chrono_literals;

// Without an address, `remoteUrl` stays as the scripted source made it. The `.invalid` domain is
// reserved and never resolves, so picture bytes cannot come from a real host.
TaveloImageInfo picked(const QString& id, bool withAddress = true)
{
    TaveloImageInfo image = ScriptedPickerSource::photo(id);
    if (withAddress)
        image.remoteUrl = QStringLiteral("https://picker.invalid/") + id;
    return image;
}

// Until the view has its outcome (an answer at hand is taken at once).
bool waitChanged(ThumbnailView* view)
{
    // Loading the bytes and decoding them are separate phases, and `changed` may be emitted
    // between them, so both conditions are checked again after each signal. The 5 seconds apply to
    // each signal, not to the whole wait; running out of them gives false.
    return runTask([](ThumbnailView* view) -> QCoro::Task<bool> {
        while (view->state() == ThumbnailView::State::loading || view->decoding()) {
            auto changed = waitForSignal(view, &ThumbnailView::changed, 5000ms);
            if (!co_await std::move(changed))
                co_return false;
        }
        co_return true;
    }(view));
}

// Views made in one test share `source`, so `thumbnailFetches` adds up over all of them.
class PickerThumbnail : public ::testing::Test
{
protected:
    std::shared_ptr<ScriptedPickerSource> source = std::make_shared<ScriptedPickerSource>();

    // The size is set before showing, so the view has its 120 by 90 tile from the start. It has no
    // parent, and the caller owns it.
    std::unique_ptr<GooglePhotosThumbnail> shown(const TaveloImageInfo& image)
    {
        auto view = std::make_unique<GooglePhotosThumbnail>(image, source, nullptr);
        view->resize(120, 90);
        view->show();
        return view;
    }
};

TEST_F(PickerThumbnail, ShowsThePictureCoveringTheTile)
{
    // To cover 120 by 90, the 40 by 40 square is scaled by 3 to 120 by 120 and loses 30 rows.
    // Merely fitted, it would be 90 by 90 with 15 empty columns on each side, and the two corner
    // pixels checked below would not be red.
    source->thumbnails.insert(QStringLiteral("a"), flatPhotoBytes(40, 40, Qt::red));
    auto view = shown(picked(QStringLiteral("a")));
    EXPECT_TRUE(view->showsPlaceholder()); // while loading
    ASSERT_TRUE(waitChanged(view.get()));
    EXPECT_EQ(view->state(), ThumbnailView::State::loaded);
    EXPECT_FALSE(view->showsPlaceholder());
    // Covered: the square picture fills the wide tile to its corners.
    const QImage drawn = view->grab().toImage();
    EXPECT_EQ(QColor(drawn.pixel(1, 1)), QColor(Qt::red));
    EXPECT_EQ(QColor(drawn.pixel(118, 88)), QColor(Qt::red));
}

// Four ways to have no picture: bytes that do not decode, an empty answer, a photo without an
// address although the source holds a picture under its id, and an id the source has nothing for.
// Each must settle instead of staying in the loading state.
TEST_F(PickerThumbnail, AnythingButAPictureKeepsThePlaceholder)
{
    source->thumbnails.insert(QStringLiteral("text"), QByteArray("not a picture"));
    source->thumbnails.insert(QStringLiteral("empty"), QByteArray());
    source->thumbnails.insert(QStringLiteral("no-address"), flatPhotoBytes(40, 40, Qt::red));
    const QList<TaveloImageInfo> cases{picked(QStringLiteral("text")), picked(QStringLiteral("empty")),
                                       picked(QStringLiteral("no-address"), false),
                                       picked(QStringLiteral("unknown"))};
    for (const TaveloImageInfo& image : cases) {
        SCOPED_TRACE(image.id.toStdString());
        auto view = shown(image);
        ASSERT_TRUE(waitChanged(view.get()));
        EXPECT_TRUE(view->picture().isNull());
        EXPECT_TRUE(view->showsPlaceholder());
    }
}

TEST_F(PickerThumbnail, OneFetchPerViewAndNoneBeforeItIsShown)
{
    // The source has a picture ready, so a count of 0 for the first view comes from its never
    // having been shown.
    source->thumbnails.insert(QStringLiteral("a"), flatPhotoBytes(40, 40, Qt::red));
    GooglePhotosThumbnail hidden(picked(QStringLiteral("a")), source, nullptr);
    EXPECT_EQ(source->thumbnailFetches, 0);
    auto view = shown(picked(QStringLiteral("a")));
    ASSERT_TRUE(waitChanged(view.get()));
    // Being shown a second time must not start another fetch, so the count stays at 1.
    view->hide();
    view->show();
    EXPECT_EQ(source->thumbnailFetches, 1);
    // Views do not share their fetches: a second view of the same photo brings the count to 2.
    auto another = shown(picked(QStringLiteral("a")));
    ASSERT_TRUE(waitChanged(another.get()));
    EXPECT_EQ(source->thumbnailFetches, 2);
}

TEST_F(PickerThumbnail, AViewRemovedBeforeTheAnswerIsLeftAlone)
{
    source->thumbnails.insert(QStringLiteral("a"), flatPhotoBytes(40, 40, Qt::red));
    // The answer takes 50 ms and the view is dropped at once, so the answer comes while the later
    // 150 ms sleep is running the event loop.
    source->thumbnailDelayMs = 50;
    auto view = shown(picked(QStringLiteral("a")));
    view.reset();
    // The answer arrives to nobody; nothing crashes or draws.
    runTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(150ms); }());
    // Shows that a fetch was really under way when the view was removed; with 0 the test would
    // have proved nothing.
    EXPECT_EQ(source->thumbnailFetches, 1);
}

} // namespace
} // namespace tavelo::testing

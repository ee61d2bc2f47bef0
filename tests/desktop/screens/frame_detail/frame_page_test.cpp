// The frame page's layout and status toast, the right rail by frame mode,
// closing, and the "Now Displaying" card: what it shows, writing the display
// record once, "Next" through the photo server and the remote picture.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/screens/frame_detail/quick_actions_panel.h"
#include "tavelo_desktop/screens/frame_detail/status_toast.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/models/crop_parameters.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// The literals join at compile time, so TAVELO_TEST_DATA_DIR has to be a string literal itself;
// photo("chelsea.png") yields that directory followed by /photos/chelsea.png.
QString photo(const char* name) { return QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/") + name; }

// Helpers on top of the shared fixture. A test sets the network answers first, then calls
// startServices with the stored frames and openScreen with the one to show, so the page is built
// on a connection state the test chose.
class FramePageTest : public FrameDetailFixture
{
protected:
    // A 404 on /transfer_info is what "not on a frame's access point" looks like to the detector.
    // It only changes the next answer: with a page already open, a test has to run checkNow()
    // before the page can notice.
    void offAccessPoint() { framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404)); }

    // Builds a new value with the same id on each call, so the copy handed to startServices and
    // the one handed to openScreen mean the same frame. The id also turns up in the queue's log
    // line and in the remote server's path.
    static FrameConfig homeFrame()
    {
        FrameConfig f = frame(QStringLiteral("home-frame-1"), FrameMode::home);
        f.name = QStringLiteral("Living room");
        return f;
    }

    // Dated 300 seconds before the fixture's clock, which the card words as "Sent 5m ago".
    SyncedImage synced(const QString& id, const QString& path) const
    {
        SyncedImage s;
        s.id = id;
        s.originalPath = path;
        s.syncedAt = clock.now().addSecs(-300);
        return s;
    }

    // Joins the text of each matching label found anywhere below the page. The result is empty
    // without a notice, and a second notice would add a '|' and break an exact comparison. It
    // doesn't look at visibility.
    QString noticeText() const
    {
        QStringList texts;
        for (QLabel* label : screen->findChildren<QLabel*>())
            if (label->objectName() == QStringLiteral("noticeText"))
                texts << label->text();
        return texts.join(QLatin1Char('|'));
    }
};

// --- layout and toast --------------------------------------------------------------------

TEST_F(FramePageTest, PageStartsOnPhotosWithTheRailAndNoToast)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    EXPECT_EQ(s.selectedTab(), 0);
    EXPECT_TRUE(s.rightRail()->isVisible());
    EXPECT_TRUE(s.photosPane() != nullptr);
    EXPECT_FALSE(s.statusToast()->isVisible());
    s.selectTab(2);
    EXPECT_EQ(s.selectedTab(), 2);
}

// Runs the toast through a full life, the same text shown a second time, one text replacing
// another before its time is up, and an empty text.
TEST_F(FramePageTest, ToastShowsAtOnceAndClearsFourSecondsAfterATextWasFirstShown)
{
    offAccessPoint();
    // 4 s become 200 ms and the 1 s tick 20 ms: the ratio of rebuilds to the clear stays.
    adjustSeams = [](FrameDetailScreen::Seams& s) {
        s.timings.statusClearMs = 200;
        s.timings.tickMs = 20;
    };
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    StatusToast* toast = s.statusToast();

    s.setStatusMessage(QStringLiteral("✓ Restart sent!"));
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(toast->message(), QStringLiteral("✓ Restart sent!"));
    QElapsedTimer shown;
    shown.start();
    // The 30 s limit is only for slow machines; the check on elapsed time below is the strict one.
    // Had each 20 ms tick restarted the 200 ms clear, the text would never go and this wait would
    // run out.
    ASSERT_TRUE(waitFor([&] { return s.statusMessage().isEmpty(); }, 30000));
    // Ten ticks rebuilt the page meanwhile; none of them restarted the clear.
    EXPECT_LT(shown.elapsed(), 600);
    EXPECT_FALSE(toast->isVisible());

    // The same text again is armed again.
    s.setStatusMessage(QStringLiteral("✓ Restart sent!"));
    EXPECT_TRUE(toast->isVisible());
    ASSERT_TRUE(waitFor([&] { return s.statusMessage().isEmpty(); }, 30000));

    // A replacing text gets its own four seconds.
    s.setStatusMessage(QStringLiteral("Sending Restart..."));
    // Two waits of 120 ms put the check 240 ms after the first text and 120 ms after the second. A
    // clear left over from the first text would have fired at 200 ms and wiped the replacement,
    // which is due to stay until about 320 ms.
    settle(120);
    s.setStatusMessage(QStringLiteral("✗ Restart failed"));
    settle(120);
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Restart failed"));
    ASSERT_TRUE(waitFor([&] { return s.statusMessage().isEmpty(); }, 30000));

    // An empty text hides the toast at once, with no wait for the clear.
    s.setStatusMessage(QString());
    EXPECT_FALSE(toast->isVisible());
}

TEST_F(FramePageTest, AToastOfSeveralLinesKeepsItsIconBesideTheFirstAndIsNoTallerThanItsText)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    // A fixed page size keeps the wrapping from depending on whatever size the page opens with.
    s.resize(1280, 720);
    s.setStatusMessage(QStringLiteral("✗ This computer is connected to a different frame (Frame A1B2C3). Connect to "
                                      "Office and try again."));
    // Geometry is only meaningful after the layout has run, so events are processed before
    // anything is measured.
    settle(50);
    StatusToast* toast = s.statusToast();
    const auto* text = toast->findChild<QLabel*>(QStringLiteral("statusText"));
    ASSERT_NE(text, nullptr);
    const QLabel* icon = nullptr;
    // The icon is found by elimination, as a label of the toast that isn't the text. With further
    // labels in the toast the last one found would be measured instead.
    for (const QLabel* label : toast->findChildren<QLabel*>())
        if (label != text)
            icon = label;
    ASSERT_NE(icon, nullptr);
    // Two lines are needed for the next check to mean anything: beside a single line, an icon
    // centred on the whole text would pass as well.
    EXPECT_GE(text->height(), 2 * text->fontMetrics().lineSpacing()) << "the text wraps";
    // With a line spacing of 20 the first line's middle is 10 below the text's top, so the icon's
    // centre may lie from 6 to 14 below it. Centred on two lines it would sit at 20 and fail.
    EXPECT_LE(
        std::abs(icon->geometry().center().y() - (text->geometry().top() + text->fontMetrics().lineSpacing() / 2)), 4)
        << "the icon is level with the first line";
    // Equal heights mean the layout gave the toast just what its wrapped text needs at this width,
    // with no spare space.
    EXPECT_EQ(toast->height(), toast->heightForWidth(toast->width()));
}

// The decoded picture can arrive while setModel is still running or only later from the event
// loop. Both orders must end in the same state, so the round is repeated with a new card and a new
// file.
TEST(CurrentPhotoCardPicture, ShowsWithoutASpinnerWhetherItsDecodeEndsAtOnceOrLater)
{
    QTemporaryDir folder;
    // Small pictures: a decode often ends before it is awaited, inside the card's own request.
    for (int i = 0; i < 12; ++i) {
        const QString path = folder.filePath(QStringLiteral("small-%1.png").arg(i));
        // Width and colour vary with the index, from 40 to 51 pixels and from 0 to 110 red, so no
        // two rounds use the same picture.
        QImage image(40 + i, 30, QImage::Format_RGB32);
        image.fill(QColor(10 * i, 100, 200));
        ASSERT_TRUE(image.save(path));
        CurrentPhotoCard card(CurrentPhotoCard::Actions{});
        card.resize(320, 420);
        card.show();
        CurrentPhotoCard::Model model;
        model.picture = CurrentPhotoCard::Picture::file;
        model.path = path;
        card.setModel(model);
        EXPECT_TRUE(waitFor([&] { return card.pictureLoads() == 1; })) << i;
        // Some more event processing after the load, so that a spinner switched on late or a
        // second load would show up in the checks below.
        QTest::qWait(20);
        EXPECT_FALSE(card.isLoadingPicture()) << "no spinner once the picture is shown: " << i;
        EXPECT_FALSE(card.showsPlaceholder()) << i;
        EXPECT_EQ(card.pictureLoads(), 1) << "shown once, however the answer came: " << i;
    }
}

TEST(CurrentPhotoCardPicture, DrawsAFileThroughItsSavedCropStraightenedOrNot)
{
    QTemporaryDir folder;
    // Red on the left half, blue on the right.
    QImage split(400, 300, QImage::Format_RGB32);
    split.fill(Qt::blue);
    for (int y = 0; y < split.height(); ++y)
        for (int x = 0; x < split.width() / 2; ++x)
            split.setPixelColor(x, y, Qt::red);
    const QString path = folder.filePath(QStringLiteral("split.png"));
    ASSERT_TRUE(split.save(path));
    // The straightening angle is not drawn (the frame's picture is cut unturned too); it never drops the crop.
    const struct {
        // The strips 150 wide tell the cases apart: starting at 0 they end before the colour
        // change at x = 200, so both sample points are red, while the one starting at 250 holds
        // only blue. The crop covering all 400 pixels looks like no crop at all.
        std::optional<CropParameters> crop;
        bool leftRed;
        bool rightRed;
    } cases[] = {
        {std::nullopt, true, false},
        {CropParameters{0, 0, 150, 300, 400, 300, 0.0}, true, true},
        {CropParameters{0, 0, 150, 300, 400, 300, 5.0}, true, true},
        {CropParameters{250, 0, 150, 300, 400, 300, -12.0}, false, false},
        {CropParameters{0, 0, 400, 300, 400, 300, 5.0}, true, false},
    };
    for (const auto& c : cases) {
        // Names the case in failure messages; the crop may be unset, so it is tested before it is
        // read.
        const std::string what = c.crop ? c.crop->toString().toStdString() : "no crop";
        CurrentPhotoCard card(CurrentPhotoCard::Actions{});
        card.resize(320, 420);
        card.show();
        CurrentPhotoCard::Model model;
        model.landscape = false;
        model.picture = CurrentPhotoCard::Picture::file;
        model.path = path;
        model.crop = c.crop;
        card.setModel(model);
        // Grabbing before the load has finished would sample the placeholder instead of the
        // picture.
        ASSERT_TRUE(waitFor([&] { return card.pictureLoads() == 1 && !card.isLoadingPicture(); })) << what;
        const QImage shown = card.photoArea()->grab().toImage();
        // Samples the middle row at a fraction of the width. The limits leave room for blending
        // when the picture is scaled: pure red is 255 and 0, pure blue 0 and 255, so neither can
        // be taken for the other.
        const auto redAt = [&](double x) {
            const QColor colour = shown.pixelColor(static_cast<int>(shown.width() * x), shown.height() / 2);
            return colour.red() > 180 && colour.blue() < 80;
        };
        EXPECT_EQ(redAt(0.2), c.leftRed) << what;
        EXPECT_EQ(redAt(0.8), c.rightRed) << what;
    }
}

// A leading mark picks the icon and is then dropped from the text, unless nothing would be left,
// as with a lone ✓, or another mark follows, as in "✓ 3 sent, ✗ 1 failed". Marks further on stay
// in the text. The warning sign is covered with and without its emoji variation selector, which
// must go along with it.
TEST(StatusLook, MarkersChooseIconTextAndTint)
{
    struct Case {
        QString text;
        QString icon;
        QRgb textColor;
        // Kept apart from the text colour because a mixed result differs: "✓ 3 sent, ✗ 1 failed"
        // has accent text on an error tint, and a plain message has white text at 179 of 255
        // opacity on an accent tint.
        QRgb tint;
        QString shown; // beside the icon, which says what the leading mark said
    };
    const QList<Case> cases{
        {QStringLiteral("✓ Restart sent!"), QStringLiteral("check_circle"), theme::kAccent, theme::kAccent,
         QStringLiteral("Restart sent!")},
        {QStringLiteral("✗ Restart failed"), QStringLiteral("error"), theme::kError, theme::kError,
         QStringLiteral("Restart failed")},
        {QStringLiteral("✓ 3 sent, ✗ 1 failed"), QStringLiteral("check_circle"), theme::kAccent, theme::kError,
         QStringLiteral("✓ 3 sent, ✗ 1 failed")},
        {QStringLiteral("Sending Next..."), QStringLiteral("info"), qRgba(255, 255, 255, 179), theme::kAccent,
         QStringLiteral("Sending Next...")},
        {QStringLiteral("Sent 3 ✓"), QStringLiteral("check_circle"), theme::kAccent, theme::kAccent,
         QStringLiteral("Sent 3 ✓")},
        {QStringLiteral("✓"), QStringLiteral("check_circle"), theme::kAccent, theme::kAccent, QStringLiteral("✓")},
        {QStringLiteral("⚠ Frame will sleep shortly, but this computer could not leave its Wi-Fi: no tool"),
         QStringLiteral("warning"), theme::kOrange, theme::kOrange,
         QStringLiteral("Frame will sleep shortly, but this computer could not leave its Wi-Fi: no tool")},
        {QStringLiteral("⚠️ Slow answer"), QStringLiteral("warning"), theme::kOrange, theme::kOrange,
         QStringLiteral("Slow answer")},
    };
    for (const Case& c : cases) {
        const StatusLook look = statusLookFor(c.text);
        EXPECT_EQ(look.icon, c.icon) << c.text.toStdString();
        EXPECT_EQ(look.textColor, c.textColor) << c.text.toStdString();
        EXPECT_EQ(look.tint, c.tint) << c.text.toStdString();
        EXPECT_EQ(statusShownText(c.text), c.shown) << c.text.toStdString();
    }
}

// --- right rail ------------------------------------------------------------------------------

TEST_F(FramePageTest, RailShowsTheCardForAHomeFrameAndOnlyThePanelForAnIdleStandaloneFrame)
{
    offAccessPoint();
    startServices({standaloneFrame(), homeFrame()});
    {
        // Each page is used within its own block, so the reference isn't touched once openScreen
        // has brought up the next page.
        FrameDetailScreen& s = openScreen(homeFrame());
        EXPECT_TRUE(s.currentPhotoCard()->isVisible());
        EXPECT_TRUE(s.currentPhotoCard()->showsPlaceholder());
        EXPECT_FALSE(s.sessionPanel()->isVisible());
    }
    {
        FrameDetailScreen& s = openScreen(standaloneFrame());
        EXPECT_FALSE(s.currentPhotoCard()->isVisible());
        EXPECT_TRUE(s.sessionPanel()->isVisible());
    }
    // On another frame's access point: nothing to show either.
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    FrameConfig withPhoto = standaloneFrame();
    // One synced photo is enough for the card when the frame is on its own access point, so here
    // only the foreign network name can be what hides it.
    withPhoto.syncedImages = {synced(QStringLiteral("beach"), photo("chelsea.png"))};
    FrameDetailScreen& s = openScreen(withPhoto);
    // Guards the meaning of the two checks below: without a direct connection the card would be
    // hidden for a different reason.
    ASSERT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer);
    EXPECT_FALSE(s.currentPhotoCard()->isVisible());
    EXPECT_TRUE(s.sessionPanel()->isVisible());
}

TEST_F(FramePageTest, ClosingEndsOnlyThePagesOwnImagesSubscription)
{
    offAccessPoint();
    startServices({standaloneFrame()});
    ImageSourceManager& images = services->imageSources();
    // Counted once the services are up, so their own subscribers are included and only the page's
    // difference matters.
    const int before = images.imagesUpdated.count();
    openScreen(standaloneFrame());
    EXPECT_EQ(images.imagesUpdated.count(), before + 1);
    screen.reset();
    EXPECT_EQ(images.imagesUpdated.count(), before);

    int theirs = 0;
    FrameDetailScreen& s = openScreen(standaloneFrame());
    const Subscription other = images.imagesUpdated.subscribe([&](const QList<TaveloImageInfo>&) { ++theirs; });
    // The page is disposed of while another subscriber is still listening; exactly one call must
    // reach that one afterwards, which rules out a page that clears the whole list.
    s.dispose();
    images.imagesUpdated.notify({});
    EXPECT_EQ(theirs, 1);
}

// --- the card ------------------------------------------------------------------------------------

TEST(CurrentPhotoCardText, TimeAgoAndNames)
{
    const QDateTime now(QDate(2025, 6, 1), QTime(12, 0));
    // Ages in seconds. A negative age is a time in the future, as with clocks that disagree, and
    // reads "just now". Units are cut, not rounded: 23 h 59 min is still "23h ago".
    const QList<QPair<qint64, QString>> ago{
        {30, QStringLiteral("just now")},
        {-600, QStringLiteral("just now")},
        {59 * 60, QStringLiteral("59m ago")},
        {60 * 60, QStringLiteral("1h ago")},
        {(23 * 60 + 59) * 60, QStringLiteral("23h ago")},
        {24 * 3600, QStringLiteral("1d ago")},
    };
    for (const auto& [seconds, text] : ago)
        EXPECT_EQ(formatTimeAgo(now.addSecs(-seconds), now), text) << seconds;
    // The limit is 20 characters including the dots: 21 letters become 17 plus "...", while 20
    // stay whole.
    EXPECT_EQ(truncateImageName(QStringLiteral("abcdefghijklmnopqrstu")), QStringLiteral("abcdefghijklmnopq..."));
    EXPECT_EQ(truncateImageName(QStringLiteral("abcdefghijklmnopqrst")), QStringLiteral("abcdefghijklmnopqrst"));
}

TEST_F(FramePageTest, ALiveFrameWithOneSyncedPhotoShowsItAndStoresTheRecordOnce)
{
    onAccessPoint(QString::fromLatin1(kApSsid));
    FrameConfig f = standaloneFrame();
    f.syncedImages = {synced(QStringLiteral("beach"), photo("chelsea.png"))};
    // The reported id matches the synced photo's id, so the frame's report and the stored list
    // agree on the picture.
    framePeer.answer("GET", "/images", HttpAnswer::json(R"({"images":[{"image_id":"beach"}]})"));
    startServices({f});
    // Changes of the display record only: the arrival's list sync saves the frame too.
    int writes = 0;
    // The outer optional is empty until the frame is first seen, which therefore counts as a
    // change; the inner ones are the record's own unset values. Saves that leave path and time
    // alone compare equal and aren't counted.
    std::optional<std::pair<std::optional<QString>, std::optional<QDateTime>>> lastRecord;
    const Subscription watching = services->frames().subscribe([&](const QList<FrameConfig>& frames) {
        for (const FrameConfig& frame : frames) {
            if (frame.id != f.id)
                continue;
            const auto record = std::make_pair(frame.currentDisplayPath, frame.currentDisplayTime);
            if (lastRecord != record)
                ++writes;
            lastRecord = record;
        }
    });
    FrameDetailScreen& s = openScreen(f);
    CurrentPhotoCard* card = s.currentPhotoCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(card->model().picture, CurrentPhotoCard::Picture::file);
    EXPECT_EQ(card->model().path, photo("chelsea.png"));
    // The decode shares worker threads with the library's thumbnails: a busy machine needs longer.
    EXPECT_TRUE(waitFor([&] { return !card->showsPlaceholder() && !card->isLoadingPicture(); }, 30000));
    EXPECT_EQ(card->sentText(), QStringLiteral("Sent 5m ago"));

    // Many rebuilds later the record was written once, and the picture decoded once.
    EXPECT_TRUE(waitFor([&] { return s.frame().currentDisplayPath == photo("chelsea.png"); }));
    // The first sighting has been counted too, so the test compares against this baseline instead
    // of expecting exactly one.
    const int writesAfterPersist = writes;
    const int loads = card->pictureLoads();
    settle(400);
    EXPECT_EQ(writes, writesAfterPersist);
    EXPECT_EQ(stored(f.id)->currentDisplayPath, photo("chelsea.png"));
    EXPECT_EQ(card->pictureLoads(), loads);

    // The tick keeps the time current without loading the picture again.
    clock.advanceSeconds(3600);
    EXPECT_TRUE(waitFor([&] { return card->sentText() == QStringLiteral("Sent 1h ago"); }));
    EXPECT_EQ(card->pictureLoads(), loads);
}

// With two candidates and no word from the frame about which one it shows, the page must not pick
// one. The card stays visible because the frame is connected.
TEST_F(FramePageTest, TwoSyncedPhotosAndNoReportShowThePlaceholder)
{
    onAccessPoint(QString::fromLatin1(kApSsid));
    FrameConfig f = standaloneFrame();
    f.syncedImages = {synced(QStringLiteral("beach"), photo("chelsea.png")),
                      synced(QStringLiteral("hill"), photo("coffee.png"))};
    startServices({f});
    FrameDetailScreen& s = openScreen(f);
    ASSERT_TRUE(s.currentPhotoCard()->isVisible());
    EXPECT_TRUE(s.currentPhotoCard()->showsPlaceholder());
}

TEST_F(FramePageTest, AHomeFrameOnAnAccessPointHasNoNextChip)
{
    onAccessPoint(QString::fromLatin1(kApSsid));
    startServices({homeFrame()});
    FrameDetailScreen& s = openScreen(homeFrame());
    ASSERT_EQ(s.connectionContext().mode, ConnectionMode::directTransfer);
    EXPECT_FALSE(s.currentPhotoCard()->nextChip()->isVisible());

    offAccessPoint();
    // The changed answer takes effect only when the detector asks again; the settle after it lets
    // the open page rebuild for the new mode.
    runTask(services->connectionDetector().checkNow());
    settle();
    EXPECT_TRUE(s.currentPhotoCard()->nextChip()->isVisible());
}

TEST_F(FramePageTest, NextQueuesOnTheInAppServerOnlyInItsOwnMode)
{
    offAccessPoint();
    startServices({homeFrame()});
    FrameDetailScreen& s = openScreen(homeFrame());
    // Calls the page's handler directly and runs it to its end, so the log line and the notice can
    // be checked straight afterwards.
    runTask(s._requestNextImageFserver());
    EXPECT_TRUE(lines.filter(QStringLiteral("Queued next image action for home-frame-1")).size() == 1);
    // Success is told in a window notice and leaves the status toast empty. No Bluetooth call is
    // made either: the frame picks the action up at its next check-in.
    EXPECT_EQ(noticeText(), QStringLiteral("Next image queued — frame will show it on next check-in"));
    EXPECT_TRUE(s.statusMessage().isEmpty());
    EXPECT_TRUE(bleCalls.isEmpty());
}

TEST_F(FramePageTest, NextInRemoteModeQueuesNothingHereAndSaysTheFrameWasNotWoken)
{
    offAccessPoint();
    // The second argument starts the services in remote mode. The outcome is then reversed:
    // nothing is queued, the message goes to the status toast and no notice appears.
    startServices({homeFrame()}, true);
    FrameDetailScreen& s = openScreen(homeFrame());
    runTask(s._requestNextImageFserver());
    EXPECT_TRUE(lines.filter(QStringLiteral("Queued next image action")).isEmpty());
    EXPECT_EQ(s.statusMessage(), QStringLiteral("✗ Next not sent — the frame could not be woken"));
    EXPECT_TRUE(noticeText().isEmpty());
}

TEST_F(FramePageTest, RemoteCurrentImageIsFetchedOnceAndCachedAndOpensAsARecord)
{
    offAccessPoint();
    FrameConfig f = homeFrame();
    f.currentDisplayPath = QStringLiteral("/photos/2024/sea-view.jpg");
    f.currentDisplayName = QStringLiteral("sea-view.jpg");
    f.currentDisplayTime = clock.now().addSecs(-120);
    QFile file(photo("chelsea.png"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The 50 ms delay leaves the first request open for a while, so a page that asks again on a
    // rebuild before the answer is in would be caught by the request count.
    remote.answer("GET", QStringLiteral("/admin/api/thumbnail"),
                  HttpAnswer::bytes(file.readAll(), "image/png").withDelay(50));
    // The server doesn't know the frame, so what the card shows has to come from the display
    // fields stored in the frame's config.
    remote.answer("GET", QStringLiteral("/admin/api/frames/home-frame-1"), HttpAnswer::text("missing", 404));
    startServices({f}, true);
    FrameDetailScreen& s = openScreen(f);
    CurrentPhotoCard* card = s.currentPhotoCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(card->model().picture, CurrentPhotoCard::Picture::remote);
    EXPECT_TRUE(card->model().tapToEdit);
    // The decode shares worker threads with the library's thumbnails: a busy machine needs longer.
    EXPECT_TRUE(waitFor([&] { return !card->showsPlaceholder() && !card->isLoadingPicture(); }, 30000));
    // Leaves time for a late second request before the requests are counted.
    settle(200);
    const QList<RecordedRequest> fetched = remote.requestsTo(QStringLiteral("/admin/api/thumbnail"));
    ASSERT_EQ(fetched.size(), 1);
    EXPECT_EQ(fetched[0].query.queryItemValue(QStringLiteral("size")), QStringLiteral("800"));
    // The cache key is the remote path, a colon and the requested size, so the same picture at
    // another size would be a separate entry.
    EXPECT_TRUE(services->imageSources().cachedThumbnail(QStringLiteral("/photos/2024/sea-view.jpg:800")));

    // The record is derived from the stored path: "/photos/2024/sea-view.jpg" gives the id
    // "sea-view", without folder and extension, while the remote URL keeps the full path.
    const auto image = s._remoteDisplayImage();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->id, QStringLiteral("sea-view"));
    EXPECT_EQ(image->source, QStringLiteral("remote"));
    EXPECT_EQ(image->remoteUrl, QStringLiteral("/photos/2024/sea-view.jpg"));
}

} // namespace

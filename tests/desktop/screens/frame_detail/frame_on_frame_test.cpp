// A standalone frame's batches, the photos stored on it and its quick
// actions, against a loopback frame: the batch with a fake processor and
// shortened waits, the list kept true to "/images", the per-photo actions,
// the "On Frame" card and the session panel's enable rules.
#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/on_frame_section.h"
#include "tavelo_desktop/screens/frame_detail/quick_actions_panel.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"

#include <QBuffer>
#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Serves the same real picture for every photo it is asked for.
class BytesSource : public ImageSource
{
public:
    QString name() const override { return QStringLiteral("Picker"); }
    QString sourceType() const override { return QStringLiteral("picker"); }
    bool isConfigured() const override { return true; }
    // Returns no photos, so nothing from this source turns up in the library; a test that wants
    // one builds the TaveloImageInfo itself and names "picker" as its source.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override { co_return QList<TaveloImageInfo>{}; }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo) override
    {
        // The bytes go through a local because co_return can move a local out, while the member
        // has to stay whole for the next photo asked for.
        QByteArray copy = bytes;
        co_return copy;
    }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }
    // Set by the test before the source is handed over; every fetch answers with a copy of it,
    // whatever photo was named.
    QByteArray bytes;
};

// Encodes a single-colour picture in memory. The buffer writes straight into the byte array, so
// the array is complete once save returns; tests pick the size to check how thumbnails are scaled.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 120, 40));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

class OnFrameTest : public FrameDetailFixture
{
protected:
    OnFrameTest()
    {
        // Only stored here and applied later to the seams of a screen being opened, so it must be
        // in place before a test opens one. It captures the fixture, whose counters and menu
        // fields must therefore outlive the screen's work.
        adjustSeams = [this](FrameDetailScreen::Seams& s) {
            s.processPhoto = [this](QByteArray, bool, std::optional<EnhancementProcessingArguments>) {
                // Counted when the call is made, not when the task finishes, so a photo whose
                // preparation is later cancelled still counts.
                ++processed;
                // The inner lambda captures nothing on purpose: it is a temporary that is gone
                // before its coroutine ends, and a capture would then be read from a destroyed
                // object.
                return []() -> QCoro::Task<QByteArray> { co_return QByteArray(960000, '\x11'); }();
            };
            s.frameThumbsFolder = root.path() + "/tavelo_frame_thumbs";
            // One millisecond between tries keeps the full-storage retry from slowing the tests,
            // while the keep-awake time of 1,000,000 ms, more than sixteen minutes, does not fall
            // due within a test.
            s.timings.batchRetryMs = 1;
            s.timings.batchKeepAwakeMs = 1'000'000;
            // Stands in for the popup menu: notes the labels it was offered and answers with
            // whatever menuChoice holds at that moment, so no real menu blocks the test.
            s.tileMenu = [this](QWidget*, QPoint, QStringList labels) {
                menuLabels = labels;
                return menuChoice;
            };
        };
    }

    // Runs before any member of this class or its base is destroyed, which is why the waiting is
    // done here: late work may still write to the counters, the temporary folder or the services.
    // The services pointer is tested because some tests build a card on its own and start none.
    ~OnFrameTest() override
    {
        // Work the last step started (a library refresh, a sync) ends before the services go.
        if (services)
            waitFor([&] { return !services->imageSources().isRefreshing(); });
        settle(100);
    }

    // Library files, relative to the one library folder.
    void library(const QStringList& files)
    {
        // The three sample pictures are handed out in turn: a.png gets coffee, b.png chelsea,
        // c.png astronaut, and a fourth file would get coffee again.
        const QString data = QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/");
        const QString names[] = {"coffee.png", "chelsea.png", "astronaut.png"};
        int i = 0;
        for (const QString& file : files) {
            const QString target = photosDir() + "/" + file;
            // Creates subfolders too, so "x/sun.png" works. An ASSERT that fails in this helper
            // leaves only the helper; the test itself goes on and fails later on the missing
            // photo.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
            ASSERT_TRUE(QFile::copy(data + names[i++ % 3], target));
        }
        // The library learns its folder from this stored setting, so each test that needs files
        // calls this helper before it starts the services.
        Json folders = Json::object();
        folders["folders"] = Json::array({Json{{"path", photosDir().toStdString()}}});
        prefs.store.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(dumpJson(folders)));
    }
    QString photosDir() const { return root.path() + "/photos"; }
    QString thumbsDir() const { return root.path() + "/tavelo_frame_thumbs"; }

    // Sets the standing answer for the list; a later call replaces it, which lets one test show
    // the screen several states of the frame in turn.
    void frameLists(const QByteArray& imagesJson) { framePeer.answer("GET", "/images", HttpAnswer::json(imagesJson)); }

    // This frame's screen with the computer on its access point.
    FrameDetailScreen& joined(FrameConfig f = standaloneFrame(), int libraryCount = -1)
    {
        // On the access point from the start: the screen's first check is then its
        // one arrival, with one sync of the list (a change seen during that check
        // would bring a second, racing the test's own).
        onAccessPoint(QString::fromLatin1(kApSsid));
        // The services get the same config the screen is opened with, so the stored frame and the
        // one on screen start with the same synced entries.
        startServices({f});
        FrameDetailScreen& s = openScreen(f);
        // The default of -1 skips this wait for tests without library files; a test that picks
        // photos by name must pass the count, or the scan may not have finished yet.
        if (libraryCount >= 0)
            EXPECT_TRUE(waitFor([&] { return s.libraryImages().size() == libraryCount; }));
        // The sync on arrival has had its say.
        waitFor([&] {
            // Both conditions are needed: the request shows that the arrival sync has started, and
            // one of the three marks shows that a result has been reported. Progress texts carry
            // no mark, so they do not end the wait.
            const QString text = s.statusMessage();
            return !framePeer.requestsTo("/images").isEmpty()
                   && (text.startsWith("✓") || text.startsWith("⚠") || text.startsWith("✗"));
        });
        settle(50);
        return s;
    }

    // Runs the batch and notes every status and progress the screen showed.
    void runBatch(QList<TaveloImageInfo> photos)
    {
        // The signal can fire several times with the same values, so a value is noted only when it
        // differs from the last one noted. The lists are appended to, so a test that runs two
        // batches clears them in between.
        QMetaObject::Connection watch =
            QObject::connect(screen.get(), &FrameDetailScreen::transferStateChanged, [this] {
                // Leaves out what comes after the batch, such as the message of the sync that
                // follows it.
                if (!screen->batchRunning())
                    return;
                if (statuses.isEmpty() || statuses.back() != screen->statusMessage())
                    statuses << screen->statusMessage();
                if (progress.isEmpty() || progress.back() != screen->transferProgress())
                    progress << screen->transferProgress();
                // Paused once the batch is under way.
                if (!screen->statusMessage().startsWith("Getting ready"))
                    pausedDuring = pausedDuring && services->connectionDetector().isPaused();
            });
        // Blocks until the whole batch has ended. The watch is taken off right after, so that
        // later transfers in the same test add nothing to the lists.
        runTask(screen->_transferMultipleImages(std::move(photos)));
        QObject::disconnect(watch);
    }

    // Compares the bare file name, so with equal names in two subfolders the first one found is
    // returned. A missing photo marks the test as failed and yields an empty info, since ASSERT
    // cannot be used in a function that returns a value.
    TaveloImageInfo photoNamed(const QString& name) const
    {
        for (const TaveloImageInfo& p : screen->libraryImages())
            if (p.localPath && QFileInfo(*p.localPath).fileName() == name)
                return p;
        ADD_FAILURE() << "no photo " << name.toStdString();
        return {};
    }
    // Reads the stored config and not the screen's copy, so a test that uses it also proves that
    // the change was saved. The frame must be in the store, and the screen must still exist to
    // give its id.
    QStringList syncedIds() const
    {
        QStringList ids;
        const std::optional<FrameConfig> f = stored(screen->frame().id);
        for (const SyncedImage& s : f->syncedImages)
            ids << s.id;
        return ids;
    }
    // Without a path the entry has no picture to show, and its tile draws the placeholder text.
    // The time comes from the fixture's clock.
    SyncedImage entry(const QString& id, const QString& path = {}) const
    {
        return SyncedImage{id, path, QStringLiteral("portrait"), clock.now(), std::nullopt};
    }
    // Changes nothing but the synced list, so the result keeps the id of the standalone frame and
    // can stand for the same frame with another list.
    FrameConfig withSynced(QList<SyncedImage> images) const
    {
        FrameConfig f = standaloneFrame();
        f.syncedImages = std::move(images);
        return f;
    }

    // The dialog is opened by a running coroutine, so it is polled for. Hidden ones are skipped
    // because an answered dialog can still be a child of the screen when a second question is
    // asked. Gives null when none appears in time.
    ConfirmDialog* waitForConfirm()
    {
        ConfirmDialog* found = nullptr;
        waitFor([&] {
            for (ConfirmDialog* d : screen->findChildren<ConfirmDialog*>())
                if (d->isVisible())
                    found = d;
            return found != nullptr;
        });
        return found;
    }
    // Gathers the text of every label in the dialog, one per line; callers look for a sentence in
    // it with contains, so the order of the labels does not matter.
    QString dialogText(QDialog* dialog) const
    {
        QStringList texts;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            texts << l->text();
        return texts.join('\n');
    }
    // Answers the delete question and waits for the screen's last word.
    QString deleteAnswered(const SyncedImage& photo, bool yes, const QString& finalPrefix)
    {
        // The task starts running at once and stops at its question, so it is held here while the
        // dialog is found and answered, and only then run to its end. Awaiting it first would wait
        // for a click that never comes.
        QCoro::Task<void> deleting = screen->_deleteFromFrame(photo);
        ConfirmDialog* dialog = waitForConfirm();
        // The returned text matches no expected status, so the caller's comparison fails with a
        // readable reason instead of the test using a null dialog.
        if (!dialog)
            return QStringLiteral("(no dialog)");
        // Copied before the click, because the dialog may be gone once it has been answered.
        question = dialogText(dialog);
        (yes ? dialog->confirmButton() : dialog->cancelButton())->click();
        runTask(std::move(deleting));
        EXPECT_TRUE(screen->statusMessage().startsWith(finalPrefix));
        return screen->statusMessage();
    }

    // Shared body of the two tests where the frame is out of reach; an empty name means that the
    // computer is on no access point at all.
    void checkNothingReachesTheFrame(const QString& ssid);

    // Photos and thumbnails both live below this folder, so the files a test makes are removed
    // with the fixture.
    QTemporaryDir root;
    // Calls made to the fake processor; comparing it before and after shows whether any photo was
    // prepared at all.
    int processed = 0;
    QStringList statuses;
    QList<double> progress;
    // Starts true and is combined with each later reading, so a single status seen while the
    // detector was running turns it false for the rest of the test.
    bool pausedDuring = true;
    QStringList menuLabels;
    // Empty by default, which stands for a menu closed without a choice: the labels can be checked
    // and no action follows.
    std::optional<QString> menuChoice;
    // Text of the last delete question, kept for checks after the dialog has closed.
    QString question;
};

// --- batches ------------------------------------------------------------------------------------

TEST_F(OnFrameTest, ABatchReportsEachStepPausesTheDetectorAndSaysPhotoForOne)
{
    // The list names all three ids because the sync after a batch removes entries the frame does
    // not report; with an empty list the final check on the synced ids would find nothing.
    library({"a.png", "b.png", "c.png"});
    frameLists(R"({"images":[{"image_id":"a"},{"image_id":"b"},{"image_id":"c"}]})");
    framePeer.answer("POST", "/upload", HttpAnswer::json("{}"));
    FrameDetailScreen& s = joined(standaloneFrame(), 3);

    runBatch({photoNamed("a.png")});
    EXPECT_EQ(statuses.value(0), "Getting ready to send 1 photo...");

    // runBatch adds to both lists, so the values of the single-photo batch must go before the
    // exact comparison below.
    statuses.clear();
    progress.clear();
    runBatch({photoNamed("a.png"), photoNamed("b.png"), photoNamed("c.png")});
    // All photos are prepared before the first is sent; the order of the texts is part of what is
    // checked.
    EXPECT_EQ(statuses,
              (QStringList{"Getting ready to send 3 photos...", "Preparing 1 of 3...", "Preparing 2 of 3...",
                           "Preparing 3 of 3...", "Sending 1 of 3...", "Sending 2 of 3...", "Sending 3 of 3..."}));
    // Preparing fills the first 0.6 in equal steps and sending the other 0.4: for three photos 0,
    // 0.2, 0.4, then 0.6, about 0.733 and about 0.867. Seven statuses give only six values because
    // "Getting ready" and "Preparing 1 of 3" both stand at 0.
    const QList<double> expected{0.0, 0.2, 0.4, 0.6, 0.6 + 0.4 / 3, 0.6 + 0.8 / 3};
    ASSERT_EQ(progress.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(progress[i], expected[i], 1e-9) << i;
    // The watch notes nothing once the batch is over, and 1.0 is not among its values, so the
    // finished state is read from the screen itself.
    EXPECT_DOUBLE_EQ(s.transferProgress(), 1.0);
    EXPECT_TRUE(pausedDuring);
    EXPECT_FALSE(services->connectionDetector().isPaused());
    EXPECT_FALSE(s.batchRunning());
    EXPECT_EQ(s.batchStatus(), "Sent 3 of 3 photos.");
    // Uploaded under file-based ids, each with its preview.
    const QList<RecordedRequest> uploads = framePeer.requestsTo("/upload");
    // One upload from the first batch and three from the second, which makes index 3 the photo c.
    ASSERT_EQ(uploads.size(), 4);
    EXPECT_EQ(uploads[3].header("X-Image-ID"), "c");
    EXPECT_EQ(uploads[3].part("file")->fileName, "c.bin");
    EXPECT_FALSE(uploads[3].header("X-Thumbnail").isEmpty());
    EXPECT_EQ(syncedIds(), (QStringList{"a", "b", "c"}));
}

TEST_F(OnFrameTest, TheFailedPhotoStaysSelectedAndTheSyncReplacesTheSummaryInTheStatusOnly)
{
    library({"a.png", "b.png", "c.png"});
    // Lists just the two photos that will go through, so the sync after the batch has nothing to
    // add or remove and reports its plain count.
    frameLists(R"({"images":[{"image_id":"a"},{"image_id":"c"}]})");
    // The one-time answers are used in order, one for each photo: a is taken, b is refused, c is
    // taken. This fits only because a 500 is not tried again; a retry of b would use up the answer
    // meant for c.
    framePeer.answerOnce("POST", "/upload", HttpAnswer::json("{}"));
    framePeer.answerOnce("POST", "/upload", HttpAnswer::text("no", 500));
    framePeer.answerOnce("POST", "/upload", HttpAnswer::json("{}"));
    FrameDetailScreen& s = joined(standaloneFrame(), 3);
    const QList<TaveloImageInfo> photos{photoNamed("a.png"), photoNamed("b.png"), photoNamed("c.png")};
    s.setMultiSelectMode(true);
    s.setSelectedImages(photos);

    // Called without photos, the batch works on the current selection.
    runTask(s._transferMultipleImages());
    EXPECT_EQ(syncedIds(), (QStringList{"a", "c"}));
    // What was sent leaves the selection and what failed stays in it, still in multi-select mode,
    // so the user can send the rest again without picking it anew.
    EXPECT_EQ(s.selectedImages(), QList<TaveloImageInfo>{photos[1]});
    EXPECT_TRUE(s.multiSelectMode());
    // The summary and the status line are separate texts: the sync overwrites the status line,
    // while the summary with the failure stays readable.
    EXPECT_EQ(s.batchStatus(), "Sent 2 of 3 photos. 1 did not go through and is still selected.");
    EXPECT_EQ(s.statusMessage(), "✓ 2 images synced");
    EXPECT_TRUE(logged(QStringLiteral("[Transfer] Not sent: %1 - NOT tracked as on-frame").arg(photos[1].id)));
}

TEST_F(OnFrameTest, CancelledFullStorageAndDismissedGuideBatches)
{
    library({"a.png", "b.png", "c.png"});
    frameLists(R"({"images":[]})");
    framePeer.answer("GET", "/abort_transfer", HttpAnswer::json("{}"));
    FrameDetailScreen& s = joined(standaloneFrame(), 3);
    const QList<TaveloImageInfo> photos{photoNamed("a.png"), photoNamed("b.png"), photoNamed("c.png")};
    s.setSelectedImages(photos);
    // The sync on arrival has already asked for the list, so only the difference from this count
    // tells whether the batch caused another.
    const int listsBefore = framePeer.requestsTo("/images").size();

    // Cancelled while the first photo is prepared.
    QMetaObject::Connection cancelling = QObject::connect(&s, &FrameDetailScreen::transferStateChanged, [&] {
        // Cancels from inside the signal, at a point no timer could hit reliably. The check on the
        // cancel request keeps it to one call even if the signal comes again with the same text.
        if (s.batchRunning() && s.statusMessage() == "Preparing 1 of 3..." && !s.batchCancelRequested())
            s._cancelBatchTransfer();
    });
    runTask(s._transferMultipleImages());
    QObject::disconnect(cancelling);
    EXPECT_TRUE(framePeer.requestsTo("/upload").isEmpty());
    // The frame is told to abort once, although no upload had begun.
    EXPECT_EQ(framePeer.requestsTo("/abort_transfer").size(), 1);
    EXPECT_EQ(framePeer.requestsTo("/images").size(), listsBefore); // no sync
    EXPECT_TRUE(syncedIds().isEmpty());
    EXPECT_EQ(s.selectedImages(), photos);
    EXPECT_EQ(s.batchStatus(), "Canceled. Sent 0 of 3 photos. They are all still selected.");

    // Storage full twice: one retry, then failed.
    framePeer.answerOnce("POST", "/upload", HttpAnswer::text("full", 507));
    framePeer.answerOnce("POST", "/upload", HttpAnswer::text("full", 507));
    // The first 507 leads to one more try, which gets the second 507, so two requests are recorded
    // for a single photo and it then counts as failed.
    runTask(s._transferMultipleImages({photos[0]}));
    EXPECT_EQ(framePeer.requestsTo("/upload").size(), 2);
    EXPECT_EQ(s.batchStatus(), "Sent 0 of 1 photo. 1 did not go through and is still selected.");

    // Off the access point with the guide dismissed: nothing is sent.
    framePeer.answer("GET", "/transfer_info", HttpAnswer::text("gone", 404));
    // The frame no longer answers as an access point would, so this check moves the detector off
    // direct transfer; the wait lets the new context reach the screen.
    runTask(services->connectionDetector().checkNow());
    ASSERT_TRUE(waitFor([&] { return s.connectionContext().mode != ConnectionMode::directTransfer; }));
    // Stands for a user who closes the connection guide without connecting.
    guideAnswer = false;
    // Together with the unchanged upload count, this shows that the batch gave up before preparing
    // anything, not just before sending.
    const int prepared = processed;
    runTask(s._transferMultipleImages({photos[0]}));
    EXPECT_EQ(s.statusMessage(), "Connection cancelled");
    EXPECT_EQ(processed, prepared);
    EXPECT_EQ(framePeer.requestsTo("/upload").size(), 2);
}

TEST_F(OnFrameTest, SameNamesInTwoSubfoldersGetTwoIdsAndATrackedPhotoNoSecondEntry)
{
    library({"x/sun.png", "y/sun.png"});
    framePeer.answer("POST", "/upload", HttpAnswer::json("{}"));
    frameLists(R"({"images":[]})");
    FrameDetailScreen& s = joined(standaloneFrame(), 2);
    const QList<TaveloImageInfo> photos = s.libraryImages();
    // A lone a.png is simply "a" in the batch test above. Here each id is "sun", a space and four
    // more characters, 4 + 4 = 8 in all, and those last four differ because the paths do.
    const QString first = s._frameIdForPath(*photos[0].localPath);
    const QString second = s._frameIdForPath(*photos[1].localPath);
    EXPECT_TRUE(first.startsWith("sun ")) << first.toStdString();
    EXPECT_TRUE(second.startsWith("sun ")) << second.toStdString();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 8);

    // The ids come from the paths and are known only now, so the list is set again before sending;
    // left empty, it would make the sync drop both photos. The ids are given as plain strings
    // here, a form the screen reads as well as objects.
    frameLists(QStringLiteral(R"({"images":["%1","%2"]})").arg(first, second).toUtf8());
    runTask(s._transferMultipleImages(photos));
    EXPECT_EQ(stored(s.frame().id)->syncedImages.size(), 2);
    // Sending a photo that is already tracked must update its entry, not append another, so the
    // count stays at 2.
    runTask(s._transferMultipleImages({photos[0]}));
    EXPECT_EQ(stored(s.frame().id)->syncedImages.size(), 2);
}

TEST_F(OnFrameTest, ClosingDuringABatchCancelsItAndRecordsWhatWentThrough)
{
    library({"a.png", "b.png", "c.png"});
    frameLists(R"({"images":[]})");
    framePeer.answer("GET", "/abort_transfer", HttpAnswer::json("{}"));
    HttpAnswer slow = HttpAnswer::json("{}");
    // Long enough to close the screen while the first upload is still waiting for its answer.
    slow.delayMs = 300;
    framePeer.answer("POST", "/upload", slow);
    FrameDetailScreen& s = joined(standaloneFrame(), 3);
    // Copied now, because the reference to the screen is dead after the reset below and the store
    // is still asked for this frame afterwards.
    const QString id = s.frame().id;
    // Held and not awaited, so that the test can act in the middle of the batch.
    QCoro::Task<void> sending = s._transferMultipleImages(s.libraryImages());
    ASSERT_TRUE(waitFor([&] { return s.statusMessage() == "Sending 1 of 3..."; }));
    // Destroys the screen while its coroutine is suspended. The task must still run to its end
    // without touching the screen, so s may not be used from here on.
    screen.reset();
    runTask(std::move(sending));
    ASSERT_TRUE(waitFor([&] { return framePeer.requestsTo("/abort_transfer").size() == 1; }));
    // The upload already on its way is allowed to finish and is recorded; the second photo is not
    // started. The single stored entry remains although the frame's list is empty, so no sync ran
    // after the close.
    EXPECT_EQ(framePeer.requestsTo("/upload").size(), 1);
    ASSERT_TRUE(waitFor([&] { return stored(id)->syncedImages.size() == 1; }));
    // The detector belongs to the services and outlives the screen, so a batch cut short must
    // still let it go on.
    EXPECT_FALSE(services->connectionDetector().isPaused());
}

// --- one photo sent on its own --------------------------------------------------------------------

TEST_F(OnFrameTest, APhotoFromASourceKeepsALocalThumbnailAndBecomesTheCurrentDisplay)
{
    auto picker = std::make_shared<BytesSource>();
    picker->bytes = pngOf(1600, 1200);
    // The source has to be registered before the transfer looks for "picker" to fetch the photo's
    // bytes.
    sources.addSource(picker);
    framePeer.answer("POST", "/upload", HttpAnswer::json("{}"));
    frameLists(R"({"images":[]})");
    FrameDetailScreen& s = joined();
    // No local path is set, so the picture can come only from the source, and the entry needs a
    // thumbnail of its own to have something to show later.
    TaveloImageInfo photo;
    photo.id = QStringLiteral("remote-1");
    photo.source = QStringLiteral("picker");
    // A real panel conversion: the guard is wide for unoptimised and sanitizer builds.
    runTask(s._transferSingleImage(photo), 120000);
    ASSERT_TRUE(waitFor([&] { return !s.isTransferring(); }, 30000));

    const QList<RecordedRequest> uploads = framePeer.requestsTo("/upload");
    ASSERT_EQ(uploads.size(), 1);
    // The id is chosen during the transfer, so the test reads it from the request and expects the
    // same one in the file name, the entry and the current image.
    const QString id = QString::fromLatin1(uploads[0].header("X-Image-ID"));
    const FrameConfig f = *stored(s.frame().id);
    ASSERT_EQ(f.syncedImages.size(), 1);
    const QString file = thumbsDir() + "/" + id + ".jpg";
    EXPECT_EQ(f.syncedImages[0].originalPath, file);
    EXPECT_EQ(f.syncedImages[0].source, "picker");
    // 1600 x 1200 scaled to a quarter, with the proportions kept.
    EXPECT_EQ(QImageReader(file).size(), QSize(400, 300));
    EXPECT_EQ(f.currentImageId, id);
    EXPECT_EQ(f.currentDisplayPath, file);
    // The preview the frame keeps: 200 px on the longer side.
    const QImage preview = QImage::fromData(QByteArray::fromBase64(uploads[0].header("X-Thumbnail")), "JPEG");
    // The same photo scaled to an eighth: 1600 becomes 200 and 1200 becomes 150.
    EXPECT_EQ(preview.size(), QSize(200, 150));
    const QImage tall = QImage::fromData(QByteArray::fromBase64(
        FrameDetailScreen::_generateThumbnailBase64(pngOf(300, 900)).value_or(QString()).toLatin1()));
    // For an upright picture the height is the longer side: 900 becomes 200, and 300 * 200 / 900
    // is about 66.7, hence the margin of one pixel for rounding.
    EXPECT_EQ(tall.height(), 200);
    EXPECT_NEAR(tall.width(), 67, 1);
    // Bytes that cannot be decoded give no preview at all, as distinct from an empty one.
    EXPECT_FALSE(FrameDetailScreen::_generateThumbnailBase64("not a picture").has_value());
}

// --- the list kept true to the frame -------------------------------------------------------------

TEST_F(OnFrameTest, StaleEntriesGoAndAnEmptyListSaysSo)
{
    frameLists(R"({"images":[]})");
    FrameDetailScreen& s = joined(withSynced({entry("a"), entry("b")}));
    // The sync on arrival has already dropped both entries before the test does anything itself.
    EXPECT_TRUE(syncedIds().isEmpty());
    EXPECT_TRUE(logged("[Sync] Local ID \"a\" not found on frame - removing"));
    // Puts the two entries back, so that a sync started by hand has the same work to do and its
    // message can be read.
    runTask(s._changeFrame(becomes(withSynced({entry("a"), entry("b")})), false));
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "✓ Synced: removed 2 stale");
    EXPECT_TRUE(syncedIds().isEmpty());
    // With nothing left to remove, the same call reports the count instead of a change.
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "✓ 0 images synced");
}

TEST_F(OnFrameTest, UnknownIdsAreAddedFromTheLibraryOrTheFramesThumbnail)
{
    library({"coffee.png"});
    FrameDetailScreen& s = joined(standaloneFrame(), 1);
    const TaveloImageInfo coffee = s.libraryImages()[0];
    // One id equals that of a library photo and the other is unknown to the library but has a
    // thumbnail on the frame, which covers both ways an entry gets its picture.
    frameLists(QStringLiteral(R"({"images":[{"image_id":"%1"},{"image_id":"a b/c","has_thumbnail":true}]})")
                   .arg(coffee.id)
                   .toUtf8());
    framePeer.answer("GET", "/thumb", HttpAnswer::bytes(pngOf(40, 30), "image/jpeg"));
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "✓ Synced: added 2");
    const QList<SyncedImage> list = stored(s.frame().id)->syncedImages;
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].originalPath, *coffee.localPath);
    const QList<RecordedRequest> thumbs = framePeer.requestsTo("/thumb");
    // Only the second id needed a download; the library photo already has a file on this computer.
    ASSERT_EQ(thumbs.size(), 1);
    // The id travels percent-encoded in the query, so it is decoded before the comparison.
    EXPECT_EQ(thumbs[0].query.queryItemValue("id", QUrl::FullyDecoded), "a b/c");
    // An id that holds "/" still lands inside the thumbnail folder.
    EXPECT_EQ(list[1].originalPath, thumbsDir() + "/a b_c.jpg");
    EXPECT_TRUE(QFileInfo::exists(list[1].originalPath));
}

TEST_F(OnFrameTest, AMissingThumbnailIsRepairedOnlyWhenTheFrameHasOne)
{
    ASSERT_TRUE(QDir().mkpath(thumbsDir()));
    // The folder exists but this file is never written, which makes the entry's thumbnail a
    // missing one.
    const QString gone = thumbsDir() + "/gone.jpg";
    framePeer.answer("GET", "/thumb", HttpAnswer::bytes(pngOf(40, 30), "image/jpeg"));
    // Ids trimmed, empty ones skipped, a repeated id's later flag wins.
    frameLists(
        R"({"images":[{"image_id":" k ","has_thumbnail":false},{"image_id":"  "},{"image_id":"k","has_thumbnail":true}]})");
    FrameDetailScreen& s = joined(withSynced({entry("k", gone)}));
    // " k " and "k" count as one id and the blank one is dropped, so nothing is added or removed;
    // the later flag says that a thumbnail exists, which leaves one repair.
    EXPECT_EQ(s.statusMessage(), "✓ Synced: repaired 1 thumbnails");
    // The repaired entry points to a file named after its id, no longer to the old path.
    EXPECT_EQ(stored(s.frame().id)->syncedImages.value(0).originalPath, thumbsDir() + "/k.jpg");

    // Missing again, but now the frame says it has no thumbnail: the path stays as it was and the
    // sync counts as having changed nothing.
    QFile::remove(thumbsDir() + "/k.jpg");
    frameLists(R"({"images":[{"image_id":"k","has_thumbnail":false}]})");
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "✓ 1 images synced");
    EXPECT_EQ(stored(s.frame().id)->syncedImages.value(0).originalPath, thumbsDir() + "/k.jpg");
}

TEST_F(OnFrameTest, FirmwareWithoutTheListFallsBackOnTheCount)
{
    struct Case {
        QByteArray status;
        QString message;
        int entriesAfter;
    };
    // A count of 0 clears the list. A count of 5 against 3 entries cannot tell which ids differ,
    // so the entries stay and only a warning appears. A status without the count is treated like
    // 0.
    const QList<Case> cases{
        {R"({"cache_count":0})", "✓ Frame empty - list cleared", 0},
        {R"({"cache_count":5})", "⚠ Frame: 5, Local: 3", 3},
        {R"({"battery_percentage":80})", "✓ Frame empty - list cleared", 0},
    };
    FrameDetailScreen& s = joined(withSynced({entry("a"), entry("b"), entry("c")}));
    framePeer.answer("GET", "/images", HttpAnswer::text("nope", 404));
    for (const Case& c : cases) {
        // The case before may have cleared the list, so each one starts again from three entries.
        runTask(s._changeFrame(becomes(withSynced({entry("a"), entry("b"), entry("c")})), false));
        framePeer.answer("GET", "/command/status", HttpAnswer::json(c.status));
        runTask(s._syncOnFrameList());
        EXPECT_EQ(s.statusMessage(), c.message) << c.status.toStdString();
        EXPECT_EQ(stored(s.frame().id)->syncedImages.size(), c.entriesAfter) << c.status.toStdString();
    }
}

TEST_F(OnFrameTest, NotConnectedTheSyncAsksToConnect)
{
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    // The guide is answered with a dismissal. It must still be opened once, for this frame's own
    // network, before the sync gives up without asking for the list.
    guideAnswer = false;
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "Connect to Wi-Fi to sync list");
    EXPECT_EQ(guides, QStringList{kApSsid});
    EXPECT_TRUE(framePeer.requestsTo("/images").isEmpty());
}

// --- a photo's actions -------------------------------------------------------------------------------

TEST_F(OnFrameTest, DeleteAndFrameOnTheFramesAccessPoint)
{
    frameLists(R"({"images":["a","b"]})");
    FrameDetailScreen& s = joined(withSynced({entry("a"), entry("b")}));

    // The refusal comes first to show the rule: as long as the frame has not confirmed the delete,
    // the photo stays in the local list too.
    framePeer.answerOnce("POST", "/command/delete", HttpAnswer::text("no", 500));
    EXPECT_EQ(deleteAnswered(entry("a"), true, "✗"), "✗ Delete failed: 500");
    EXPECT_TRUE(question.contains("Delete Photo?")) << question.toStdString();
    EXPECT_TRUE(question.contains("This will remove the photo from both the frame and this list."));
    EXPECT_EQ(syncedIds(), (QStringList{"a", "b"}));
    framePeer.answerOnce("POST", "/command/delete", HttpAnswer::json("{}"));
    EXPECT_EQ(deleteAnswered(entry("a"), true, "✓ Deleted"), "✓ Deleted");
    EXPECT_EQ(syncedIds(), QStringList{"b"});
    // Index 1 is the second request, after the refused one; the id goes in a header.
    EXPECT_EQ(framePeer.requestsTo("/command/delete").value(1).header("X-Image-ID"), "a");

    framePeer.answerOnce("POST", "/command/pin", HttpAnswer::json("{}"));
    runTask(s._frameSyncedImage(entry("b")));
    EXPECT_EQ(s.statusMessage(), "✓ Framed: b");
    // A refused pin is reported with its HTTP status, in the same way as a failed delete.
    framePeer.answerOnce("POST", "/command/pin", HttpAnswer::text("no", 500));
    runTask(s._frameSyncedImage(entry("b")));
    EXPECT_EQ(s.statusMessage(), "✗ Failed: 500");

    // The tile's menu offers framing here.
    runTask(s._showOnFrameTileMenu(entry("b"), std::nullopt, s._onFrameConnected()));
    // No choice is made, so only the labels are checked; "Frame This Photo" is there because the
    // last argument says that the frame is connected.
    EXPECT_EQ(menuLabels, (QStringList{"Frame This Photo", "Delete"}));
}

// Off the frame, or on another frame's access point: only the list changes.
void OnFrameTest::checkNothingReachesTheFrame(const QString& ssid)
{
    startServices({withSynced({entry("a"), entry("b")})});
    // Without a name this step is skipped and the computer stays on no access point.
    if (!ssid.isEmpty())
        onAccessPoint(ssid);
    FrameDetailScreen& s = openScreen(withSynced({entry("a"), entry("b")}));
    // Any action that asks to connect first is turned down, so it must end there without a
    // request.
    guideAnswer = false;
    EXPECT_FALSE(s._onFrameConnected());
    EXPECT_EQ(deleteAnswered(entry("a"), true, "✓ Removed"), "✓ Removed from list");
    EXPECT_TRUE(question.contains("This will remove the photo from this list. Connect to the frame to also "
                                  "delete from its cache."))
        << question.toStdString();
    EXPECT_EQ(syncedIds(), QStringList{"b"});
    // Framing cannot be done from the list alone: it needs a connection, which the dismissed guide
    // does not give, and no pin request may follow.
    runTask(s._frameSyncedImage(entry("b")));
    runTask(s._showOnFrameTileMenu(entry("b"), std::nullopt, s._onFrameConnected()));
    EXPECT_EQ(menuLabels, QStringList{"Delete"});
    runTask(s._syncOnFrameList());
    EXPECT_EQ(s.statusMessage(), "Connect to Wi-Fi to sync list");
    // The dismissed actions leave the other entry alone, and it still has its tile on the card.
    EXPECT_NE(s.onFrameSection()->tile("b"), nullptr);
    EXPECT_FALSE(s.onFrameSection()->isConnected());
    // Every step above is checked at once: none of the three commands may have been sent,
    // whichever way the frame was out of reach.
    for (const char* path : {"/command/delete", "/command/pin", "/images"})
        EXPECT_TRUE(framePeer.requestsTo(path).isEmpty()) << path;
}

TEST_F(OnFrameTest, OffTheFrameNothingReachesIt) { checkNothingReachesTheFrame(QString()); }

TEST_F(OnFrameTest, OnAnotherFramesAccessPointNothingReachesIt)
{
    // Has the look of a frame's network but is not the one this frame uses, so being on some
    // access point is not enough; the name has to match.
    checkNothingReachesTheFrame(QStringLiteral("Tavelo-FFFFFF"));
}

// --- the quick actions panel ----------------------------------------------------------------------------

TEST_F(OnFrameTest, QuickActionsFollowTheAccessPointAndTheBluetoothWindow)
{
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    QuickActionsPanel* panel = s.sessionPanel();
    // Reads the buttons in a fixed order, used by all the lists below: next photo, sleep, power
    // off, generate art.
    const auto enabled = [&] {
        return QList<bool>{panel->nextPhotoButton()->isEnabled(), panel->sleepButton()->isEnabled(),
                           panel->powerOffButton()->isEnabled(), panel->generateArtButton()->isEnabled()};
    };
    // Not seen lately: only connecting is offered.
    EXPECT_TRUE(panel->connectButton()->isVisibleTo(panel));
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false}));
    panel->connectButton()->click();
    // The guide opens from a task started by the click, so its arrival is waited for; guides
    // collects one entry for each time.
    ASSERT_TRUE(waitFor([&] { return guides.size() == 1; }));

    // Seen over Bluetooth: no connect button, no sleep; the badge still connects.
    bleInRange = true;
    // Flipping the Bluetooth flag tells nobody, so the unchanged context is sent again to make the
    // panel work out its state anew.
    s.controller().updateConnectionContext(s.controller().connectionContext());
    EXPECT_FALSE(panel->connectButton()->isVisibleTo(panel));
    EXPECT_EQ(enabled(), (QList<bool>{true, false, true, true}));
    EXPECT_EQ(panel->statusTooltip(), "Disconnected\nTap to connect");
    // Found by its object name, and its tap handler is called directly, without a mouse event.
    auto* badge = panel->findChild<TappableFrame*>("wifiBadge");
    ASSERT_NE(badge, nullptr);
    badge->onTap();
    ASSERT_TRUE(waitFor([&] { return guides.size() == 2; }));

    // On a frame's access point that does not say which frame it is: what
    // can be done (ending the session) is offered, the commands are not.
    bleInRange = false;
    // The network name is left empty, which is the case of an unnamed frame: direct transfer is
    // known, but not with whom.
    ConnectionContext direct;
    direct.mode = ConnectionMode::directTransfer;
    s.controller().updateConnectionContext(direct);
    EXPECT_TRUE(panel->connectButton()->isVisibleTo(panel));
    // Only the second value is true: sleep ends the session, which works with whichever frame is
    // there, while the other three are meant for one particular frame.
    EXPECT_EQ(enabled(), (QList<bool>{false, true, false, false}));
    EXPECT_EQ(panel->statusTooltip(),
              "On a frame's Wi-Fi that doesn't say which frame it is\nTap to connect to " + s.frame().displayName());

    // On the frame's own access point: everything, and the badge does nothing.
    direct.ssid = QString::fromLatin1(kApSsid);
    s.controller().updateConnectionContext(direct);
    EXPECT_FALSE(panel->connectButton()->isVisibleTo(panel));
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true, true}));
    EXPECT_EQ(panel->statusTooltip(), "Connected");
    badge->onTap();
    // Gives a wrongly opened guide time to show up; without the pause the unchanged count would
    // prove nothing.
    settle(50);
    EXPECT_EQ(guides.size(), 2);
}

// --- the card ------------------------------------------------------------------------------------------

TEST(OnFrameSectionGrid, ColumnsAndTileShapes)
{
    EXPECT_EQ(OnFrameSection::columnsFor(1000), 6);
    EXPECT_EQ(OnFrameSection::columnsFor(300), 2);
    EXPECT_EQ(OnFrameSection::columnsFor(2000), 8);
    const QSize portrait = OnFrameSection::tileSizeFor(1000, false);
    const QSize landscape = OnFrameSection::tileSizeFor(1000, true);
    // The six tiles share what the gaps leave: (1000 - 50) / 6 is 158 in whole pixels.
    EXPECT_EQ(portrait.width(), (1000 - 50) / 6);
    // Width and height are whole pixels, so the ratio is only near 4:3; at a width of 158 one
    // pixel of height changes it by about 0.006, within the margin.
    EXPECT_NEAR(double(portrait.height()) / portrait.width(), 4.0 / 3.0, 0.01);
    EXPECT_NEAR(double(landscape.height()) / landscape.width(), 3.0 / 4.0, 0.01);
    // Ten characters are cut to the first eight plus dots, while an id of exactly eight is shown
    // whole.
    EXPECT_EQ(OnFrameSection::placeholderText("1a2b3c4d5e"), "1a2b3c4d...");
    EXPECT_EQ(OnFrameSection::placeholderText("12345678"), "12345678");
}

TEST_F(OnFrameTest, TheCardSelectsHoversCollapsesAndConnectsWhenNeeded)
{
    // Each callback adds one line here, so the tests below can check both which action ran and in
    // what order. It is declared before the section, which must not outlive it.
    QStringList calls;
    OnFrameSection::Actions actions;
    actions.onFrame = [&](const SyncedImage& p) { calls << "frame " + p.id; };
    actions.onDelete = [&](const SyncedImage& p) { calls << "delete " + p.id; };
    actions.onConnect = [&] { calls << "connect"; };
    actions.onTileMenu = [&](const SyncedImage& p, std::optional<QPoint> at) {
        // The suffix tells a menu opened at a point from one opened without, so the two cannot be
        // mistaken for each other at the end.
        calls << "menu " + p.id + (at ? " at" : "");
    };
    OnFrameSection section(actions);
    section.resize(1000, 600);
    section.show();
    // Shrinks the card's own delays to a hundredth, so the long press at the end does not hold up
    // the test.
    section.setTimeScale(0.01);
    // The first entry has no path and shows its shortened id; the second has a real picture. The
    // last argument says whether the frame is connected.
    section.setValues({entry("1a2b3c4d5e"), entry("b", QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/coffee.png"))},
                      false, false);
    EXPECT_TRUE(section.tileShowsPlaceholder("1a2b3c4d5e"));
    EXPECT_EQ(section.countBadge()->text(), "2");

    // Hovering shows "Delete" only while not connected; "Frame" too when connected.
    QWidget* tile = section.tile("b");
    ASSERT_NE(tile, nullptr);
    // Both are needed: the event starts the hover, and the card also compares the real pointer
    // with the tile, so a pointer elsewhere could end the hover again.
    QCursor::setPos(tile->mapToGlobal(QPoint(5, 5)));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(tile, &enter);
    ASSERT_TRUE(waitFor([&] { return section.hoveredId() == "b"; }));
    // Asks whether the button would show if its tile did, so the answer does not depend on the
    // window really being on screen.
    const auto shown = [&](const char* name) { return tile->findChild<QPushButton*>(name)->isVisibleTo(tile); };
    EXPECT_TRUE(shown("onFrameDelete"));
    EXPECT_FALSE(shown("onFrameShow"));
    // Only the connection changes. The hover has to survive the new values, with the second button
    // appearing on the same tile.
    section.setValues(section.images(), false, true);
    EXPECT_TRUE(shown("onFrameShow"));
    tile->findChild<QPushButton*>("onFrameDelete")->click();
    EXPECT_EQ(calls.value(0), "delete b");
    // The picture is loaded in the background, so the placeholder goes some time after the tile
    // was made.
    ASSERT_TRUE(waitFor([&] { return !section.tileShowsPlaceholder("b"); }));

    // Selecting shows the id and "Show on Frame"; tapping again clears both.
    section.tapTile("b");
    EXPECT_TRUE(section.showButton()->isVisibleTo(&section));
    EXPECT_EQ(section.selectedLabel()->fullText(), "b");
    // The same button does two things: while connected it frames the selected photo, and after the
    // next setValues, without a connection, it asks to connect.
    section.showButton()->click();
    EXPECT_EQ(calls.value(1), "frame b");
    section.setValues(section.images(), false, false);
    section.showButton()->click();
    EXPECT_EQ(calls.value(2), "connect");
    section.tapTile("b");
    EXPECT_FALSE(section.selectedId().has_value());
    EXPECT_FALSE(section.showButton()->isVisibleTo(&section));

    // Collapsed: no grid, the count stays.
    section.tapTile("b");
    section.toggleExpanded();
    // Hides the show button as well, although a tile is still selected.
    EXPECT_FALSE(section.grid()->isVisibleTo(&section));
    EXPECT_FALSE(section.showButton()->isVisibleTo(&section));
    EXPECT_TRUE(section.countBadge()->isVisibleTo(&section));
    // Opened again because the long press below needs the tile in view.
    section.toggleExpanded();

    // A long press asks for the menu without a position.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // No release follows, so the button counts as held until the long press fires. The match is on
    // the whole entry "menu b", which "menu b at" would not satisfy.
    QCoreApplication::sendEvent(tile, &press);
    ASSERT_TRUE(waitFor([&] { return calls.contains("menu b"); }));
}

TEST_F(OnFrameTest, ATileThatMovesAwayFromAStillPointerLosesItsButtons)
{
    OnFrameSection section(OnFrameSection::Actions{});
    section.resize(1000, 600);
    section.show();
    section.setValues({entry("a"), entry("b"), entry("c")}, false, true);
    QWidget* tile = section.tile("c");
    ASSERT_NE(tile, nullptr);
    // Taken in screen coordinates before the layout changes, since this point stays put while the
    // tile moves away.
    const QPoint pointer = tile->mapToGlobal(tile->rect().center());
    QCursor::setPos(pointer);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(tile, &enter);
    ASSERT_TRUE(waitFor([&] { return section.hoveredId() == "c"; }));
    EXPECT_TRUE(tile->findChild<QPushButton*>("onFrameDelete")->isVisibleTo(tile));

    // Narrower, the third tile goes to the next row; the pointer has not moved.
    section.resize(330, 900);
    // Guards the test itself: if the tile still lay under the pointer after the resize, the checks
    // below would mean nothing.
    ASSERT_FALSE(QRect(tile->mapToGlobal(QPoint(0, 0)), tile->size()).contains(pointer));
    // No leave event is sent, so the card has to find out by itself that the tile has moved.
    EXPECT_TRUE(waitFor([&] { return !section.hoveredId().has_value(); }));
    EXPECT_FALSE(tile->findChild<QPushButton*>("onFrameDelete")->isVisibleTo(tile));
}

TEST_F(OnFrameTest, ATileScrolledFromUnderAStillPointerLosesItsButtonsToTheTileScrolledThere)
{
    QScrollArea page;
    page.setWidgetResizable(true);
    // Has no parent yet; the scroll area takes it over in setWidget and the layout gives the
    // section to it, so all of them go when page goes out of scope.
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    auto* section = new OnFrameSection(OnFrameSection::Actions{});
    rows->addWidget(section);
    rows->addSpacing(2000); // the rest of a long page
    page.setWidget(column);
    page.resize(1000, 400);
    page.show();
    // Two rows of tiles: scrolling one row's height brings the tile below under the pointer.
    section->setValues({entry("a"), entry("b"), entry("c"), entry("d"), entry("e"), entry("f"), entry("g")}, false,
                       true);
    // Lets the layouts run, because the tile positions read below are not settled before that.
    QCoreApplication::processEvents();
    QWidget* first = section->tile("a");
    QWidget* below = nullptr; // the first tile of the second row
    QString belowId;
    for (const SyncedImage& image : section->images()) {
        QWidget* tile = section->tile(image.id);
        // Looks for the first tile straight under the first one instead of a fixed id, since the
        // number of columns depends on the width that the scroll area leaves to the card.
        if (!below && tile->x() == first->x() && tile->y() > first->y()) {
            below = tile;
            belowId = image.id;
        }
    }
    ASSERT_NE(below, nullptr);
    const QPoint pointer = first->mapToGlobal(first->rect().center());
    QCursor::setPos(pointer);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(first, &enter);
    ASSERT_TRUE(waitFor([&] { return section->hoveredId() == "a"; }));

    // Far down in one go: no tile is under the pointer and none is drawn, yet the mark goes.
    page.verticalScrollBar()->setValue(page.verticalScrollBar()->maximum());
    // Checked without waiting: the mark must be gone by the time the scroll bar's setValue
    // returns.
    EXPECT_FALSE(section->hoveredId().has_value());
    EXPECT_FALSE(first->findChild<QPushButton*>("onFrameDelete")->isVisibleTo(first));
    // Back to where the row below lies under the pointer: it takes the mark and its buttons.
    page.verticalScrollBar()->setValue(below->y() - first->y());
    // Scrolling by the distance between the two rows puts the lower tile exactly where the first
    // one was, under the unmoved pointer, and the hover passes to it in the same call.
    EXPECT_EQ(section->hoveredId(), std::optional<QString>(belowId));
    EXPECT_TRUE(below->findChild<QPushButton*>("onFrameDelete")->isVisibleTo(below));
}

} // namespace
namespace {
TEST_F(OnFrameTest, Scratch200)
{
    frameLists(R"({"images":["a","b"]})");
    FrameDetailScreen& s = joined(withSynced({entry("a"), entry("b")}));
    framePeer.answer("POST", "/command/delete", HttpAnswer::json("{}"));
    deleteAnswered(entry("a"), true, "✓");
    settle(300);
    runTask(s._removeFromGallery(entry("b")));
    settle(300);
}
} // namespace

namespace {

TEST_F(OnFrameTest, ALibraryTileWithASavedCropIsDrawnThroughIt)
{
    library({"a.png"});
    // No access point is needed, since library tiles are drawn from files on this computer.
    startServices({standaloneFrame()});
    FrameDetailScreen& s = openScreen(standaloneFrame());
    ASSERT_TRUE(waitFor([&] { return s.libraryImages().size() == 1; }));
    const TaveloImageInfo photo = s.libraryImages()[0];
    // Reads the size from the file's header, without decoding the picture.
    const QSize size = QImageReader(*photo.localPath).size();
    ImageEnhancementSettings settings;
    // Starts at the corner and keeps half the width at full height, followed by the size of the
    // whole photo, so the cropped shape clearly differs from the original.
    settings.portraitCrop =
        CropParameters{0, 0, size.width() / 2.0, double(size.height()), double(size.width()), double(size.height()), 0};
    // Saved under the photo's source and id in the store that is responsible for this photo, which
    // is where the thumbnail has to look for the crop.
    runTask(services->settingsStore().storeFor(photo)->updateSettings(photo.source, photo.id, settings));
    std::optional<QImage> tile;
    ASSERT_TRUE(waitFor([&] {
        // Empty until the tile has been drawn, so the call is repeated until it returns an image.
        tile = s._libraryThumbnail(photo);
        return tile.has_value();
    }));
    // The crop fills the tile's box; the plain file would keep the photo's own shape.
    const QSize box = s.librarySection()->grid()->tileSize();
    // An empty box means that the grid has no tile size yet; the expected size is then the 3:4
    // default, 200 wide and 200 * 4 / 3, rounded to 267, high.
    EXPECT_EQ(tile->size(), box.isEmpty() ? QSize(200, 267) : box);
}

} // namespace

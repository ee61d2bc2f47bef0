// A frame's sources and library on its screen: the library narrowed to the
// frame's entries, the source operations and their section, framing a photo
// through the in-app server, one photo sent to a loopback frame, and the
// values a photo is processed with.
#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/frame_detail/frame_photo_sender.h"
#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/sources_section.h"
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/json.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// Each test first decides what the services will find (folders on disk, stored frames, scripted
// answers), then starts the services, then opens the screen. The helpers here read results back
// from the screen's own state and widgets, so a check covers what the screen took over and not
// just what a service holds.
class FrameLibraryTest : public FrameDetailFixture
{
protected:
    // Two photos in the library folder, one in a sibling folder whose name starts the same.
    void libraryFolders()
    {
        // "photos2" begins with "photos", so a filter that compared bare path prefixes would let
        // the sibling's photo through. An ASSERT in a helper leaves only the helper; the test
        // itself carries on.
        ASSERT_TRUE(QDir().mkpath(photosDir()) && QDir().mkpath(photosDir() + "2"));
        const QString data = QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/");
        QFile::copy(data + "coffee.png", photosDir() + "/coffee.png");
        QFile::copy(data + "chelsea.png", photosDir() + "/chelsea.png");
        QFile::copy(data + "astronaut.png", photosDir() + "2/astronaut.png");
        // Every test that uses this helper calls it before startServices, so both folders are
        // already in the preferences when the services are built.
        Json folders = Json::object();
        folders["folders"] =
            Json::array({Json{{"path", photosDir().toStdString()}}, Json{{"path", (photosDir() + "2").toStdString()}}});
        prefs.store.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(dumpJson(folders)));
    }
    QString photosDir() const { return root.path() + "/photos"; }

    // Sorted, so that a comparison does not depend on the order in which the folders are read. An
    // image without a local path is named by its id.
    QStringList libraryNames() const
    {
        QStringList names;
        for (const TaveloImageInfo& p : screen->libraryImages())
            names << QFileInfo(p.localPath.value_or(p.id)).fileName();
        names.sort();
        return names;
    }
    // Without a notice host the text is empty, so an expectation on a notice fails normally
    // instead of dereferencing null.
    QString notice() const
    {
        WindowNoticeHost* host = WindowNoticeHost::find(screen.get());
        return host ? host->text() : QString();
    }
    // findChildren also returns hidden widgets. isVisibleTo drops those hidden themselves or by a
    // parent below the screen, which is how a card that is no longer displayed stops counting.
    template<typename T>
    QList<T*> visible(const QString& name) const
    {
        QList<T*> found;
        for (T* w : screen->sourcesSection()->findChildren<T*>(name))
            if (w->isVisibleTo(screen.get()))
                found << w;
        return found;
    }

    QTemporaryDir root;
};

TEST_F(FrameLibraryTest, TheLibraryIsNarrowedToTheFramesEntriesAndComesBackWhenTheLastGoes)
{
    libraryFolders();
    startServices({frame(QStringLiteral("home-1"))});
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    // Three is two photos from "photos" plus one from "photos2": a frame with no source entries of
    // its own gets the whole library.
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    EXPECT_EQ(screen->librarySection()->grid()->count(), 3);

    // Adding the same folder twice keeps one entry and one library folder.
    pickedFolder = photosDir();
    // The picker seam answers with pickedFolder, so both calls choose the same path without a
    // dialog.
    runTask(screen->_addSource(QStringLiteral("local_folder")));
    runTask(screen->_addSource(QStringLiteral("local_folder")));
    ASSERT_EQ(screen->frame().sourceConfigs.size(), 1);
    EXPECT_EQ(screen->frame().sourceConfigs[0].sourceId, "local:" + photosDir());
    EXPECT_EQ(stored(QStringLiteral("home-1"))->sourceConfigs.size(), 1);
    EXPECT_TRUE(stored(QStringLiteral("home-1"))->lastSettingsChangedAt.has_value());
    // Still the two folders from the preferences: the picked one was already among them, so
    // neither call appended it again.
    EXPECT_EQ(services->folderSource().folders().size(), 2);
    EXPECT_TRUE(prefs.store.getString(QStringLiteral("local_folders_config")).contains(photosDir()));
    EXPECT_EQ(libraryNames(), (QStringList{"chelsea.png", "coffee.png"})); // not photos2

    // A second AI entry is refused.
    runTask(screen->_addSource(QStringLiteral("ai_art")));
    runTask(screen->_addSource(QStringLiteral("ai_art")));
    EXPECT_EQ(notice(), "AI Generated already added");
    // The folder entry plus one AI entry; the refused second one left the list as it was.
    EXPECT_EQ(screen->frame().sourceConfigs.size(), 2);

    // Switched off: nothing; removed: everything again.
    const FrameSourceConfig local = screen->frame().sourceConfigs[0];
    // The folder entry is now off and the AI entry brings no photos, so nothing is left to show. A
    // disabled entry still counts as configuration: the frame does not fall back to the whole
    // library.
    runTask(screen->_toggleSourceEnabled(local));
    EXPECT_TRUE(screen->libraryImages().isEmpty());
    // Removing index 0 twice empties the list, because the remaining entry moves up: two entries,
    // then one, then none. With the last one gone the narrowing ends and all three photos return.
    runTask(screen->_removeSource(screen->frame().sourceConfigs[0]));
    runTask(screen->_removeSource(screen->frame().sourceConfigs[0]));
    EXPECT_TRUE(screen->frame().sourceConfigs.isEmpty());
    EXPECT_EQ(screen->libraryImages().size(), 3);
}

TEST_F(FrameLibraryTest, TheSectionShowsInheritedSourcesAndTheOverridesThatReplaceThem)
{
    startServices({frame(QStringLiteral("home-1"))});
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    SourcesSection* section = screen->sourcesSection();
    ASSERT_NE(section, nullptr);
    // The section is looked at only after the event loop has run, which gives it time to build its
    // widgets.
    settle(50);
    // Nothing configured: the empty state and the three add buttons.
    EXPECT_EQ(visible<QWidget>("sourcesEmpty").size(), 1);
    EXPECT_EQ(visible<QPushButton>("add_local_folder").size() + visible<QPushButton>("add_google_photos").size()
                  + visible<QPushButton>("add_ai_art").size(),
              3);

    // A configured folder source is inherited.
    services->folderSource().addFolder(FolderConfig(root.path()));
    // The folder was added directly at the service, not through the screen, so the screen is told
    // to read the manager again before its cards are checked.
    screen->_updateLibraryFromManager();
    settle(50);
    ASSERT_EQ(visible<QFrame>("inheritedCard").size(), 1);
    // value(0) yields null for an empty list, where [0] would be out of range; the ASSERT below
    // then ends the test cleanly.
    QToolButton* chip = visible<QToolButton>("inheritedTimeChip").value(0);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->text(), "Show: Anytime");
    EXPECT_EQ(chip->toolTip(), "Show: Anytime\nTap to customize");

    // Switching it off stores a disabled override and empties the library.
    visible<ToggleSwitch>("sourceSwitch").value(0)->click();
    // The click returns before the change is stored, so the test waits for the stored record and
    // only then reads the screen's copy.
    ASSERT_TRUE(waitFor([&] { return stored(QStringLiteral("home-1"))->sourceConfigs.size() == 1; }));
    EXPECT_EQ(notice(), services->folderSource().name() + " disabled for this frame");
    const FrameSourceConfig entry = screen->frame().sourceConfigs[0];
    // The id is a fixed word instead of a folder path: one entry stands in for the whole inherited
    // folder source.
    EXPECT_EQ(entry.sourceId, "local:override");
    EXPECT_FALSE(entry.enabled);
    settle(50);
    EXPECT_TRUE(visible<QFrame>("inheritedCard").isEmpty());
    EXPECT_EQ(visible<QLabel>("customizedBadge").size(), 1);
    ASSERT_EQ(visible<QToolButton>("resetButton").size(), 1);
    EXPECT_EQ(visible<QToolButton>("resetButton")[0]->toolTip(), "Reset to global defaults");

    // Pickers: a stored hint the pickers do not know marks none; "random" reads "Shuffle".
    FrameSourceConfig odd = entry;
    // Keeping the entry's sourceId makes withSourceConfig replace the override instead of adding a
    // second one; the single reset further down then leaves the list empty.
    odd.timeHint = QStringLiteral("weekends");
    odd.sortMode = SortMode::random;
    runTask(screen->_changeFrame(becomes(screen->frame().withSourceConfig(odd))));
    settle(50);
    // The chip falls back to "Anytime" for the unknown hint, while the picker below marks no
    // option at all. The two are checked separately because they treat the value differently.
    EXPECT_EQ(visible<QToolButton>("timeChip")[0]->text(), "Anytime");
    EXPECT_EQ(visible<QToolButton>("sortChip")[0]->text(), "Shuffle");
    QDialog* times = section->showSchedulePicker(odd);
    EXPECT_EQ(times->findChild<QLabel*>("pickerTitle")->text(), "When to show photos from this source?");
    for (QPushButton* option : times->findChildren<QPushButton*>())
        EXPECT_FALSE(option->property("selected").toBool());
    times->close();
    QDialog* sorts = section->showSortPicker(odd);
    EXPECT_EQ(sorts->findChild<QLabel*>("pickerTitle")->text(), "How to select photos from this source?");
    QStringList marked;
    // An option's text holds its label on the first line, so the part before the first line break
    // is what gets compared.
    for (QPushButton* option : sorts->findChildren<QPushButton*>())
        if (option->property("selected").toBool())
            marked << option->text().section('\n', 0, 0);
    EXPECT_EQ(marked, QStringList{"Shuffle"});
    sorts->close();

    // Reset: the inherited card is back.
    visible<QToolButton>("resetButton")[0]->click();
    ASSERT_TRUE(waitFor([&] { return screen->frame().sourceConfigs.isEmpty(); }));
    settle(50);
    EXPECT_EQ(visible<QFrame>("inheritedCard").size(), 1);

    // A time from the inherited picker: an enabled lru override.
    QDialog* inherited = section->showGlobalSchedulePicker(services->imageSources().getSource<MultiFolderSource>());
    EXPECT_EQ(inherited->findChild<QLabel*>("pickerTitle")->text(),
              "Customize \"" + services->folderSource().name() + "\" for this frame");
    EXPECT_EQ(inherited->findChild<QLabel*>("pickerSubtitle")->text(), "This will create a frame-specific override");
    // Index 3 is the fourth button in child order, and the "evening" check below pins down which
    // one that is. Adding or moving an option ahead of it means changing this index.
    inherited->findChildren<QPushButton*>()[3]->click();
    ASSERT_TRUE(waitFor([&] { return screen->frame().sourceConfigs.size() == 1; }));
    EXPECT_TRUE(screen->frame().sourceConfigs[0].enabled);
    EXPECT_EQ(screen->frame().sourceConfigs[0].timeHint, "evening");
    EXPECT_EQ(notice(), services->folderSource().name() + " customized for this frame");

    // An AI entry with no AI source configured: a remove cross, no badge.
    runTask(screen->_addSource(QStringLiteral("ai_art")));
    settle(50);
    // The one remove button belongs to the AI entry. The folder override offers a reset instead,
    // since an inherited source stands behind it.
    EXPECT_EQ(visible<QToolButton>("removeButton").size(), 1);
    EXPECT_EQ(visible<QLabel>("customizedBadge").size(), 1); // the local override's only
}

TEST_F(FrameLibraryTest, FramingThroughTheInAppServerStoresThePinAndShowsTheBadge)
{
    libraryFolders();
    startServices({frame(QStringLiteral("home-1"))});
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    // Copied out as a string, so the later comparison does not depend on the library list staying
    // unchanged while the photo is framed.
    const QString path = *screen->libraryImages()[0].localPath;

    runTask(screen->_frameImage(path));
    EXPECT_EQ(screen->statusMessage(), "✓ Framed");
    EXPECT_EQ(notice(), "Framed - will show on next check-in");
    EXPECT_EQ(stored(QStringLiteral("home-1"))->pinnedImagePath, path);
    LocalPhotoGrid* grid = screen->librarySection()->grid();
    // The pin is stored but the frame has not checked in yet, so the tile says "waiting".
    EXPECT_EQ(grid->tile(0).framed, LocalPhotoGrid::Tile::Framed::waiting);
    // Hovering offers "Edit" and "Unframe".
    const QList<LocalPhotoGrid::HoverAction> actions = grid->hoverActions(0);
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[1].label, "Unframe");

    runTask(screen->_unframeImage());
    EXPECT_EQ(screen->statusMessage(), "✓ Rotation resumed");
    EXPECT_EQ(notice(), "Rotation resumed");
    EXPECT_FALSE(stored(QStringLiteral("home-1"))->pinnedImagePath.has_value());
}

TEST_F(FrameLibraryTest, OnePhotoIsProcessedAndSentToTheFramesAccessPoint)
{
    libraryFolders();
    FrameConfig hall = standaloneFrame();
    startServices({hall});
    // Scripted before the screen opens, because the first connection check already asks the access
    // point who it is.
    onAccessPoint(QString::fromLatin1(kApSsid));
    framePeer.answerOnce("POST", "/upload", HttpAnswer::json("{}"));
    openScreen(hall);
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    const TaveloImageInfo photo = screen->libraryImages()[0];

    // "✓ Sent!" is cleared after clearAfterSentMs, 10 ms in this fixture, and is gone once the
    // transfer has ended. A 1 ms probe therefore collects each status as it changes, skipping
    // repeats.
    QStringList statuses;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (statuses.isEmpty() || statuses.back() != screen->statusMessage())
            statuses << screen->statusMessage();
    });
    probe.start(1);
    // "Send" on the tile, twice: the second is ignored while the first runs.
    LocalPhotoGrid* grid = screen->transferSection()->grid();
    ASSERT_EQ(grid->hoverActions(0).value(1).label, "Send");
    // The arguments are tile 0 and action 1, the "Send" checked just above. Both calls come before
    // the event loop runs again, so the second meets a transfer already under way.
    grid->onHoverAction(0, 1);
    grid->onHoverAction(0, 1);
    // A real panel conversion: the guard is wide for unoptimised and sanitizer builds.
    ASSERT_TRUE(waitFor([&] { return !screen->isTransferring(); }, 120000));
    probe.stop();

    const QList<RecordedRequest> uploads = framePeer.requestsTo(QStringLiteral("/upload"));
    ASSERT_EQ(uploads.size(), 1);
    // The expected id is read from the test clock after the send, so this holds only while that
    // clock has not moved since the id was made.
    const QByteArray id = QByteArray::number(clock.now().toMSecsSinceEpoch());
    EXPECT_EQ(uploads[0].header("X-Image-ID"), id);
    EXPECT_EQ(uploads[0].header("X-Orientation"), "portrait");
    EXPECT_FALSE(uploads[0].header("X-Thumbnail").isEmpty());
    const MultipartPart* file = uploads[0].part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, id + ".bin");
    // The same number the scripted access point reports as binary_size, onAccessPoint's default.
    EXPECT_EQ(file->body.size(), 960000);
    EXPECT_TRUE(statuses.contains("✓ Sent!"));
    EXPECT_TRUE(screen->statusMessage().isEmpty());
    ASSERT_EQ(stored(hall.id)->syncedImages.size(), 1);
    EXPECT_EQ(stored(hall.id)->syncedImages[0].originalPath, *photo.localPath);

    // A refusal is a failure.
    framePeer.answerOnce("POST", "/upload", HttpAnswer::text("no", 500));
    QString failure;
    grid->onHoverAction(0, 1);
    // The failure text is cleared again after a while, so the predicate keeps a copy the moment it
    // sees one instead of reading the status after the wait.
    ASSERT_TRUE(waitFor(
        [&] {
            if (screen->statusMessage().startsWith("✗"))
                failure = screen->statusMessage();
            return !failure.isEmpty();
        },
        30000));
    EXPECT_EQ(failure, "✗ Upload failed: 500");
    // Still the one record from the first send: a refused upload adds nothing.
    EXPECT_EQ(stored(hall.id)->syncedImages.size(), 1);
}

TEST_F(FrameLibraryTest, AFrameStillDrawingAfterTheTimeOutCountsAsSentButIsNotRecorded)
{
    libraryFolders();
    FrameConfig hall = standaloneFrame();
    startServices({hall});
    onAccessPoint(QString::fromLatin1(kApSsid));
    // The frame takes the upload and answers long after the send's time-out.
    HttpAnswer late = HttpAnswer::json("{}");
    // Ten minutes against a send time-out of 1.5 seconds, so the time-out is certain to come
    // first.
    late.delayMs = 600000;
    framePeer.answerOnce("POST", "/upload", late);
    // Must be set before openScreen: seams() copies the value into the screen's timings there, and
    // a later change would not reach the screen.
    sendTimeoutMs = 1500;
    openScreen(hall);
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    // The arrival's look at the photos on the frame ends with a "✓" of its own.
    ASSERT_TRUE(waitFor([&] { return screen->statusMessage() == "✓ Frame empty - list cleared"; }));
    ConnectionDetector& detector = services->connectionDetector();

    // Every status the screen shows, with whether polling was paused as it showed.
    QList<std::pair<QString, bool>> shown;
    // Recorded from the signal and not by a timer, because the pause has to be read at the instant
    // the status appears: polling resumes 50 ms after a time-out here. For a repeated text the
    // first reading is kept.
    QObject::connect(screen.get(), &FrameDetailScreen::transferStateChanged, screen.get(), [&] {
        if (shown.isEmpty() || shown.back().first != screen->statusMessage())
            shown.append({screen->statusMessage(), detector.isPaused()});
    });
    screen->transferSection()->grid()->onHoverAction(0, 1);
    // The On Frame list's sync may say "✓ Frame empty" meanwhile: the send's own word is awaited.
    const auto sendEnded = [&] {
        // The whole list is searched, since another status may already have followed the one that
        // ended the send.
        for (const auto& [text, paused] : shown)
            if (text.startsWith("✓ Sent") || text.startsWith("✗"))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(sendEnded, 120000));
    std::optional<std::pair<QString, bool>> sending, ended;
    // Stopping at the first ending leaves `sending` with the last "Sending..." before it, so both
    // readings belong to the same send.
    for (const auto& entry : shown) {
        if (entry.first == "Sending...")
            sending = entry;
        if (entry.first.startsWith("✓ Sent") || entry.first.startsWith("✗")) {
            ended = entry;
            break;
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->first, "✓ Sent! Frame is still rendering...");
    ASSERT_TRUE(sending);
    EXPECT_TRUE(sending->second) << "polling waits while the photo is sent";
    EXPECT_TRUE(ended->second) << "and while the frame draws";
    EXPECT_FALSE(screen->isTransferring());
    // The pause outlives the transfer: isTransferring is already false above, and polling comes
    // back shortly after.
    ASSERT_TRUE(waitFor([&] { return !detector.isPaused(); }, 30000));
    EXPECT_TRUE(stored(hall.id)->syncedImages.isEmpty());
}

TEST_F(FrameLibraryTest, NothingIsSentToAnotherFramesAccessPoint)
{
    libraryFolders();
    FrameConfig hall = standaloneFrame();
    startServices({hall});
    onAccessPoint(QStringLiteral("Tavelo-FFFFFF"));
    openScreen(hall);
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    // runTask waits for the whole selection, so the status read next is its final word. "Hall" in
    // that text is the frame's name from standaloneFrame.
    runTask(screen->_selectLibraryImage(screen->libraryImages()[0]));
    EXPECT_EQ(screen->statusMessage(),
              "✗ This computer is connected to a different frame (Tavelo-FFFFFF). Connect to Hall and try again.");
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/upload")).isEmpty());
}

TEST_F(FrameLibraryTest, AnUndecodableFileIsConvertedOnceAndKeepsThePlaceholder)
{
    libraryFolders();
    // The extension gets the file listed, making four images, but its bytes are no picture, so it
    // fails only when decoded.
    QFile broken(photosDir() + "/broken.jpg");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();
    startServices({frame(QStringLiteral("home-1"))});
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 4; }));
    TaveloImageInfo bad;
    for (const TaveloImageInfo& p : screen->libraryImages())
        if (p.localPath->endsWith("broken.jpg"))
            bad = p;
    // The first request has nothing to return yet; it starts the conversion whose failure is
    // awaited next.
    ASSERT_FALSE(screen->_libraryThumbnail(bad).has_value());
    ASSERT_TRUE(waitFor([&] {
        return logged("[FrameDetail] Thumbnail conversion failed for " + *bad.localPath + ": "
                      + "The image could not be decoded")
               || lines.filter("conversion failed").size() == 1;
    }));
    // Each further request gets 30 ms of event loop, enough for a retry to start and show up as a
    // second log line.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(screen->_libraryThumbnail(bad).has_value());
        settle(30);
    }
    EXPECT_EQ(lines.filter("conversion failed").size(), 1);
    // A good file gets its picture.
    ASSERT_TRUE(waitFor([&] {
        // Asking again is the way to poll: the first request starts the conversion and a later one
        // returns the finished picture.
        for (const TaveloImageInfo& p : screen->libraryImages())
            if (p.localPath->endsWith("coffee.png"))
                return screen->_libraryThumbnail(p).has_value();
        return false;
    }));
}

TEST_F(FrameLibraryTest, TheRemoteLibraryAddsTheFramesSmartAlbumsAndSharesOneThumbnailRequest)
{
    FrameConfig hall = frame(QStringLiteral("home-1"));
    hall.sourceConfigs = {FrameSourceConfig::smartAlbum("7", "Beach"), FrameSourceConfig::smartAlbum("8", "Dogs"),
                          FrameSourceConfig::localFolder("photos", "/photos")};
    startServices({hall}, true);
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"({"sources":[]})"));
    // Of these, a.jpg lies in the frame's folder and c.jpg does not, as "/photos2" merely starts
    // like "/photos". Album 7 adds sea.jpg and album 8 fails, so 1 + 1 + 0 gives the two images
    // expected below.
    remote.answer("GET", "/admin/api/images", HttpAnswer::json(R"({"images":[
        {"id":"a.jpg","source":"local","local_path":"/photos/a.jpg"},
        {"id":"c.jpg","source":"local","local_path":"/photos2/c.jpg"}]})"));
    remote.answer("GET", "/admin/api/smart_albums/7/images",
                  HttpAnswer::json(R"({"images":[{"path":"/albums/sea.jpg","filename":"sea.jpg"}]})"));
    remote.answer("GET", "/admin/api/smart_albums/8/images", HttpAnswer::text("down", 500));
    remote.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(QByteArray(), "image/jpeg", 404));
    openScreen(*services->frames().getFrame(hall.id));
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 2; }));
    EXPECT_EQ(screen->libraryImages()[0].localPath, "/photos/a.jpg");
    EXPECT_EQ(screen->libraryImages()[1].source, "smart_album");
    EXPECT_EQ(screen->libraryImages()[1].localPath, "/albums/sea.jpg");
    // A failing album costs only its own photos and one log line; the folder and the other album
    // still load.
    EXPECT_EQ(lines.filter("[FrameDetail] Error loading smart album 8: ").size(), 1);

    // Two tiles of one photo: one request, under the versioned key.
    const TaveloImageInfo photo = screen->libraryImages()[0];
    // Counted per path, because the screen's own tiles may ask for other photos' thumbnails at the
    // same time.
    const auto askedFor = [&](const QString& path) {
        int n = 0;
        for (const RecordedRequest& r : remote.requestsTo(QStringLiteral("/admin/api/thumbnail")))
            n += r.query.queryItemValue("path", QUrl::FullyDecoded) == path ? 1 : 0;
        return n;
    };
    screen->_libraryThumbnail(photo);
    screen->_libraryThumbnail(photo);
    // Not asserted straight away, so that on failure the requests the server did receive are
    // listed before the test stops.
    const bool asked = waitFor([&] { return askedFor("/photos/a.jpg") > 0; });
    if (!asked)
        for (const RecordedRequest& r : remote.requests())
            ADD_FAILURE() << r.method.toStdString() << " " << r.path.toStdString() << "?"
                          << r.query.toString().toStdString();
    ASSERT_TRUE(asked);
    // Gives a second request for the same photo time to arrive; without the pause a count of one
    // would prove little.
    settle(100);
    const int forPhoto = askedFor("/photos/a.jpg");
    EXPECT_EQ(forPhoto, 1);

    // A failed reload keeps the library.
    remote.answer("GET", "/admin/api/images", HttpAnswer::text("down", 500));
    runTask(screen->_loadLibraryImages());
    EXPECT_EQ(screen->libraryImages().size(), 2);
    EXPECT_EQ(lines.filter("[FrameDetail] Error loading remote sources/images: ").size(), 1);
    // The loading flag has to drop after a failure too, or the screen would go on showing a load
    // that has ended.
    EXPECT_FALSE(screen->isLoadingRemote());
}

TEST(FramePhotoSenderTest, CustomSettingsChooseThePhotoOrGraphicValuesAndAnAiCopyIsUncropped)
{
    DefaultEnhancements defaults;
    ImageEnhancementSettings settings;
    settings.saturationPercent = 20;
    settings.applyAutoLevels = true;
    CropParameters crop;
    crop.x = 10;
    crop.y = 10;
    crop.width = 100;
    crop.height = 100;
    crop.originalWidth = 400;
    crop.originalHeight = 300;
    settings.portraitCrop = crop;

    // With the custom switch off there are no arguments at all, even though the settings hold an
    // edit and a crop.
    EXPECT_FALSE(libraryProcessingArguments(settings, false, false, defaults, false).has_value());

    const auto photo = libraryProcessingArguments(settings, true, false, defaults, false);
    ASSERT_TRUE(photo.has_value());
    EXPECT_TRUE(photo->applyAutoLevels);
    // The test sets neither paletteMapping nor errorDiffusion, so these are default values for
    // photo mode; graphic mode below gives 0.0 and 0.45 from the same settings.
    EXPECT_DOUBLE_EQ(photo->paletteMapping, 0.3);
    EXPECT_DOUBLE_EQ(photo->errorDiffusion, 0.9);
    EXPECT_TRUE(photo->customCrop.has_value());

    settings.processingMode = ImageProcessingMode::graphic;
    const auto graphic = libraryProcessingArguments(settings, true, false, defaults, false);
    // The settings still ask for auto levels; graphic mode overrides that.
    EXPECT_FALSE(graphic->applyAutoLevels);
    EXPECT_DOUBLE_EQ(graphic->paletteMapping, 0.0);
    EXPECT_DOUBLE_EQ(graphic->errorDiffusion, 0.45);

    // Only the last argument differs from the call before, so the missing crop comes from the AI
    // copy alone.
    EXPECT_FALSE(libraryProcessingArguments(settings, true, false, defaults, true)->customCrop.has_value());

    // A named AI copy that is missing: the loaded photo.
    settings.aiEnhancedPath = QStringLiteral("/nowhere/ai.png");
    // The path does not exist, so the bytes passed in are used, and aiCopyMissing tells the caller
    // that a named copy was not found.
    const ProcessingInput input = processingInput("loaded", settings);
    EXPECT_EQ(input.bytes, "loaded");
    EXPECT_TRUE(input.aiCopyMissing);
    EXPECT_FALSE(input.usingAiCopy);
}

} // namespace

namespace {

// A picture of the screen for review, written only when TAVELO_SHOT_DIR names a folder.
TEST_F(FrameLibraryTest, ScreenshotForReview)
{
    const QString dir = qEnvironmentVariable("TAVELO_SHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "TAVELO_SHOT_DIR not set";
    libraryFolders();
    sources.addSource(std::make_shared<ConfiguredSource>());
    startServices({frame(QStringLiteral("home-1"))});
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    screen->resize(1100, 1000);
    ASSERT_TRUE(waitFor([&] { return screen->libraryImages().size() == 3; }));
    const QList<TaveloImageInfo> photos = screen->libraryImages();
    ImageEnhancementSettings edited;
    edited.saturationPercent = 30;
    // Gives the second photo stored edits, so that the picture includes a tile with settings of
    // its own.
    runTask(services->settingsStore().storeFor(photos[1])->updateSettings(photos[1].source, photos[1].id, edited));
    runTask(screen->_frameImage(*photos[0].localPath));
    screen->_overrideGlobalSource(services->imageSources().getSource<MultiFolderSource>(), std::nullopt,
                                  QStringLiteral("evening"));
    // The override is started without runTask, so its entry is awaited here.
    ASSERT_TRUE(waitFor([&] { return screen->frame().sourceConfigs.size() == 1; }));
    screen->setStatusMessage(QString());
    // The result is ignored on purpose: if a thumbnail does not arrive in time, the picture is
    // still taken.
    waitFor([&] {
        bool all = true;
        // The thumbnail call stands left of the &&, so every photo is asked for in each round. The
        // other way round, the first missing one would short-circuit the rest.
        for (const TaveloImageInfo& p : screen->libraryImages())
            all = screen->_libraryThumbnail(p).has_value() && all;
        return all;
    });
    settle(300);
    screen->grab().save(dir + "/issue-36-home-frame.png");
    // The hovered tile.
    LocalPhotoGrid* grid = screen->librarySection()->grid();
    // A move without buttons reads as hovering. It goes to the viewport because a scroll area
    // receives its mouse events there, and sendEvent delivers at once without taking ownership, so
    // a local event is enough.
    QMouseEvent move(QEvent::MouseMove, grid->tileRect(0).center(),
                     grid->viewport()->mapToGlobal(grid->tileRect(0).center()), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(grid->viewport(), &move);
    settle(100);
    screen->grab().save(dir + "/issue-36-hover.png");
}

} // namespace

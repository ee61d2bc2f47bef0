// Photos dropped on the Photos page: which files the strip takes, their
// thumbnails, and the one-by-one upload to a loopback remote server that
// records every file it receives.

#include "tavelo_desktop/screens/image_sources/dropped_photos_strip.h"
#include "tavelo_desktop/screens/image_sources/upload_folder_dialog.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tests/desktop/screens/image_sources/image_sources_test_fixture.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/photo_fixtures.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/test_photos.h"
#include "tests/support/widget_look.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::waitFor;

// Takes photos from the drop to the server: handleDroppedFiles picks the files, thumbnails arrive
// later, and uploadDroppedPhotos sends the files one by one. The first fixture hosts the strip
// alone; its Host lambdas read plain fields, so a test changes the mode, the server or the folder
// answer by setting a field, and refresh() shows the new state. The second fixture puts the strip
// on the whole page, with drop events, a ServerProvider and the real folder dialog where a test
// needs them. There the screen has to be released before the provider.
QByteArray photoBytes(const char* name)
{
    QFile file(QString::fromStdString(testing::testPhotoPath(name).string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DroppedPhotosTest : public ::testing::Test
{
protected:
    DroppedPhotosTest()
    {
        theme::loadResourceFonts();
        theme::applyTheme(*qApp);
        reach = std::make_unique<testing::RemoteServerReach>(server);
        client = reach->handle;
        // Runs once per uploaded file. It uses strip, which is assigned further down but before a
        // test can start an upload.
        server.handle("POST", "/admin/api/upload", [this](const RecordedRequest& request) {
            progressSeen << strip->uploadProgress();
            // The hook runs while the upload waits for this answer, the moment to look at the
            // strip in its busy state.
            if (onUpload)
                onUpload(request);
            const QString name = request.query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded);
            if (failing.contains(name))
                return HttpAnswer::text("disk full", 507);
            return HttpAnswer::json(R"({"ok": true})");
        });
        window.resize(1100, 260);
        auto* layout = new QVBoxLayout(&window);
        DroppedPhotosStrip::Host host;
        // These read the fixture's fields when called, so a test can change them after the strip
        // is built; the strip is not told and needs refresh() or a new drop.
        host.isRemoteMode = [this] { return remote; };
        host.remoteServer = [this]() -> std::shared_ptr<ServerHandle> { return remote ? serverToUse : nullptr; };
        host.remoteSources = [this] { return sources; };
        host.reloadLibrary = [this]() -> QCoro::Task<> {
            ++reloads;
            co_return;
        };
        host.chooseFolder = [this](QWidget*, QList<ImageSourceConfig> offered) -> QCoro::Task<std::optional<QString>> {
            // Keeps what the strip offered and answers at once with folderChoice; nullopt there
            // would mean a dismissed choice.
            offeredSources = offered;
            std::optional<QString> answer = folderChoice;
            co_return answer;
        };
        strip = new DroppedPhotosStrip(host, &window);
        layout->addWidget(strip);
        layout->addStretch(1);
        window.show();
        serverToUse = client;
    }

    QString file(const QString& name, const QByteArray& bytes)
    {
        // A second call with the same name overwrites the first file. The file is closed when out
        // leaves scope, before the caller gets to use the path.
        const QString path = dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }
    QList<QUrl> urls(const QStringList& paths)
    {
        QList<QUrl> list;
        for (const QString& path : paths)
            list << QUrl::fromLocalFile(path);
        return list;
    }
    QStringList names() const
    {
        QStringList list;
        for (const auto& photo : strip->photos())
            list << photo->name;
        return list;
    }
    QString label(const QString& name) const { return strip->findChild<QLabel*>(name)->text(); }
    bool showing(const QString& name) const
    {
        QWidget* widget = strip->findChild<QWidget*>(name);
        // isVisibleTo leaves the window's own visibility out of the question, so what counts is
        // whether the strip hides the widget. A missing widget counts as hidden.
        return widget && widget->isVisibleTo(&window);
    }
    QString notice() const
    {
        const WindowNoticeHost* host = WindowNoticeHost::find(&window);
        // A dismissed notice reads as empty, which lets a test prove that no new one came.
        return host && host->isShowing() ? host->text() : QString();
    }
    // Settled means decided either way, with a picture or a failure. With no photos it is true at
    // once.
    bool thumbnailsSettled() const
    {
        for (const auto& photo : strip->photos())
            if (photo->picture.isNull() && !photo->thumbnailFailed)
                return false;
        return true;
    }
    // Three photos a, b and c, with b refused by the server.
    void dropThree()
    {
        // The contents are PNG under .jpg names, which works because files are chosen by extension
        // and uploaded as they are.
        strip->handleDroppedFiles(urls({file(QStringLiteral("a.jpg"), photoBytes("coffee.png")),
                                        file(QStringLiteral("b.jpg"), photoBytes("chelsea.png")),
                                        file(QStringLiteral("c.jpg"), photoBytes("motorcycle_left.png"))}));
        ASSERT_TRUE(waitFor([&] { return thumbnailsSettled(); }));
    }

    QTemporaryDir dir;
    QWidget window;
    TestHttpPeer server;
    std::unique_ptr<testing::RemoteServerReach> reach;
    std::shared_ptr<ServerHandle> client;
    std::shared_ptr<ServerHandle> serverToUse;
    DroppedPhotosStrip* strip = nullptr;
    bool remote = true;
    QList<ImageSourceConfig> sources{ImageSourceConfig{QStringLiteral("src-1"),
                                                       QStringLiteral("local_folder"),
                                                       QStringLiteral("Holidays"),
                                                       QStringLiteral("/srv/holidays"),
                                                       {},
                                                       12}};
    QList<ImageSourceConfig> offeredSources;
    std::optional<QString> folderChoice = QStringLiteral("src-1");
    // The upload handler refuses the names listed here with a 507; by default that is the middle
    // one of dropThree().
    QStringList failing{QStringLiteral("b.jpg")};
    QList<int> progressSeen;
    std::function<void(const RecordedRequest&)> onUpload;
    int reloads = 0;
};

TEST_F(DroppedPhotosTest, TakesPhotoFilesOnlyAndEachDropReplacesTheLast)
{
    testing::LogRecorder log;
    // A folder with a photo's extension, so the name alone must not be enough.
    QDir(dir.path()).mkdir(QStringLiteral("album.jpg"));
    const QString photo = file(QStringLiteral("Beach.JPG"), photoBytes("coffee.png"));
    // Seven addresses go in and two stay, both the same photo. The others fall out for their
    // extension, for having none, for being a folder, for not existing and for not being local.
    // Beach.JPG shows that upper case is accepted.
    strip->handleDroppedFiles(
        urls({photo, file(QStringLiteral("notes.txt"), "text"), file(QStringLiteral("README"), "text"),
              dir.filePath(QStringLiteral("album.jpg")), dir.filePath(QStringLiteral("missing.jpg")), photo})
        << QUrl(QStringLiteral("http://127.0.0.1:9/remote.jpg")));
    EXPECT_EQ(names(), (QStringList{"Beach.JPG", "Beach.JPG"})) << "a file dropped twice is listed twice";
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(label(QStringLiteral("readyLine")), QStringLiteral("2 photos ready"));
    EXPECT_EQ(notice(), QStringLiteral("Received 2 photos! Select a folder to upload."));
    EXPECT_EQ(WindowNoticeHost::find(&window)->dismissAfterMs(), 3000);
    // Two log lines, since the duplicate is logged as well.
    EXPECT_EQ(log.count(QStringLiteral("[DropZone] Received: ") + photo + QStringLiteral(" (0.45 MB)")), 2)
        << log.all().toStdString();

    // The thumbnail: 150 px wide JPEG, made off the page's thread.
    ASSERT_TRUE(waitFor([&] { return thumbnailsSettled(); }));
    // Decoded as JPG although the dropped bytes are PNG: the thumbnail is encoded anew rather than
    // copied.
    const QImage thumbnail = QImage::fromData(strip->photos()[0]->thumbnail, "JPG");
    EXPECT_EQ(thumbnail.width(), 150);
    EXPECT_FALSE(strip->tile(0)->findChild<Spinner*>()->isVisible());

    // Only unsupported files: the strip empties, and says nothing.
    WindowNoticeHost::find(&window)->dismiss();
    strip->handleDroppedFiles(urls({file(QStringLiteral("other.txt"), "x")}));
    EXPECT_TRUE(strip->photos().isEmpty());
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(notice(), QString());
}

TEST_F(DroppedPhotosTest, TheTotalSizeAndAPhotoWithoutAThumbnail)
{
    // One byte under 1 MB: 1048575 / 1024 is 1023.999, which rounds to 1024 KB. The unit follows
    // from the bytes, not from the rounded figure.
    strip->handleDroppedFiles(urls({file(QStringLiteral("big.jpg"), QByteArray(1'048'575, 'x'))}));
    EXPECT_EQ(label(QStringLiteral("totalSize")), QStringLiteral("Total: 1024 KB"));
    // Not a picture at all: the broken-picture mark, not a spinner for ever.
    ASSERT_TRUE(waitFor([&] { return strip->photos()[0]->thumbnailFailed; }));
    // The flag may be set before the tile has caught up; a turn of the event loop lets it drop the
    // spinner.
    QCoreApplication::processEvents();
    EXPECT_FALSE(strip->tile(0)->findChild<Spinner*>()->isVisible());

    // 1048576 + 0 bytes is exactly 1 MB, where the unit changes. The empty file is taken too and
    // adds nothing.
    strip->handleDroppedFiles(urls({file(QStringLiteral("bigger.jpg"), QByteArray(1'048'576, 'x')),
                                    file(QStringLiteral("empty.png"), QByteArray())}));
    EXPECT_EQ(label(QStringLiteral("totalSize")), QStringLiteral("Total: 1.0 MB"));
}

TEST_F(DroppedPhotosTest, TheUploadButtonNeedsARemoteServerWithSources)
{
    remote = false;
    // Local mode: the hint takes the button's place.
    strip->handleDroppedFiles(urls({file(QStringLiteral("a.jpg"), photoBytes("coffee.png"))}));
    EXPECT_TRUE(showing(QStringLiteral("uploadNeedsServer")));
    EXPECT_EQ(label(QStringLiteral("uploadNeedsServer")),
              QStringLiteral("Connect to a remote server to upload photos"));
    EXPECT_FALSE(showing(QStringLiteral("uploadDropped")));

    remote = true;
    sources.clear();
    // Remote but without a source there is nothing to upload into, so neither the hint nor the
    // button shows. The fields changed silently, hence refresh().
    strip->refresh();
    EXPECT_FALSE(showing(QStringLiteral("uploadNeedsServer")));
    EXPECT_FALSE(showing(QStringLiteral("uploadDropped")));

    ImageSourceConfig another;
    another.id = QStringLiteral("s");
    another.name = QStringLiteral("S");
    sources << another;
    strip->refresh();
    EXPECT_TRUE(showing(QStringLiteral("uploadDropped")));
    EXPECT_EQ(strip->findChild<QPushButton*>(QStringLiteral("uploadDropped"))->text(),
              QStringLiteral("Upload to Remote Folder"));
}

TEST_F(DroppedPhotosTest, UploadsOneByOneMarksEachFileAndReloadsTheLibrary)
{
    dropThree();
    // Called from the server's handler, so the checks run in the middle of the upload.
    // failing.size() is 1 in the first round and 0 in the second, which keeps them to the first.
    onUpload = [&](const RecordedRequest& request) {
        if (request.query.queryItemValue(QStringLiteral("filename")) == QStringLiteral("b.jpg")
            && failing.size() == 1) {
            auto* button = strip->findChild<QPushButton*>(QStringLiteral("uploadDropped"));
            EXPECT_EQ(button->text(), QStringLiteral("Uploading..."));
            EXPECT_FALSE(button->isEnabled());
            EXPECT_FALSE(strip->findChild<QToolButton*>(QStringLiteral("clearDropped"))->isEnabled());
            // b.jpg is the second of three, so one file is done: 1 / 3 gives 33%.
            EXPECT_EQ(label(QStringLiteral("uploadPercent")), QStringLiteral("33%"));
            testing::saveScreenShot(window, QStringLiteral("dropped_photos_uploading"));
        }
    };
    strip->findChild<QPushButton*>(QStringLiteral("uploadDropped"))->click();
    // Both parts are needed: isUploading() may still be false right after the click, and the third
    // request arrives before its answer ends the upload.
    ASSERT_TRUE(waitFor([&] { return server.requestCount() == 3 && !strip->isUploading(); }));
    EXPECT_EQ(offeredSources.size(), 1);
    // Rounded shares of the files done before: 0 / 3, 1 / 3 = 33 and 2 / 3 = 66.7, so 67. The
    // refused b.jpg counts as done here.
    EXPECT_EQ(progressSeen, (QList<int>{0, 33, 67})) << "one file at a time";
    EXPECT_EQ(strip->uploadProgress(), 100);

    const QStringList files{"a.jpg", "b.jpg", "c.jpg"};
    const QList<QByteArray> bytes{photoBytes("coffee.png"), photoBytes("chelsea.png"),
                                  photoBytes("motorcycle_left.png")};
    for (int i = 0; i < 3; ++i) {
        const RecordedRequest& request = server.requests()[i];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, QStringLiteral("/admin/api/upload"));
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("source_id")), QStringLiteral("src-1"));
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("filename")), files[i]);
        EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(request.body == bytes[i]) << "the file's bytes unchanged";
    }
    // The entries are pointers, so the checks after the second upload see the same photos in their
    // new state.
    const auto& photos = strip->photos();
    EXPECT_TRUE(photos[0]->uploaded && !photos[0]->error);
    EXPECT_FALSE(photos[1]->uploaded);
    EXPECT_EQ(photos[1]->error, QStringLiteral("Failed to upload photo: disk full"));
    EXPECT_TRUE(photos[2]->uploaded);
    EXPECT_EQ(notice(), QStringLiteral("Uploaded 2 photos, 1 failed"));
    EXPECT_EQ(WindowNoticeHost::find(&window)->current()->kind, Notice::Kind::caution);
    // One reload for the whole batch, not one per photo that arrived.
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(names(), files) << "the list stays after an upload";
    testing::saveScreenShot(window, QStringLiteral("dropped_photos_after_upload"));

    // Again: every file goes, and the one that arrives now loses its red mark.
    failing.clear();
    server.clearRequests();
    // Called directly, which skips the folder choice. Photos already marked uploaded are sent
    // again, so three requests come.
    runTask(strip->uploadDroppedPhotos(QStringLiteral("src-1")));
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_TRUE(photos[1]->uploaded);
    EXPECT_FALSE(photos[1]->error.has_value());
    EXPECT_EQ(notice(), QStringLiteral("Uploaded 3 photos successfully!"));
    EXPECT_EQ(WindowNoticeHost::find(&window)->current()->kind, Notice::Kind::success);
    EXPECT_EQ(reloads, 2);
}

TEST_F(DroppedPhotosTest, NoFileArrivingMeansNoReload)
{
    dropThree();
    // With 0 of 3 arrived the library has not changed, so reloadLibrary must not run.
    failing = QStringList{"a.jpg", "b.jpg", "c.jpg"};
    runTask(strip->uploadDroppedPhotos(QStringLiteral("src-1")));
    EXPECT_EQ(notice(), QStringLiteral("Uploaded 0 photos, 3 failed"));
    EXPECT_EQ(reloads, 0);

    // Without a server nothing starts; the in-process server takes no uploads.
    server.clearRequests();
    // From here the remoteServer lambda returns null, the first way of having no server.
    remote = false;
    runTask(strip->uploadDroppedPhotos(QStringLiteral("src-1")));
    EXPECT_EQ(notice(), QStringLiteral("Not connected to remote server"));
    int disposed = 0;
    // The second way: a handle exists and the host claims remote mode, but the handle comes from a
    // provider running its local server.
    ServerProvider::Options standalone;
    standalone.localFactory = [&disposed](ServerProvider::WakeCallback, FrameManager*) {
        return std::make_unique<FakeLocalServer>(&disposed, false);
    };
    ServerProvider local(standalone);
    runTask(local.initialize({}, nullptr));
    runTask(local.setStandalone());
    server.clearRequests();
    remote = true;
    serverToUse = testing::handleOver(local);
    runTask(strip->uploadDroppedPhotos(QStringLiteral("src-1")));
    EXPECT_EQ(notice(), QStringLiteral("Not connected to remote server"));
    EXPECT_EQ(server.requestCount(), 0);
    // Gives the handle back while the provider it came from still exists; the fixture's field
    // would outlive it.
    serverToUse.reset();
}

TEST_F(DroppedPhotosTest, CameraRawAndHeicThumbnailsComeThroughTheProcessor)
{
    QStringList paths{file(QStringLiteral("shot.DNG"), test::tinyDng())};
    // x * 4 reaches 63 * 4 = 252 and stays within the 0 to 255 of a colour channel. Without a
    // result from heicOf the test goes on with the DNG alone.
    const QByteArray heic = test::heicOf(test::makeImage(64, 48, [](int x, int) { return QColor(x * 4, 80, 160); }));
    if (!heic.isEmpty())
        paths << file(QStringLiteral("phone.heic"), heic);
    strip->handleDroppedFiles(urls(paths));
    ASSERT_TRUE(waitFor([&] { return thumbnailsSettled(); }, 20000));
    for (const auto& photo : strip->photos()) {
        EXPECT_FALSE(photo->thumbnailFailed) << photo->name.toStdString();
        // The width is 150 even for the 64 px wide HEIC, so small pictures are scaled up.
        EXPECT_EQ(photo->picture.width(), 150) << photo->name.toStdString();
    }
}

// Adds nothing of its own; the shared fixture brings open(), screen and photoFolder(), and the
// name groups the page tests.
class DroppedOnThePageTest : public testing::ImageSourcesFixture
{};

TEST_F(DroppedOnThePageTest, FilesDroppedOnThePageFillTheStripUnderThePanels)
{
    theme::loadResourceFonts();
    theme::applyTheme(*qApp);
    // Opened without a provider, so the page is in local mode and the strip shows its hint.
    open();
    auto* strip = screen->droppedPhotosStrip();
    ASSERT_NE(strip, nullptr);
    EXPECT_FALSE(strip->isVisible());
    const QString folder = photoFolder(QStringLiteral("drop"), 3);
    // The events keep a pointer to the data without owning it, so it has to live until both are
    // sent.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder + QStringLiteral("/p0.jpg")),
                  QUrl::fromLocalFile(folder + QStringLiteral("/p1.jpg")), QUrl::fromLocalFile(folder)});
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // As a drag does it: the page is entered first, then dropped on.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(screen.get(), &enter);
    EXPECT_TRUE(screen->isDragging());
    QCoreApplication::sendEvent(screen.get(), &drop);
    EXPECT_FALSE(screen->isDragging());
    ASSERT_EQ(strip->photos().size(), 2) << "the folder is skipped";
    EXPECT_TRUE(strip->isVisible());
    EXPECT_TRUE(strip->findChild<QLabel*>(QStringLiteral("uploadNeedsServer"))->isVisible()) << "local mode";
    ASSERT_TRUE(waitFor([&] { return !strip->photos()[1]->picture.isNull(); }));
    testing::saveScreenShot(*screen, QStringLiteral("dropped_photos_on_page_local"));
}

TEST_F(DroppedOnThePageTest, InRemoteModeArrivedPhotosReloadTheWholeRemoteLibrary)
{
    TestHttpPeer remote;
    // Answers the page's other requests with an empty object, so the source list holds no source.
    remote.setFallback(HttpAnswer::json("{}"));
    remote.answer("POST", "/admin/api/upload", HttpAnswer::json(R"({"ok": true})"));
    remote.answer("GET", "/admin/api/images", HttpAnswer::json(R"({"images": [{"id": "1", "source": "s"}]})"));
    FrameManager frames;
    ServerProvider provider(ServerProvider::Options{});
    runTask(provider.initialize([](const QString&, const QString&) {}, &frames));
    runTask(provider.setMode(ServerMode::remote, remote.baseUrl().toString()));
    open(&provider);
    // The page's own remote load comes first; the upload's requests are counted after it.
    ASSERT_TRUE(waitFor([this] { return !screen->isLoadingRemoteSources(); }));
    auto* strip = screen->droppedPhotosStrip();
    const QString folder = photoFolder(QStringLiteral("drop"), 1);
    strip->handleDroppedFiles({QUrl::fromLocalFile(folder + QStringLiteral("/p0.jpg"))});
    EXPECT_FALSE(strip->findChild<QLabel*>(QStringLiteral("uploadNeedsServer"))->isVisible());
    EXPECT_FALSE(strip->findChild<QPushButton*>(QStringLiteral("uploadDropped"))->isVisible())
        << "no remote source to upload into";

    remote.clearRequests();
    runTask(strip->uploadDroppedPhotos(QStringLiteral("s")));
    QStringList calls;
    for (const RecordedRequest& request : remote.requests())
        calls << QString::fromUtf8(request.method) + QLatin1Char(' ') + request.path;
    // The reload follows the upload, and these are the only two requests: the page does not ask
    // for the source list again.
    EXPECT_EQ(calls, (QStringList{"POST /admin/api/upload", "GET /admin/api/images"}));
    EXPECT_FALSE(remote.requests().last().query.hasQueryItem(QStringLiteral("source_id"))) << "the whole library";
    EXPECT_EQ(screen->_totalImageCount(), 1);
    screen.reset(); // before the provider it listens to
}

// The folder choice as a user makes it, in the real dialog over the page:
// Escape sends nothing and leaves nothing waiting; a row uploads into it.
TEST_F(DroppedOnThePageTest, UploadToRemoteFolderAsksInTheFolderDialogAndUploadsThere)
{
    theme::loadResourceFonts();
    theme::applyTheme(*qApp);
    TestHttpPeer remote;
    remote.setFallback(HttpAnswer::json("{}"));
    remote.answer("GET", "/admin/api/sources", HttpAnswer::json(R"({"sources": [
        {"id": "s1", "name": "Holidays", "type": "local_folder", "image_count": 12}]})"));
    remote.answer("POST", "/admin/api/upload", HttpAnswer::json(R"({"ok": true})"));
    FrameManager frames;
    ServerProvider provider(ServerProvider::Options{});
    runTask(provider.initialize([](const QString&, const QString&) {}, &frames));
    runTask(provider.setMode(ServerMode::remote, remote.baseUrl().toString()));
    open(&provider);
    // Waits for both loads, so that a late image request cannot be mistaken for the reload looked
    // for at the end.
    ASSERT_TRUE(waitFor([this] { return !screen->isLoadingRemoteSources() && !screen->isLoadingRemoteImages(); }));
    auto* strip = screen->droppedPhotosStrip();
    const QString folder = photoFolder(QStringLiteral("drop"), 2);
    strip->handleDroppedFiles({QUrl::fromLocalFile(folder + QStringLiteral("/p0.jpg")),
                               QUrl::fromLocalFile(folder + QStringLiteral("/p1.jpg"))});
    auto* upload = strip->findChild<QPushButton*>(QStringLiteral("uploadDropped"));
    ASSERT_TRUE(upload && upload->isVisible());
    const auto askFolder = [&]() -> UploadFolderDialog* {
        QTest::mouseClick(upload, Qt::LeftButton);
        UploadFolderDialog* found = nullptr;
        waitFor([&] {
            // Looks for a visible dialog, as a dismissed one may still be a child of the page
            // until it is deleted. The result is null when none shows up in time.
            for (UploadFolderDialog* dialog : screen->findChildren<UploadFolderDialog*>())
                if (dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        });
        return found;
    };
    remote.clearRequests();

    // A QPointer, so the deletion of the dismissed dialog can be observed as null.
    QPointer<UploadFolderDialog> dialog = askFolder();
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(remote.requestsTo(QStringLiteral("/admin/api/upload")).isEmpty()) << "a dismissed choice sends nothing";
    EXPECT_FALSE(strip->isUploading());

    // Asking again has to work, so the dismissed choice must have left the strip ready.
    dialog = askFolder();
    ASSERT_TRUE(dialog);
    testing::saveScreenShot(*dialog, QStringLiteral("upload_folder_dialog"));
    QWidget* row = dialog->findChild<QWidget*>(QStringLiteral("folderRow0"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("folderName"))->text(), QStringLiteral("Holidays"));
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("folderCount"))->text(), QStringLiteral("12 images"));
    QTest::mouseClick(row, Qt::LeftButton);
    // Progress 100 alone could come before the upload has ended, and not uploading is also true
    // before it starts.
    ASSERT_TRUE(waitFor([&] { return strip->uploadProgress() == 100 && !strip->isUploading(); }))
        << "the upload starts and runs to its end";
    const QList<RecordedRequest> uploads = remote.requestsTo(QStringLiteral("/admin/api/upload"));
    ASSERT_EQ(uploads.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // s1 is the id of the clicked row's source, taken from the server's list.
        EXPECT_EQ(uploads[i].query.queryItemValue(QStringLiteral("source_id")), QStringLiteral("s1"));
        EXPECT_EQ(uploads[i].query.queryItemValue(QStringLiteral("filename")), QStringLiteral("p%1.jpg").arg(i));
        EXPECT_TRUE(strip->photos()[i]->uploaded);
    }
    EXPECT_EQ(WindowNoticeHost::find(screen.get())->text(), QStringLiteral("Uploaded 2 photos successfully!"));
    // Requests were cleared after the page's own loading, so an image request here belongs to the
    // reload.
    ASSERT_TRUE(waitFor([&] { return !remote.requestsTo(QStringLiteral("/admin/api/images")).isEmpty(); }))
        << "the library reloads";
    screen.reset(); // before the provider it listens to
}

} // namespace
} // namespace tavelo

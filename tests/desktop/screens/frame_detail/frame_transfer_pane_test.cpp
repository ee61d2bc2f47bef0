// A standalone frame's Photos tab on its screen: the "Transfer Image" card
// over the library of a real photo folder, its filter and selection kept in
// the screen's state, a tap that sends to a loopback frame with the tile's
// progress, nothing sent away from the frame, and the broken-image tile.

#include "tests/desktop/screens/frame_detail/frame_detail_fixture.h"

#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::testing;

namespace {

// The tests set the frame's answers they need, then call open, which fills the folder, registers
// the frame, settles whether the computer is on the frame's access point and waits for the
// library. From there they act through the card's own buttons and tiles, and check the requests
// that the loopback frame received.
class FrameTransferPaneTest : public FrameDetailFixture
{
protected:
    // Three photos and a file that is no picture, in the library folder.
    void libraryFolder()
    {
        const QString dir = root.path() + "/photos";
        ASSERT_TRUE(QDir().mkpath(dir));
        const QString data = QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/");
        for (const char* name : {"coffee.png", "chelsea.png", "astronaut.png"})
            ASSERT_TRUE(QFile::copy(data + name, dir + "/" + name));
        QFile broken(dir + "/broken.jpg");
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // The name ends in .jpg, so the file is listed like a photo, but its content cannot be
        // decoded. This is why the library counts 4 images and not 3.
        broken.write("not a picture");
        broken.close();
        Json folders = Json::object();
        folders["folders"] = Json::array({Json{{"path", dir.toStdString()}}});
        prefs.store.setValue(QStringLiteral("local_folders_config"), QString::fromStdString(dumpJson(folders)));
    }

    // The standalone frame's screen with its library loaded.
    TransferSection* open(bool onItsAccessPoint)
    {
        // The folder goes into the preferences before the services start, so that the first
        // reading of the library finds it.
        libraryFolder();
        hall = standaloneFrame();
        startServices({hall});
        if (onItsAccessPoint)
            onAccessPoint(QString::fromLatin1(kApSsid));
        else
            framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404));
        openScreen(hall);
        // Four images are the three pictures and the broken file. Only after this are the rows of
        // the grid settled enough for a test to use them.
        EXPECT_TRUE(waitFor([&] { return screen->libraryImages().size() == 4; }));
        return screen->transferSection();
    }

    // Finds the tile by its file name, as the order of the library is not something the tests rely
    // on. Gives -1 when no tile matches, so a test should check the row before using it.
    int rowOf(const QString& fileName) const
    {
        LocalPhotoGrid* grid = screen->transferSection()->grid();
        for (int row = 0; row < grid->count(); ++row)
            if (grid->tile(row).image.localPath->endsWith(fileName))
                return row;
        return -1;
    }

    // The point is in the coordinates of the target. The short pause lets the work that the click
    // has queued run before the test looks at the result.
    void click(QWidget* target, const QPoint& at)
    {
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, at);
        settle(30);
    }

    QTemporaryDir root;
    FrameConfig hall;
};

TEST_F(FrameTransferPaneTest, TheCardShowsTheLibraryAndKeepsItsFilterAndSelectionInTheScreen)
{
    TransferSection* section = open(true);
    ASSERT_NE(section, nullptr);
    // The card is in the Photos pane shown; the served frame's library card is not.
    EXPECT_TRUE(screen->currentTabPane()->isAncestorOf(section));
    EXPECT_TRUE(section->isVisibleTo(screen.get()));
    EXPECT_FALSE(screen->librarySection()->isVisibleTo(screen.get()));
    EXPECT_TRUE(section->isConnected());
    // Both tabs count the same 4 photos because the folder is the library's only source.
    EXPECT_EQ(section->tabTexts(), (QStringList{"All (4)", "Local (4)"}));
    EXPECT_EQ(section->grid()->count(), 4);

    section->tab("Local")->click();
    EXPECT_EQ(screen->sourceFilter(), "local");
    EXPECT_EQ(section->highlightedTab(), "Local (4)");

    // Selecting: a tap toggles, select-all takes every visible photo, leaving selection mode empties it.
    section->selectButton()->click();
    EXPECT_TRUE(screen->multiSelectMode());
    LocalPhotoGrid* grid = section->grid();
    // A scrolling view receives its mouse events in the viewport, and tileRect is used in the
    // viewport's coordinates, so the click goes there and not to the grid.
    click(grid->viewport(), grid->tileRect(1).center());
    ASSERT_EQ(screen->selectedImages().size(), 1);
    EXPECT_EQ(screen->selectedImages()[0], grid->tile(1).image);
    EXPECT_EQ(section->selectedCountLabel()->text(), "1 selected");
    click(grid->viewport(), grid->tileRect(1).center());
    EXPECT_TRUE(screen->selectedImages().isEmpty());
    section->selectAllButton()->click();
    EXPECT_EQ(screen->selectedImages().size(), 4);
    EXPECT_EQ(section->selectAllButton()->text(), "Deselect All");
    section->selectButton()->click();
    EXPECT_FALSE(screen->multiSelectMode());
    EXPECT_TRUE(screen->selectedImages().isEmpty());
    // While selecting, a tap only toggles the photo; nothing may have been sent, although the
    // frame is connected.
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/upload")).isEmpty());
}

TEST_F(FrameTransferPaneTest, ATapSendsThePhotoToTheFrameWhileItsTileShowsTheProgress)
{
    // The late answer keeps the transfer going long enough for the progress to be seen on the
    // tile.
    HttpAnswer slow = HttpAnswer::json("{}");
    slow.delayMs = 400;
    framePeer.answerOnce("POST", "/upload", slow);
    TransferSection* section = open(true);
    LocalPhotoGrid* grid = section->grid();
    const int row = rowOf("coffee.png");
    ASSERT_GE(row, 0);

    click(grid->viewport(), grid->tileRect(row).center());
    // The progress is gone once the transfer ends, so the last value seen is kept during the wait.
    // otherTileClean turns false for good as soon as another tile shows any.
    std::optional<double> shown;
    bool otherTileClean = true;
    ASSERT_TRUE(waitFor(
        [&] {
            if (grid->tile(row).progress)
                shown = grid->tile(row).progress;
            for (int other = 0; other < grid->count(); ++other)
                otherTileClean = otherTileClean && (other == row || !grid->tile(other).progress);
            // The request is needed as well as the idle state, since the screen is also idle
            // before the transfer has begun.
            return !framePeer.requestsTo(QStringLiteral("/upload")).isEmpty() && !screen->isTransferring();
        },
        30000));
    ASSERT_TRUE(shown.has_value());
    EXPECT_GT(*shown, 0.0);
    EXPECT_TRUE(otherTileClean);
    EXPECT_EQ(framePeer.requestsTo(QStringLiteral("/upload")).size(), 1);
    // The registry records the photo as synced with the path of its file in the library.
    ASSERT_EQ(stored(hall.id)->syncedImages.size(), 1);
    EXPECT_TRUE(stored(hall.id)->syncedImages[0].originalPath.endsWith("coffee.png"));
    EXPECT_FALSE(grid->tile(row).progress.has_value());
}

TEST_F(FrameTransferPaneTest, TransferAllSendsTheSelectionAsOneBatchThatTheCardFollows)
{
    framePeer.answer("POST", "/upload", HttpAnswer::json("{}"));
    framePeer.answer("GET", "/images", HttpAnswer::json(R"({"images":[]})"));
    TransferSection* section = open(true);
    LocalPhotoGrid* grid = section->grid();
    section->selectButton()->click();
    // Leaves out broken.jpg, so the batch is made of the 3 files that can be read.
    for (const char* name : {"coffee.png", "chelsea.png", "astronaut.png"})
        click(grid->viewport(), grid->tileRect(rowOf(QString::fromLatin1(name))).center());
    ASSERT_EQ(section->selectedCountLabel()->text(), "3 selected");

    bool cancelShown = false;
    QStringList lines;
    section->transferAllButton()->click();
    ASSERT_TRUE(waitFor(
        [&] {
            cancelShown = cancelShown || section->cancelButton()->isVisibleTo(section);
            // Each status line shows only for a while, so the different ones are collected during
            // the wait and checked afterwards.
            if (section->statusBlock()->isVisibleTo(section) && !lines.contains(section->statusText()->text()))
                lines << section->statusText()->text();
            return !screen->batchRunning() && framePeer.requestsTo(QStringLiteral("/upload")).size() == 3;
        },
        60000));
    EXPECT_TRUE(cancelShown);
    EXPECT_TRUE(lines.contains("Sending 2 of 3...")) << lines.join(" | ").toStdString();
    EXPECT_FALSE(section->cancelButton()->isVisibleTo(section));
}

TEST_F(FrameTransferPaneTest, AwayFromTheFrameATapOrSendDoesNothingAndTransferAllSaysConnectFirst)
{
    TransferSection* section = open(false);
    EXPECT_FALSE(section->isConnected());
    LocalPhotoGrid* grid = section->grid();
    click(grid->viewport(), grid->tileRect(0).center());
    // Calls the tile's hover action directly, without moving the mouse over the tile first.
    grid->onHoverAction(0, 1);
    settle(100);
    EXPECT_FALSE(screen->isTransferring());
    EXPECT_TRUE(screen->statusMessage().isEmpty());
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/upload")).isEmpty());

    section->selectButton()->click();
    section->selectAllButton()->click();
    section->transferAllButton()->click();
    WindowNoticeHost* host = WindowNoticeHost::find(screen.get());
    ASSERT_NE(host, nullptr);
    // The number is that of the selection, which can be made without a connection: select-all took
    // all 4 tiles.
    EXPECT_EQ(host->text(), "Connect to the frame first, then tap Transfer All to send these 4 photos.");
}

// The screen over services whose readings of "/transfer_info" the test
// holds: with `readBefore` the application's own reading goes through first,
// so only the screen's check waits.
class FrameTransferReadingTest : public FrameTransferPaneTest
{
protected:
    TransferSection* openWhileTheAccessPointWaits(const HttpAnswer& transferInfo, bool readBefore)
    {
        libraryFolder();
        hall = standaloneFrame();
        addFrames({hall});
        HttpAnswer held = transferInfo;
        // With readBefore the first answer goes out at once, and a held one replaces it when the
        // services are initialized. Otherwise every reading waits for the gate from the start.
        framePeer.answer("GET", "/transfer_info", readBefore ? transferInfo : held.heldBy(gate));
        services = std::make_unique<AppServices>(options());
        // 1,000,000 ms is over 16 minutes, so no periodic check disturbs the order of the
        // readings. It has to be set between building and starting the services, which is why
        // startServices is not used here.
        services->connectionDetector().checkIntervalMs = 1'000'000;
        services->start();
        if (readBefore) {
            EXPECT_TRUE(waitFor([&] { return services->isInitialized(); }));
            framePeer.answer("GET", "/transfer_info", held.heldBy(gate));
        }
        screen = std::make_unique<FrameDetailScreen>(hall, *services, secrets.store, seams());
        screen->resize(1000, 700);
        screen->show();
        EXPECT_TRUE(waitFor([&] { return screen->libraryImages().size() == 4; }));
        TransferSection* section = screen->transferSection();
        section->selectButton()->click();
        section->selectAllButton()->click();
        return section;
    }

    // Counts only a notice that is showing, so text left over from one that has gone reads as
    // empty.
    QString notice() const
    {
        const WindowNoticeHost* host = WindowNoticeHost::find(screen.get());
        return host && host->isShowing() ? host->text() : QString();
    }

    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();
};

// An answer with an ssid that is not the one of the frame under test.
HttpAnswer otherAccessPoint() { return HttpAnswer::json(R"({"ssid":"Tavelo-0THER1","binary_size":960000})"); }

TEST_F(FrameTransferReadingTest, OnAnotherFramesAccessPointTheCardIsConnectedBeforeTheScreensOwnCheckAnswers)
{
    guideAnswer = false;
    TransferSection* section = openWhileTheAccessPointWaits(otherAccessPoint(), true);
    EXPECT_EQ(screen->connectionContext().mode, ConnectionMode::directTransfer) << "the application's reading";
    EXPECT_TRUE(section->isConnected());
    section->transferAllButton()->click();
    EXPECT_TRUE(waitFor([&] { return !guides.isEmpty(); }));
    EXPECT_FALSE(gate->isOpen()) << "the screen's own check was still out";
    EXPECT_EQ(guides, QStringList{QString::fromLatin1(kApSsid)}) << "guided to this frame's network";
    EXPECT_EQ(notice(), "");
    gate->open();
    // Once the gate opens, the screen's own check reads the other frame's ssid and reports it in
    // the status, and no photo is sent.
    EXPECT_TRUE(waitFor([&] { return screen->statusMessage().contains("different frame"); }))
        << screen->statusMessage().toStdString();
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/upload")).isEmpty());
}

// Pressed before anything has read the connection, "Transfer All" waits for
// the reading and then does what it says.
struct BeforeAnyReading {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* what;
    HttpAnswer transferInfo;
    bool guided;
    // Empty when no notice may show.
    const char* notice;
};

class TransferAllBeforeAnyReadingTest : public FrameTransferReadingTest,
                                        public ::testing::WithParamInterface<BeforeAnyReading>
{};

TEST_P(TransferAllBeforeAnyReadingTest, WaitsForTheReadingAndThenDoesWhatItSays)
{
    guideAnswer = false;
    TransferSection* section = openWhileTheAccessPointWaits(GetParam().transferInfo, false);
    // The test needs this starting point: with a mode already read, the button would have nothing
    // to wait for.
    EXPECT_EQ(screen->connectionContext().mode, ConnectionMode::unknown);
    section->transferAllButton()->click();
    settle(100);
    EXPECT_EQ(notice(), "") << "nothing is known yet";
    EXPECT_TRUE(guides.isEmpty());
    gate->open();
    const QString expected = QString::fromUtf8(GetParam().notice);
    // Half of the condition holds from the start. In the guided case the notice is already empty
    // and the wait is for the guide; in the other there is no guide and the wait is for the
    // notice.
    EXPECT_TRUE(waitFor([&] { return !guides.isEmpty() == GetParam().guided && notice() == expected; }))
        << notice().toStdString();
    EXPECT_TRUE(framePeer.requestsTo(QStringLiteral("/upload")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Readings, TransferAllBeforeAnyReadingTest,
    ::testing::Values(BeforeAnyReading{"AnotherFramesAccessPoint", otherAccessPoint(), true, ""},
                      BeforeAnyReading{"OffEveryAccessPoint", HttpAnswer::text("", 404), false,
                                       "Connect to the frame first, then tap Transfer All to send these 4 photos."}),
    [](const ::testing::TestParamInfo<BeforeAnyReading>& info) { return std::string(info.param.what); });

TEST_F(FrameTransferPaneTest, TilesDecodeTheirFilesSmallAndAnUnreadableOneShowsTheBrokenImage)
{
    TransferSection* section = open(true);
    LocalPhotoGrid* grid = section->grid();
    const int bad = rowOf("broken.jpg");
    const int good = rowOf("astronaut.png");
    ASSERT_GE(bad, 0);
    // Asked for as painting would, until both have settled.
    ASSERT_TRUE(waitFor(
        [&] {
            // Called for the request it makes, not for its result. It has to stand ahead of the
            // return, where showsBrokenImage is not reached while the good tile is still loading.
            grid->showsPlaceholder(bad);
            return !grid->showsPlaceholder(good) && grid->showsBrokenImage(bad);
        },
        30000));
    const std::optional<QImage> picture = grid->thumbnail(grid->tile(good).image);
    ASSERT_TRUE(picture.has_value());
    // The picture in memory is no wider than the thumbnail width, whatever the size of the file.
    EXPECT_LE(picture->width(), TransferSection::kThumbnailWidth);
}

// The reverse of the standalone frame's tab: both cards exist on the screen, and the frame's mode
// decides which is visible.
TEST_F(FrameTransferPaneTest, AHomeFrameHasNoTransferCard)
{
    startServices({frame(QStringLiteral("home-1"))});
    framePeer.answer("GET", "/transfer_info", HttpAnswer::text("", 404));
    openScreen(*services->frames().getFrame(QStringLiteral("home-1")));
    EXPECT_FALSE(screen->transferSection()->isVisibleTo(screen.get()));
    EXPECT_TRUE(screen->librarySection()->isVisibleTo(screen.get()));
}

} // namespace

// The details of the look a user meets in the running window at 1280x720 (the
// Photos page at the narrowest window): one close button when a dialog opens
// over another, a burst photo's preview beside the tiles it is compared with,
// a remote server's sources told by kind, the firmware window's version box
// whole, a toast's mark shown once, no keyboard ring left after a batch, hover
// buttons that follow a scrolled page, chips that wrap instead of scrolling
// sideways, and the photo lab's keys voting again once a flag's note is given.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/on_frame_section.h"
#include "tavelo_desktop/screens/frame_detail/status_toast.h"
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/screens/image_sources/burst_group_dialog.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_shared/services/firmware_files.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_cloud_library/fake_cloud_library.h"
#include "tests/support/fake_frame/fake_frame.h"
#include "tests/support/test_http_peer.h"
#include "tests/support/widget_look.h"

#include <QAbstractButton>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// The size set on the window and handed to lookProblems wherever a test has no size of its own.
// The chips test runs at kNarrowestWindow instead, and the key field test takes this size as one
// of three.
const QSize kScreen(1280, 720);

// The frame's page shown now; null when none is.
FrameDetailScreen* framePage(const Journey& journey)
{
    // findChildren also returns pages that exist but are hidden, so visibility decides which one
    // the user is looking at.
    for (FrameDetailScreen* page : journey.window()->findChildren<FrameDetailScreen*>())
        if (page->isVisible())
            return page;
    // Reached when no page is shown; the tests check the result for null before they use it.
    return nullptr;
}

// A standalone frame set up in the wizard on its own access point, its page open
// on the Photos tab, with the photos of `folder` in the library when one is given.
void openANewStandaloneFrame(Journey& journey, const QString& folder = {})
{
    // Bluetooth and the window size are set before start(), so the application already comes up
    // without Bluetooth and at the tested size.
    journey.bluetooth().supported = false;
    journey.setWindowSize(kScreen);
    journey.start();
    // The folder goes in before the wizard runs, so it is already a source of the library when the
    // frame's page opens.
    if (!folder.isEmpty())
        addFolderOnPhotosPage(journey, folder);
    addFrameInWizard(journey, FrameMode::standalone);
    openTheNewFrame(journey);
    // A failed ASSERT leaves only this helper, not the test that called it. The tests that need
    // the page therefore check framePage() for null themselves.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Frame A1B2C3")));
}

// Bluetooth off, the window at the screen's size, connected to `server` as its remote photo server.
void startOnRemoteServer(Journey& journey, const RemotePhotoServer& server)
{
    journey.bluetooth().supported = false;
    journey.setWindowSize(kScreen);
    journey.start();
    // Connecting needs the running window, so it comes after start(); whatever the server is to
    // answer differently has to be set on it before this helper is called.
    connectToRemoteServer(journey, server.peer.baseUrl());
}

// Where a widget is in its window, in the window's coordinates.
QRect placeInWindow(const QWidget* widget)
{
    // The widget's own origin is mapped up to its top-level window. For a tile in a dialog that is
    // a window of its own, the result is in the dialog's coordinates and can be compared with
    // other rectangles mapped to that dialog.
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Stacks two dialogs, counts the visible close buttons over both, then closes them from the top
// down to see that the lower one gets its button back.
TEST(LookDetailsJourney, AFolderBrowserOverSmartImportShowsOneCloseButton)
{
    // Declared before the journey and so destroyed after it: the application does not outlive the
    // server it is connected to.
    RemotePhotoServer server;
    Journey journey;
    startOnRemoteServer(journey, server);
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders")));
    journey.click(QStringLiteral("Smart Import"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Browse Folder")));
    // Kept to tell the two dialogs apart: journey.dialog() has to give another widget once the
    // browser is open, and this one again after Escape.
    QWidget* smartImport = journey.dialog();
    ASSERT_NE(smartImport, nullptr);

    journey.click(QStringLiteral("Browse Folder"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Select Folder to Import")));
    // A folder's name is awaited as well as the title, so the look is checked with the listing
    // filled in, not while it is still empty.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2024")));
    QWidget* browser = journey.dialog();
    ASSERT_NE(browser, smartImport);
    // lookProblems answers with a text of what it found. Comparing it with an empty string makes a
    // failure print the problems themselves.
    EXPECT_EQ(lookProblems(browser, kScreen), "");
    int closeButtons = 0;
    // A search in Smart Import would also return the browser's buttons if the browser is its
    // child, so a button counts only under the window it belongs to. Each match adds 1: with the
    // browser's button shown and Smart Import's hidden the sum is 0 + 1 = 1.
    for (QWidget* window : {smartImport, browser})
        for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
            closeButtons +=
                button->window() == window && button->isVisible() && button->toolTip() == QLatin1String("Close");
    EXPECT_EQ(closeButtons, 1) << "the browser's own, not Smart Import's beside it";
    saveScreenShotOfScreen(QStringLiteral("look-details-folder-browser-over-smart-import"));

    // Back in Smart Import its close button shows again, and closes it.
    journey.pressEscape();
    // One Escape closes the browser alone; the next check would fail if it had taken Smart Import
    // with it.
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Select Folder to Import")));
    ASSERT_EQ(journey.dialog(), smartImport);
    QAbstractButton* close = nullptr;
    // The browser is gone by now, so being visible with the right tooltip is enough to find Smart
    // Import's button.
    for (QAbstractButton* button : smartImport->findChildren<QAbstractButton*>())
        if (button->isVisible() && button->toolTip() == QLatin1String("Close"))
            close = button;
    ASSERT_NE(close, nullptr);
    journey.click(close);
    EXPECT_TRUE(journey.waitFor([&] { return journey.dialog() == nullptr; }, QStringLiteral("Smart Import to close")));
}

// Opens a burst from the grid, waits for its three pictures, then points at each photo and
// compares the preview's rectangle with the tiles.
TEST(LookDetailsJourney, ABurstPhotosPreviewLiesBesideTheTilesOfItsRow)
{
    RemotePhotoServer server;
    Journey journey;
    // The server's thumbnails of the burst's three photos.
    const QString photos = journey.photoFolder(QStringLiteral("Burst"), {"chelsea.png", "coffee.png", "astronaut.png"});
    // The path is captured by value because the server keeps the handler and is destroyed after
    // this local string.
    server.peer.handle("GET", "/admin/api/thumbnail", [photos](const RecordedRequest& request) {
        // Decoded in full, so that percent signs in the query cannot spoil the comparison with the
        // file names below.
        const QString path = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        // The end of the path picks the picture: /srv/photos/2024/b2.jpg gets coffee.png. Whatever
        // is neither b1.jpg nor b2.jpg, b3.jpg included, gets astronaut.png.
        const QString name = path.endsWith(QLatin1String("b1.jpg"))   ? QStringLiteral("chelsea.png")
                             : path.endsWith(QLatin1String("b2.jpg")) ? QStringLiteral("coffee.png")
                                                                      : QStringLiteral("astronaut.png");
        QFile file(QDir(photos).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return HttpAnswer::text("missing", 404);
        return HttpAnswer::bytes(file.readAll(), "image/png");
    });
    // Connecting comes after the handler is set, so the first thumbnail the application asks for
    // is already answered by it.
    startOnRemoteServer(journey, server);
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders")));
    ImageSourcesScreen* page = photosPage(journey);
    ASSERT_NE(page, nullptr);
    LocalPhotoGrid* grid = page->grid();
    // The count is tested first, so tile(0) is not read while the grid is still empty. A
    // burstCount above zero marks the tile as a group, not a single photo.
    ASSERT_TRUE(journey.waitFor([&] { return grid->count() > 0 && grid->tile(0).burstCount > 0; },
                                QStringLiteral("the burst's tile")));
    // The click lands a third of the way across and halfway down the tile: 100 in and 100 down on
    // a tile of 300 by 200.
    const QRect burst = grid->tileRect(0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                      burst.topLeft() + QPoint(burst.width() / 3, burst.height() / 2));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Group (3 photos)")));
    // The cast gives null when the dialog in front is of another type, which the next line turns
    // into a failure.
    auto* group = qobject_cast<BurstGroupDialog*>(journey.dialog());
    ASSERT_NE(group, nullptr);

    ASSERT_TRUE(journey.waitFor(
        [&] {
            // The wait ends only when all three thumbnails are ready. The keys are the photos'
            // paths on the server, the same ones the handler above picks its pictures by.
            for (const QString& photo : {QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("b3")})
                if (group->thumbnails()->state(QStringLiteral("/srv/photos/2024/%1.jpg").arg(photo))
                    != ThumbnailLoader::State::ready)
                    return false;
            return true;
        },
        QStringLiteral("the burst's photos")));

    // The pointer on each photo in turn: its preview hides none of the others.
    for (int index = 0; index < 3; ++index) {
        journey.pointAt(group->tile(index));
        ASSERT_TRUE(journey.waitFor([&] { return group->preview()->isVisible(); }, QStringLiteral("the preview")));
        // contentsRect leaves out the preview's margins, so only the area inside them counts as
        // lying over a tile. Its corner is mapped to the dialog, to match the coordinates
        // placeInWindow gives for the tiles.
        const QRect preview(group->preview()->mapTo(group, group->preview()->contentsRect().topLeft()),
                            group->preview()->contentsRect().size());
        // The photo pointed at is compared too, not just its neighbours: three photos against
        // three tiles make nine comparisons.
        for (int other = 0; other < 3; ++other)
            EXPECT_FALSE(preview.intersects(placeInWindow(group->tile(other))))
                << "the preview of photo " << index << " lies over photo " << other;
        EXPECT_EQ(lookProblems(group, kScreen), "") << "pointing at photo " << index;
    }
    saveScreenShot(*group, QStringLiteral("look-details-burst-preview"));
    journey.pressEscape();
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Group (3 photos)")));
}

// Gives the server two folders and one photo library and reads the sentence the wizard makes of
// them.
TEST(LookDetailsJourney, TheWizardTellsARemoteServersFoldersFromItsPhotoLibrary)
{
    RemotePhotoServer server;
    // The two folders state their place differently, one as a path of its own, the other as a
    // directory inside config. Both have to be counted as folders, and the google_photos source
    // apart from them.
    server.sources = Json::array(
        {Json{{"id", "holiday"}, {"type", "local_folder"}, {"name", "Holiday"}, {"path", "/srv/photos/holiday"}},
         Json{{"id", "garden"},
              {"type", "local_folder"},
              {"name", "Garden"},
              {"config", {{"directory", "/srv/garden"}}}},
         Json{{"id", "library"}, {"type", "google_photos"}, {"name", "Family library"}}});
    Journey journey;
    startOnRemoteServer(journey, server);

    journey.click(QStringLiteral("Add your first frame"));
    // The macro ends the test when a fatal failure happened inside the helper; a plain call would
    // go on with a half-filled wizard.
    ASSERT_NO_FATAL_FAILURE(typeFrameInWizard(journey));
    journey.click(QStringLiteral("Get new photos over your home Wi-Fi"));
    journey.click(QStringLiteral("Continue"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Your server has 2 folders and 1 photo library configured")));
    // Three is the number of all the sources, which is what the text would say if the photo
    // library were counted as a folder.
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("3 folders")));
    EXPECT_TRUE(journey.waitUntilEnabled(QStringLiteral("Continue")));
    EXPECT_EQ(lookProblems(journey.window(), kScreen), "");
    saveScreenShot(*journey.window(), QStringLiteral("look-details-wizard-remote-sources"));
}

// Brings up the firmware window with both of its notices and checks that they do not press the
// version box below the height its labels ask for.
TEST(LookDetailsJourney, TheFirmwareWindowKeepsItsVersionBoxWholeBesideItsNotices)
{
    Journey journey;
    // A newer release whose image cannot be fetched: it needs a download, and the window says how.
    const Json row = {{"version", "3.3.0"},         {"storage_path", "3.3.0/firmware_13_inch.bin"},
                      {"display_model", "13_inch"}, {"is_preview", false},
                      {"is_enabled", true},         {"checksum_sha256", sha256Hex(QByteArray("v")).toStdString()}};
    // The release is listed only for the model it is made for. The filter's value carries its
    // operator, so the comparison is with eq.13_inch; a request for another model gets an empty
    // list and is offered no update.
    journey.cloud().handle("GET", QStringLiteral("/rest/v1/firmware_updates"), [row](const RecordedRequest& request) {
        const bool thirteenInch = request.query.queryItemValue(QStringLiteral("display_model")) == "eq.13_inch";
        return HttpAnswer::json(QByteArray::fromStdString((thirteenInch ? Json::array({row}) : Json::array()).dump()));
    });
    // The frame reports 3.1.0, which is older than the 3.3.0 listed above, so an update is
    // offered. It is set before the frame is added, so the page reads this version from the start.
    journey.setFrameFixture(QStringLiteral("firmware_status"), Json{{"firmware_version", "3.1.0"}});
    openANewStandaloneFrame(journey);
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Update available")) != nullptr; },
                                QStringLiteral("the update to be offered")));
    journey.click(QStringLiteral("Update available"));
    // Both notices have to be in place before the heights are measured, as they are what takes
    // room from the version box.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Needs download")));
    ASSERT_TRUE(
        journey.waitForText(QStringLiteral("Switch to Wi-Fi with internet to download, then reconnect to frame.")));
    QWidget* dialog = journey.dialog();
    ASSERT_NE(dialog, nullptr);
    for (const QString& value : {QStringLiteral("v3.1.0"), QStringLiteral("13.3\"")}) {
        const auto* label = qobject_cast<QLabel*>(journey.find(value));
        ASSERT_NE(label, nullptr) << value.toStdString();
        // A label lower than its size hint cuts its text: with a hint of 20, a height of 18 fails
        // and 20 passes.
        EXPECT_GE(label->height(), label->sizeHint().height()) << value.toStdString() << " is cut";
    }
    EXPECT_EQ(lookProblems(dialog, kScreen), "");
    saveScreenShot(*dialog, QStringLiteral("look-details-firmware-notices"));
}

// Sends a test display to the frame and compares what the toast's label shows with the message the
// toast was given.
TEST(LookDetailsJourney, AToastShowsItsMarkOnceAsItsIcon)
{
    Journey journey;
    openANewStandaloneFrame(journey);
    ASSERT_NO_FATAL_FAILURE(waitForTheFramesListRead(journey));
    FrameDetailScreen* page = framePage(journey);
    ASSERT_NE(page, nullptr);
    // Taken from the page before anything is sent, so the wait below watches the very toast that
    // is to appear.
    StatusToast* toast = page->statusToast();
    // The second text tells which Settings is meant: the tab next to Schedule, not the
    // application's own settings.
    journey.click(QStringLiteral("Settings"), QStringLiteral("Schedule"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Test"), QStringLiteral("MAINTENANCE")));
    journey.click(QStringLiteral("Test"), QStringLiteral("MAINTENANCE"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Color bar")));
    journey.click(QStringLiteral("Color bar"));
    // Being visible is not enough, as another toast could be showing; the message has to be the
    // one about the sent test display.
    ASSERT_TRUE(
        journey.waitFor([&] { return toast->isVisible() && toast->message().contains(QStringLiteral("sent!")); },
                        QStringLiteral("the toast of the test display")));
    // The label is what a user reads, while message() gives the whole text with its check mark.
    // The three checks below tell them apart: no mark in the label, a check as the icon, the mark
    // still in the message.
    const auto* text = toast->findChild<QLabel*>(QStringLiteral("statusText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("Test display (color_bar) sent!")) << "the check is the icon's to show";
    EXPECT_EQ(toast->iconName(), QStringLiteral("check_circle"));
    EXPECT_EQ(toast->message(), QStringLiteral("✓ Test display (color_bar) sent!")) << "the text keeps its kind";
    saveScreenShot(*journey.window(), QStringLiteral("look-details-toast"));
}

// Selects and sends a batch with the mouse alone, then looks for a keyboard ring on the grid.
TEST(LookDetailsJourney, NoKeyboardRingStaysOnTheTransferTilesAfterABatch)
{
    Journey journey;
    const QString folder = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    openANewStandaloneFrame(journey, folder);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("All (2)")));
    journey.click(QStringLiteral("Select"));
    journey.click(QStringLiteral("Select All"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 selected")));
    journey.click(QStringLiteral("Transfer All"));
    // Preparing and sending the photos takes far longer than a change on the screen, so this wait
    // is given 120000 ms, two minutes.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Sent 2 of 2 photos."), 120000));
    // Leaves time for the focus to move on after the batch's buttons have changed.
    journey.settle(200);
    FrameDetailScreen* page = framePage(journey);
    ASSERT_NE(page, nullptr);
    const LocalPhotoGrid* grid = page->transferSection()->grid();
    // The focus may fall to the grid when the button that started the batch gives way; its ring shows only for keys.
    EXPECT_FALSE(grid->showsKeyboardPlace()) << "the mouse sent the batch; no key was pressed";
    // Two photos make two uploads; a photo sent a second time would bring the count to three.
    EXPECT_EQ(journey.frame().requestLog().count(QStringLiteral("POST /upload")), 2);
    saveScreenShot(*journey.window(), QStringLiteral("look-details-after-batch"));
}

TEST(LookDetailsJourney, AnOnFrameTileScrolledFromUnderTheStillPointerPutsItsButtonsAway)
{
    Journey journey;
    // Enough photos in the library below for the page to scroll the frame's photos out of view.
    const QString folder = journey.photoFolder(QStringLiteral("Holiday"),
                                               {"astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png"});
    // Four photos and their four copies make the eight that "All (8)" waits for below. The copies
    // are made before the folder is added to the library, so they are counted from the beginning.
    for (const char* photo : {"astronaut", "chelsea", "coffee", "motorcycle_left"}) {
        const QString name = QString::fromLatin1(photo);
        ASSERT_TRUE(QFile::copy(QDir(folder).filePath(name + QStringLiteral(".png")),
                                QDir(folder).filePath(name + QStringLiteral("-2.png"))));
    }
    openANewStandaloneFrame(journey, folder);
    FrameDetailScreen* page = framePage(journey);
    ASSERT_NE(page, nullptr);
    OnFrameSection* onFrame = page->onFrameSection();
    // The list of the frame's photos arrives some time after the page opens, and first() below
    // needs at least one entry.
    ASSERT_TRUE(
        journey.waitFor([&] { return !onFrame->images().isEmpty(); }, QStringLiteral("the photos on the frame")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("All (8)")));
    const QString id = onFrame->images().first().id;
    QWidget* tile = onFrame->tile(id);
    ASSERT_NE(tile, nullptr);
    // findChild returns hidden buttons as well, so the button can be fetched before the pointer
    // has brought it up.
    const auto* remove = tile->findChild<QPushButton*>(QStringLiteral("onFrameDelete"));
    ASSERT_NE(remove, nullptr);

    journey.pointAt(tile);
    // Seeing the button first gives the last checks their worth: a button that had not appeared
    // would pass them without having been put away.
    ASSERT_TRUE(journey.waitFor([&] { return remove->isVisible(); }, QStringLiteral("the tile's Delete button")));
    // One quick turn of the wheel, the pointer still: the page scrolls the tile out of view.
    journey.wheel(tile, 15);
    journey.settle(100);
    saveScreenShot(*journey.window(), QStringLiteral("look-details-on-frame-scrolled-away"));
    // Fatal, because the checks after it mean nothing while the tile is still in view.
    ASSERT_TRUE(tile->visibleRegion().isEmpty()) << "the page did not scroll the tile out of view";
    // Qt calls a widget visible even when it is scrolled out of sight, as long as nobody hid it.
    // So this fails unless the button was really hidden, not just moved away with its tile.
    EXPECT_FALSE(remove->isVisible()) << "the buttons of a tile no longer under the pointer";
    EXPECT_EQ(onFrame->hoveredId(), std::nullopt);
}

// Fills the library with three kinds of source and checks each chip in the header, once as set up
// and once after a restart.
TEST(LookDetailsJourney, ThePhotosPageChipsWrapAtTheNarrowestWindow)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.setWindowSize(kNarrowestWindow);
    const QString folder = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    journey.start();
    addFolderOnPhotosPage(journey, folder);
    // The folder, this web page and the generated pictures below bring one chip each; with the one
    // for all photos that makes four.
    ASSERT_NO_FATAL_FAILURE(addWebPage(journey, journey.openAi().url(QStringLiteral("/dashboards/kitchen")).toString(),
                                       QStringLiteral("Kitchen weather and family calendar")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Kitchen weather and family calendar")));
    journey.click(QStringLiteral("Add"), QStringLiteral("AI Generated"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.field(QStringLiteral("sk-...")); },
                                QStringLiteral("the generated images dialog")));
    journey.type(journey.field(QStringLiteral("sk-...")), QStringLiteral("sk-journey-key"));
    journey.click(QStringLiteral("Save"));

    // Every chip shows whole in the library's header, and nothing scrolls sideways; also after a restart.
    const QStringList sources{QStringLiteral("All ("), QStringLiteral("Local Folders ("),
                              QStringLiteral("AI Generated ("), QStringLiteral("Web Screenshot (")};
    // The chips are looked up anew at each call, because the header may rebuild them and the
    // restart replaces the window they are in.
    const auto chips = [&] {
        QList<QPushButton*> shown;
        for (QPushButton* chip : journey.window()->findChildren<QPushButton*>(QStringLiteral("chip")))
            if (chip->isVisible())
                shown << chip;
        return shown;
    };
    // The first round looks at the header as it was set up, the second at the one built from what
    // was stored.
    for (int start = 0; start < 2; ++start) {
        if (start == 1) {
            journey.restart();
            journey.click(QStringLiteral("Photos"));
        }
        // They show once the library is listed, which waits for the web page's capture.
        ASSERT_TRUE(journey.waitFor([&] { return chips().size() == sources.size(); }, QStringLiteral("the chips"),
                                    Journey::kBrowserCaptureMs));
        journey.settle(200);
        for (qsizetype i = 0; i < sources.size(); ++i) {
            // The chips are compared by position, so their order is checked too. Only the start of
            // the text is fixed, since the number of photos follows the bracket.
            QPushButton* chip = chips().at(i);
            EXPECT_TRUE(chip->text().startsWith(sources[i])) << chip->text().toStdString();
            // The visible part has to cover the whole chip: one 120 wide with 20 beyond the edge
            // has a visible part of 100 and fails.
            EXPECT_EQ(chip->visibleRegion().boundingRect(), chip->rect()) << chip->text().toStdString() << " is cut";
        }
        EXPECT_EQ(lookProblems(journey.window(), kNarrowestWindow), "") << (start ? "after the restart" : "");
        // The number of the round ends the name, so the second picture does not replace the first.
        saveScreenShot(*journey.window(), QStringLiteral("look-details-photos-narrowest-%1").arg(start));
    }
}

// The lab's key field (64 characters) takes the width its line of the bar has
// free: up to the run's part beside it, or to the bar's end on a line of its own.
TEST(LookDetailsJourney, ThePhotoLabsKeyFieldTakesTheBarsFreeWidth)
{
    // Each size gets a journey of its own, as the parts of the bar may share a line at one width
    // and stand on two at another.
    for (const QSize size : {kNarrowestWindow, kScreen, QSize(1600, 1000)}) {
        Journey journey;
        // The album is put in before start(), so it is there when the lab signs in.
        FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
        addSummerAlbum(library);
        journey.setWindowSize(size);
        journey.start({QStringLiteral("--bench"), QStringLiteral("lab")});
        ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
        ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));
        journey.settle(200);
        QLineEdit* key = journey.field(QStringLiteral("UMK (hex or base64)"));
        ASSERT_NE(key, nullptr);
        // The way up from the field: its parent is the part that holds it, and the parent of that
        // is the container in which both parts of the bar are laid out.
        QWidget* albumPart = key->parentWidget();
        QWidget* lines = albumPart->parentWidget();
        const QWidget* runPart = nullptr;
        // Only direct children are parts of the bar; a deeper search would also return the widgets
        // inside them. What is visible and not the field's own part is the run's part.
        for (QWidget* part : lines->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (part != albumPart && part->isVisible())
                runPart = part;
        ASSERT_NE(runPart, nullptr);
        // The field's right edge in the container's coordinates, the same ones runPart->x() is
        // given in.
        const int keyEnd = key->mapTo(lines, QPoint(key->width(), 0)).x();
        // Equal heights mean that both parts share a line, and then at most 12 pixels may lie
        // between them: a field ending at 700 passes with the run's part at 708 and fails with it
        // at 720. On a line of its own the field has to reach the container's end, give or take
        // one pixel.
        if (runPart->y() == albumPart->y())
            EXPECT_LE(runPart->x() - keyEnd, 12) << size.width() << ": free width left before the run's part";
        else
            EXPECT_GE(keyEnd, lines->width() - 1) << size.width() << ": free width left at the bar's end";
        EXPECT_EQ(lookProblems(journey.window(), size), "") << size.width();
        saveScreenShot(*journey.window(), QStringLiteral("look-details-lab-key-%1").arg(size.width()));
    }
}

// Votes with the arrow keys, gives a flag its note in a dialog, then votes again without a click
// in between.
TEST(LookDetailsJourney, ThePhotoLabsKeysVoteAgainOnceAFlagsNoteIsGiven)
{
    Journey journey;
    FakeCloudLibrary library(journey.cloud(), journey.photoLibrary());
    addSummerAlbum(library);
    journey.setWindowSize(kScreen);
    journey.start({QStringLiteral("--bench"), QStringLiteral("lab")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Lab")));
    ASSERT_NO_FATAL_FAILURE(signInToTheLab(journey));
    pullTheLabAlbum(journey);
    journey.click(QStringLiteral("Blind pairs"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flag as off")));

    // One photo: the tally shows the latest vote on it, for the candidate or for the defaults.
    const auto verdict = [&] {
        for (const QString& text : journey.shownTexts())
            if (text.startsWith(QStringLiteral("Measured: ")))
                return text;
        return QString();
    };
    // Two votes on the same photo: the tie comes last and replaces the first, so the tally has to
    // read 0–0.
    journey.pressKey(Qt::Key_Left);
    journey.pressKey(Qt::Key_Down); // a tie
    ASSERT_TRUE(journey.waitFor([&] { return verdict().startsWith(QStringLiteral("Measured: 0–0")); },
                                QStringLiteral("the keys' votes")));

    journey.click(QStringLiteral("Flag as off"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flag harbour- as off")));
    journey.click(QStringLiteral("Flag"));
    // The keys below must not reach the note's dialog, so it has to be gone and the flag shown
    // before they are pressed.
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Flag harbour- as off")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flagged")));
    // The arrows vote at once, without a click on the view first.
    const QString before = verdict();
    // Again the last vote is the one that counts. Left is for one side, so the tally leaves 0–0;
    // which side gains depends on how the blind pair was laid out, so the check does not name it.
    journey.pressKey(Qt::Key_Right);
    journey.pressKey(Qt::Key_Left);
    EXPECT_TRUE(
        journey.waitFor([&] { return verdict() != before && !verdict().startsWith(QStringLiteral("Measured: 0–0")); },
                        QStringLiteral("the arrows to vote after the note")))
        << before.toStdString();
    saveScreenShot(*journey.window(), QStringLiteral("look-details-lab-pairs-after-flag"));
}

} // namespace
} // namespace tavelo::testing

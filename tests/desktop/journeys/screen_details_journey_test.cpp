// Details of a frame's page and the USB recovery page as a user meets them:
// a library photo's menu, the frame header's troubleshooting link, the
// photo the frame shows now drawn through its saved crop, thumbnails from a
// remote photo server (from a photo's own address, and one the server could
// not give), and the serial ports while a USB flash runs.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/screens/frame_detail/header_section.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/text_format.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/fake_esptool.h"
#include "tests/support/widget_look.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QString kHallId = QStringLiteral("tavelo-A1B2C3");

// Where a widget is in its window.
QRect placeInWindow(const QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The shown label saying `text` in `root`; null when none.
QLabel* labelSaying(const QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text)
            return label;
    return nullptr;
}

// The photo the hall frame shows alone, as its stored record says; empty when none.
std::string pinnedPath(const Journey& journey)
{
    const std::optional<Json> hall = storedFrame(journey, kHallId);
    return hall ? hall->value("pinned_image_path", "") : "";
}

// The hall frame's page, from the sidebar.
void openTheHallFrame(Journey& journey)
{
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Library")));
}

// --- a library photo's menu ------------------------------------------------------------------

TEST(ScreenDetailsJourney, ALibraryPhotosMenuIsADialogWhoseChoicesSayWhatTheyDo)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png", "coffee.png"});
    const QString chelsea = QDir(holiday).filePath(QStringLiteral("chelsea.png"));
    registerHomeFrame(journey);
    journey.start();
    addFolderOnPhotosPage(journey, holiday);
    ASSERT_NO_FATAL_FAILURE(openTheHallFrame(journey));

    // A pop-up menu in the dialog's place is closed and noted, so the journey goes on to fail.
    bool poppedUp = false;
    journey.whenDialog([](QWidget* front) { return qobject_cast<QMenu*>(front) != nullptr; },
                       [&poppedUp](QWidget* front) {
                           poppedUp = true;
                           front->close();
                       });
    const auto openMenu = [&] {
        journey.longPressPhoto(QStringLiteral("chelsea.png"));
        return journey.waitFor([&] { return journey.dialog() && journey.find(QStringLiteral("Edit Enhancements")); },
                               QStringLiteral("the photo's menu"));
    };
    ASSERT_TRUE(openMenu());
    EXPECT_FALSE(poppedUp);
    QWidget* menu = journey.dialog();
    EXPECT_EQ(menu->windowTitle(), QStringLiteral("chelsea.png"));
    EXPECT_TRUE(journey.shows(QStringLiteral("chelsea.png")));
    EXPECT_TRUE(journey.shows(QStringLiteral("Cancel")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Unframe")));
    // Each choice carries its line under its name.
    const QLabel* frameThis = labelSaying(menu, QStringLiteral("Frame This Photo"));
    const QLabel* frameLine = labelSaying(menu, QStringLiteral("Show only this photo on frame"));
    ASSERT_TRUE(frameThis && frameLine);
    EXPECT_GT(placeInWindow(frameLine).top(), placeInWindow(frameThis).top());
    EXPECT_LE(std::abs(placeInWindow(frameLine).left() - placeInWindow(frameThis).left()), 1);
    EXPECT_EQ(lookProblems(menu, kNarrowestWindow), "");
    saveScreenShotOfScreen(QStringLiteral("screen-details-library-photo-menu"));

    // Tab walks the choices, then Cancel; Escape closes it and frames nothing.
    ASSERT_NE(menu->focusWidget(), nullptr);
    EXPECT_EQ(menu->focusWidget()->accessibleName(), QStringLiteral("Edit Enhancements"));
    journey.pressKey(Qt::Key_Tab);
    EXPECT_EQ(menu->focusWidget()->accessibleName(), QStringLiteral("Frame This Photo"));
    journey.pressKey(Qt::Key_Tab);
    const auto* focusedButton = qobject_cast<QPushButton*>(menu->focusWidget());
    ASSERT_NE(focusedButton, nullptr);
    EXPECT_EQ(focusedButton->text(), QStringLiteral("Cancel"));
    journey.pressEscape();
    ASSERT_TRUE(journey.waitFor([&] { return !journey.dialog(); }, QStringLiteral("Escape to close the menu")));

    // Cancel closes it too.
    ASSERT_TRUE(openMenu());
    journey.click(QStringLiteral("Cancel"));
    ASSERT_TRUE(journey.waitFor([&] { return !journey.dialog(); }, QStringLiteral("Cancel to close the menu")));
    EXPECT_EQ(pinnedPath(journey), "") << "nothing framed by closing the menu";

    // Enter takes the choice that has the focus.
    ASSERT_TRUE(openMenu());
    journey.pressKey(Qt::Key_Tab);
    journey.pressKey(Qt::Key_Return);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Framed - will show on next check-in")));
    EXPECT_FALSE(journey.dialog());
    EXPECT_TRUE(journey.waitFor([&] { return pinnedPath(journey) == chelsea.toStdString(); },
                                QStringLiteral("the framed photo stored")));

    // After a restart the framed photo's menu offers to unframe it.
    journey.restart();
    ASSERT_NO_FATAL_FAILURE(openTheHallFrame(journey));
    ASSERT_TRUE(openMenu());
    EXPECT_TRUE(journey.shows(QStringLiteral("Resume normal rotation")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Frame This Photo")));
    saveScreenShotOfScreen(QStringLiteral("screen-details-library-photo-menu-framed"));
    journey.click(QStringLiteral("Unframe"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Rotation resumed")));
    EXPECT_TRUE(
        journey.waitFor([&] { return pinnedPath(journey).empty(); }, QStringLiteral("the framed photo let go")));
    EXPECT_FALSE(poppedUp);
}

// --- the frame header ------------------------------------------------------------------------

// An earlier run: the hall frame (home mode) was last given `photo` eight
// hours ago and said it would check in again an hour after that.
void hallFrameStoppedCheckingIn(const Journey& journey, const QString& photo)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime seen = now.addSecs(-8 * 3600);
    FrameConfig hall;
    hall.id = kHallId;
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    hall.orientation = QStringLiteral("portrait");
    hall.lastSeen = seen;
    Json record = hall.toJson();
    record["next_check_in"] = now.addSecs(-7 * 3600).toSecsSinceEpoch();
    const Json served = {
        {"lastServedId", "chelsea.png"},
        {"lastServedAt", isoTime(seen.toLocalTime()).toStdString()},
        {"imageInfo",
         {{"id", "chelsea.png"}, {"source", "local"}, {"localPath", photo.toStdString()}, {"remoteUrl", nullptr}}}};
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(Json::array({record}).dump()));
    file.setValue(QStringLiteral("server_frame_state"),
                  QString::fromStdString(Json{{"frames", {{kHallId.toStdString(), served}}}}.dump()));
}

TEST(ScreenDetailsJourney, TheTroubleshootingLinkStandsRightAfterTheStatusFacts)
{
    Journey journey;
    const QString holiday = journey.photoFolder(QStringLiteral("Holiday"), {"chelsea.png"});
    for (const QSize size : {QSize(1280, 720), kNarrowestWindow}) {
        hallFrameStoppedCheckingIn(journey, QDir(holiday).filePath(QStringLiteral("chelsea.png")));
        journey.setWindowSize(size);
        journey.start();
        journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
        const QString linkText = QStringLiteral("Why isn’t my frame checking in? →");
        ASSERT_TRUE(journey.waitForText(linkText));
        QWidget* link = journey.find(linkText);
        const auto* facts = journey.window()->findChild<StatusFactsLine*>(QStringLiteral("statusFacts"));
        ASSERT_TRUE(link && facts);
        EXPECT_TRUE(facts->text().startsWith(QStringLiteral("Not checking in"))) << facts->text().toStdString();
        // 12 after the end of the facts' text, level with it, whole.
        const int textEnd = placeInWindow(facts).left() + facts->sizeHint().width();
        EXPECT_NEAR(placeInWindow(link).left() - textEnd, 12, 1) << size.width();
        EXPECT_NEAR(placeInWindow(link).center().y(), placeInWindow(facts).center().y(), 2);
        EXPECT_GE(link->width(), link->sizeHint().width());
        saveScreenShot(*journey.window(), QStringLiteral("screen-details-troubleshooting-link-%1").arg(size.width()));
        journey.quit();
    }
}

// --- the photo the frame shows now -----------------------------------------------------------

// The card's picture is red where `x` (a share of its width) falls, half way down.
bool redAt(const QImage& picture, double x)
{
    const QColor colour = picture.pixelColor(static_cast<int>(picture.width() * x), picture.height() / 2);
    return colour.red() > 180 && colour.blue() < 80;
}

CurrentPhotoCard* shownCard(const Journey& journey)
{
    for (CurrentPhotoCard* card : journey.window()->findChildren<CurrentPhotoCard*>())
        if (card->isVisible())
            return card;
    return nullptr;
}

// The hall frame's page: the card shows its picture; the picture as drawn.
QImage currentPicture(Journey& journey)
{
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    CurrentPhotoCard* card = nullptr;
    const bool shown = journey.waitFor(
        [&] {
            card = shownCard(journey);
            return card && card->pictureLoads() > 0 && !card->isLoadingPicture() && !card->showsPlaceholder();
        },
        QStringLiteral("the photo the frame shows now"));
    if (!shown)
        return {};
    journey.settle(100);
    return card->photoArea()->grab().toImage();
}

TEST(ScreenDetailsJourney, ThePhotoTheFrameShowsIsDrawnThroughItsStraightenedCrop)
{
    Journey journey;
    const QString folder = journey.photoFolder(QStringLiteral("Split"), {});
    // Red on the left, blue on the right.
    QImage split(400, 300, QImage::Format_RGB32);
    split.fill(Qt::blue);
    for (int y = 0; y < split.height(); ++y)
        for (int x = 0; x < split.width() / 2; ++x)
            split.setPixelColor(x, y, Qt::red);
    ASSERT_TRUE(split.save(QDir(folder).filePath(QStringLiteral("split.png"))));
    quint16 port = 0;
    ASSERT_NO_FATAL_FAILURE(serveFolderToTheHallFrame(journey, folder, port));
    journey.click(QStringLiteral("Photos"));

    // The hall frame hangs upright: its photos are cut by their portrait crop. In the editor's crop page
    // a crop drawn from the photo's top left corner over part of its red half, then straightened by 5°.
    ASSERT_NO_FATAL_FAILURE(openInEditor(journey, QStringLiteral("split.png")));
    ASSERT_NO_FATAL_FAILURE(cropInEditor(journey, QStringLiteral("Portrait Crop"), [&](CropScreen& page) {
        const QRectF photo = page.geometry().imageScreenRect();
        const QPoint corner = (photo.topLeft() + QPointF(2, 2)).toPoint();
        const QPoint across =
            QPointF(photo.left() + photo.width() * 0.36, photo.top() + photo.height() * 0.64).toPoint();
        journey.drag(page.cropArea(), corner, across);
        journey.slide(journey.findNear<QSlider>(QStringLiteral("Straighten")), 500);
        EXPECT_TRUE(journey.shows(QStringLiteral("5.0°")));
        saveScreenShot(*journey.window(), QStringLiteral("screen-details-straightened-crop-page"));
    }));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Settings saved")));
    const std::optional<Json> record = storedPhotoRecord(folder, "local:split.png");
    ASSERT_TRUE(record && record->contains("portrait_crop")) << "the crop stored for portrait frames";
    const CropParameters crop = ImageEnhancementSettings::fromJson(*record).portraitCrop.value_or(CropParameters{});
    EXPECT_NEAR(crop.rotationDegrees, 5.0, 0.001);
    EXPECT_LT(crop.x + crop.width, 200) << "the crop lies on the photo's red half";

    // The frame checks in and is given the photo.
    ASSERT_EQ(askPhotoServer(port, QStringLiteral("/api/status?frame_id=tavelo-A1B2C3")).status, 200);
    const PhotoServerReply picture = askPhotoServer(port, QStringLiteral("/api/image?frame_id=tavelo-A1B2C3"));
    ASSERT_EQ(picture.status, 200);
    ASSERT_EQ(picture.imageId, "split.png");

    // The card shows the red half, as the frame does: the crop's rectangle, not the whole photo.
    QImage shown = currentPicture(journey);
    ASSERT_FALSE(shown.isNull());
    EXPECT_TRUE(redAt(shown, 0.2));
    EXPECT_TRUE(redAt(shown, 0.8)) << "the right of the card shows the photo's blue half: the crop was not applied";
    saveScreenShot(*journey.window(), QStringLiteral("screen-details-current-photo-straightened-crop"));

    journey.restart();
    shown = currentPicture(journey);
    ASSERT_FALSE(shown.isNull());
    EXPECT_TRUE(redAt(shown, 0.2));
    EXPECT_TRUE(redAt(shown, 0.8));
}

// --- thumbnails from a remote photo server ---------------------------------------------------

// The tile of the photo whose identifier is `id` in a shown grid, and its row.
std::pair<LocalPhotoGrid*, int> tileOf(const Journey& journey, const QString& id)
{
    for (LocalPhotoGrid* grid : journey.window()->findChildren<LocalPhotoGrid*>()) {
        if (!grid->isVisible())
            continue;
        for (int row = 0; row < grid->count(); ++row)
            if (grid->tile(row).image.id == id)
                return {grid, row};
    }
    return {nullptr, -1};
}

TEST(ScreenDetailsJourney, RemoteThumbnailsComeFromAPhotosOwnAddressAndAFailureIsLoggedUnderItsKey)
{
    RemotePhotoServer remote;
    // The server has no thumbnail of its photo b1; the photo "harbour" names its own thumbnail's address.
    remote.peer.answer("GET", "/admin/api/thumbnail", HttpAnswer::text("no thumbnail", 404));
    remote.peer.answer("GET", "/thumbs/harbour.png",
                       HttpAnswer::bytes(labPhoto(QColor(70, 110, 170), QColor(60, 50, 40)), "image/png"));
    remote.images.push_back(
        Json{{"id", "harbour"},
             {"source", "Holiday"},
             {"thumbnail_url", remote.peer.url(QStringLiteral("/thumbs/harbour.png")).toString().toStdString()}});
    Journey journey;
    journey.bluetooth().supported = false;
    registerHomeFrame(journey);
    journey.start();
    connectToRemoteServer(journey, remote.peer.baseUrl());
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Remote Server Configuration")));

    // The Photos page's tile of b1 fails and says so, under the photo's key.
    journey.click(QStringLiteral("Photos"));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.logged(
                QStringLiteral("[RemoteThumbnailLoader] Error loading b1: Failed to fetch thumbnail"));
        },
        QStringLiteral("the failed thumbnail's log line")));
    saveScreenShot(*journey.window(), QStringLiteral("screen-details-remote-photos-failed-thumbnail"));

    // The frame's library draws "harbour" from its own address.
    ASSERT_NO_FATAL_FAILURE(openTheHallFrame(journey));
    const bool drawn = journey.waitFor(
        [&] {
            const auto [grid, row] = tileOf(journey, QStringLiteral("harbour"));
            return grid && !grid->showsPlaceholder(row);
        },
        QStringLiteral("the harbour photo's thumbnail on the frame's page"));
    EXPECT_TRUE(drawn);
    EXPECT_EQ(remote.count(QStringLiteral("/thumbs/harbour.png")), 1);
    saveScreenShot(*journey.window(), QStringLiteral("screen-details-frame-library-thumbnail-address"));
    EXPECT_FALSE(journey.logged(QStringLiteral("No thumbnail for")));
}

TEST(ScreenDetailsJourney, AFramePagesRemoteTileThatFailsIsLoggedAndItsSourcesHeadingShowsCollections)
{
    RemotePhotoServer remote;
    remote.peer.answer("GET", "/admin/api/thumbnail", HttpAnswer::text("no thumbnail", 404));
    Journey journey;
    journey.bluetooth().supported = false;
    registerHomeFrame(journey);
    journey.start();
    connectToRemoteServer(journey, remote.peer.baseUrl());
    journey.pressEscape();
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Remote Server Configuration")));

    // Straight to the frame's page: its tile of b1 fails and says so under its key, as the Photos page does.
    ASSERT_NO_FATAL_FAILURE(openTheHallFrame(journey));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            return journey.logged(QStringLiteral(
                "[RemoteThumbnailLoader] Error loading /srv/photos/2024/b1.jpg:400:v0: Failed to fetch thumbnail"));
        },
        QStringLiteral("the failed tile's log line")));

    // The remote sources' heading carries the collections icon, not the photo library's.
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Sources")));
    const QLabel* title = labelSaying(journey.window(), QStringLiteral("Photo Sources"));
    ASSERT_NE(title, nullptr);
    QString headingIcon;
    for (const QLabel* label : title->parentWidget()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (label->isVisible() && !label->property("iconName").isNull() && label->y() <= title->y() + title->height()
            && label->x() < title->x())
            headingIcon = label->property("iconName").toString();
    EXPECT_EQ(headingIcon, QStringLiteral("burst_mode"));
    saveScreenShot(*journey.window(), QStringLiteral("screen-details-frame-remote-sources-heading"));
}

// --- a USB flash under way -------------------------------------------------------------------

// The cloud's recovery image for 13-inch frames, and the flashing tool's release archive.
void publishRecoveryImage(Journey& journey)
{
    const QByteArray merged = mergedRecoveryImage();
    const QByteArray plain(200'000, 'p');
    const Json row = {{"version", "2.9.4"},
                      {"storage_path", "2.9.4/firmware_13_inch.bin"},
                      {"display_model", "13_inch"},
                      {"is_preview", false},
                      {"is_enabled", true},
                      {"checksum_sha256", sha256Hex(plain).toStdString()},
                      {"merged_checksum_sha256", sha256Hex(merged).toStdString()}};
    journey.cloud().handle("GET", QStringLiteral("/rest/v1/firmware_updates"), [row](const RecordedRequest& request) {
        const bool thirteenInch = request.query.queryItemValue(QStringLiteral("display_model")) == "eq.13_inch";
        return HttpAnswer::json(QByteArray::fromStdString((thirteenInch ? Json::array({row}) : Json::array()).dump()));
    });
    journey.cloud().answer("GET",
                           QStringLiteral("/storage/v1/object/public/firmware-binaries/2.9.4/firmware_13_inch.bin"),
                           HttpAnswer::bytes(plain, "application/octet-stream"));
    journey.cloud().answer(
        "GET", QStringLiteral("/storage/v1/object/public/firmware-binaries/2.9.4/firmware_merged_13_inch.bin"),
        HttpAnswer::bytes(merged, "application/octet-stream"));
    const QByteArray archive = fakeEsptoolArchive();
    journey.cloud().answer("GET", QString::fromLatin1(kEsptoolArchivePath),
                           HttpAnswer::bytes(archive, "application/zip"));
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("esptool_archive_url"),
                  journey.cloud().url(QString::fromLatin1(kEsptoolArchivePath)).toString());
    file.setValue(QStringLiteral("esptool_archive_sha256"), sha256Hex(archive));
}

// Holds the fake tool's write while the file exists; lets it go when it ends.
struct HeldWrite {
    HeldWrite()
    {
        QFile(file).open(QIODevice::WriteOnly);
        qputenv("FAKE_ESPTOOL_HOLD", file.toUtf8());
    }
    ~HeldWrite()
    {
        release();
        qunsetenv("FAKE_ESPTOOL_HOLD");
    }
    void release() { QFile::remove(file); }

    QTemporaryDir folder;
    QString file = folder.filePath(QStringLiteral("hold"));
};

TEST(ScreenDetailsJourney, TheUsbPortsStayUsableWhileAFlashKeepsItsOwnPort)
{
    Journey journey;
    journey.setSerialPorts({QStringLiteral("ttyACM0"), QStringLiteral("ttyACM1")});
    publishRecoveryImage(journey);
    HeldWrite held;
    journey.start();
    const QString toolFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/esptool";
    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("USB Recovery"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("USB Recovery Flash")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("f4:12:fa:0a:bc:de"))) << "the first port's chip read";
    auto* ports = journey.topPage()->findChild<QComboBox*>(QStringLiteral("usbPorts"));
    QComboBox* sizes = nullptr;
    for (QComboBox* box : journey.topPage()->findChildren<QComboBox*>())
        if (box->placeholderText() == QStringLiteral("Choose Your Frame Size"))
            sizes = box;
    ASSERT_TRUE(ports && sizes);
    journey.choose(sizes, QStringLiteral("13\" Frame"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Flash Firmware")));
    journey.click(QStringLiteral("Flash Firmware"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Writing: 37%"), 60000));
    const QStringList atWrite = fakeEsptoolCalls(toolFolder);
    ASSERT_FALSE(atWrite.isEmpty());
    ASSERT_TRUE(atWrite.last().contains(QStringLiteral("write_flash"))) << atWrite.last().toStdString();
    ASSERT_TRUE(atWrite.last().contains(QStringLiteral("--port ttyACM0")));

    // The port card stays usable while the flash runs.
    EXPECT_TRUE(ports->isEnabled());
    QWidget* refresh = journey.find(QStringLiteral("Refresh"), QStringLiteral("USB Port"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isEnabled());
    saveScreenShot(*journey.window(), QStringLiteral("screen-details-usb-flash-ports-usable"));
    if (!ports->isEnabled() || !refresh->isEnabled()) {
        held.release();
        return;
    }
    journey.click(refresh);
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Refresh"), QStringLiteral("USB Port")));
    journey.choose(ports, QStringLiteral("COM Port (ttyACM1)"));
    EXPECT_TRUE(journey.waitFor(
        [&] { return fakeEsptoolCalls(toolFolder).filter(QStringLiteral("--port ttyACM1")).size() == 1; },
        QStringLiteral("the other port's chip read")));
    journey.choose(ports, QStringLiteral("COM Port (ttyACM0)"));
    journey.settle(300);
    EXPECT_EQ(fakeEsptoolCalls(toolFolder).filter(QStringLiteral("--port ttyACM0")).size(),
              atWrite.filter(QStringLiteral("--port ttyACM0")).size())
        << "no second tool run on the port being flashed";
    EXPECT_TRUE(journey.shows(QStringLiteral("Writing: 37%"))) << "the flash goes on";

    // The flash ends through the port it began with, once.
    held.release();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Flash Successful!"), 60000));
    EXPECT_TRUE(journey.shows(QStringLiteral("Firmware v2.9.4 (13\") has been installed.")));
    const QStringList writes = fakeEsptoolCalls(toolFolder).filter(QStringLiteral("write_flash"));
    ASSERT_EQ(writes.size(), 1);
    EXPECT_TRUE(writes.first().contains(QStringLiteral("--port ttyACM0")));
    journey.click(QStringLiteral("Done"));
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Flash Successful!")));
    EXPECT_EQ(ports->currentText(), QStringLiteral("COM Port (ttyACM0)"));
}

} // namespace
} // namespace tavelo::testing

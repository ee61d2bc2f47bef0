// In remote mode a page talks to the remote photo server or to no one. While
// the server is away, a frame's change made on any page (unframe, removal, an
// album added, a frame card's schedule) is kept, said as waiting, and reaches
// the server once it answers, after a restart too; what cannot wait (a photo's
// settings, a Smart Import run) is off with the reason beside it; nothing goes
// to the built-in server standing in. Once it answers, every page picks up
// again by itself.

#include "journey_steps.h"

#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/widget_look.h"

#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

const QString kHall = QStringLiteral("tavelo-A1B2C3");
const QString kHallPath = QStringLiteral("/admin/api/frames/tavelo-A1B2C3");
const QString kUnreached = QStringLiteral("Can't reach the remote photo server");
const QString kWaits = QStringLiteral("Your changes to this frame wait to be sent");
const QString kPhoto = QStringLiteral("/srv/photos/2024/sea.jpg");

// The hall frame as this computer and the server both know it, framed on the sea photo.
void registerHallFramedOnTheSea(const Journey& journey, ReturningServer& server)
{
    FrameConfig hall;
    hall.id = kHall;
    hall.name = QStringLiteral("Hall");
    hall.mode = FrameMode::home;
    hall.currentDisplayPath = kPhoto;
    hall.pinnedImagePath = kPhoto;
    QSettings file(journey.preferencesFile(), QSettings::IniFormat);
    file.setValue(QStringLiteral("registered_frames"), QString::fromStdString(Json::array({hall.toJson()}).dump()));
    file.sync();
    server.remote.frames[kHall.toStdString()] = hall.toJson();
}

// Remote mode against `server`, asked again every second while away, and its
// reach checked after 300 ms of quiet, so an idle page notices a loss.
void startRemote(Journey& journey, ReturningServer& server)
{
    chooseRemoteServer(journey, server.address());
    journey.setRemoteRetryMs(1000);
    journey.setRemoteReachCheckMs(300);
    journey.start();
}

int requests(const ReturningServer& server, const QByteArray& method, const QString& path)
{
    int count = 0;
    for (const RecordedRequest& request : server.remote.peer.requests())
        count += request.method == method && request.path == path;
    return count;
}

TEST(RemoteAwayJourney, UnframeWhileTheServerIsAwayWaitsAcrossARestartAndReachesItOnceItAnswers)
{
    ReturningServer server;
    Journey journey;
    registerHallFramedOnTheSea(journey, server);
    startRemote(journey, server);
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Unframe")));

    server.stop();
    ASSERT_TRUE(journey.waitForText(kUnreached)) << "an idle page notices the loss";
    journey.click(QStringLiteral("Unframe"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(kWaits); },
                                QStringLiteral("the page to say the change waits")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Rotation resumed")));
    EXPECT_FALSE(journey.logged(QStringLiteral("Queued wake action"))) << "the server standing in took the unpin";
    EXPECT_FALSE(storedFrame(journey, kHall)->contains("pinned_image_path"));
    saveScreenShot(*journey.window(), QStringLiteral("away-unframe-waits"));

    journey.restart();
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(kWaits); },
                                QStringLiteral("the change to wait after the restart")));
    server.comeBack();
    ASSERT_TRUE(journey.waitFor([&] { return requests(server, "DELETE", kHallPath + QStringLiteral("/pin")) == 1; },
                                QStringLiteral("the unpin to reach the server")));
    EXPECT_FALSE(server.remote.frames[kHall.toStdString()].contains("pinned_image_path"));
    EXPECT_TRUE(
        journey.waitFor([&] { return !journey.showsContaining(kWaits); }, QStringLiteral("the waiting note to go")));
    EXPECT_FALSE(journey.stored(RemoteFrameChanges::kPreferenceKey).isValid());
}

TEST(RemoteAwayJourney, RemoveFrameWhileTheServerIsAwayReachesItOnceItAnswers)
{
    ReturningServer server;
    Journey journey;
    registerHallFramedOnTheSea(journey, server);
    startRemote(journey, server);
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Unframe")));
    server.stop();
    ASSERT_TRUE(journey.waitForText(kUnreached));

    journey.click(QStringLiteral("Settings"));
    journey.click(QStringLiteral("Remove frame…"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remove Frame?")));
    journey.click(QStringLiteral("Remove"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Removed from this computer")); },
                                QStringLiteral("the page to say the removal waits")));
    EXPECT_TRUE(journey.waitUntilGone(QStringLiteral("Hall")));
    EXPECT_EQ(requests(server, "DELETE", kHallPath), 0);

    journey.restart();
    server.comeBack();
    ASSERT_TRUE(journey.waitFor([&] { return requests(server, "DELETE", kHallPath) == 1; },
                                QStringLiteral("the removal to reach the server")));
    EXPECT_FALSE(server.remote.frames.contains(kHall.toStdString()));
    EXPECT_TRUE(journey.waitFor([&] { return !journey.stored(RemoteFrameChanges::kPreferenceKey).isValid(); },
                                QStringLiteral("nothing to wait any more")));
}

// "Add to Frame" on a smart album while the server is away: the frames are
// those it listed and those registered here, and the album reaches it once it answers.
TEST(RemoteAwayJourney, AnAlbumAddedToAFrameWhileTheServerIsAwayReachesItOnceItAnswers)
{
    ReturningServer server;
    server.remote.peer.handle("GET", "/admin/api/smart_albums", [](const RecordedRequest&) {
        return HttpAnswer::json(R"({"albums": [{"id": "beaches", "name": "Beaches", "emoji": "🏖", "count": 3}]})");
    });
    Journey journey;
    registerHomeFrame(journey);
    startRemote(journey, server);
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Beaches")));

    server.stop();
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Not reached · Last known")); },
                                QStringLiteral("the albums marked as last known")));
    QWidget* refresh = journey.find(QStringLiteral("Refresh albums · the remote photo server is not reached"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_FALSE(refresh->isEnabled());

    journey.click(QStringLiteral("Add to Frame"), QStringLiteral("Beaches"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() && journey.find(QStringLiteral("Hall")); },
                                QStringLiteral("the frame choice")));
    journey.click(QStringLiteral("Hall"));
    ASSERT_TRUE(journey.waitFor(
        [&] { return journey.showsContaining(QStringLiteral("\"Beaches\" waits to be added to the frame")); },
        QStringLiteral("the notice that the album waits")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("Added \"Beaches\" to frame")));
    saveScreenShot(*journey.window(), QStringLiteral("away-album-waits"));

    server.comeBack();
    const QString sources = kHallPath + QStringLiteral("/sources");
    ASSERT_TRUE(journey.waitFor([&] { return requests(server, "POST", sources) == 1; },
                                QStringLiteral("the album to reach the server")));
    const Json added = parseJson(server.remote.peer.requestsTo(sources)[0].body).value_or(Json());
    EXPECT_NE(added.value("source_id", std::string()).find("beaches"), std::string::npos) << added.dump();
    EXPECT_TRUE(journey.waitFor([&] { return !journey.showsContaining(QStringLiteral("Last known")); },
                                QStringLiteral("the albums live again")));
}

// The Photo server page's frame card: a schedule chosen while the server is
// away waits, said on the card and on the frame's page, and goes as the
// user's change over the server's record once it answers.
TEST(RemoteAwayJourney, AFrameCardsChangeOnThePhotoServerPageWaitsAndGoesOverTheServersRecord)
{
    ReturningServer server;
    Journey journey;
    registerHomeFrame(journey);
    server.remote.frames[kHall.toStdString()] = Json{
        {"id", kHall.toStdString()}, {"name", "Hall"}, {"refreshIntervalMinutes", 120}, {"battery_percentage", 80}};
    startRemote(journey, server);
    journey.click(QStringLiteral("Photo server"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote · Connected")));
    server.stop();
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote · Can't reach")))
        << "the page's state, the same as the sidebar's";
    EXPECT_EQ(journey.timesShown(QStringLiteral("Remote · Can't reach")), 2) << "the sidebar and the page agree";

    journey.click(QStringLiteral("Hall"), QStringLiteral("Frames using this computer"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Hide settings")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Every 2h")));
    // The card's chips wrap onto rows its layout gives room to once it has settled.
    ASSERT_TRUE(journey.waitFor(
        [&] {
            QWidget* chip = journey.find(QStringLiteral("4h"));
            return chip && chip->window()->childAt(chip->mapTo(chip->window(), chip->rect().center())) == chip;
        },
        QStringLiteral("the 4h chip where a pointer reaches it")));
    journey.click(QStringLiteral("4h"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(kWaits); },
                                QStringLiteral("the card to say the change waits")));
    saveScreenShot(*journey.window(), QStringLiteral("away-frame-card-waits"));
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(kWaits); },
                                QStringLiteral("the frame's page to say it too")));

    server.comeBack();
    ASSERT_TRUE(journey.waitFor(
        [&] { return server.remote.frames[kHall.toStdString()].value("refreshIntervalMinutes", 0) == 240; },
        QStringLiteral("the schedule to reach the server")));
    EXPECT_EQ(server.remote.frames[kHall.toStdString()].value("battery_percentage", 0), 80);
    EXPECT_TRUE(journey.waitFor([&] { return journey.logged(QStringLiteral("while the remote server was away: ")); },
                                QStringLiteral("the log to say which fields went")));
}

// A photo's settings live on the remote server: while it is away Save is off
// with why beside it; once it is back the editor reads and saves them (the
// settings store follows the same server across the loss), and the analysis
// the server keeps shows as the editor's badge.
TEST(RemoteAwayJourney, TheEditorReadsAndSavesARemotePhotosSettingsAfterTheServerCameBack)
{
    ReturningServer server;
    RemotePhotoServer& remote = server.remote;
    QFile coffee(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/coffee.png"));
    ASSERT_TRUE(coffee.open(QIODevice::ReadOnly));
    const QByteArray bytes = coffee.readAll();
    remote.peer.answer("GET", "/admin/api/image_bytes", HttpAnswer::bytes(bytes, "image/png"));
    remote.peer.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(bytes, "image/png"));
    remote.peer.answer("GET", "/admin/api/image_analysis",
                       HttpAnswer::json(R"({"found": true, "scene_type": "landscape", "quality_score": 82,
                                            "eink_suitability": 7, "lighting_issues": "underexposed",
                                            "suggested_adjustments": {"brightness": 12}})"));
    remote.images = Json::array({Json{{"id", "sea"}, {"source", "Holiday"}, {"local_path", kPhoto.toStdString()}}});
    Journey journey;
    startRemote(journey, server);
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    journey.clickPhoto(QStringLiteral("sea.jpg"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Smart Import Analysis"))) << "the server's analysis";
    EXPECT_EQ(remote.count(QStringLiteral("/admin/api/image_analysis")), 1);

    server.stop();
    ASSERT_TRUE(journey.waitForText(kUnreached)) << "the editor says why Save is off";
    QWidget* save = journey.find(QStringLiteral("Save"));
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(save->isEnabled());
    saveScreenShot(*journey.window(), QStringLiteral("away-editor-save-off"));
    server.comeBack();
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Save")));
    journey.click(QStringLiteral("Back"));

    const int settingsAsked = remote.count(QStringLiteral("/admin/api/image_settings"));
    journey.clickPhoto(QStringLiteral("sea.jpg"));
    ASSERT_TRUE(
        journey.waitFor([&] { return remote.count(QStringLiteral("/admin/api/image_settings")) > settingsAsked; },
                        QStringLiteral("the photo's settings read from the server")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Save")));
    journey.click(QStringLiteral("Save"));
    ASSERT_TRUE(journey.waitFor(
        [&] {
            for (const RecordedRequest& request : remote.peer.requestsTo(QStringLiteral("/admin/api/image_settings")))
                if (request.method != "GET")
                    return true;
            return false;
        },
        QStringLiteral("the settings saved on the server")));
    EXPECT_FALSE(journey.logged(QStringLiteral("The photo server was switched")));
    EXPECT_FALSE(journey.showsContaining(QStringLiteral("could not be saved")));
}

// A Smart Import dialog open when the server goes: Start is off with why
// beside it, nothing runs in the server's place, and it is on again once the
// server answers.
TEST(RemoteAwayJourney, ASmartImportDialogOpenAcrossALossOffersNoStartWhileTheServerIsAway)
{
    ReturningServer server;
    server.remote.images =
        Json::array({Json{{"id", "sea"}, {"source", "Holiday"}, {"local_path", kPhoto.toStdString()}}});
    Journey journey;
    startRemote(journey, server);
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    // The run covers the server's library the page has read.
    ASSERT_TRUE(journey.waitForPhoto(QStringLiteral("sea.jpg")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Smart Import")));
    journey.click(QStringLiteral("Smart Import"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Start Smart Import")));

    server.stop();
    ASSERT_TRUE(journey.waitFor([&] { return journey.dialog() && journey.find(kUnreached); },
                                QStringLiteral("the dialog to say why Start is off")));
    QWidget* start = journey.find(QStringLiteral("Start Smart Import"));
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->isEnabled());
    saveScreenShot(*journey.dialog(), QStringLiteral("away-smart-import-start-off"));
    journey.pressKey(Qt::Key_Return);
    journey.settle(200);
    EXPECT_FALSE(journey.logged(QStringLiteral("Using LOCAL import")));

    server.comeBack();
    EXPECT_TRUE(journey.waitUntilEnabled(QStringLiteral("Start Smart Import")));
    EXPECT_FALSE(journey.find(kUnreached));
}

// Now Displaying while the server is away shows its placeholder, and the
// picture once the server answers, without the page being opened again.
TEST(RemoteAwayJourney, NowDisplayingShowsThePictureOnceTheServerAnswersAgain)
{
    ReturningServer server;
    QFile coffee(QStringLiteral(TAVELO_TEST_DATA_DIR "/photos/coffee.png"));
    ASSERT_TRUE(coffee.open(QIODevice::ReadOnly));
    server.remote.peer.answer("GET", "/admin/api/thumbnail", HttpAnswer::bytes(coffee.readAll(), "image/png"));
    Journey journey;
    registerHallFramedOnTheSea(journey, server);
    server.stop();
    startRemote(journey, server);
    journey.click(QStringLiteral("Hall"), QStringLiteral("FRAMES"));
    ASSERT_TRUE(journey.waitForText(kUnreached));
    CurrentPhotoCard* card = journey.window()->findChild<CurrentPhotoCard*>();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Waiting for first photo")));

    server.comeBack();
    ASSERT_TRUE(journey.waitFor([&] { return !card->showsPlaceholder() && card->pictureLoads() > 0; },
                                QStringLiteral("the picture once the server answers")));
    EXPECT_FALSE(journey.shows(QStringLiteral("Waiting for first photo")));
}

// An idle Photos page, on a frame's access point, notices the loss with no
// click: the reach is checked when nothing else asked the server.
TEST(RemoteAwayJourney, AnIdlePageOnAFramesAccessPointNoticesTheLoss)
{
    ReturningServer server;
    Journey journey;
    startRemote(journey, server);
    ASSERT_TRUE(
        journey.waitFor([&] { return journey.services().connectionContext().mode == ConnectionMode::directTransfer; },
                        QStringLiteral("the computer on the frame's access point")));
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Smart Import")));
    server.stop();
    EXPECT_TRUE(journey.waitForText(kUnreached, 5000));
    QWidget* smartImport = journey.find(QStringLiteral("Smart Import"));
    ASSERT_NE(smartImport, nullptr);
    EXPECT_FALSE(smartImport->isEnabled());
}

} // namespace
} // namespace tavelo::testing

// The choices a user makes in the Photos page's dialogs against a remote photo
// server, through the real window: a folder added in the server folder browser,
// dropped photos uploaded into the folder chosen for them, a burst group merged
// with the group picked for it, and a folder browsed for Smart Import. Each
// choice reaches the loopback server; a dialog left with Escape sends nothing.

#include "journey_steps.h"

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/test_http_peer.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

TEST(RemoteDialogsJourney, ChoicesInThePhotosPageDialogsReachTheRemoteServer)
{
    RemotePhotoServer server;
    Journey journey;
    const QString photos = journey.photoFolder(QStringLiteral("Camera"), {"chelsea.png", "coffee.png"});
    journey.start();
    connectToRemoteServer(journey, server.peer.baseUrl());
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders")));

    // A folder of the server, added in the folder browser under a name of the user's.
    // Enabled once the server's folders have loaded.
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Add"), QStringLiteral("Remote Folders")));
    journey.click(QStringLiteral("Add"), QStringLiteral("Remote Folders"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2024")));
    journey.click(QStringLiteral("2024"));
    journey.type(journey.field(QStringLiteral("Display name (optional)")), QStringLiteral("Holiday"));
    journey.click(QStringLiteral("Add Selected Folder"));
    ASSERT_TRUE(journey.waitFor([&] { return server.sources.size() == 1 && journey.shows(QStringLiteral("Holiday")); },
                                QStringLiteral("the added folder in the Remote Folders card")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Browse Server Folders")));
    EXPECT_EQ(server.sources[0].value("name", ""), "Holiday");
    EXPECT_EQ(server.sources[0]["config"], (Json{{"directory", "/srv/photos/2024"}}));

    // Dropped photos: Escape in the folder choice sends nothing; the folder clicked takes them.
    ImageSourcesScreen* page = photosPage(journey);
    ASSERT_NE(page, nullptr);
    drop(page, {photos + QStringLiteral("/chelsea.png"), photos + QStringLiteral("/coffee.png")});
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2 photos ready")));
    journey.click(QStringLiteral("Upload to Remote Folder"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Upload to Folder")));
    QTest::keyClick(journey.dialog(), Qt::Key_Escape);
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Upload to Folder")));
    journey.settle();
    EXPECT_EQ(server.count(QStringLiteral("/admin/api/upload")), 0);
    journey.click(QStringLiteral("Upload to Remote Folder"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Upload to Folder")));
    journey.click(QStringLiteral("Holiday"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Uploaded 2 photos successfully!")));
    const QList<RecordedRequest> uploads = server.peer.requestsTo(QStringLiteral("/admin/api/upload"));
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(uploads[0].query.queryItemValue(QStringLiteral("source_id")), QStringLiteral("Holiday"));
    EXPECT_EQ(uploads[1].query.queryItemValue(QStringLiteral("filename")), QStringLiteral("coffee.png"));

    // The burst's group, merged with the group picked for it.
    LocalPhotoGrid* grid = page->grid();
    int burst = -1;
    ASSERT_TRUE(journey.waitFor(
        [&] {
            for (int row = 0; row < grid->count(); ++row)
                if (grid->tile(row).burstCount > 0)
                    burst = row;
            return burst >= 0;
        },
        QStringLiteral("the burst's tile")));
    const QRect tile = grid->tileRect(burst);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                      tile.topLeft() + QPoint(tile.width() / 3, tile.height() / 2));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Group (3 photos)")));
    journey.click(QStringLiteral("Merge with..."));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Merge with Group")));
    journey.click(QStringLiteral("4 photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Groups merged successfully")));
    ASSERT_EQ(server.count(QStringLiteral("/admin/api/combine_burst_groups")), 1);
    EXPECT_EQ(*parseJson(server.peer.requestsTo(QStringLiteral("/admin/api/combine_burst_groups"))[0].body),
              (Json{{"source_group_id", "g1"}, {"target_group_id", "g2"}}));
    EXPECT_FALSE(journey.shows(QStringLiteral("Group (3 photos)")));
    EXPECT_TRUE(journey.waitFor(
        [&] {
            for (int row = 0; row < grid->count(); ++row)
                if (grid->tile(row).burstCount == 7)
                    return true;
            return false;
        },
        QStringLiteral("the library reloaded with the merged group")));

    // Smart Import's "Browse Folder": the folder chosen is counted for the run.
    journey.click(QStringLiteral("Smart Import"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Browse Folder")));
    journey.click(QStringLiteral("Browse Folder"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Select Folder to Import")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("2024")));
    journey.click(QStringLiteral("2024"));
    journey.click(QStringLiteral("Select Folder"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Will process from 1 folder")));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("120 photos"))) << "the folder is counted";
    const QList<RecordedRequest> scans = server.peer.requestsTo(QStringLiteral("/admin/api/scan_folder"));
    ASSERT_EQ(scans.size(), 1);
    EXPECT_EQ(scans[0].query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
              QStringLiteral("/srv/photos/2024"));

    // Started again: still on the remote server, with the folder it keeps.
    server.peer.clearRequests();
    journey.restart();
    journey.click(QStringLiteral("Photos"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Holiday")));
    EXPECT_EQ(journey.stored(QStringLiteral("server_remote_url")).toString(), server.peer.baseUrl().toString());
    EXPECT_GT(server.count(QStringLiteral("/admin/api/sources")), 0) << "the folder comes from the server again";
}

// The file names of the photos the Photos page's grid shows now.
QStringList gridFiles(const Journey& journey)
{
    QStringList names;
    if (ImageSourcesScreen* page = photosPage(journey)) {
        LocalPhotoGrid* grid = page->grid();
        for (int row = 0; row < grid->count(); ++row)
            names << QFileInfo(grid->tile(row).image.localPath.value_or(QString())).fileName();
    }
    return names;
}

TEST(RemoteDialogsJourney, AnAlbumStaysShownAfterARefreshAndRejectSendsItsPhotosPath)
{
    RemotePhotoServer server;
    server.sources.push_back(Json{{"id", "Holiday"}, {"name", "Holiday"}, {"path", "/srv/photos/2024"}});
    server.images =
        Json::array({Json{{"id", "vac-0"}, {"source", "Holiday"}, {"local_path", "/srv/photos/2024/vac-0.jpg"}}});
    server.peer.handle("GET", "/admin/api/smart_albums", [](const RecordedRequest&) {
        return HttpAnswer::json(
            R"({"albums": [{"id": "beach", "name": "Beach Days", "emoji": "🏖", "count": 1}], "filtered_count": 0})");
    });
    server.peer.answer(
        "GET", "/admin/api/smart_albums/beach/images",
        HttpAnswer::json(R"({"images": [{"path": "/srv/photos/2024/sea.jpg", "filename": "sea.jpg"}]})"));
    server.peer.answer("POST", "/admin/api/reject", HttpAnswer::json(R"({"similar_images": []})"));

    Journey journey;
    journey.start();
    connectToRemoteServer(journey, server.peer.baseUrl());
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Beach Days")));
    journey.click(QStringLiteral("Beach Days"));
    ASSERT_TRUE(journey.waitFor([&] { return gridFiles(journey) == QStringList{"sea.jpg"}; },
                                QStringLiteral("the album's photo in the grid")));

    // Refresh: the album stays selected and its photo stays what the grid shows.
    const int loads = server.count(QStringLiteral("/admin/api/sources"));
    journey.click(QStringLiteral("Refresh sources"));
    ASSERT_TRUE(journey.waitFor([&] { return server.count(QStringLiteral("/admin/api/sources")) > loads; },
                                QStringLiteral("the sources asked again")));
    ASSERT_TRUE(journey.waitUntilEnabled(QStringLiteral("Refresh sources")));
    EXPECT_EQ(gridFiles(journey), QStringList{"sea.jpg"}) << "the album's photos, not the whole library";

    journey.clickPhotoAction(QStringLiteral("sea.jpg"), QStringLiteral("Reject"));
    ASSERT_TRUE(journey.waitFor([&] { return server.count(QStringLiteral("/admin/api/reject")) == 1; },
                                QStringLiteral("the reject to reach the server")));
    const Json body = *parseJson(server.peer.requestsTo(QStringLiteral("/admin/api/reject"))[0].body);
    EXPECT_EQ(body.value("path", ""), "/srv/photos/2024/sea.jpg");
    EXPECT_TRUE(journey.waitFor([&] { return gridFiles(journey).isEmpty(); },
                                QStringLiteral("the rejected photo gone from the album")));
}

// The add-frame wizard's Photo Sources dialog holds the Photos page as the main
// window shows it: a photo tapped opens the editor (inside the dialog) and
// "Smart Import" opens its dialog.
TEST(RemoteDialogsJourney, TheWizardsPhotoSourcesDialogIsTheWholePhotosPage)
{
    RemotePhotoServer server;
    Journey journey;
    const QString photos = journey.photoFolder(QStringLiteral("Camera"), {"chelsea.png"});
    QFile chelsea(photos + QStringLiteral("/chelsea.png"));
    ASSERT_TRUE(chelsea.open(QIODevice::ReadOnly));
    server.peer.answer("GET", "/admin/api/image_bytes", HttpAnswer::bytes(chelsea.readAll(), "image/png"));
    server.images =
        Json::array({Json{{"id", "sea"}, {"source", "Holiday"}, {"local_path", "/srv/photos/2024/sea.png"}}});
    journey.bluetooth().supported = false;
    journey.start();
    connectToRemoteServer(journey, server.peer.baseUrl());

    journey.click(QStringLiteral("Add your first frame"));
    ASSERT_NO_FATAL_FAILURE(typeFrameInWizard(journey));
    journey.click(QStringLiteral("Get new photos over your home Wi-Fi"));
    journey.click(QStringLiteral("Continue"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Add folders on your server…")));
    journey.click(QStringLiteral("Add folders on your server…"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Remote Folders")));
    ASSERT_TRUE(journey.waitFor([&] { return gridFiles(journey) == QStringList{"sea.png"}; },
                                QStringLiteral("the server's photo in the library")));

    // A photo tapped: the editor, in the dialog, on the server's copy of the photo.
    journey.clickPhoto(QStringLiteral("sea.png"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Saturation")) != nullptr; },
                                QStringLiteral("the editor in the dialog")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    EXPECT_GE(server.count(QStringLiteral("/admin/api/image_bytes")), 1);
    journey.click(QStringLiteral("Back"));
    ASSERT_TRUE(journey.waitFor([&] { return journey.find(QStringLiteral("Saturation")) == nullptr; },
                                QStringLiteral("the editor to close")));

    // "Smart Import" opens its dialog over the page.
    journey.click(QStringLiteral("Smart Import"));
    EXPECT_TRUE(journey.waitForText(QStringLiteral("Start Smart Import")));
}

} // namespace
} // namespace tavelo::testing

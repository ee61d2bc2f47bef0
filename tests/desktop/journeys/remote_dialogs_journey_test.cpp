// The choices a user makes in the Photos page's dialogs against a remote photo
// server, through the real window: a folder added in the server folder browser,
// dropped photos uploaded into the folder chosen for them, a burst group merged
// with the group picked for it, and a folder browsed for Smart Import. Each
// choice reaches the loopback server; a dialog left with Escape sends nothing.

#include "journey_steps.h"

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/test_http_peer.h"

#include <QDragEnterEvent>
#include <QDropEvent>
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

} // namespace
} // namespace tavelo::testing
